// TSpeedLimit: one budget of bytes per second shared by every download
// worker. Each worker takes what it received before writing it; the limit
// holds for all of them together, and a change applies to transfers under
// way at their next piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/Mutex.h"

namespace tessaro {

class TSpeedLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second for all workers together; 0 switches the limit off.
    void SetBytesPerSecond(std::uint64_t value) EXCLUDES(FLock);
    std::uint64_t BytesPerSecond() const { return FBytesPerSecond; }

    // Waits until `bytes` fit the shared budget: every byte gets its own
    // slot of 1/limit seconds on one schedule, so n bytes never pass in less
    // than n/limit seconds, however many workers take at once. Returns early
    // (false) once `stop` turns true; true when the bytes may pass.
    bool Take(std::size_t bytes, const std::atomic<bool>* stop = nullptr) EXCLUDES(FLock);

  private:
    mutable platform::TMutex FLock;
    platform::TCondVar FChanged;  // the limit changed
    std::atomic<std::uint64_t> FBytesPerSecond{0};
    // When the budget is next free; never behind now by more than a moment,
    // so an idle spell earns no burst.
    Clock::time_point FNextFree GUARDED_BY(FLock) = {};
};

}  // namespace tessaro
