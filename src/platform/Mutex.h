// A mutex, its scoped lock and a condition variable that carry the lock
// annotations of ThreadAnnotations.h, so that clang checks every field a
// mutex guards (std::mutex of libstdc++ carries none).
//
// A wait on a condition is written as a loop in the function that holds the
// lock, so that the analysis checks the condition's reads too:
//
//     TMutexLock lock(FLock);
//     while (!FDone) {
//         FDoneChanged.Wait(FLock);
//     }
//
// and, to give up at a deadline, with the wait in the loop's condition:
//
//     while (!FDone && FDoneChanged.WaitUntil(FLock, deadline)) {
//     }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace tessaro::platform {

class CAPABILITY("mutex") TMutex {
  public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void Lock() ACQUIRE() { FMutex.lock(); }
    void Unlock() RELEASE() { FMutex.unlock(); }
    // Takes the lock if it is free; returns whether it did.
    bool TryLock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

  private:
    friend class TCondVar;
    std::mutex FMutex;
};

// Selects the TMutexLock constructor that takes over a lock already held.
struct TAdoptLock {};
inline constexpr TAdoptLock kAdoptLock{};

// Holds a TMutex from construction to destruction, like std::unique_lock:
// Unlock and Lock give it up and take it again in between.
class SCOPED_CAPABILITY TMutexLock {
  public:
    explicit TMutexLock(TMutex& mutex) ACQUIRE(mutex) : FMutex(mutex) { FMutex.Lock(); }
    // Takes over `mutex`, which the caller locked (say with TryLock).
    TMutexLock(TMutex& mutex, TAdoptLock) REQUIRES(mutex) : FMutex(mutex) {}
    ~TMutexLock() RELEASE() {
        if (FHeld) {
            FMutex.Unlock();
        }
    }
    TMutexLock(const TMutexLock&) = delete;
    TMutexLock& operator=(const TMutexLock&) = delete;

    void Unlock() RELEASE() {
        FMutex.Unlock();
        FHeld = false;
    }
    void Lock() ACQUIRE() {
        FMutex.Lock();
        FHeld = true;
    }

  private:
    TMutex& FMutex;
    bool FHeld = true;
};

// A condition variable for TMutex. Every wait gives up the mutex while it
// waits and holds it again when it returns, also when woken spuriously, so
// the caller checks its condition in a loop.
class TCondVar {
  public:
    void NotifyOne() noexcept { FCondition.notify_one(); }
    void NotifyAll() noexcept { FCondition.notify_all(); }

    void Wait(TMutex& mutex) REQUIRES(mutex) {
        TAdopted adopted(mutex);
        FCondition.wait(adopted.Lock);
    }
    // Returns false once `deadline` has passed.
    template <class Clock, class Duration>
    bool WaitUntil(TMutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        TAdopted adopted(mutex);
        return FCondition.wait_until(adopted.Lock, deadline) == std::cv_status::no_timeout;
    }

  private:
    // Lends the held mutex to std::condition_variable and leaves it held,
    // also when the wait throws (it takes the mutex again before it does).
    struct TAdopted {
        explicit TAdopted(TMutex& mutex) : Lock(mutex.FMutex, std::adopt_lock) {}
        ~TAdopted() { Lock.release(); }
        TAdopted(const TAdopted&) = delete;
        TAdopted& operator=(const TAdopted&) = delete;
        std::unique_lock<std::mutex> Lock;
    };

    std::condition_variable FCondition;
};

}  // namespace tessaro::platform
