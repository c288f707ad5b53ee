/*
 * Tests TQueueDispatcher. Tasks posted from another thread must run in post order on the thread
 * that calls Run. RunPending runs only the tasks queued before it began. Quit before Run makes Run
 * return without running queued tasks.
 */
#include "platform/MainThreadDispatcher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessaro::platform {
namespace {

TEST(QueueDispatcherTest, RunsTasksInPostOrderOnTheRunningThread) {
    TQueueDispatcher dispatcher;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int k = 0; k < 100; ++k) {
            dispatcher.Post([&, k] {
                seen.push_back(k);
                threads.push_back(std::this_thread::get_id());
            });
        }
        // The last task quits, so Run returns after all 100 tasks have run.
        dispatcher.Post([&] { dispatcher.Quit(); });
    });
    dispatcher.Run();
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int k = 0; k < 100; ++k) {
        EXPECT_EQ(seen[k], k);
        EXPECT_EQ(threads[k], std::this_thread::get_id());
    }
}

TEST(QueueDispatcherTest, RunPendingLeavesTasksPostedByTasksForLater) {
    TQueueDispatcher dispatcher;
    int runs = 0;
    dispatcher.Post([&] {
        ++runs;
        dispatcher.Post([&] { ++runs; });
    });
    // The inner Post happens during this call, which does not run it; the next RunPending does.
    EXPECT_EQ(dispatcher.RunPending(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dispatcher.RunPending(), 1u);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(dispatcher.RunPending(), 0u);
}

TEST(QueueDispatcherTest, QuitBeforeRunEndsRunAtOnce) {
    TQueueDispatcher dispatcher;
    bool ran = false;
    dispatcher.Quit();
    dispatcher.Post([&] { ran = true; });
    dispatcher.Run();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tessaro::platform
