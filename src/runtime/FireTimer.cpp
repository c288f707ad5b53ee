#include "runtime/FireTimer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tessaro {

TTimerThread::TTimerThread(TFireTimer& OwnerTimer, unsigned interval, std::shared_ptr<TPause> pause)
    : FOwnerTimer(OwnerTimer), FInterval(interval), FPause(std::move(pause)) {}

TTimerThread::~TTimerThread() {
    FTerminated = true;
    std::thread thread;
    {
        platform::TMutexLock lock(FLock);
        thread = std::move(FThread);
    }
    FResumed.NotifyAll();
    // Closing the program must not wait out a whole interval.
    FPause->Cancel();
    if (thread.joinable()) {
        thread.join();
    }
}

void TTimerThread::Enable() {
    platform::TMutexLock lock(FLock);
    FStatus = TTimerStatus::TS_ENABLE;
    FEnabled = true;
    if (!FThread.joinable()) {
        FThread = std::thread(&TTimerThread::Execute, this);
    }
    FResumed.NotifyAll();
}

void TTimerThread::Disable() {
    platform::TMutexLock lock(FLock);
    FStatus = TTimerStatus::TS_DISABLE;
    FEnabled = false;
}

void TTimerThread::Execute() {
    while (!FTerminated) {
        if (FStatus == TTimerStatus::TS_ENABLE) {
            DoTimer();
        }
        // Read and reset in one step, so that a command sent meanwhile is
        // kept for the next pass instead of being overwritten.
        const TTimerStatus command = FStatus.exchange(TTimerStatus::TS_ENABLE);
        if (command == TTimerStatus::TS_DISABLE && !FTerminated) {
            SuspendUntilEnabled();
        }
        const unsigned pause = std::max(FInterval.load(), TFireTimer::kMinimumPauseMs);
        FPause->Wait(std::chrono::milliseconds(pause));
    }
}

void TTimerThread::DoTimer() {
    try {
        FOwnerTimer.Timer();
    } catch (...) {
        // A tick that failed (no thread could be started) costs only itself.
        FOwnerTimer.ReportFailure("timer tick");
    }
}

// Waits on the component's enabled state rather than on a count of resumes,
// so that a re-enable racing with this suspension is never lost.
void TTimerThread::SuspendUntilEnabled() {
    platform::TMutexLock lock(FLock);
    while (!FEnabled && !FTerminated) {
        FResumed.Wait(FLock);
    }
}

TFireTimer::TFireTimer(std::shared_ptr<TPause> pause)
    : FTimerThread(std::make_unique<TTimerThread>(*this, kDefaultIntervalMs, std::move(pause))) {}

TFireTimer::~TFireTimer() {
    StopTimerThread();
    FThreads.JoinAll();
}

bool TFireTimer::Enabled() const {
    platform::TMutexLock lock(FLock);
    return FEnabled;
}

void TFireTimer::SetEnabled(bool value) {
    platform::TMutexLock lock(FLock);
    // A handler may still run while the timer ends, when the worker is gone.
    if (value == FEnabled || !FTimerThread) {
        return;
    }
    // Stored only once the thread took the command: when no thread could be
    // started, the timer stays disabled and a later enable tries again.
    if (value) {
        FTimerThread->Enable();
    } else {
        FTimerThread->Disable();
    }
    FEnabled = value;
}

unsigned TFireTimer::Interval() const {
    platform::TMutexLock lock(FLock);
    return FInterval;
}

void TFireTimer::SetInterval(unsigned value) {
    platform::TMutexLock lock(FLock);
    if (value == FInterval) {
        return;
    }
    FInterval = value;
    if (!FTimerThread) {
        return;
    }
    FTimerThread->SetInterval(value);
    if (FEnabled) {
        FTimerThread->SetStatus(TTimerStatus::TS_CHANGEINTERVAL);
    }
}

void TFireTimer::SetOnTimer(TNotifyEvent value) {
    platform::TMutexLock lock(FLock);
    FOnTimer = std::move(value);
}

void TFireTimer::SetOnFailure(TFailureLog::TSink value) {
    FFailures.SetSink(std::move(value));
}

void TFireTimer::Timer() {
    TNotifyEvent handler;
    {
        platform::TMutexLock lock(FLock);
        handler = FOnTimer;
    }
    if (!handler) {
        return;
    }
    StartThread([this, handler = std::move(handler)] { RunHandler(handler); });
}

void TFireTimer::RunHandler(const TNotifyEvent& handler) {
    try {
        handler(*this);
    } catch (...) {
        // Only this run is lost; nobody waits for its result.
        ReportFailure("timer handler");
    }
}

void TFireTimer::StopTimerThread() {
    std::unique_ptr<TTimerThread> thread;
    {
        platform::TMutexLock lock(FLock);
        thread = std::move(FTimerThread);
    }
}

TTasker::TTasker(int AInterval, TTaskType taskType) : FTaskType(taskType), FInterval(AInterval) {}

TTasker::TTaskEvent TTasker::OnTimer() const {
    platform::TMutexLock lock(FLock);
    return FOnTimer;
}

void TTasker::SetOnTimer(TTaskEvent value) {
    platform::TMutexLock lock(FLock);
    FOnTimer = std::move(value);
}

TFireTimerEx::TFireTimerEx(std::shared_ptr<TPause> pause) : TFireTimer(std::move(pause)) {}

TFireTimerEx::~TFireTimerEx() {
    StopTimerThread();
}

int TFireTimerEx::Add(std::shared_ptr<TTasker> Val) {
    platform::TMutexLock lock(FLockObject);
    const int key = ++FKeyCount;
    Val->FKey = key;
    Val->FTimes = std::int64_t{FTimes} + Val->Interval();
    FList.insert_or_assign(key, std::move(Val));
    return key;
}

std::shared_ptr<TTasker> TFireTimerEx::GetValue(int Key) const {
    platform::TMutexLock lock(FLockObject);
    const auto found = FList.find(Key);
    return found == FList.end() ? nullptr : found->second;
}

void TFireTimerEx::Remove(int Key) {
    platform::TMutexLock lock(FLockObject);
    FList.erase(Key);
}

void TFireTimerEx::Timer() {
    TFireTimer::Timer();
    // The walk holds the lock, so a task added meanwhile waits for the walk
    // to end and is then due from the new tick count: never lost, never run
    // twice.
    platform::TMutexLock lock(FLockObject);
    ++FTimes;
    WalkTasks();
    if (FTimes > kTickWrap) {
        FTimes = 0;
        for (const auto& entry : FList) {
            entry.second->FTimes = entry.second->Interval();
        }
    }
}

void TFireTimerEx::WalkTasks() {
    for (auto entry = FList.begin(); entry != FList.end();) {
        const std::shared_ptr<TTasker>& task = entry->second;
        if (task->FTimes == FTimes) {
            task->FTimes = std::int64_t{FTimes} + task->Interval();
            StartTask(task);
        }
        if (task->TaskStatus() == TTaskStatus::tsStop) {
            entry = FList.erase(entry);
        } else {
            ++entry;
        }
    }
}

// The status moves before the task's thread starts: a due tick that comes
// before the thread runs cannot start the task again, and a single task is
// stopped whatever the thread does.
void TFireTimerEx::StartTask(const std::shared_ptr<TTasker>& task) {
    const TTasker::TTaskEvent work = task->OnTimer();
    const bool single = task->TaskType() == TTaskType::tsSingle;
    TTaskStatus expected = TTaskStatus::tsPlay;
    if (!work || !task->FTaskStatus.compare_exchange_strong(
                     expected, single ? TTaskStatus::tsStop : TTaskStatus::tsPause)) {
        if (single) {
            task->FTaskStatus = TTaskStatus::tsStop;
        }
        return;
    }
    try {
        StartThread([this, work, running = task] {
            try {
                work(*running);
            } catch (...) {
                // The error ends this run only; the task stays due.
                ReportFailure("timer task");
            }
            TTaskStatus ran = TTaskStatus::tsPause;
            running->FTaskStatus.compare_exchange_strong(ran, TTaskStatus::tsPlay);
        });
    } catch (const std::system_error&) {
        // No thread could be started: the task runs at its next due tick.
        task->FTaskStatus = TTaskStatus::tsPlay;
    }
}

}  // namespace tessaro
