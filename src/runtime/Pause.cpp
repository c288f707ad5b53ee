/*
 * Waits against a steady-clock deadline that Cancel cuts short, for the waiter under way and for
 * every later one.
 */
#include "runtime/Pause.h"

namespace tessaro {

void TSteadyPause::Wait(std::chrono::milliseconds duration) {
    // With FSecond at 100 ms, a 10000 ms wait lasts 10000 * 100 / 1000 = 1000 ms.
    const auto scaled = duration * FSecond.count() / 1000;
    const auto deadline = std::chrono::steady_clock::now() + scaled;
    platform::TMutexLock lock(FLock);
    while (!FCancelled && FWake.WaitUntil(FLock, deadline)) {
    }
}

void TSteadyPause::Cancel() {
    {
        platform::TMutexLock lock(FLock);
        FCancelled = true;
    }
    FWake.NotifyAll();
}

}  // namespace tessaro
