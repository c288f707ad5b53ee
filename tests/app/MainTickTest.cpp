#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/Mainu.h"
#include "fire/FireProtocol.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// A pause that lasts until it is cancelled: after the tick that enabling
// gives, the timer stays quiet and the test drives the cycle by hand.
class EndlessPause final : public TPause {
  public:
    void Wait(std::chrono::milliseconds) override { FInner.Wait(std::chrono::hours(24)); }
    void Cancel() override { FInner.Cancel(); }

  private:
    TSteadyPause FInner;
};

std::chrono::system_clock::time_point LocalTime(int hour, int minute, int second) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// The data module on the reference server, and the main window's work with
// counting stand-ins for the units it calls.
class MainTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FRoot = fs::temp_directory_path() /
                ("main-tick-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FRoot);
        fs::create_directories(FRoot / "settings");
        dataserver::ServerSettings settings;
        settings.demoData = true;
        FServer = std::make_unique<testing::TestDataServer>(settings);

        TMaindbSetup setup;
        setup.SettingsFolder = (FRoot / "settings").string() + "/";
        setup.ProgramFolder = setup.SettingsFolder;
        setup.HomeFolder = (FRoot / "home").string() + "/";
        setup.ProtectionKeyPath = (FRoot / "key").string();
        setup.Deploy.ServerPort = FServer->Port();
        setup.Deploy.ConnectSecretkey = FServer->Secret();
        FMaindb = std::make_unique<TMaindb>(setup);
        FState = std::make_unique<TMainState>(FDispatcher);
    }
    void TearDown() override {
        FMain.reset();
        FState.reset();
        FMaindb.reset();
        FServer.reset();
        fs::remove_all(FRoot);
    }

    void CreateMain(bool withParts = true) {
        TMainParts parts;
        if (withParts) {
            parts.LoginConfig = [this] {
                ++FLoginCalls;
                return FLoginResult.load();
            };
            parts.CheckUpdate = [this] { ++FUpdateCalls; };
            parts.GetBaiduToken = [this] {
                ++FTokenCalls;
                FState->SetBaiduToken(FTokenText);
            };
        }
        TMainSetup setup;
        setup.LogBasePath = (FRoot / "state").string();
        setup.AppVer = "1.2.3";
        setup.Clock = [this] { return FNow.load(); };
        setup.TickPause = std::make_shared<EndlessPause>();
        FMain = std::make_unique<TMain>(*FMaindb, *FState, std::move(parts), setup);
        FMain->FormCreate();
        // The start's update check runs on a thread of its own.
        for (int k = 0; k < 1000 && withParts && FUpdateCalls == 0; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The tick that enabling the timer gives, before the test takes over.
        for (int k = 0; k < 10000 && FState->I() != -99; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(FState->I(), -99);
    }

    // Runs the tick that brings the counter to `i`.
    void TickTo(int i) {
        FState->SetI(i - 1);
        FMain->FireTimer1Timer();
        ASSERT_EQ(FState->I(), i);
    }

    void Disconnect() {
        FMaindb->FireConnection1.DisConnect();
        ASSERT_FALSE(FMaindb->FireConnection1.Active());
    }

    fs::path FRoot;
    std::unique_ptr<testing::TestDataServer> FServer;
    platform::TQueueDispatcher FDispatcher;
    std::unique_ptr<TMaindb> FMaindb;
    std::unique_ptr<TMainState> FState;
    std::unique_ptr<TMain> FMain;
    std::atomic<std::chrono::system_clock::time_point> FNow{LocalTime(12, 0, 0)};
    std::atomic<bool> FLoginResult{false};
    std::atomic<int> FLoginCalls{0};
    std::atomic<int> FUpdateCalls{0};
    std::atomic<int> FTokenCalls{0};
    std::string FTokenText = "token";
};

TEST_F(MainTickTest, FormCreateSetsTheStartStateAndCallsThePartsItHas) {
    FTokenText = "";
    CreateMain();
    EXPECT_EQ(FState->Label(TStateLabel::Label6), "准备...");
    EXPECT_EQ(FLoginCalls, 1);
    EXPECT_EQ(FUpdateCalls, 1);
    EXPECT_EQ(FTokenCalls, 2) << "fetched once more while the token is empty";
    EXPECT_FALSE(FState->IsNoResponse());
    EXPECT_TRUE(FMain->FireTimerEx1.Enabled());
    EXPECT_FALSE(FMain->FireTimer1.Enabled());
    EXPECT_EQ(FMain->Caption(), "Tessaro - 1.2.3");
}

TEST_F(MainTickTest, AbsentPartsAreSkipped) {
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
    for (const Case& c :
         {Case{-59, 12, 0, 0, false}, Case{-60, 12, 0, 0, true}, Case{60, 3, 0, 59, true},
          Case{60, 3, 1, 0, false}, Case{120, 4, 29, 59, false}, Case{120, 4, 30, 0, true},
          Case{0, 23, 59, 59, true}}) {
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
    FServer.reset();
    FServer = std::make_unique<testing::TestDataServer>(settings, port);

    std::string reply;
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
    FMaindb->FireConnection1.SetServerPort(1);
    TickTo(3660);  // a multiple of 60 and of 61
    EXPECT_FALSE(FMaindb->FireConnection1.Active());
    EXPECT_EQ(FLoginCalls, 1) << "only FormCreate's";

    FMaindb->FireConnection1.SetServerPort(FServer->Port());
    TickTo(3660);
    EXPECT_TRUE(FMaindb->FireConnection1.Active());
    EXPECT_EQ(FLoginCalls, 2);
}

TEST_F(MainTickTest, VerificationIsRetriedEverySixtyOneTicksUntilItSucceeds) {
    CreateMain();
    ASSERT_EQ(FLoginCalls, 1);
    for (int i : {-62, -60, 60, 120}) {
        TickTo(i);
    }
    EXPECT_EQ(FLoginCalls, 1);
    TickTo(-61);
    EXPECT_EQ(FLoginCalls, 2);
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
    for (const Case& c : {Case{19, false, nullptr, false}, Case{20, false, "正常运行", false},
                          Case{40, true, "出现异常", true}, Case{100, true, "出现异常", true},
                          Case{90, true, nullptr, false}, Case{180, true, "正常运行", false}}) {
        FState->SetLabel(TStateLabel::Label8, "");
        FState->SetIsNoResponse(c.pauseBefore);
        TickTo(c.i);
        EXPECT_EQ(FState->Label(TStateLabel::Label8), c.label8 ? c.label8 : "") << "i=" << c.i;
        EXPECT_EQ(FState->IsNoResponse(), c.pauseAfter) << "i=" << c.i;
    }
}

TEST_F(MainTickTest, QuietWindowStopsEverythingButCountingAndTheDailyCheck) {
    FLoginResult = true;
    CreateMain();
    FNow = LocalTime(3, 15, 5);
    FState->SetIsNoResponse(true);
    TickTo(180);
    EXPECT_EQ(FUpdateCalls, 2);
    EXPECT_EQ(FTokenCalls, 2);
    EXPECT_EQ(FState->Label(TStateLabel::Label10), "180");
    EXPECT_TRUE(FState->IsNoResponse()) << "the rest of the tick did not run";

    FNow = LocalTime(3, 15, 6);
    TickTo(181);
    EXPECT_EQ(FUpdateCalls, 2);
}

}  // namespace
}  // namespace tessaro
