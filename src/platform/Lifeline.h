// TLifeline: lets work that may come late (a completion queued for the main
// thread, a callback of a request) reach its owner only while the owner
// lives. The owner holds it shared with the work and cuts it first thing in
// its destructor; the work runs through Run.
#pragma once

#include <mutex>

namespace tessaro::platform {

class TLifeline {
  public:
    // Runs `work` unless the line was cut; true when it ran.
    template <typename Work>
    bool Run(Work&& work) {
        std::lock_guard guard(FLock);
        if (!FAlive) {
            return false;
        }
        work();
        return true;
    }
    // From now on Run runs nothing; waits for a Run under way on another
    // thread. Work that cuts its own line (it ends the owner) goes on.
    void Cut() {
        std::lock_guard guard(FLock);
        FAlive = false;
    }

  private:
    // Recursive, so that work which ends its owner can cut the line; the lock
    // analysis has no recursive mutex, so FAlive is guarded by this comment.
    std::recursive_mutex FLock;
    bool FAlive = true;
};

}  // namespace tessaro::platform
