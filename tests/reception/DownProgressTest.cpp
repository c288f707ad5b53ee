// The progress model of the workers, and the pause of reception.
#include "reception/DownProgress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "reception/ReceptionPause.h"

namespace tessaro {
namespace {

using std::chrono::seconds;
using Clock = TDownProgress::Clock;

TEST(DownProgressTest, RateAndTimeLeftFollowTheCurrentPart) {
    TDownProgress progress;
    const Clock::time_point t0{};
    // G2 begins first but with the later time stamp.
    progress.Begin("G2", "second", 1, t0 + seconds(1));
    progress.Begin("G1", "first", 3, t0);
    progress.PartStarted("G1", 1, 1000);
    progress.Received("G1", 400, t0 + seconds(2));
    std::vector<TOrderProgress> orders = progress.Orders(t0 + seconds(2));
    ASSERT_EQ(orders.size(), 2U);
    // The list follows the order of the Begin calls, not the time stamps.
    EXPECT_EQ(orders[0].GRID, "G2") << "in the order they began";
    const TOrderProgress& g1 = orders[1];
    EXPECT_EQ(g1.Part, 1);
    EXPECT_EQ(g1.Bytes, 400U);
    // G1 received 400 bytes two seconds after its Begin: 400 / 2 = 200 B/s.
    EXPECT_DOUBLE_EQ(g1.BytesPerSecond, 200.0);
    // 600 left of this part and two more parts as long: 2600 B at 200 B/s.
    ASSERT_TRUE(g1.TimeLeft.has_value());
    EXPECT_EQ(*g1.TimeLeft, seconds(13));
    EXPECT_FALSE(orders[0].TimeLeft.has_value()) << "no length, no estimate";

    // A part asked again after a failure counts from nothing.
    progress.PartStarted("G1", 1, 1000);
    progress.Received("G1", 100, t0 + seconds(3));
    EXPECT_EQ(progress.Orders(t0 + seconds(3))[1].Bytes, 100U);
    // Ending G2 takes it out of the model, so the count drops from 2 to 1.
    progress.End("G2");
    EXPECT_EQ(progress.Count(), 1U);
    progress.Received("G2", 5, t0 + seconds(4));  // a late report of an ended order
    EXPECT_EQ(progress.Count(), 1U);
}

TEST(DownProgressTest, TheRateForgetsWhatIsOlderThanItsWindow) {
    TDownProgress progress;
    const Clock::time_point t0{};
    progress.Begin("G", "g", 1, t0);
    // 10000 bytes in the first second, then nineteen reports of nothing.
    progress.Received("G", 10000, t0 + seconds(1));
    for (int k = 2; k <= 20; ++k) {
        progress.Received("G", 0, t0 + seconds(k));  // stalled since
    }
    // 10000 / 19 + 1, about 527, is the burst spread over the whole stall plus slack. A rate that
    // still counted the whole burst over its window would exceed it.
    EXPECT_LT(progress.Orders(t0 + seconds(20))[0].BytesPerSecond, 10000.0 / 19 + 1);
}

TEST(DownProgressTest, ManyWorkersReportAtOnce) {
    TDownProgress progress;
    std::vector<std::thread> workers;
    // Sixteen threads, each with two parts of 500 one-byte reports.
    for (int w = 0; w < 16; ++w) {
        workers.emplace_back([&progress, w] {
            const std::string grid = "G" + std::to_string(w);
            progress.Begin(grid, grid, 2, Clock::now());
            for (int part = 1; part <= 2; ++part) {
                progress.PartStarted(grid, part, 500);
                for (int k = 0; k < 500; ++k) {
                    progress.Received(grid, 1, Clock::now());
                }
            }
        });
    }
    std::vector<TOrderProgress> seen;
    // Reads the model many times while the workers are still reporting.
    for (int k = 0; k < 200; ++k) {
        seen = progress.Orders(Clock::now());
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const std::vector<TOrderProgress> orders = progress.Orders(Clock::now());
    ASSERT_EQ(orders.size(), 16U);
    for (const TOrderProgress& order : orders) {
        // Bytes add up over the parts: starting part 2 keeps part 1's 500, unlike the restart of
        // part 1 above, so each order ends at 1000.
        EXPECT_EQ(order.Bytes, 1000U) << order.GRID;
        EXPECT_EQ(order.Part, 2);
    }
}

TEST(ReceptionPauseTest, UserPauseTimedPauseAndMeteredNetwork) {
    using Wall = TReceptionPause::Clock;
    const Wall::time_point now = Wall::now();
    TReceptionPause pause;
    EXPECT_FALSE(pause.Paused(now));
    EXPECT_EQ(pause.Text(now), "");

    // Without a time, the pause holds indefinitely: it is still on 100 hours later.
    pause.Pause();
    EXPECT_TRUE(pause.Paused(now + std::chrono::hours(100)));
    EXPECT_EQ(pause.Text(now), "已暂停接收");
    pause.Resume();
    EXPECT_FALSE(pause.Paused(now));

    // A timed pause is on at 59 minutes and off at exactly one hour.
    pause.Pause(now + std::chrono::hours(1));
    EXPECT_TRUE(pause.Paused(now + std::chrono::minutes(59)));
    EXPECT_FALSE(pause.Paused(now + std::chrono::minutes(60))) << "ends by itself";
    EXPECT_EQ(pause.Text(now).rfind("已暂停接收，", 0), 0U);
    // Any HH:MM clock time has the same length as the sample's, so only the shape of the text is
    // checked, not the hour.
    EXPECT_EQ(pause.Text(now).size(), std::string("已暂停接收，14:05 恢复").size());
    EXPECT_EQ(pause.Text(now + std::chrono::hours(2)), "");
    pause.Resume();

    // A metered network pauses reception, although the user has not paused it.
    pause.SetMetered(true);
    EXPECT_TRUE(pause.Paused(now));
    EXPECT_FALSE(pause.PausedByUser(now));
    EXPECT_EQ(pause.Text(now), "网络按流量计费，已暂停接收");
    pause.SetPauseWhenMetered(false);
    EXPECT_FALSE(pause.Paused(now)) << "the user's setting decides";
}

}  // namespace
}  // namespace tessaro
