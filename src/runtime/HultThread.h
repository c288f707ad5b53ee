// TThreadTime: a small background thread that calls one callback, then
// pauses `Interval` ms, and again, until it is freed. The rolling log uses it
// as its flush clock and its `bStart` flag as its own started switch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Mutex.h"
#include "runtime/FailureLog.h"
#include "runtime/Pause.h"

namespace tessaro {

class TThreadTime {
  public:
    using TOnThreadSuspend = std::function<void(TThreadTime& Sender)>;

    static constexpr int kDefaultIntervalMs = 30000;

    // The thread is not running until StartThread. `pause` is the wait
    // between two calls; FreeThread cancels it.
    explicit TThreadTime(TOnThreadSuspend QOnThreadSuspend,
                         std::shared_ptr<TPause> pause = std::make_shared<TSteadyPause>());
    ~TThreadTime();
    TThreadTime(const TThreadTime&) = delete;
    TThreadTime& operator=(const TThreadTime&) = delete;

    // Starts the thread on the first call that finds bStart false; the first
    // callback runs at once. Later calls only set bStart again.
    void StartThread() EXCLUDES(FThreadLock);
    // Stops the thread: no further callback starts, a pause under way ends
    // at once, and the call returns when the thread has ended. Safe on a
    // thread that was never started and when called more than once. Must not
    // be called from the callback.
    void FreeThread() EXCLUDES(FThreadLock);

    bool bStart() const { return FbStart; }
    void SetbStart(bool value) { FbStart = value; }
    bool bWork() const EXCLUDES(FLockObject);
    void SetbWork(bool value) EXCLUDES(FLockObject);
    int Interval() const { return FInterval; }
    // A value of 0 or less sets the default; applies from the next pause on.
    void SetInterval(int value);
    void SetOnThreadSuspend(TOnThreadSuspend value) EXCLUDES(FCallbackLock);
    // Where the reason of a failed callback goes (TFailureLog); returns once
    // a report under way has ended.
    void SetOnFailure(TFailureLog::TSink value);

  private:
    void Execute();
    void DoOnThreadSuspend() EXCLUDES(FCallbackLock);

    std::atomic<bool> FbStart{false};
    mutable platform::TMutex FLockObject;
    bool FbWork GUARDED_BY(FLockObject) = true;
    platform::TMutex FCallbackLock;  // a call sees the whole old callback or the new one
    TOnThreadSuspend FOnThreadSuspend GUARDED_BY(FCallbackLock);
    TFailureLog FFailures;
    std::atomic<int> FInterval{kDefaultIntervalMs};
    std::shared_ptr<TPause> FPause;
    std::atomic<bool> FTerminated{false};
    platform::TMutex FThreadLock;  // also keeps starting and joining apart
    std::thread FThread GUARDED_BY(FThreadLock);
};

}  // namespace tessaro
