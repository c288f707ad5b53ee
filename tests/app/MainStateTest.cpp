/*
 * Tests the shared label state. Changes are stored at once but reach the observer only when the
 * dispatcher runs its queue. The tick counter wraps, and it counts each tick once even when many
 * threads tick at the same time. TQueueDispatcher holds posted work until RunPending, so each test
 * decides when observers run.
 */
#include "app/MainState.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaro {
namespace {

using Change = std::pair<TStateLabel, std::string>;

class MainStateTest : public ::testing::Test {
  protected:
    // FDispatcher is declared before FState, so it is built first and destroyed last.
    MainStateTest() {
        FState.SetObserver([this](TStateLabel label, const std::string& text) {
            FSeen.emplace_back(label, text);
        });
    }
    platform::TQueueDispatcher FDispatcher;
    TMainState FState{FDispatcher};
    std::vector<Change> FSeen;
};

TEST_F(MainStateTest, ChangesReachTheObserverOnlyThroughTheDispatcher) {
    FState.SetLabel(TStateLabel::Label6, "准备...");
    FState.SetLabel(TStateLabel::Label8, "已停止");
    EXPECT_TRUE(FSeen.empty()) << "nothing runs on the changing thread";
    EXPECT_EQ(FState.Label(TStateLabel::Label6), "准备...");
    FDispatcher.RunPending();
    EXPECT_EQ(FSeen, (std::vector<Change>{{TStateLabel::Label6, "准备..."},
                                          {TStateLabel::Label8, "已停止"}}));
}

// Eight threads tick 100 times each from -100, for 800 ticks ending at 700. Each tick posts one
// change, and the posted values run -99 upward in order.
TEST_F(MainStateTest, ConcurrentTicksEachCountOnceAndTheViewEndsOnTheLastValue) {
    FState.SetI(-100);
    std::vector<std::thread> ticks;
    for (int t = 0; t < 8; ++t) {
        ticks.emplace_back([this] {
            for (int k = 0; k < 100; ++k) {
                FState.NextTick();
            }
        });
    }
    for (std::thread& tick : ticks) {
        tick.join();
    }
    EXPECT_EQ(FState.I(), 700);
    FDispatcher.RunPending();
    ASSERT_EQ(FSeen.size(), 800u);
    for (std::size_t k = 0; k < FSeen.size(); ++k) {
        EXPECT_EQ(FSeen[k].second, std::to_string(-99 + static_cast<int>(k))) << "in order";
    }
}

// From -1 the counter shows 0. From 18000 it shows 18001 but comes back as 0.
TEST_F(MainStateTest, CounterShowsTheValueAboveTheWrapThenStartsAtZero) {
    struct Case {
        int before;
        std::string shown;
        int after;
    };
    for (const Case& c : {Case{-100, "-99", -99}, Case{-1, "0", 0}, Case{17999, "18000", 18000},
                          Case{18000, "18001", 0}}) {
        FState.SetI(c.before);
        EXPECT_EQ(FState.NextTick(), c.after) << c.before;
        EXPECT_EQ(FState.Label(TStateLabel::Label10), c.shown) << c.before;
    }
}

TEST(MainStateLifetimeTest, ChangesPostedBeforeTheStateEndsReachNoObserver) {
    platform::TQueueDispatcher dispatcher;
    int calls = 0;
    {
        TMainState state(dispatcher);
        state.SetObserver([&](TStateLabel, const std::string&) { ++calls; });
        state.SetLabel(TStateLabel::Label9, "x");
    }
    // The posted change still runs once, but the ended state's observer must not be called.
    EXPECT_EQ(dispatcher.RunPending(), 1u);
    EXPECT_EQ(calls, 0);
}

TEST(LabelNameTest, NamesAreTheControlNames) {
    EXPECT_EQ(LabelName(TStateLabel::Label6), "Label6");
    EXPECT_EQ(LabelName(TStateLabel::Label8), "Label8");
    EXPECT_EQ(LabelName(TStateLabel::Label9), "Label9");
    EXPECT_EQ(LabelName(TStateLabel::Label10), "Label10");
    EXPECT_EQ(LabelName(TStateLabel::CompanyName), "CompanyName");
}

}  // namespace
}  // namespace tessaro
