// TThreadGroup: threads that must all end before their owner does. Each
// started thread is joined: one that has ended at the next Start, the rest by
// JoinAll, which the owner's destructor calls (or the group's own).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace tessaro::platform {

class TThreadGroup {
  public:
    TThreadGroup() = default;
    // Joins the threads still running.
    ~TThreadGroup();
    TThreadGroup(const TThreadGroup&) = delete;
    TThreadGroup& operator=(const TThreadGroup&) = delete;

    // Runs `work` on a new thread; joins the threads that have ended
    // meanwhile. Throws std::system_error when no thread can be started.
    // `work` must not throw.
    void Start(std::function<void()> work) EXCLUDES(FLock);
    // Waits for every thread started so far. Called from one of them (its
    // work destroys the owner), that thread is let go of instead: it is the
    // one running the owner's end.
    void JoinAll() EXCLUDES(FLock);

  private:
    struct TMember {
        std::thread thread;
        // Shared with the thread: one let go of by JoinAll still sets it.
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void JoinEnded() EXCLUDES(FLock);

    TMutex FLock;
    std::vector<TMember> FMembers GUARDED_BY(FLock);
};

}  // namespace tessaro::platform
