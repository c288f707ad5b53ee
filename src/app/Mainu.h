// TMain: the main window's work apart from its widgets: FormCreate, the
// polling cycle FireTimer1Timer driven by the thread timer FireTimerEx1, and
// the rolling log. The widgets (Qt) and the headless console are views of
// its TMainState.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/MainState.h"
#include "platform/Mutex.h"
#include "reception/Maindbu.h"
#include "runtime/FailureLog.h"
#include "runtime/FireTimer.h"
#include "runtime/HultLog.h"

namespace tessaro {

// The work the polling cycle and the start call on other units. The program
// wires each to the real unit (the verification and the token are TMain's
// own LoginConfig and GetBaiduToken); tests give their own. An empty entry
// is a unit the program does not have; its call is skipped and nothing is
// assumed about its result.
struct TMainParts {
    std::function<bool()> LoginConfig;
    std::function<void()> CheckUpdate;
    // True, once, when a skipped or failed update check is due to be run
    // again (TUDown::ClaimDueRetry); the tick then runs CheckUpdate.
    std::function<bool()> UpdateRetryDue;
    std::function<void()> GetBaiduToken;
    // The version report "9503", posted in the background.
    std::function<void()> ReportVersion;
    // The download window: a look at the list of orders, the restart of the
    // company's interrupted orders after a verification, its heading.
    std::function<void()> DownFileTest;
    std::function<void()> DownFileRestartAll;
    std::function<void(const std::string& text)> SetDownFileHeading;
    // The clean-up of finished orders.
    std::function<void()> DeleteWsyw;
    // While reception is paused: why, as the labels show it; empty while
    // receiving. A paused program keeps its heartbeat and verification.
    std::function<std::string()> PauseText;
};

struct TMainSetup {
    std::string LogBasePath;  // empty: the default below $XDG_STATE_HOME
    std::string AppVer;       // the program's version, major.minor.build
    std::function<std::chrono::system_clock::time_point()> Clock = std::chrono::system_clock::now;
    // The thread timer's pause between ticks; tests pass their own.
    std::shared_ptr<TPause> TickPause = std::make_shared<TSteadyPause>();
    // The token endpoint's base address and the plain GET that reads it
    // (GetData of the update component).
    std::string TokenUrl;
    std::function<std::string(const std::string& url)> GetData;
};

// "Tessaro - <version>", the caption of the window and the tray icon's hint.
std::string MainCaption(std::string_view appVer);
// The running program's version as major.minor.build, "0.0.0" without a stamp.
std::string ProgramAppVer();
// True from 03:01:00 to 04:29:59: the cycle only counts and checks for updates.
bool InQuietWindow(std::string_view hhmm);
// The body of the version report: {"ModuleCode":"9503","ModuleParam":{...}}.
std::string VersionReportText(const std::string& comId, const std::string& appVer);
// The token endpoint's address below a base address.
std::string TokenEndpoint(std::string baseUrl);
// How a token appears in the log: its first four characters (when they are
// plain ASCII) and its length in bytes.
std::string MaskToken(std::string_view token);

class TMain {
  public:
    TMain(TMaindb& maindb, TMainState& state, TMainParts parts, TMainSetup setup);
    // Stops the timers and waits for ticks under way, so that none outlives
    // the objects it uses.
    ~TMain();
    TMain(const TMain&) = delete;
    TMain& operator=(const TMain&) = delete;

    // The start work of the window, then the polling cycle starts.
    void FormCreate();
    // One tick of the polling cycle.
    void FireTimer1Timer();

    // The next tick looks at the list at once instead of waiting for its
    // 30-tick mark; the ticks still run one at a time, so lists do too.
    void ReceiveNow() { FReceiveNow = true; }

    // Verifies the account in the boxes; one verification at a time.
    bool LoginConfig() EXCLUDES(FLoginLock);
    // Fetches the cloud-disk token into BaiduToken.
    void GetBaiduToken();
    // The verify button: verification, its message, then both values stored
    // in ts.ini whatever the result.
    void Button4Click();

    std::string Caption() const { return MainCaption(FSetup.AppVer); }
    TOneLog& Log() { return *FLog; }
    // A line in the debug log once FormCreate has made it; none before.
    void WriteLog(const std::string& text);

    TFireTimerEx FireTimerEx1;
    // Kept disabled; its Enabled value seeds the debug-log box.
    TFireTimer FireTimer1;

  private:
    class TTickGate;
    void CallPart(const std::function<void()>& part) const;
    bool ReconnectFailed(int i);
    void ShowRunState();
    void LookForOrders(int i);
    // True for the first tick of a day at the update check's time.
    bool ClaimDailyCheck(std::chrono::system_clock::time_point now) EXCLUDES(FDailyLock);

    TMaindb& FMaindb;
    TMainState& FState;
    const TMainParts FParts;
    const TMainSetup FSetup;
    std::unique_ptr<TOneLog> FLog;
    std::shared_ptr<TTickGate> FTickGate;
    // The reasons of failed ticks, for the debug log.
    TFailureLog FTickFailures;
    // The update check of the start, which may download for a while: on a
    // thread of its own, so that the tray and the window stay responsive.
    std::thread FStartCheck;
    std::atomic<bool> FReceiveNow{false};
    // The last token fetch was refused: each list time fetches again.
    std::atomic<bool> FTokenWanted{false};
    platform::TMutex FLoginLock;  // one verification at a time
    platform::TMutex FDailyLock;
    std::string FLastCheckDay GUARDED_BY(FDailyLock);
};

}  // namespace tessaro
