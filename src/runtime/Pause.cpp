#include "runtime/Pause.h"

namespace tessaro {

void TSteadyPause::Wait(std::chrono::milliseconds duration) {
    const auto scaled = duration * FSecond.count() / 1000;
    std::unique_lock lock(FLock);
    FWake.wait_until(lock, std::chrono::steady_clock::now() + scaled,
                     [this] { return FCancelled; });
}

void TSteadyPause::Cancel() {
    {
        std::lock_guard lock(FLock);
        FCancelled = true;
    }
    FWake.notify_all();
}

}  // namespace tessaro
