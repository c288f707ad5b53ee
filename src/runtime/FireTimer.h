// Timers that do not depend on a window message loop.
//
// TFireTimer owns a worker thread (TTimerThread) that pauses `Interval` ms
// between ticks and starts a new short-lived thread for the OnTimer handler
// at every tick, so that a slow handler never delays the next tick; handlers
// of successive ticks may overlap. TFireTimerEx ticks once a second and also
// runs a keyed list of tasks (TTasker), each due every `Interval` ticks and
// run on its own thread. Every thread a timer starts ends before the timer
// does; what a tick, a handler or a task throws goes to the failure sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/Mutex.h"
#include "platform/ThreadGroup.h"
#include "runtime/FailureLog.h"
#include "runtime/Pause.h"

namespace tessaro {

// The command from the component to its worker thread.
enum class TTimerStatus { TS_ENABLE, TS_CHANGEINTERVAL, TS_DISABLE, TS_SETONTIMER };
enum class TTaskType { tsSingle, tsSingleOK, tsLoop };
enum class TTaskStatus { tsStop, tsPause, tsPlay };

class TFireTimer;

// The worker of a TFireTimer: at each pass it ticks when enabled, consumes
// the pending command, and pauses `Interval` ms. It suspends itself on
// disable until the component is enabled again.
class TTimerThread {
  public:
    TTimerThread(TFireTimer& OwnerTimer, unsigned interval, std::shared_ptr<TPause> pause);
    // Terminates the thread and waits for it; a pause under way and a
    // suspension end at once.
    ~TTimerThread();
    TTimerThread(const TTimerThread&) = delete;
    TTimerThread& operator=(const TTimerThread&) = delete;

    void SetInterval(unsigned ms) { FInterval = ms; }
    void SetStatus(TTimerStatus value) { FStatus = value; }
    // Sends TS_ENABLE and resumes the thread (starting it the first time).
    void Enable() EXCLUDES(FLock);
    // Sends TS_DISABLE; the thread suspends itself at its next pass.
    void Disable() EXCLUDES(FLock);

  private:
    void Execute();
    void DoTimer();
    void SuspendUntilEnabled() EXCLUDES(FLock);

    TFireTimer& FOwnerTimer;
    std::atomic<unsigned> FInterval;
    std::atomic<TTimerStatus> FStatus{TTimerStatus::TS_DISABLE};
    std::atomic<bool> FTerminated{false};
    std::shared_ptr<TPause> FPause;
    platform::TMutex FLock;
    platform::TCondVar FResumed;  // FEnabled was set, or the thread is to end
    bool FEnabled GUARDED_BY(FLock) = false;
    std::thread FThread GUARDED_BY(FLock);
};

class TFireTimer {
  public:
    using TNotifyEvent = std::function<void(TFireTimer& Sender)>;

    static constexpr unsigned kDefaultIntervalMs = 1000;
    // The shortest pause between ticks: an Interval of 0 would start handler
    // threads without end.
    static constexpr unsigned kMinimumPauseMs = 10;

    // Disabled, 1000 ms. `pause` is the wait between ticks.
    explicit TFireTimer(std::shared_ptr<TPause> pause = std::make_shared<TSteadyPause>());
    // Stops the worker and waits for the handler and task threads still
    // running: none outlives the timer.
    virtual ~TFireTimer();
    TFireTimer(const TFireTimer&) = delete;
    TFireTimer& operator=(const TFireTimer&) = delete;

    bool Enabled() const EXCLUDES(FLock);
    // Enabling a new timer ticks at once; re-enabling ticks one Interval
    // after the thread resumes. Disabling takes effect after the pause under
    // way.
    void SetEnabled(bool value) EXCLUDES(FLock);
    unsigned Interval() const EXCLUDES(FLock);
    // While enabled, the pause under way ends on the old value, the next pass
    // does not tick, and ticking goes on with the new value.
    void SetInterval(unsigned value) EXCLUDES(FLock);
    // A tick sees either the whole old handler or the whole new one.
    void SetOnTimer(TNotifyEvent value) EXCLUDES(FLock);
    // Where the reasons of failed ticks, handlers and tasks go (TFailureLog);
    // returns once a report under way has ended.
    void SetOnFailure(TFailureLog::TSink value);

  protected:
    friend class TTimerThread;

    // The tick, on the worker thread: starts a thread for OnTimer, if set.
    virtual void Timer() EXCLUDES(FLock);
    // Stops the worker; a derived class calls it first in its destructor, so
    // that no tick reaches a half-destroyed object. Handler threads already
    // started go on; the timer's destructor waits for them.
    void StopTimerThread() EXCLUDES(FLock);
    // Runs `work` on a thread of the timer's own.
    void StartThread(std::function<void()> work) { FThreads.Start(std::move(work)); }
    // Inside a catch block: the reason of the failure, with where it was.
    void ReportFailure(std::string_view where) noexcept { FFailures.ReportCurrent(where); }

  private:
    void RunHandler(const TNotifyEvent& handler);

    mutable platform::TMutex FLock;
    bool FEnabled GUARDED_BY(FLock) = false;
    unsigned FInterval GUARDED_BY(FLock) = kDefaultIntervalMs;
    TNotifyEvent FOnTimer GUARDED_BY(FLock);
    std::unique_ptr<TTimerThread> FTimerThread GUARDED_BY(FLock);

    TFailureLog FFailures;
    // Handler and task threads; joined by the destructor.
    platform::TThreadGroup FThreads;
};

class TTasker {
  public:
    using TTaskEvent = std::function<void(TTasker&)>;

    // A task is first due `AInterval` ticks after Add, then every
    // `AInterval` ticks; an interval of 0 or less is never due.
    TTasker(int AInterval, TTaskType taskType);

    // Stops the task; it leaves the list at the next tick.
    void Finish() { FTaskStatus = TTaskStatus::tsStop; }

    TTaskEvent OnTimer() const EXCLUDES(FLock);
    void SetOnTimer(TTaskEvent value) EXCLUDES(FLock);
    TTaskType TaskType() const { return FTaskType; }
    void SetTaskType(TTaskType value) { FTaskType = value; }
    TTaskStatus TaskStatus() const { return FTaskStatus; }
    int Key() const { return FKey; }
    int Interval() const { return FInterval; }
    void SetInterval(int value) { FInterval = value; }

  private:
    friend class TFireTimerEx;

    mutable platform::TMutex FLock;
    TTaskEvent FOnTimer GUARDED_BY(FLock);
    std::atomic<TTaskType> FTaskType;
    std::atomic<TTaskStatus> FTaskStatus{TTaskStatus::tsPlay};
    std::atomic<int> FKey{0};
    std::int64_t FTimes = 0;  // the tick at which the task is next due; under the timer's lock
    std::atomic<int> FInterval;
};

// Tasks are shared: the list holds them while they are in it, a running task
// holds itself, and the creator keeps its own reference as long as it likes.
class TFireTimerEx : public TFireTimer {
  public:
    // Beyond this tick count the counter restarts at 0.
    static constexpr int kTickWrap = 200000000;

    explicit TFireTimerEx(std::shared_ptr<TPause> pause = std::make_shared<TSteadyPause>());
    ~TFireTimerEx() override;

    // Always 1000 ms, so that task intervals count in seconds.
    void SetInterval(unsigned value) = delete;

    // Gives the task the next key (1, 2, 3, ...) and makes it due `Interval`
    // ticks from now; returns the key.
    int Add(std::shared_ptr<TTasker> Val) EXCLUDES(FLockObject);
    // The task under `Key`, or none.
    std::shared_ptr<TTasker> GetValue(int Key) const EXCLUDES(FLockObject);
    // Takes the task out of the list; a missing key is ignored.
    void Remove(int Key) EXCLUDES(FLockObject);

  protected:
    void Timer() override EXCLUDES(FLockObject);

    mutable platform::TMutex FLockObject;  // also guards the tasks' due ticks
    int FKeyCount GUARDED_BY(FLockObject) = 0;
    int FTimes GUARDED_BY(FLockObject) = 0;
    std::map<int, std::shared_ptr<TTasker>> FList GUARDED_BY(FLockObject);

  private:
    void WalkTasks() REQUIRES(FLockObject);
    void StartTask(const std::shared_ptr<TTasker>& task);
};

}  // namespace tessaro
