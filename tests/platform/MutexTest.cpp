/*
 * Tests TMutex, TMutexLock and TCondVar. FreeForAnotherThread probes a mutex from a separate
 * thread, and TFlag pairs a mutex, a condition variable and a guarded flag for the wait and notify
 * cases. The tests check that a scoped lock is released at Unlock and at scope end, that an
 * adopted lock is released, and that waits return with the mutex held whether notified or timed
 * out.
 */
#include "platform/Mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tessaro::platform {
namespace {

// Whether another thread finds `mutex` free (std::mutex may not be tried by
// the thread that holds it).
bool FreeForAnotherThread(TMutex& mutex) {
    // launch::async runs the probe on a new thread and get() waits for it, so the calling thread
    // keeps holding the mutex meanwhile.
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.TryLock()) {
                              return false;
                          }
                          mutex.Unlock();
                          return true;
                      })
        .get();
}

struct TFlag {
    TMutex Lock;
    TCondVar Changed;
    // GUARDED_BY lets the thread-safety analysis check that Set is touched only under Lock.
    bool Set GUARDED_BY(Lock) = false;
};

TEST(MutexTest, ScopedLockHoldsUntilUnlockedAndAgainAfterLock) {
    TMutex mutex;
    {
        TMutexLock lock(mutex);
        EXPECT_FALSE(FreeForAnotherThread(mutex));
        lock.Unlock();
        EXPECT_TRUE(FreeForAnotherThread(mutex));
        lock.Lock();
        EXPECT_FALSE(FreeForAnotherThread(mutex));
    }
    EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(MutexTest, AdoptedLockIsGivenUpAtTheEndOfItsScope) {
    TMutex mutex;
    if (!mutex.TryLock()) {
        FAIL() << "a free mutex could not be taken";
    }
    {
        // kAdoptLock takes over the lock acquired by TryLock without locking again, yet the
        // destructor still unlocks.
        TMutexLock lock(mutex, kAdoptLock);
        EXPECT_FALSE(FreeForAnotherThread(mutex));
    }
    EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(CondVarTest, WaitReturnsWithTheMutexHeldOnceNotified) {
    TFlag flag;
    std::thread setter([&flag] {
        {
            TMutexLock lock(flag.Lock);
            flag.Set = true;
        }
        // The notify comes after the lock is released; the waiter's while loop also covers a
        // notify sent before it starts waiting.
        flag.Changed.NotifyAll();
    });
    {
        TMutexLock lock(flag.Lock);
        while (!flag.Set) {
            flag.Changed.Wait(flag.Lock);
        }
        EXPECT_FALSE(FreeForAnotherThread(flag.Lock));
    }
    setter.join();
    EXPECT_TRUE(FreeForAnotherThread(flag.Lock));
}

TEST(CondVarTest, WaitUntilAPassedDeadlineReturnsFalseWithTheMutexHeld) {
    TFlag flag;
    TMutexLock lock(flag.Lock);
    // A deadline one second in the past times out at once.
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_FALSE(flag.Changed.WaitUntil(flag.Lock, passed));
    EXPECT_FALSE(FreeForAnotherThread(flag.Lock));
}

TEST(CondVarTest, WaitUntilALaterDeadlineReturnsTrueWhenNotified) {
    TFlag flag;
    std::thread setter([&flag] {
        {
            TMutexLock lock(flag.Lock);
            flag.Set = true;
        }
        flag.Changed.NotifyOne();
    });
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    TMutexLock lock(flag.Lock);
    while (!flag.Set) {
        // With a deadline an hour away, every wake-up must report a notify rather than a timeout.
        EXPECT_TRUE(flag.Changed.WaitUntil(flag.Lock, later));
    }
    lock.Unlock();
    setter.join();
}

}  // namespace
}  // namespace tessaro::platform
