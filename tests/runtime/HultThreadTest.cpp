// TThreadTime: the interval worker behind the log's flush.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/HultThread.h"
#include "runtime/RuntimeTestSupport.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::TEventCounter;
using testing::TSteppedPause;

// The first call comes before any pause: one call is counted once the worker reaches its first
// pause, whose recorded length is the 10000 ms set before the start.
TEST(ThreadTime, CallsAtOnceThenOnceAfterEveryPause) {
    auto pause = std::make_shared<TSteppedPause>();
    TEventCounter calls;
    TThreadTime thread([&](TThreadTime&) { calls.Add(); }, pause);
    thread.SetInterval(10000);
    thread.StartThread();
    ASSERT_TRUE(pause->WaitForPauses(1));
    EXPECT_EQ(calls.Count(), 1);

    // A new interval applies from the next pause on.
    thread.SetInterval(250);
    // Step ends the first pause, so the worker calls once more and enters a second pause. That
    // pause is recorded as 250 ms, so the durations read {10000ms, 250ms}.
    pause->Step();
    ASSERT_TRUE(pause->WaitForPauses(2));
    EXPECT_EQ(calls.Count(), 2);
    EXPECT_EQ(pause->Durations(), (std::vector<std::chrono::milliseconds>{10000ms, 250ms}));
    // The worker is sitting in its second pause here, and the count staying at 2 shows that
    // freeing runs no further call.
    thread.FreeThread();
    EXPECT_EQ(calls.Count(), 2);
}

TEST(ThreadTime, IntervalOfZeroOrLessBecomesTheDefault) {
    struct Case {
        int set;
        int read;
    };
    // A null callback is accepted here because the thread is never started.
    TThreadTime thread(nullptr);
    EXPECT_EQ(thread.Interval(), 30000);
    // The cases run in turn on one object. 0 and -5 read back 30000, while 1 and 10000 are kept as
    // given, so only values of zero or less are replaced.
    for (const Case c : {Case{0, 30000}, Case{-5, 30000}, Case{1, 1}, Case{10000, 10000}}) {
        thread.SetInterval(c.set);
        EXPECT_EQ(thread.Interval(), c.read) << "set " << c.set;
    }
}

TEST(ThreadTime, StartingTwiceStartsOneThread) {
    auto pause = std::make_shared<TSteppedPause>();
    TEventCounter calls;
    TThreadTime thread([&](TThreadTime&) { calls.Add(); }, pause);
    // The second StartThread below adds no worker: exactly one call and one recorded pause follow.
    thread.StartThread();
    thread.StartThread();
    ASSERT_TRUE(pause->WaitForPauses(1));
    thread.FreeThread();
    EXPECT_EQ(calls.Count(), 1);
    EXPECT_EQ(pause->Durations().size(), 1u);
}

TEST(ThreadTime, FreeingANeverStartedThreadCallsNothing) {
    TEventCounter calls;
    // No pause object is passed, so the thread uses its own kind of pause. It is never started, so
    // that pause never runs.
    TThreadTime thread([&](TThreadTime&) { calls.Add(); });
    thread.FreeThread();
    thread.StartThread();  // too late: the thread is gone
    thread.FreeThread();
    EXPECT_EQ(calls.Count(), 0);
}

// A pause of one hour: only a pause cut short lets FreeThread return.
TEST(ThreadTime, FreeThreadEndsAPauseUnderWay) {
    for (const bool clearStartFirst : {false, true}) {
        TEventCounter calls;
        TThreadTime thread([&](TThreadTime&) { calls.Add(); });
        // 3600 * 1000 ms is one hour, so a FreeThread that waited out the pause would fail the 60
        // s bound below.
        thread.SetInterval(3600 * 1000);
        thread.StartThread();
        // Waiting for the first call ensures the worker has run before freeing, so FreeThread
        // meets a running thread and not one still starting.
        ASSERT_TRUE(calls.WaitFor(1));
        if (clearStartFirst) {
            thread.SetbStart(false);  // the owner's switch does not decide the join
        }
        const auto before = std::chrono::steady_clock::now();
        thread.FreeThread();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
        EXPECT_EQ(calls.Count(), 1);
    }
}

// The reason reaches the failure sink (TFailureLog keeps it to once a minute).
TEST(ThreadTime, ThrowingCallbackDoesNotEndTheThreadAndItsReasonIsReported) {
    auto pause = std::make_shared<TSteppedPause>();
    TEventCounter calls;
    std::vector<std::string> reports;
    TThreadTime thread(
        [&](TThreadTime&) {
            calls.Add();
            throw std::runtime_error("disk gone");
        },
        pause);
    thread.SetOnFailure([&reports](const std::string& line) { reports.push_back(line); });
    thread.StartThread();
    // Three steps end three pauses, so the callback runs four times: once before the first pause
    // and once after each step. Waiting for four calls shows the thread outlived every throw.
    for (int pass = 1; pass <= 3; ++pass) {
        ASSERT_TRUE(pause->WaitForPauses(pass));
        pause->Step();
    }
    ASSERT_TRUE(calls.WaitFor(4));
    thread.FreeThread();
    // Only a non-empty list is required, since the sink may drop repeats. Every line kept must be
    // the "interval thread: " prefix plus the exception's what() text.
    ASSERT_FALSE(reports.empty());
    for (const std::string& line : reports) {
        EXPECT_EQ(line, "interval thread: disk gone");
    }
}

TEST(ThreadTime, WithoutWorkTheThreadPausesButCallsNothing) {
    auto pause = std::make_shared<TSteppedPause>();
    TEventCounter calls;
    TThreadTime thread([&](TThreadTime&) { calls.Add(); }, pause);
    // With work switched off before the start, the worker still enters and leaves pauses but skips
    // the callback, as the four pauses with zero calls show.
    thread.SetbWork(false);
    thread.StartThread();
    for (int pass = 1; pass <= 3; ++pass) {
        ASSERT_TRUE(pause->WaitForPauses(pass));
        pause->Step();
    }
    ASSERT_TRUE(pause->WaitForPauses(4));
    EXPECT_EQ(calls.Count(), 0);

    // Work resumes with a callback replaced while the thread runs.
    TEventCounter replaced;
    // The callback is swapped while the worker sits in its fourth pause. After work is switched on
    // and one step, only the replacement runs and the first counter stays at 0.
    thread.SetOnThreadSuspend([&](TThreadTime&) { replaced.Add(); });
    thread.SetbWork(true);
    pause->Step();
    ASSERT_TRUE(replaced.WaitFor(1));
    EXPECT_EQ(calls.Count(), 0);
}

}  // namespace
}  // namespace tessaro
