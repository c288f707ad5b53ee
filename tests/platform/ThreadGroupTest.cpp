// TThreadGroup: every thread ends before the group's owner does.
#include "platform/ThreadGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessaro::platform {
namespace {

// Holds threads until opened.
class Gate {
  public:
    void Pass() {
        std::unique_lock lock(FLock);
        ++FWaiting;
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return FOpen; });
    }
    void WaitForWaiting(int count) {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [&] { return FWaiting >= count; });
    }
    void Open() {
        std::lock_guard guard(FLock);
        FOpen = true;
        FChanged.notify_all();
    }

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FWaiting = 0;
    bool FOpen = false;
};

TEST(ThreadGroup, JoinAllWaitsForEveryThreadAndWhatItHolds) {
    Gate gate;
    std::atomic<int> finished{0};
    const auto held = std::make_shared<int>(0);
    TThreadGroup group;
    for (int i = 0; i < 3; ++i) {
        group.Start([&, held] {
            gate.Pass();
            ++finished;
        });
    }
    gate.WaitForWaiting(3);
    group.Start([&gate] { gate.Open(); });
    group.JoinAll();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(held.use_count(), 1);
}

// A thread whose work ends the group's owner cannot join itself: it is let
// go of and the others are still joined.
TEST(ThreadGroup, AThreadThatEndsItsOwnGroupIsLetGo) {
    auto group = std::make_unique<TThreadGroup>();
    std::mutex lock;
    std::condition_variable ended;
    bool groupGone = false;
    std::unique_lock wait(lock);
    group->Start([&] {
        group.reset();
        std::lock_guard guard(lock);
        groupGone = true;
        ended.notify_all();
    });
    ended.wait(wait, [&] { return groupGone; });
    EXPECT_EQ(group, nullptr);
}

}  // namespace
}  // namespace tessaro::platform
