// Arrivals close together make one notice.
#include "app/ArrivalNotices.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The notice falls due 3 s after the last arrival but not 2 s after it, and Due hands out each
// group only once.
TEST(ArrivalNoticesTest, ArrivalsCloseTogetherMakeOneNotice) {
    TArrivalNotices notices;
    const TArrivalNotices::Clock::time_point t0{};
    EXPECT_FALSE(notices.Due(t0)) << "nothing arrived";
    notices.Add("A.pdf", t0);
    notices.Add("B.pdf", t0 + seconds(1));
    EXPECT_FALSE(notices.Due(t0 + seconds(3))) << "still within the quiet time of the last";
    const auto notice = notices.Due(t0 + seconds(4));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Count, 2U);
    EXPECT_EQ(NoticeTitle(*notice), "收到 2 个新订单");
    EXPECT_EQ(NoticeBody(*notice), "A.pdf\nB.pdf");
    EXPECT_FALSE(notices.Due(t0 + seconds(5))) << "taken once";
}

TEST(ArrivalNoticesTest, ASteadyStreamStillShowsAndLongGroupsAreCut) {
    TArrivalNotices notices;
    const TArrivalNotices::Clock::time_point t0{};
    std::size_t shown = 0;
    std::size_t total = 0;
    // One arrival every 500 ms for 30 s: never quiet, yet a notice at the
    // latest every 10 s, and every arrival counted once.
    for (int k = 0; k < 60; ++k) {
        // Arrivals come at 0, 0.5, ... up to 29.5 s, and Due is asked at each one.
        const auto now = t0 + milliseconds(500 * k);
        notices.Add("F" + std::to_string(k), now);
        if (const auto notice = notices.Due(now)) {
            ++shown;
            total += notice->Count;
            // At most kNamesShown names are kept, while the body states the whole count.
            EXPECT_LE(notice->Names.size(), TArrivalNotices::kNamesShown);
            EXPECT_NE(NoticeBody(*notice).find("等 " + std::to_string(notice->Count) + " 个文件"),
                      std::string::npos);
        }
    }
    // A call long after the stream ends collects the last, unfinished group, so the total reaches
    // all 60.
    if (const auto last = notices.Due(t0 + seconds(60))) {
        total += last->Count;
    }
    EXPECT_GE(shown, 2U);
    EXPECT_LE(shown, 3U) << "grouped, never a flood";
    EXPECT_EQ(total, 60U);
}

TEST(ArrivalNoticesTest, TheConsoleLineNamesTheFiles) {
    TArrivalNotice notice;
    notice.Count = 7;
    notice.Names = {"a", "b"};
    // The line gives the full count, 7, even though only two names are listed.
    EXPECT_EQ(NoticeLine(notice), "收到 7 个新订单：a，b 等");
}

}  // namespace
}  // namespace tessaro
