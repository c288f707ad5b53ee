// The main-thread dispatcher: the one way for worker threads to have work
// done on the main thread (the thread that owns the windows). The program's
// event loop provides it; TQueueDispatcher is a plain queue that a headless
// main loop, or a test, runs by hand.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "platform/Mutex.h"

namespace tessaro::platform {

class TMainThreadDispatcher {
  public:
    using TTask = std::function<void()>;
    virtual ~TMainThreadDispatcher() = default;
    // Queues `task` for the main thread; callable from any thread, never
    // waits for the task. Tasks run in the order they were posted.
    virtual void Post(TTask task) = 0;
};

class TQueueDispatcher final : public TMainThreadDispatcher {
  public:
    void Post(TTask task) override EXCLUDES(FLock);
    // Runs the tasks queued so far (not those they post); returns how many.
    std::size_t RunPending() EXCLUDES(FLock);
    // Runs tasks as they come until Quit; then returns, leaving later tasks
    // queued.
    void Run() EXCLUDES(FLock);
    // Ends Run; callable from any thread, also before Run starts.
    void Quit() EXCLUDES(FLock);

  private:
    TMutex FLock;
    TCondVar FWake;  // a task came or Quit was called
    std::deque<TTask> FTasks GUARDED_BY(FLock);
    bool FQuit GUARDED_BY(FLock) = false;
};

}  // namespace tessaro::platform
