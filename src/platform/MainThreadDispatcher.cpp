/*
 * A hand-run task queue: Post appends under FLock and wakes Run; RunPending drains a snapshot; Run
 * runs one task at a time with the lock released, so a task may Post more or call Quit.
 */
#include "platform/MainThreadDispatcher.h"

#include <utility>

namespace tessaro::platform {

void TQueueDispatcher::Post(TTask task) {
    {
        TMutexLock guard(FLock);
        FTasks.push_back(std::move(task));
    }
    FWake.NotifyOne();
}

std::size_t TQueueDispatcher::RunPending() {
    std::deque<TTask> batch;
    {
        TMutexLock guard(FLock);
        // Swapping takes the whole queue at once, so tasks posted while this batch runs wait for
        // the next call.
        batch.swap(FTasks);
    }
    for (TTask& task : batch) {
        task();
    }
    return batch.size();
}

void TQueueDispatcher::Run() {
    TMutexLock lock(FLock);
    while (true) {
        while (!FQuit && FTasks.empty()) {
            FWake.Wait(FLock);
        }
        if (FQuit) {
            return;
        }
        TTask task = std::move(FTasks.front());
        FTasks.pop_front();
        lock.Unlock();
        task();
        lock.Lock();
    }
}

void TQueueDispatcher::Quit() {
    {
        TMutexLock guard(FLock);
        FQuit = true;
    }
    FWake.NotifyAll();
}

}  // namespace tessaro::platform
