// The main-thread dispatcher: the one way for worker threads to have work
// done on the main thread (the thread that owns the windows). The program's
// event loop provides it; TQueueDispatcher is a plain queue that a headless
// main loop, or a test, runs by hand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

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
    void Post(TTask task) override;
    // Runs the tasks queued so far (not those they post); returns how many.
    std::size_t RunPending();
    // Runs tasks as they come until Quit; then returns, leaving later tasks
    // queued.
    void Run();
    // Ends Run; callable from any thread, also before Run starts.
    void Quit();

  private:
    std::mutex FLock;  // guards the fields below
    std::condition_variable FWake;
    std::deque<TTask> FTasks;
    bool FQuit = false;
};

}  // namespace tessaro::platform
