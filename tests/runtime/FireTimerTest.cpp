// TFireTimer, TFireTimerEx and TTasker: the tick protocol of the worker
// thread and the task walk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/FireTimer.h"
#include "runtime/RuntimeTestSupport.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::TEventCounter;
using testing::TGate;
using testing::TSteppedPause;

// Counts ticks on the worker thread itself, where the tick is decided.
class CountingTimer : public TFireTimer {
  public:
    using TFireTimer::TFireTimer;
    ~CountingTimer() override { StopTimerThread(); }
    // Ends the worker: no tick after this.
    void Stop() { StopTimerThread(); }

    TEventCounter Ticks;
    std::vector<std::chrono::steady_clock::time_point> TickTimes() {
        std::lock_guard lock(FTimesLock);
        return FTickTimes;
    }
    std::thread::id WorkerId() {
        std::lock_guard lock(FTimesLock);
        return FWorkerId;
    }

  protected:
    void Timer() override {
        {
            std::lock_guard lock(FTimesLock);
            FTickTimes.push_back(std::chrono::steady_clock::now());
            FWorkerId = std::this_thread::get_id();
        }
        Ticks.Add();
        TFireTimer::Timer();
    }

  private:
    std::mutex FTimesLock;
    std::vector<std::chrono::steady_clock::time_point> FTickTimes;
    std::thread::id FWorkerId;
};

class FireTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<TSteppedPause> FPause = std::make_shared<TSteppedPause>();
    CountingTimer FTimer{FPause};
};

TEST_F(FireTimerTest, EnablingTicksAtOnceThenAfterEachPause) {
    EXPECT_FALSE(FTimer.Enabled());
    EXPECT_EQ(FTimer.Interval(), 1000u);
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    EXPECT_EQ(FTimer.Ticks.Count(), 1);
    FPause->Step();
    ASSERT_TRUE(FPause->WaitForPauses(2));
    EXPECT_EQ(FTimer.Ticks.Count(), 2);
    EXPECT_EQ(FPause->Durations(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
}

TEST_F(FireTimerTest, SettingTheCurrentValueChangesNothing) {
    FTimer.SetEnabled(false);  // a new timer's thread is not started by this
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    FTimer.SetEnabled(true);
    FTimer.SetInterval(1000);  // no interval change: the next pass ticks
    FPause->Step();
    ASSERT_TRUE(FPause->WaitForPauses(2));
    EXPECT_EQ(FTimer.Ticks.Count(), 2);
}

TEST_F(FireTimerTest, ReEnablingAfterADisableTicksAgain) {
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    FTimer.SetEnabled(false);
    FPause->Step();  // the pass after the pause consumes the disable and suspends
    FTimer.SetEnabled(true);
    // Whether the re-enable came before or after the suspension, the thread
    // goes on: it ticks either at this pass or one pause after resuming.
    ASSERT_TRUE(FPause->WaitForPauses(2));
    if (FTimer.Ticks.Count() == 1) {
        FPause->Step();
    }
    ASSERT_TRUE(FTimer.Ticks.WaitFor(2));
}

TEST_F(FireTimerTest, NoTickAfterDisableEvenWhenDestroyed) {
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    FTimer.SetEnabled(false);
    FPause->Step();
    {
        // Destroying a suspended timer ends its thread.
        CountingTimer other(std::make_shared<TSteppedPause>());
        other.SetEnabled(true);
        ASSERT_TRUE(other.Ticks.WaitFor(1));
        other.SetEnabled(false);
    }
    EXPECT_EQ(FTimer.Ticks.Count(), 1);
}

TEST_F(FireTimerTest, ChangingTheIntervalSkipsOneTick) {
    FTimer.SetInterval(700);  // while disabled: applies from the first pause
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    FTimer.SetInterval(500);
    FPause->Step();
    ASSERT_TRUE(FPause->WaitForPauses(2));
    EXPECT_EQ(FTimer.Ticks.Count(), 1);
    FPause->Step();
    ASSERT_TRUE(FPause->WaitForPauses(3));
    EXPECT_EQ(FTimer.Ticks.Count(), 2);
    EXPECT_EQ(FPause->Durations(), (std::vector<std::chrono::milliseconds>{700ms, 500ms, 500ms}));
}

TEST_F(FireTimerTest, IntervalZeroStillPauses) {
    FTimer.SetInterval(0);
    EXPECT_EQ(FTimer.Interval(), 0u);
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    EXPECT_EQ(FPause->Durations().front(), std::chrono::milliseconds(TFireTimer::kMinimumPauseMs));
}

TEST_F(FireTimerTest, HandlerRunsOnANewThreadAndMayThrow) {
    TEventCounter calls;
    std::mutex lock;
    std::vector<std::thread::id> handlerIds;
    FTimer.SetOnTimer([&](TFireTimer& sender) {
        EXPECT_EQ(&sender, &FTimer);
        {
            std::lock_guard guard(lock);
            handlerIds.push_back(std::this_thread::get_id());
        }
        calls.Add();
        throw std::runtime_error("handler failed");
    });
    FTimer.SetEnabled(true);
    ASSERT_TRUE(FPause->WaitForPauses(1));
    FPause->Step();
    ASSERT_TRUE(calls.WaitFor(2));
    std::lock_guard guard(lock);
    for (const std::thread::id id : handlerIds) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_NE(id, FTimer.WorkerId());
    }
}

// A real 1 s timer whose handler outlasts three ticks: the handlers overlap
// and the ticks keep their pace.
TEST(FireTimerRealTime, SlowHandlersOverlapOnAOneSecondTimer) {
    TGate release;
    TEventCounter finished;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    auto timer = std::make_unique<CountingTimer>();
    timer->SetOnTimer([&](TFireTimer&) {
        const int now = ++running;
        int seen = mostAtOnce;
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        release.Pass();
        --running;
        finished.Add();
    });
    timer->SetEnabled(true);
    ASSERT_TRUE(Eventually([&] { return mostAtOnce >= 3; }));
    timer->Stop();
    const auto times = timer->TickTimes();
    release.Open();
    ASSERT_TRUE(finished.WaitFor(timer->Ticks.Count()));
    ASSERT_GE(times.size(), 3u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 1000ms);
    }
}

// A pause of one hour: only a pause cut short lets destruction return.
TEST(FireTimerRealTime, DestroyingDuringAPauseReturnsPromptly) {
    auto timer = std::make_unique<CountingTimer>();
    timer->SetInterval(3600 * 1000);
    timer->SetEnabled(true);
    ASSERT_TRUE(timer->Ticks.WaitFor(1));
    const auto before = std::chrono::steady_clock::now();
    timer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
}

// A pause that lasts until the timer's destruction cancels it, which also
// opens a gate.
class TGateOnCancel final : public TPause {
  public:
    explicit TGateOnCancel(TGate& gate) : FGate(gate) {}
    void Wait(std::chrono::milliseconds) override { FCancelled.Pass(); }
    void Cancel() override {
        FGate.Open();
        FCancelled.Open();
    }

  private:
    TGate& FGate;
    TGate FCancelled;
};

// A handler held until its timer's destruction has begun finishes before
// the destruction does: the timer it was handed stays whole until it
// returns, and nothing of it is left running afterwards.
TEST(FireTimerLifetime, HandlersEndBeforeTheirTimer) {
    TGate release;
    TEventCounter entered;
    const auto token = std::make_shared<int>(0);
    std::atomic<bool> sawTimerWhole{false};
    auto timer = std::make_unique<CountingTimer>(std::make_shared<TGateOnCancel>(release));
    timer->SetOnTimer([&, token](TFireTimer& sender) {
        entered.Add();
        release.Pass();
        sawTimerWhole = sender.Interval() == TFireTimer::kDefaultIntervalMs;
    });
    timer->SetEnabled(true);
    ASSERT_TRUE(entered.WaitFor(1));
    timer.reset();
    EXPECT_TRUE(sawTimerWhole);
    EXPECT_EQ(token.use_count(), 1) << "a handler thread outlived its timer";
}

// Re-enabling races with the thread suspending itself after a disable; an
// enabled timer must tick all the same.
TEST(FireTimerRealTime, ReEnablingIsNeverLost) {
    CountingTimer timer;
    timer.SetInterval(1);
    for (int round = 0; round < 30; ++round) {
        for (int toggle = 0; toggle < round % 7 + 1; ++toggle) {
            timer.SetEnabled(false);
            if (toggle % 2 == 0) {
                std::this_thread::yield();
            }
            timer.SetEnabled(true);
        }
        const int before = timer.Ticks.Count();
        ASSERT_TRUE(timer.Ticks.WaitFor(before + 1)) << "round " << round;
    }
}

// Ticks are driven by hand: Tick() is the worker's tick, run on the test's
// thread while the timer stays disabled.
class SteppedTimerEx : public TFireTimerEx {
  public:
    SteppedTimerEx() : TFireTimerEx(std::make_shared<TSteppedPause>()) {}
    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            Timer();
        }
    }
    void JumpTo(int tick) {
        platform::TMutexLock lock(FLockObject);
        FTimes = tick;
    }
};

// A task whose runs are counted and which can be held in its handler.
struct ProbeTask {
    explicit ProbeTask(int interval, TTaskType type, bool hold = false)
        : Task(std::make_shared<TTasker>(interval, type)) {
        Task->SetOnTimer([this, hold](TTasker&) {
            Started.Add();
            if (hold) {
                Release.Pass();
            }
        });
    }
    // Waits until every thread started for the task has ended.
    bool Settled() {
        return Eventually([&] { return Task.use_count() == 1; });
    }
    std::shared_ptr<TTasker> Task;
    TEventCounter Started;
    TGate Release;
};

TEST(FireTimerEx, AddGivesKeysInOrderAndTheListHoldsTasksByKey) {
    SteppedTimerEx timer;
    EXPECT_EQ(timer.Interval(), 1000u);
    auto a = std::make_shared<TTasker>(1, TTaskType::tsLoop);
    auto b = std::make_shared<TTasker>(1, TTaskType::tsLoop);
    auto c = std::make_shared<TTasker>(1, TTaskType::tsLoop);
    EXPECT_EQ(timer.Add(a), 1);
    EXPECT_EQ(timer.Add(b), 2);
    EXPECT_EQ(timer.Add(c), 3);
    EXPECT_EQ(b->Key(), 2);
    EXPECT_EQ(timer.GetValue(2), b);
    timer.Remove(2);
    timer.Remove(99);
    EXPECT_EQ(timer.GetValue(2), nullptr);
    EXPECT_EQ(timer.GetValue(3), c);
    EXPECT_EQ(b.use_count(), 1);  // removed, not freed: the creator still has it
}

TEST(FireTimerEx, TaskAddedAtTickTenFirstRunsAtTickFifteen) {
    SteppedTimerEx timer;
    ProbeTask probe(5, TTaskType::tsLoop, true);
    timer.Tick(10);
    timer.Add(probe.Task);
    timer.Tick(4);
    EXPECT_EQ(probe.Task->TaskStatus(), TTaskStatus::tsPlay);
    timer.Tick();
    EXPECT_EQ(probe.Task->TaskStatus(), TTaskStatus::tsPause);
    // While it runs, due ticks pass without starting it again.
    timer.Tick(10);
    probe.Release.Open();
    ASSERT_TRUE(probe.Started.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return probe.Task->TaskStatus() == TTaskStatus::tsPlay; }));
    timer.Tick(4);  // tick 29; due again at tick 30
    EXPECT_EQ(probe.Started.Count(), 1);
    timer.Tick();
    ASSERT_TRUE(probe.Started.WaitFor(2));
    timer.Remove(probe.Task->Key());
    ASSERT_TRUE(probe.Settled());
}

TEST(FireTimerEx, TaskTypesDecideHowOftenATaskRuns) {
    struct Case {
        TTaskType type;
        int runs;  // in 6 ticks with an interval of 2
        bool inList;
    };
    for (const Case c : {Case{TTaskType::tsSingle, 1, false}, Case{TTaskType::tsSingleOK, 3, true},
                         Case{TTaskType::tsLoop, 3, true}}) {
        SteppedTimerEx timer;
        ProbeTask probe(2, c.type);
        const int key = timer.Add(probe.Task);
        for (int tick = 1; tick <= 6; ++tick) {
            timer.Tick();
            // Let each run end before the next due tick.
            ASSERT_TRUE(probe.Started.WaitFor(std::min(tick / 2, c.runs)));
            ASSERT_TRUE(
                Eventually([&] { return probe.Task->TaskStatus() != TTaskStatus::tsPause; }));
        }
        EXPECT_EQ(probe.Started.Count(), c.runs) << static_cast<int>(c.type);
        EXPECT_EQ(timer.GetValue(key) != nullptr, c.inList) << static_cast<int>(c.type);
        timer.Remove(key);
        ASSERT_TRUE(probe.Settled());
    }
}

TEST(FireTimerEx, FinishedLoopTaskLeavesAtTheNextTick) {
    SteppedTimerEx timer;
    TEventCounter runs;
    auto task = std::make_shared<TTasker>(1, TTaskType::tsLoop);
    task->SetOnTimer([&](TTasker& self) {
        runs.Add();
        self.Finish();
    });
    const int key = timer.Add(task);
    timer.Tick();
    ASSERT_TRUE(runs.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return task->TaskStatus() == TTaskStatus::tsStop; }));
    timer.Tick();  // at the latest here; a very quick handler may be gone already
    EXPECT_EQ(timer.GetValue(key), nullptr);
    ASSERT_TRUE(Eventually([&] { return task.use_count() == 1; }));
    EXPECT_EQ(runs.Count(), 1);
}

TEST(FireTimerEx, SingleTaskRunsExactlyOnceUnderFastTicks) {
    SteppedTimerEx timer;
    ProbeTask probe(1, TTaskType::tsSingle);
    const int key = timer.Add(probe.Task);
    timer.Tick();
    EXPECT_EQ(timer.GetValue(key), nullptr);  // gone at the tick that started it
    timer.Tick(50);
    ASSERT_TRUE(probe.Settled());
    EXPECT_EQ(probe.Started.Count(), 1);
}

TEST(FireTimerEx, ThrowingTaskRunsAgainAtItsNextDueTick) {
    SteppedTimerEx timer;
    TEventCounter runs;
    auto task = std::make_shared<TTasker>(1, TTaskType::tsLoop);
    task->SetOnTimer([&](TTasker&) {
        runs.Add();
        throw std::runtime_error("task failed");
    });
    timer.Add(task);
    timer.Tick();
    ASSERT_TRUE(runs.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return task->TaskStatus() == TTaskStatus::tsPlay; }));
    timer.Tick();
    ASSERT_TRUE(runs.WaitFor(2));
    timer.Remove(task->Key());
    ASSERT_TRUE(Eventually([&] { return task.use_count() == 1; }));
}

TEST(FireTimerEx, TasksWithoutAPositiveIntervalNeverRun) {
    SteppedTimerEx timer;
    ProbeTask zero(0, TTaskType::tsLoop);
    ProbeTask negative(-3, TTaskType::tsLoop);
    timer.Add(zero.Task);
    timer.Add(negative.Task);
    timer.Tick(10);
    EXPECT_EQ(zero.Task->TaskStatus(), TTaskStatus::tsPlay);
    EXPECT_EQ(negative.Task->TaskStatus(), TTaskStatus::tsPlay);
    EXPECT_EQ(zero.Started.Count() + negative.Started.Count(), 0);
}

TEST(FireTimerEx, TickCounterWrapsAndTasksCountFromZero) {
    SteppedTimerEx timer;
    ProbeTask probe(3, TTaskType::tsLoop, true);
    timer.JumpTo(TFireTimerEx::kTickWrap - 1);
    timer.Add(probe.Task);  // due at kTickWrap + 2, which never comes
    timer.Tick(2);          // kTickWrap, then kTickWrap + 1: restart at 0
    timer.Tick(2);
    EXPECT_EQ(probe.Task->TaskStatus(), TTaskStatus::tsPlay);
    timer.Tick();  // tick 3
    EXPECT_EQ(probe.Task->TaskStatus(), TTaskStatus::tsPause);
    probe.Release.Open();
    timer.Remove(probe.Task->Key());
    ASSERT_TRUE(probe.Settled());
    EXPECT_EQ(probe.Started.Count(), 1);
}

// Tasks added while the worker ticks: none is lost, none runs twice.
TEST(FireTimerEx, TasksAddedDuringTicksRunExactlyOnce) {
    SteppedTimerEx timer;
    constexpr int kTasks = 150;
    std::vector<std::unique_ptr<ProbeTask>> probes;
    for (int i = 0; i < kTasks; ++i) {
        probes.push_back(std::make_unique<ProbeTask>(1 + i % 3, TTaskType::tsSingle));
    }
    std::atomic<bool> adding{true};
    std::thread ticker([&] {
        while (adding) {
            timer.Tick();
        }
        timer.Tick(3);  // the last ones added are due within three ticks
    });
    for (auto& probe : probes) {
        timer.Add(probe->Task);
        (void)timer.GetValue(probe->Task->Key());
    }
    adding = false;
    ticker.join();
    for (auto& probe : probes) {
        EXPECT_EQ(timer.GetValue(probe->Task->Key()), nullptr);
        ASSERT_TRUE(probe->Settled());
        EXPECT_EQ(probe->Started.Count(), 1);
    }
}

// The real worker drives the task walk once a second.
TEST(FireTimerEx, WorkerTicksRunDueTasks) {
    auto pause = std::make_shared<TSteppedPause>();
    ProbeTask probe(2, TTaskType::tsLoop);
    TEventCounter handlerCalls;
    TFireTimerEx timer(pause);
    timer.SetOnTimer([&](TFireTimer&) { handlerCalls.Add(); });
    timer.Add(probe.Task);
    timer.SetEnabled(true);  // tick 1
    ASSERT_TRUE(pause->WaitForPauses(1));
    pause->Step();  // tick 2: the task is due
    ASSERT_TRUE(probe.Started.WaitFor(1));
    ASSERT_TRUE(handlerCalls.WaitFor(2));
    EXPECT_EQ(pause->Durations().front(), 1000ms);
    timer.SetEnabled(false);
    pause->Step();
    timer.Remove(probe.Task->Key());
    ASSERT_TRUE(probe.Settled());
}

// A timer whose tick itself fails.
class FailingTimer : public TFireTimer {
  public:
    using TFireTimer::TFireTimer;
    ~FailingTimer() override { StopTimerThread(); }

  protected:
    void Timer() override { throw std::runtime_error("no thread left"); }
};

// Lines of a failure sink, which other threads write.
class TReportedLines {
  public:
    TFailureLog::TSink Sink() {
        return [this](const std::string& line) {
            std::lock_guard guard(FLock);
            FLines.push_back(line);
            FCount.Add();
        };
    }
    std::vector<std::string> WaitFor(int count) {
        EXPECT_TRUE(FCount.WaitFor(count));
        std::lock_guard guard(FLock);
        return FLines;
    }

  private:
    std::mutex FLock;
    std::vector<std::string> FLines;
    TEventCounter FCount;
};

// What the worker's tick, a handler and a task throw reaches the failure
// sink with where it happened.
TEST(FireTimerFailures, ReasonsReachTheFailureSink) {
    {
        TReportedLines reported;
        FailingTimer timer(std::make_shared<TSteppedPause>());
        timer.SetOnFailure(reported.Sink());
        timer.SetEnabled(true);
        EXPECT_EQ(reported.WaitFor(1), std::vector<std::string>{"timer tick: no thread left"});
    }
    TReportedLines reported;
    SteppedTimerEx timer;
    timer.SetOnFailure(reported.Sink());
    timer.SetOnTimer([](TFireTimer&) { throw 7; });
    timer.Tick();
    EXPECT_EQ(reported.WaitFor(1), std::vector<std::string>{"timer handler: unknown exception"});
    timer.SetOnTimer({});
    auto task = std::make_shared<TTasker>(1, TTaskType::tsSingle);
    task->SetOnTimer([](TTasker&) { throw std::runtime_error("task failed"); });
    timer.Add(task);
    timer.Tick();
    EXPECT_EQ(reported.WaitFor(2), (std::vector<std::string>{"timer handler: unknown exception",
                                                             "timer task: task failed"}));
}

}  // namespace
}  // namespace tessaro
