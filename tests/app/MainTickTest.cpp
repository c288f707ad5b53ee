/*
 * Tests of the main form's polling tick on top of MainFixture, which builds the form with
 * CreateMain, holds the clock in FNow and counts the steps a tick calls (FLoginCalls, FListCalls,
 * FCleanCalls, FUpdateCalls and the like). TickTo(n) runs the tick that brings the counter to n,
 * so a case's number decides which periodic steps are due. Each tick adds one, Label10 shows the
 * count, and a tick at 18000 starts it again at 0. Cases set the clock, the pause flag or the
 * login result first, then read the connection, the state labels and the counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/MainFixture.h"
#include "app/Mainu.h"
#include "fire/FireProtocol.h"
#include "runtime/RuntimeTestSupport.h"

namespace tessaro {
namespace {

using testing::LocalTime;

class MainTickTest : public testing::MainFixture {};

TEST_F(MainTickTest, FormCreateSetsTheStartStateAndCallsThePartsItHas) {
    // FTokenText is what the fixture's token fetch returns, so it is set before CreateMain, whose
    // start fetches the token.
    FTokenText = "";
    CreateMain();
    EXPECT_EQ(FState->Label(TStateLabel::Label6), "准备...");
    EXPECT_EQ(FLoginCalls, 1);
    EXPECT_EQ(FUpdateCalls, 1);
    EXPECT_EQ(FTokenCalls, 2) << "fetched once more while the token is empty";
    EXPECT_FALSE(FState->IsNoResponse());
    // After the start only FireTimerEx1 is running; the tests drive FireTimer1's tick themselves
    // through TickTo and FireTimer1Timer.
    EXPECT_TRUE(FMain->FireTimerEx1.Enabled());
    EXPECT_FALSE(FMain->FireTimer1.Enabled());
    EXPECT_EQ(FMain->Caption(), "Tessaro - 1.2.3");
}

TEST_F(MainTickTest, AbsentPartsAreSkipped) {
    // The false argument builds the form without the fixture's optional parts, so neither a
    // sign-in nor a token is ever set, even through tick 61.
    CreateMain(false);
    EXPECT_FALSE(FState->Logined());
    EXPECT_EQ(FState->BaiduToken(), "");
    FNow = LocalTime(3, 15, 5);
    TickTo(61);
    EXPECT_FALSE(FState->Logined());
}

TEST_F(MainTickTest, ReconnectsOnlyEverySixtyTicksOutsideTheQuietWindow) {
    CreateMain();
    struct Case {
        int i;
        int hour, minute, second;
        bool reconnects;
    };
    // Reading the table: a reconnection needs the counter at a multiple of 60 (0 and -60 count,
    // -59 does not) and a time outside 03:01:00 to 04:29:59, so 03:00:59 and 04:30:00 reconnect
    // while 03:01:00 and 04:29:59 do not.
    for (const Case& c :
         {Case{-59, 12, 0, 0, false}, Case{-60, 12, 0, 0, true}, Case{60, 3, 0, 59, true},
          Case{60, 3, 1, 0, false}, Case{120, 4, 29, 59, false}, Case{120, 4, 30, 0, true},
          Case{0, 23, 59, 59, true}}) {
        // Each case starts disconnected, so Active() tells only whether this tick reconnected.
        Disconnect();
        FNow = LocalTime(c.hour, c.minute, c.second);
        TickTo(c.i);
        EXPECT_EQ(FMaindb->FireConnection1.Active(), c.reconnects)
            << "i=" << c.i << " at " << c.hour << ":" << c.minute << ":" << c.second;
    }
}

// A restarted server has forgotten every sign-in: the program's next request
// is refused, and the next reconnection tick signs in again.
TEST_F(MainTickTest, SignsInAgainAfterTheServerRestarted) {
    CreateMain();
    ASSERT_TRUE(FMaindb->FireConnection1.Active());
    dataserver::ServerSettings settings;
    settings.secretKey = FServer->Secret();
    const int port = FServer->Port();
    // The old server goes first so its port is free; the new one has the same port and secret but
    // none of the old sign-ins.
    FServer.reset();
    FServer = std::make_unique<testing::TestDataServer>(settings, port);

    std::string reply;
    // A request with the now unknown sign-in is refused, and the refusal itself turns the
    // connection inactive.
    ASSERT_TRUE(FMaindb->FireConnection1.Post(
        reply, FMaindb->FireConnection1.Url() + "/fire/func/getservertime", ""));
    EXPECT_NE(reply.find(kTokenRefusedText), std::string::npos) << reply;
    EXPECT_FALSE(FMaindb->FireConnection1.Active());

    TickTo(59);
    EXPECT_FALSE(FMaindb->FireConnection1.Active()) << "only every 60 ticks";
    TickTo(60);
    EXPECT_TRUE(FMaindb->FireConnection1.Active());
    ASSERT_TRUE(FMaindb->FireConnection1.Post(
        reply, FMaindb->FireConnection1.Url() + "/fire/func/getservertime", ""));
    EXPECT_EQ(reply.find(kTokenRefusedText), std::string::npos) << reply;
}

TEST_F(MainTickTest, FailedReconnectionEndsTheTick) {
    CreateMain();
    Disconnect();
    // Port 1 refuses connections, so the reconnection at the next due tick fails.
    FMaindb->FireConnection1.SetServerPort(1);
    TickTo(3660);  // a multiple of 60 and of 61
    // 3660 also has the verification due, yet no login runs: the failed reconnection ended the
    // tick before it.
    EXPECT_FALSE(FMaindb->FireConnection1.Active());
    EXPECT_EQ(FLoginCalls, 1) << "only FormCreate's";

    // With the port restored, the same tick number reconnects and then verifies, so the login
    // count rises to 2.
    FMaindb->FireConnection1.SetServerPort(FServer->Port());
    TickTo(3660);
    EXPECT_TRUE(FMaindb->FireConnection1.Active());
    EXPECT_EQ(FLoginCalls, 2);
}

TEST_F(MainTickTest, VerificationIsRetriedEverySixtyOneTicksUntilItSucceeds) {
    CreateMain();
    ASSERT_EQ(FLoginCalls, 1);
    // None of these is a multiple of 61, so no login follows; -61 below is one.
    for (int i : {-62, -60, 60, 120}) {
        TickTo(i);
    }
    EXPECT_EQ(FLoginCalls, 1);
    TickTo(-61);
    EXPECT_EQ(FLoginCalls, 2);
    // The next login succeeds; from then on Logined() holds, and tick 122, though a multiple of
    // 61, calls no login.
    FLoginResult = true;
    TickTo(61);
    EXPECT_EQ(FLoginCalls, 3);
    EXPECT_TRUE(FState->Logined());
    TickTo(122);
    EXPECT_EQ(FLoginCalls, 3) << "not while verified";
}

TEST_F(MainTickTest, RunStateLabelAndPauseEndWhileVerified) {
    FLoginResult = true;
    CreateMain();
    ASSERT_TRUE(FState->Logined());
    struct Case {
        int i;
        bool pauseBefore;
        const char* label8;  // after the tick; nullptr: unchanged
        bool pauseAfter;
    };
    // From the table: at each multiple of 20, Label8 is set and one clean-up runs, with the first
    // text when the pause flag is down and the second while it is up, which leaves the flag set.
    // At multiples of 90 the flag is cleared first, so 90 only clears it and 180 shows the first
    // text.
    for (const Case& c : {Case{19, false, nullptr, false}, Case{20, false, "正常运行", false},
                          Case{40, true, "出现异常", true}, Case{100, true, "出现异常", true},
                          Case{90, true, nullptr, false}, Case{180, true, "正常运行", false}}) {
        // Label8 is emptied before each tick so that an unchanged label reads as "".
        FState->SetLabel(TStateLabel::Label8, "");
        FState->SetIsNoResponse(c.pauseBefore);
        const int cleanUps = FCleanCalls;
        TickTo(c.i);
        EXPECT_EQ(FState->Label(TStateLabel::Label8), c.label8 ? c.label8 : "") << "i=" << c.i;
        EXPECT_EQ(FCleanCalls - cleanUps, c.label8 ? 1 : 0) << "clean-up with the label, i=" << c.i;
        EXPECT_EQ(FState->IsNoResponse(), c.pauseAfter) << "i=" << c.i;
    }
}

TEST_F(MainTickTest, QuietWindowStopsEverythingButCountingAndTheDailyCheck) {
    FLoginResult = true;
    CreateMain();
    // 03:15:05 lies in the quiet window.
    FNow = LocalTime(3, 15, 5);
    FState->SetIsNoResponse(true);
    // Only the counter and the daily check moved: the check ran once more, the token was not
    // fetched, and the pause flag, which tick 180 would clear, stays up.
    TickTo(180);
    EXPECT_EQ(FUpdateCalls, 2);
    EXPECT_EQ(FTokenCalls, 2);
    EXPECT_EQ(FState->Label(TStateLabel::Label10), "180");
    EXPECT_TRUE(FState->IsNoResponse()) << "the rest of the tick did not run";

    TickTo(182);  // a second tick in the same second
    EXPECT_EQ(FUpdateCalls, 2);
    // The check that ran at 03:15:05 does not repeat at 03:15:06 either.
    FNow = LocalTime(3, 15, 6);
    TickTo(181);
    EXPECT_EQ(FUpdateCalls, 2);
}

// A check skipped while a replacement judged its start, or one that failed,
// is run again by the first tick once it is due, verified or not, in the
// quiet window too.
TEST_F(MainTickTest, ADueUpdateRetryRunsTheCheckOnce) {
    CreateMain();
    FNow = LocalTime(3, 20, 0);
    // At 03:20:00, tick 1 runs no check of its own.
    TickTo(1);
    EXPECT_EQ(FUpdateCalls, 1) << "only the start's";
    // The retry flag makes the next tick run the check; that tick consumes it, so tick 3 leaves
    // the count at 2.
    FUpdateRetryDue = true;
    TickTo(2);
    EXPECT_EQ(FUpdateCalls, 2);
    TickTo(3);
    EXPECT_EQ(FUpdateCalls, 2);
}

TEST_F(MainTickTest, ListWorkEveryThirtyTicksWhileVerifiedAndNotPaused) {
    FLoginResult = true;
    CreateMain();
    struct Case {
        int i;
        bool pauseBefore;
        bool lists;
        bool pauseAfter;
    };
    // A pause set at 100 skips 120, 150 and 180 (cleared at 180, after the
    // query step); the next list comes at 210.
    for (const Case& c : {Case{-90, false, true, false}, Case{-89, false, false, false},
                          Case{-60, false, true, false}, Case{-30, false, true, false},
                          Case{150, true, false, true}, Case{180, true, false, false},
                          Case{210, false, true, false}}) {
        // Lists run at each multiple of 30, negative ones too (-90, -60 and -30 but not -89), and
        // set Label6 to the querying text; Label6 is emptied first so a skipped list reads as "".
        FState->SetLabel(TStateLabel::Label6, "");
        FState->SetIsNoResponse(c.pauseBefore);
        const int lists = FListCalls;
        TickTo(c.i);
        EXPECT_EQ(FListCalls - lists, c.lists ? 1 : 0) << "i=" << c.i;
        EXPECT_EQ(FState->Label(TStateLabel::Label6), c.lists ? "查询中..." : "") << "i=" << c.i;
        EXPECT_EQ(FState->IsNoResponse(), c.pauseAfter) << "i=" << c.i;
    }
    // Both the fixture's login result and the state are cleared, so tick 300 neither finds the
    // form verified nor verifies it again.
    FLoginResult = false;
    FState->SetLogined(false);
    const int lists = FListCalls;
    TickTo(300);
    EXPECT_EQ(FListCalls, lists) << "not while unverified";
}

TEST_F(MainTickTest, ListWorkMarksTheCompanyAndExpiresItsListsEveryTenMinutes) {
    FLoginResult = true;
    CreateMain();
    // The company id names the cache keys below: its mark is stored under "1001", its lists under
    // "1001_xzlist" and "1001_hasdel".
    FMaindb->CurCompany.Update([](TCompany& company) { company.ComID = "1001"; });
    TFireConnection& connection = FMaindb->FireConnection1;
    ASSERT_TRUE(connection.CacheData("1001_xzlist", "list"));
    ASSERT_TRUE(connection.CacheData("1001_hasdel", "deleted"));
    // Tick 30 is a list tick; it writes the mark but leaves the cached list alone.
    TickTo(30);
    // The server keeps the mark as the time it was made.
    EXPECT_EQ(connection.CacheData("1001").size(), std::string("2026-12-14 13:06:13").size());
    EXPECT_EQ(connection.CacheData("1001_xzlist"), "list");
    // Tick 600 clears both list entries.
    TickTo(600);
    EXPECT_EQ(connection.CacheData("1001_xzlist"), "");
    EXPECT_EQ(connection.CacheData("1001_hasdel"), "");
}

TEST_F(MainTickTest, PausedReceptionKeepsTheHeartbeatAndReceiveNowListsAtTheNextTick) {
    FLoginResult = true;
    CreateMain();
    FMaindb->CurCompany.Update([](TCompany& company) { company.ComID = "1001"; });
    TFireConnection& connection = FMaindb->FireConnection1;
    // FPaused pauses reception in the fixture; a list tick then shows the paused text in Label6
    // instead of listing.
    FPaused = true;
    const int lists = FListCalls;
    TickTo(30);
    EXPECT_EQ(FListCalls, lists) << "a paused program looks at no list";
    EXPECT_EQ(FState->Label(TStateLabel::Label6), "已暂停接收");
    EXPECT_FALSE(connection.CacheData("1001").empty()) << "the heartbeat goes on";

    FPaused = false;
    TickTo(31);
    EXPECT_EQ(FListCalls, lists) << "between the marks only when asked";
    // ReceiveNow asks for one list at the next tick, even off the multiples of 30; tick 33 finds
    // the request spent.
    FMain->ReceiveNow();
    TickTo(32);
    EXPECT_EQ(FListCalls, lists + 1);
    EXPECT_EQ(FState->Label(TStateLabel::Label6), "查询中...");
    TickTo(33);
    EXPECT_EQ(FListCalls, lists + 1) << "one list per request";
}

TEST_F(MainTickTest, TheVersionIsReportedWhenTheCounterReachesZero) {
    CreateMain();
    TickTo(-1);
    EXPECT_EQ(FReportCalls, 0);
    // The report runs when the counter reaches 0; -1 is the tick before.
    TickTo(0);
    EXPECT_EQ(FReportCalls, 1);
    // From 18000 the next tick leaves the counter at 0, and the report runs once more.
    FState->SetI(18000);
    FMain->FireTimer1Timer();
    EXPECT_EQ(FState->I(), 0);
    EXPECT_EQ(FReportCalls, 2);
    // The report body names module 9503 with the company id and the app version.
    EXPECT_EQ(VersionReportText("1001", "0.1.0"),
              R"({"ModuleCode":"9503","ModuleParam":{"comid":"1001","appver":"0.1.0"}})");
}

// A tick that throws, even what is no std::exception, ends only itself: its
// reason reaches the debug log, and the window's end finds no tick under way.
TEST_F(MainTickTest, AFailedTickIsLoggedWithItsReason) {
    const auto pause = std::make_shared<testing::TSteppedPause>();
    // The pause is handed over before CreateMain; Step then lets the ticking go on, into a tick
    // whose clock read fails with something that is no std::exception.
    FTickPause = pause;
    CreateMain();
    ListenToLog();
    FClockFails = true;
    pause->Step();
    // The tick runs on another thread, so the test polls the captured log until the line shows.
    ASSERT_TRUE(testing::Eventually([&] {
        const std::vector<std::string> lines = CaptureLog();
        return std::find(lines.begin(), lines.end(), "polling tick: unknown exception") !=
               lines.end();
    }));
    FMain.reset();
}

TEST_F(MainTickTest, OverlappingTicksShareTheCounterAndTheFlags) {
    FLoginResult = true;
    CreateMain();
    FState->SetI(0);
    std::vector<std::thread> ticks;
    // Eight threads of 25 ticks from 0 make 200 in all, so the lists at 30, 60 … 180 count 6 and
    // the clean-ups at 20 … 200 count 10, each multiple taken by exactly one tick.
    for (int t = 0; t < 8; ++t) {
        ticks.emplace_back([this] {
            for (int k = 0; k < 25; ++k) {
                FMain->FireTimer1Timer();
            }
        });
    }
    for (auto& tick : ticks) {
        tick.join();
    }
    EXPECT_EQ(FState->I(), 200);
    EXPECT_EQ(FListCalls, 6) << "30, 60, ... 180: each multiple once";
    EXPECT_EQ(FCleanCalls, 10);
}

}  // namespace
}  // namespace tessaro
