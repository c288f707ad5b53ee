// The wait between two passes of a worker loop. A worker that is shut down
// cancels its pause, so that nobody sits out the rest of an interval.
#pragma once

#include <chrono>

#include "platform/Mutex.h"

namespace tessaro {

class TPause {
  public:
    virtual ~TPause() = default;
    // Waits `duration`; returns early once Cancel has been called.
    virtual void Wait(std::chrono::milliseconds duration) = 0;
    // Ends the wait under way and makes every later wait return at once.
    virtual void Cancel() = 0;
};

// A pause measured on the steady clock, so that changes of the wall clock
// neither stretch nor shorten it.
class TSteadyPause final : public TPause {
  public:
    // `second` is how long a wait of one second lasts: tests shorten every
    // wait of a timer that counts in seconds with it.
    explicit TSteadyPause(std::chrono::milliseconds second = std::chrono::seconds(1))
        : FSecond(second) {}
    void Wait(std::chrono::milliseconds duration) override EXCLUDES(FLock);
    void Cancel() override EXCLUDES(FLock);

  private:
    platform::TMutex FLock;
    platform::TCondVar FWake;  // Cancel was called
    bool FCancelled GUARDED_BY(FLock) = false;
    const std::chrono::milliseconds FSecond;
};

}  // namespace tessaro
