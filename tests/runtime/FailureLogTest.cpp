// TReasonLimiter and TFailureLog: the reasons of caught failures, at most
// once a minute each.
#include "runtime/FailureLog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Clock = TReasonLimiter::Clock;

// A clock that moves only when the test says so.
struct FakeClock {
    Clock::time_point now{};
    TReasonLimiter::TNow Source() {
        return [this] { return now; };
    }
};

TEST(ReasonLimiter, LetsAReasonThroughOnceAMinute) {
    FakeClock clock;
    TReasonLimiter limiter(clock.Source());
    struct Step {
        Clock::duration advance;
        const char* reason;
        bool admitted;
    };
    // clang-format off
    const Step steps[] = {
        {0s,  "disk full", true},
        {10s, "disk full", false},  // the same reason within the minute
        {0s,  "no memory", true},   // another reason is let through at once
        {49s, "disk full", false},  // 59 s after it was let through
        {1s,  "disk full", true},   // a minute after
        {10s, "no memory", true},   // a minute after it was let through
        {0s,  "no memory", false},
    };
    // clang-format on
    for (const Step& step : steps) {
        clock.now += step.advance;
        EXPECT_EQ(limiter.Admit(step.reason), step.admitted)
            << step.reason << " at " << (clock.now - Clock::time_point{}) / 1s << " s";
    }
}

// Varying texts cannot fill memory: beyond the bound, the reason let through
// longest ago is forgotten and would be let through again.
TEST(ReasonLimiter, RemembersABoundedNumberOfReasons) {
    FakeClock clock;
    TReasonLimiter limiter(clock.Source());
    for (std::size_t i = 0; i <= TReasonLimiter::kMaxReasons; ++i) {
        ASSERT_TRUE(limiter.Admit("reason " + std::to_string(i)));
        clock.now += 1ms;
    }
    EXPECT_FALSE(limiter.Admit("reason " + std::to_string(TReasonLimiter::kMaxReasons)));
    EXPECT_TRUE(limiter.Admit("reason 0")) << "the oldest was forgotten";
}

TEST(FailureLog, WritesWhereAndWhyOnceAMinute) {
    FakeClock clock;
    TFailureLog log(clock.Source());
    std::vector<std::string> lines;
    log.SetSink([&lines](const std::string& line) { lines.push_back(line); });
    const auto fail = [&log](const char* where, auto error) {
        try {
            throw error;
        } catch (...) {
            log.ReportCurrent(where);
        }
    };
    fail("tick", std::runtime_error("disk full"));
    fail("tick", std::runtime_error("disk full"));
    fail("task", std::runtime_error("disk full"));
    fail("tick", 42);
    clock.now += 1min;
    fail("tick", std::runtime_error("disk full"));
    EXPECT_EQ(lines, (std::vector<std::string>{"tick: disk full", "task: disk full",
                                               "tick: unknown exception", "tick: disk full"}));

    log.SetSink({});
    clock.now += 1min;
    fail("tick", std::runtime_error("unheard"));
    EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace tessaro
