// One running instance per user session: a lock file held with flock for the
// life of the process. The kernel drops the lock when the process ends, also
// after a crash, so a stale file never blocks the next start.
#pragma once

#include <string>

namespace tessaro::platform {

// "<name>.lock" in $XDG_RUNTIME_DIR, else "/tmp/<name>-<uid>.lock".
std::string SingleInstanceLockPath(const std::string& name);

class TSingleInstanceLock {
  public:
    enum class TResult {
        Acquired,     // this process holds the lock
        AlreadyHeld,  // another process holds it
        Failed,       // the lock file could not be opened or locked
    };

    // Tries once, without waiting.
    explicit TSingleInstanceLock(const std::string& path);
    ~TSingleInstanceLock();
    TSingleInstanceLock(const TSingleInstanceLock&) = delete;
    TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

    TResult Result() const { return FResult; }
    // Why the lock failed (Failed only).
    const std::string& Error() const { return FError; }

  private:
    int FFile = -1;
    TResult FResult = TResult::Failed;
    std::string FError;
};

}  // namespace tessaro::platform
