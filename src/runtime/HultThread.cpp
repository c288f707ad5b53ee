/*
 * Runs one callback again and again on a background thread, with a pause between calls, until the
 * object is freed. StartThread creates the thread at most once, guarded by FbStart and
 * FThreadLock. Execute then loops: DoOnThreadSuspend, then FPause->Wait. FreeThread clears bWork
 * and the callback, sets FTerminated, cancels the pause and joins. The callback is copied under
 * FCallbackLock, so a swap never races a call under way.
 */
#include "runtime/HultThread.h"

#include <chrono>
#include <utility>

namespace tessaro {

TThreadTime::TThreadTime(TOnThreadSuspend QOnThreadSuspend, std::shared_ptr<TPause> pause)
    : FOnThreadSuspend(std::move(QOnThreadSuspend)), FPause(std::move(pause)) {}

TThreadTime::~TThreadTime() {
    FreeThread();
}

void TThreadTime::StartThread() {
    // exchange returns the old value: only the call that turns false into true goes on, and every
    // later call returns here.
    if (FbStart.exchange(true)) {
        return;
    }
    platform::TMutexLock lock(FThreadLock);
    // A joinable thread is never replaced, because assigning to a joinable std::thread would
    // terminate. After FreeThread, FTerminated keeps the object from starting a thread again.
    if (!FThread.joinable() && !FTerminated) {
        try {
            FThread = std::thread(&TThreadTime::Execute, this);
        } catch (...) {
            FbStart = false;  // not started: a later StartThread tries again
            throw;
        }
    }
}

void TThreadTime::FreeThread() {
    // Clearing bWork and the callback first means a loop pass that is already past its check calls
    // nothing.
    SetbWork(false);
    SetOnThreadSuspend(nullptr);
    FTerminated = true;
    // Cancel ends the current pause and every later one, so the join below does not sit out the
    // rest of the interval.
    FPause->Cancel();
    // Whether the thread ever ran decides the join, not bStart: an owner may
    // have cleared bStart while the thread runs.
    platform::TMutexLock lock(FThreadLock);
    if (FThread.joinable()) {
        FThread.join();
    }
}

bool TThreadTime::bWork() const {
    platform::TMutexLock lock(FLockObject);
    return FbWork;
}

void TThreadTime::SetbWork(bool value) {
    platform::TMutexLock lock(FLockObject);
    FbWork = value;
}

void TThreadTime::SetInterval(int value) {
    // For example, SetInterval(0) or SetInterval(-5) both give 30000 ms.
    FInterval = value > 0 ? value : kDefaultIntervalMs;
}

void TThreadTime::SetOnThreadSuspend(TOnThreadSuspend value) {
    platform::TMutexLock lock(FCallbackLock);
    FOnThreadSuspend = std::move(value);
}

void TThreadTime::SetOnFailure(TFailureLog::TSink value) {
    FFailures.SetSink(std::move(value));
}

void TThreadTime::Execute() {
    while (!FTerminated) {
        DoOnThreadSuspend();
        // Checked again after the callback, so a FreeThread during the call skips the pause.
        if (!FTerminated) {
            FPause->Wait(std::chrono::milliseconds(FInterval));
        }
    }
}

void TThreadTime::DoOnThreadSuspend() {
    TOnThreadSuspend callback;
    {
        platform::TMutexLock lock(FCallbackLock);
        // The copy is called outside the lock, so the callback may replace itself without
        // deadlock.
        callback = FOnThreadSuspend;
    }
    if (!callback || !bWork()) {
        return;
    }
    try {
        callback(*this);
    } catch (...) {
        // A failing callback costs only this call; the thread goes on.
        FFailures.ReportCurrent("interval thread");
    }
}

}  // namespace tessaro
