// The reasons of failures that a thread caught and went on from, for the
// debug log: one line per reason and place, at most once a minute, so that
// a tick failing every second does not flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/Mutex.h"

namespace tessaro {

// The reason of the exception being handled: what() of a std::exception,
// else "unknown exception". Only inside a catch block.
std::string CurrentExceptionReason();

// Lets a reason through once, then again only after a quiet minute.
class TReasonLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using TNow = std::function<Clock::time_point()>;

    static constexpr std::chrono::minutes kQuietSpan{1};
    // Reasons remembered at most; beyond them the one let through longest
    // ago is forgotten, so that varying texts cannot fill memory.
    static constexpr std::size_t kMaxReasons = 64;

    explicit TReasonLimiter(TNow now = Clock::now);

    // True when `reason` was not let through within the last kQuietSpan;
    // then its time is remembered.
    bool Admit(const std::string& reason);

  private:
    void ForgetOldest();

    const TNow FNow;
    std::map<std::string, Clock::time_point> FAdmitted;
};

// Where a component's threads report the failures they go on from: the line
// "<where>: <reason>" goes to the sink, through a TReasonLimiter. Callable
// from any thread.
class TFailureLog {
  public:
    using TSink = std::function<void(const std::string& line)>;

    explicit TFailureLog(TReasonLimiter::TNow now = TReasonLimiter::Clock::now);

    // Returns once a report under way has ended: the old sink is never
    // called afterwards, so an owner may clear it before what it uses goes.
    void SetSink(TSink sink) EXCLUDES(FLock);
    // Reports the exception being handled; only inside a catch block.
    // Never throws: a report that cannot be made is dropped.
    void ReportCurrent(std::string_view where) noexcept EXCLUDES(FLock);

  private:
    platform::TMutex FLock;  // held while the sink runs
    TReasonLimiter FLimiter GUARDED_BY(FLock);
    TSink FSink GUARDED_BY(FLock);
};

}  // namespace tessaro
