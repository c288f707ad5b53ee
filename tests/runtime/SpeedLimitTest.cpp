// The download budget shared by every worker.
#include "runtime/SpeedLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds as a double, taken on the steady clock so clock changes cannot
// shorten it.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 8 takers, each taking 16 times 32 KiB, make 4 MiB in all. If the budget were kept per thread
// instead of shared, the run would finish well under one second.
TEST(SpeedLimitTest, ManyTakersTogetherNeverPassMoreThanTheLimit) {
    TSpeedLimit limit;
    limit.SetBytesPerSecond(4 << 20);
    const auto start = Clock::now();
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t) {
        takers.emplace_back([&limit] {
            for (int k = 0; k < 16; ++k) {
                EXPECT_TRUE(limit.Take(32 << 10));
            }
        });
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    // 4 MiB at 4 MiB/s.
    EXPECT_GE(SecondsSince(start), 1.0);
}

TEST(SpeedLimitTest, NoLimitAStopAndALiftedLimitEndTheWait) {
    TSpeedLimit limit;
    // 1 << 40 is 1 TiB, which passes at once only because no limit is set yet.
    EXPECT_TRUE(limit.Take(std::size_t{1} << 40)) << "no limit: at once";

    limit.SetBytesPerSecond(1024);
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    // At 1024 B/s a 1 GiB slot would take about a million seconds. The stopper flips the flag
    // after 200 ms, and Take returns false instead of waiting.
    EXPECT_FALSE(limit.Take(1 << 30, &stop)) << "a worker told to stop does not wait out its slot";
    stopper.join();

    std::thread lifter([&limit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        limit.SetBytesPerSecond(0);
    });
    // This Take waits until the lifter sets the limit to 0 after 200 ms, and returns true. The
    // next Take then passes at once with no earlier booking left.
    EXPECT_TRUE(limit.Take(1 << 30));
    lifter.join();
    EXPECT_TRUE(limit.Take(1 << 30)) << "and the booked slots are forgotten";
}

}  // namespace
}  // namespace tessaro
