#include "platform/MainThreadDispatcher.h"

#include <utility>

namespace tessaro::platform {

void TQueueDispatcher::Post(TTask task) {
    {
        std::lock_guard guard(FLock);
        FTasks.push_back(std::move(task));
    }
    FWake.notify_one();
}

std::size_t TQueueDispatcher::RunPending() {
    std::deque<TTask> batch;
    {
        std::lock_guard guard(FLock);
        batch.swap(FTasks);
    }
    for (TTask& task : batch) {
        task();
    }
    return batch.size();
}

void TQueueDispatcher::Run() {
    std::unique_lock lock(FLock);
    while (true) {
        FWake.wait(lock, [this] { return FQuit || !FTasks.empty(); });
        if (FQuit) {
            return;
        }
        TTask task = std::move(FTasks.front());
        FTasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void TQueueDispatcher::Quit() {
    {
        std::lock_guard guard(FLock);
        FQuit = true;
    }
    FWake.notify_all();
}

}  // namespace tessaro::platform
