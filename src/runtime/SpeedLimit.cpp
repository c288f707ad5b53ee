#include "runtime/SpeedLimit.h"

#include <algorithm>

namespace tessaro {
namespace {

// How often a waiting worker looks at the stop flag and the limit.
constexpr auto kWakeEvery = std::chrono::milliseconds(100);

}  // namespace

void TSpeedLimit::SetBytesPerSecond(std::uint64_t value) {
    {
        platform::TMutexLock guard(FLock);
        FBytesPerSecond = value;
        FNextFree = std::min(FNextFree, Clock::now());
    }
    FChanged.NotifyAll();
}

bool TSpeedLimit::Take(std::size_t bytes, const std::atomic<bool>* stop) {
    platform::TMutexLock lock(FLock);
    const std::uint64_t limit = FBytesPerSecond;
    if (limit == 0) {
        return true;
    }
    const auto cost = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(limit)));
    FNextFree = std::max(FNextFree, Clock::now()) + cost;
    const Clock::time_point due = FNextFree;
    while (Clock::now() < due) {
        if (stop != nullptr && *stop) {
            return false;
        }
        if (FBytesPerSecond != limit) {
            return true;  // a new limit (or none) schedules from now on
        }
        FChanged.WaitUntil(FLock, std::min(due, Clock::now() + kWakeEvery));
    }
    return true;
}

}  // namespace tessaro
