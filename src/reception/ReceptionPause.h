// TReceptionPause: whether the program may hand out orders now. The user
// pauses (until resumed, or for a while) and resumes; a metered network
// pauses too while the user's setting asks for it. A paused program keeps
// its heartbeat and verification; it only dispatches nothing. Read by the
// ticks and the dispatcher, changed from the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/Mutex.h"

namespace tessaro {

class TReceptionPause {
  public:
    using Clock = std::chrono::system_clock;

    // Pauses until Resume, or until `until` when given.
    void Pause(std::optional<Clock::time_point> until = std::nullopt);
    void Resume();
    // The network is metered (as the platform reports it), and whether the
    // user wants reception paused then.
    void SetMetered(bool metered);
    void SetPauseWhenMetered(bool value);
    bool PauseWhenMetered() const;

    bool Paused(Clock::time_point now) const;
    // Paused by the user (not by the network), for the menu's state.
    bool PausedByUser(Clock::time_point now) const;
    // "已暂停接收", "已暂停接收，14:05 恢复", "网络按流量计费，已暂停接收";
    // empty while receiving.
    std::string Text(Clock::time_point now) const;
    // The local time ("14:05") a timed pause ends; empty otherwise.
    std::string UntilText(Clock::time_point now) const;

  private:
    bool UserPausedLocked(Clock::time_point now) const REQUIRES(FLock);

    mutable platform::TMutex FLock;
    bool FUserPaused GUARDED_BY(FLock) = false;
    std::optional<Clock::time_point> FUntil GUARDED_BY(FLock);
    bool FMetered GUARDED_BY(FLock) = false;
    bool FPauseWhenMetered GUARDED_BY(FLock) = true;
};

}  // namespace tessaro
