// The main window's work on the data module and the reference server, with
// counting stand-ins for the units it calls; shared by the tick and the
// verification tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Mainu.h"
#include "support/TestServer.h"

namespace tessaro::testing {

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

inline std::chrono::system_clock::time_point LocalTime(int hour, int minute, int second) {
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
class MainFixture : public ::testing::Test {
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
                return FRealLogin ? FMain->LoginConfig() : FLoginResult.load();
            };
            parts.CheckUpdate = [this] { ++FUpdateCalls; };
            parts.UpdateRetryDue = [this] { return FUpdateRetryDue.exchange(false); };
            parts.GetBaiduToken = [this] {
                ++FTokenCalls;
                if (FRealToken) {
                    FMain->GetBaiduToken();
                } else {
                    FState->SetBaiduToken(FTokenText);
                }
            };
            parts.ReportVersion = [this] { ++FReportCalls; };
            parts.DownFileTest = [this] { ++FListCalls; };
            parts.DownFileRestartAll = [this] { ++FRestartCalls; };
            parts.SetDownFileHeading = [this](const std::string& text) { FHeading = text; };
            parts.DeleteWsyw = [this] { ++FCleanCalls; };
            parts.PauseText = [this] {
                return FPaused ? std::string("已暂停接收") : std::string();
            };
        }
        TMainSetup setup;
        setup.LogBasePath = (FRoot / "state").string();
        setup.AppVer = "1.2.3";
        setup.Clock = [this] {
            if (FClockFails) {
                throw 7;  // what no part of the program would throw
            }
            return FNow.load();
        };
        setup.TickPause = FTickPause;
        setup.TokenUrl = FTokenUrl;
        setup.GetData = FGetData;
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

    std::vector<std::string> CaptureLog() {
        std::lock_guard guard(FLogLock);
        return FLogLines;
    }

    void ListenToLog() {
        FMain->Log().Star();
        FMain->Log().SetIsOut(true);
        FMain->Log().SetCallBack([this](const std::string& line) {
            std::lock_guard guard(FLogLock);
            FLogLines.push_back(line);
        });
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
    // Set before CreateMain: the timer's pause between ticks.
    std::shared_ptr<TPause> FTickPause = std::make_shared<EndlessPause>();
    // The tick's clock throws while set.
    std::atomic<bool> FClockFails{false};
    std::atomic<bool> FLoginResult{false};
    std::atomic<bool> FPaused{false};
    std::atomic<int> FLoginCalls{0};
    std::atomic<int> FUpdateCalls{0};
    std::atomic<bool> FUpdateRetryDue{false};
    std::atomic<int> FTokenCalls{0};
    std::string FTokenText = "token";
    std::atomic<int> FReportCalls{0};
    std::atomic<int> FListCalls{0};
    std::atomic<int> FRestartCalls{0};
    std::atomic<int> FCleanCalls{0};
    std::string FHeading;
    // Set before CreateMain: the real verification and token fetch instead
    // of the stand-ins.
    bool FRealLogin = false;
    bool FRealToken = false;
    std::string FTokenUrl;
    std::function<std::string(const std::string&)> FGetData;
    std::mutex FLogLock;
    std::vector<std::string> FLogLines;
};

}  // namespace tessaro::testing
