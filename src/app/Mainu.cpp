#include "app/Mainu.h"

#include <ctime>
#include <exception>

#include "platform/XdgFolders.h"
#include "update/UDownu.h"

namespace tessaro {

// Counts the ticks under way and refuses new ones once the window closes
// down. Shared with the timer's handler, which may run after TMain is gone.
class TMain::TTickGate {
  public:
    bool Enter() {
        std::lock_guard guard(FLock);
        if (FClosed) {
            return false;
        }
        ++FRunning;
        return true;
    }
    void Leave() {
        std::lock_guard guard(FLock);
        --FRunning;
        FIdle.notify_all();
    }
    void CloseAndWait() {
        std::unique_lock lock(FLock);
        FClosed = true;
        FIdle.wait(lock, [this] { return FRunning == 0; });
    }

  private:
    std::mutex FLock;
    std::condition_variable FIdle;
    int FRunning = 0;
    bool FClosed = false;
};

namespace {

constexpr int kReconnectEvery = 60;
constexpr int kVerifyEvery = 61;
constexpr int kPauseEndEvery = 90;
constexpr int kRunStateEvery = 20;
constexpr char kUpdateCheckTime[] = "031505";

// The remainder takes the sign of i, so negative multiples count too.
bool IsMultiple(int i, int m) {
    return i % m == 0;
}

std::string LocalTimeText(std::chrono::system_clock::time_point now, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

std::string MainCaption(std::string_view appVer) {
    return "Tessaro - " + std::string(appVer);
}

std::string ProgramAppVer() {
    return TUDown::ReadAppVer("/proc/self/exe");
}

bool InQuietWindow(std::string_view hhmm) {
    return hhmm > "0300" && hhmm < "0430";
}

TMain::TMain(TMaindb& maindb, TMainState& state, TMainParts parts, TMainSetup setup)
    : FireTimerEx1(setup.TickPause),
      FMaindb(maindb),
      FState(state),
      FParts(std::move(parts)),
      FSetup(std::move(setup)),
      FTickGate(std::make_shared<TTickGate>()) {}

TMain::~TMain() {
    FireTimerEx1.SetEnabled(false);
    FireTimerEx1.SetOnTimer({});
    FTickGate->CloseAndWait();
    if (FStartCheck.joinable()) {
        FStartCheck.join();
    }
}

void TMain::WriteLog(const std::string& text) {
    if (FLog) {
        FLog->WriteLog(text);
    }
}

void TMain::FormCreate() {
    FState.SetI(-100);
    FState.SetIsNoResponse(false);
    FLog = std::make_unique<TOneLog>(FSetup.LogBasePath);  // stopped until the user starts it
    FState.SetLabel(TStateLabel::Label6, "准备...");
    if (FParts.LoginConfig) {
        FState.SetLogined(FParts.LoginConfig());
    }
    if (FParts.CheckUpdate) {
        FStartCheck = std::thread(FParts.CheckUpdate);
    }
    if (FParts.GetBaiduToken) {
        FParts.GetBaiduToken();
        if (FState.BaiduToken().empty()) {
            FParts.GetBaiduToken();
        }
    }
    // The cycle starts only now, so that no tick sees the counter before it
    // holds -100 or runs before the log exists.
    FireTimerEx1.SetOnTimer([this, gate = FTickGate](TFireTimer&) {
        if (!gate->Enter()) {
            return;
        }
        try {
            FireTimer1Timer();
        } catch (const std::exception&) {
            // Only this tick is lost; the next one runs as usual.
        }
        gate->Leave();
    });
    FireTimerEx1.SetEnabled(true);
}

void TMain::FireTimer1Timer() {
    const int i = FState.NextTick();
    const auto now = FSetup.Clock();
    if (LocalTimeText(now, "%H%M%S") == kUpdateCheckTime) {
        if (FParts.CheckUpdate) {
            FParts.CheckUpdate();
            FLog->WriteLog("检查软件是否需要升级");
        }
        CallPart(FParts.GetBaiduToken);
    }
    if (InQuietWindow(LocalTimeText(now, "%H%M"))) {
        return;
    }
    if (ReconnectFailed(i)) {
        return;
    }
    if (!FState.Logined() && IsMultiple(i, kVerifyEvery) && FParts.LoginConfig) {
        FState.SetLogined(FParts.LoginConfig());
    }
    if (!FState.Logined()) {
        return;
    }
    if (IsMultiple(i, kPauseEndEvery) && FState.IsNoResponse()) {
        FState.SetIsNoResponse(false);
        FLog->WriteLog("下载出现无响应暂停后又重新开始。。。");
    }
    if (IsMultiple(i, kRunStateEvery)) {
        ShowRunState();
    }
}

// Keeps the connection up: one attempt every 60 ticks while it is down.
bool TMain::ReconnectFailed(int i) {
    TFireConnection& connection = FMaindb.FireConnection1;
    if (connection.Active() || !IsMultiple(i, kReconnectEvery)) {
        return false;
    }
    if (connection.DoConnect()) {
        return false;
    }
    FLog->WriteLog("FireConnection1无法连接，" + connection.ErrMsg());
    return true;
}

void TMain::ShowRunState() {
    FState.SetLabel(TStateLabel::Label8, FState.IsNoResponse() ? "出现异常" : "正常运行");
}

void TMain::CallPart(const std::function<void()>& part) const {
    if (part) {
        part();
    }
}

}  // namespace tessaro
