/*
 * Holds the user's pause, its optional end and the metered-network state under one mutex. Every
 * reader takes the lock and judges a timed pause against the `now` it is given, so a pause whose
 * end has passed reads as not paused without any call to Resume. Paused combines both causes,
 * while PausedByUser looks only at the user's.
 */
#include "reception/ReceptionPause.h"

#include <ctime>

namespace tessaro {

void TReceptionPause::Pause(std::optional<Clock::time_point> until) {
    platform::TMutexLock guard(FLock);
    FUserPaused = true;
    // A pause given no `until` clears any earlier end, so calling it during a timed pause makes
    // the pause last until Resume.
    FUntil = until;
}

void TReceptionPause::Resume() {
    platform::TMutexLock guard(FLock);
    FUserPaused = false;
    FUntil.reset();
}

void TReceptionPause::SetMetered(bool metered) {
    platform::TMutexLock guard(FLock);
    FMetered = metered;
}

void TReceptionPause::SetPauseWhenMetered(bool value) {
    platform::TMutexLock guard(FLock);
    FPauseWhenMetered = value;
}

bool TReceptionPause::PauseWhenMetered() const {
    platform::TMutexLock guard(FLock);
    return FPauseWhenMetered;
}

// A timed pause simply ends when its time has come: nothing has to wake up
// to resume it.
bool TReceptionPause::UserPausedLocked(Clock::time_point now) const {
    return FUserPaused && (!FUntil || now < *FUntil);
}

bool TReceptionPause::Paused(Clock::time_point now) const {
    platform::TMutexLock guard(FLock);
    return UserPausedLocked(now) || (FMetered && FPauseWhenMetered);
}

bool TReceptionPause::PausedByUser(Clock::time_point now) const {
    platform::TMutexLock guard(FLock);
    return UserPausedLocked(now);
}

std::string TReceptionPause::UntilText(Clock::time_point now) const {
    platform::TMutexLock guard(FLock);
    if (!UserPausedLocked(now) || !FUntil) {
        return {};
    }
    const std::time_t until = Clock::to_time_t(*FUntil);
    std::tm local{};
    localtime_r(&until, &local);
    // "%H:%M" gives five characters plus the terminator, which fits in eight bytes.
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string TReceptionPause::Text(Clock::time_point now) const {
    // UntilText takes FLock itself, so it runs before this method takes the guard.
    const std::string until = UntilText(now);
    platform::TMutexLock guard(FLock);
    // When the user has paused on a metered network, the user's text wins.
    if (UserPausedLocked(now)) {
        return until.empty() ? "已暂停接收" : "已暂停接收，" + until + " 恢复";
    }
    if (FMetered && FPauseWhenMetered) {
        return "网络按流量计费，已暂停接收";
    }
    return {};
}

}  // namespace tessaro
