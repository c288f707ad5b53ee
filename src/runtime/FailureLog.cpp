/*
 * Turns the exception being handled into text and passes "<where>: <reason>" to a sink, letting
 * each distinct line through at most once per quiet span. The limiter records when each line was
 * last admitted and, at its cap, evicts the entry admitted longest ago. TFailureLog runs both the
 * limiter and the sink under one mutex, so SetSink waits for any report in progress.
 */
#include "runtime/FailureLog.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tessaro {

std::string CurrentExceptionReason() {
    try {
        // Rethrows the active exception to inspect its type; with no active exception this calls
        // std::terminate.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

TReasonLimiter::TReasonLimiter(TNow now) : FNow(std::move(now)) {}

bool TReasonLimiter::Admit(const std::string& reason) {
    const Clock::time_point now = FNow();
    const auto found = FAdmitted.find(reason);
    if (found != FAdmitted.end()) {
        // A rejected repeat keeps its old time, so a reason that fails every second still gets
        // through about once a minute.
        if (now - found->second < kQuietSpan) {
            return false;
        }
        found->second = now;
        return true;
    }
    // Eviction is a linear scan, which stays cheap because the map holds at most kMaxReasons
    // entries.
    if (FAdmitted.size() >= kMaxReasons) {
        ForgetOldest();
    }
    FAdmitted.emplace(reason, now);
    return true;
}

void TReasonLimiter::ForgetOldest() {
    const auto oldest =
        std::min_element(FAdmitted.begin(), FAdmitted.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    FAdmitted.erase(oldest);
}

TFailureLog::TFailureLog(TReasonLimiter::TNow now) : FLimiter(std::move(now)) {}

void TFailureLog::SetSink(TSink sink) {
    platform::TMutexLock guard(FLock);
    FSink = std::move(sink);
}

void TFailureLog::ReportCurrent(std::string_view where) noexcept {
    try {
        const std::string line = std::string(where) + ": " + CurrentExceptionReason();
        platform::TMutexLock guard(FLock);
        if (FSink && FLimiter.Admit(line)) {
            FSink(line);
        }
    } catch (...) {
        // Called from catch blocks that must end there: a report that
        // cannot be made (no memory, a failing sink) is dropped.
    }
}

}  // namespace tessaro
