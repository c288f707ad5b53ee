#include "app/Mainu.h"

#include <exception>

#include "fire/FireJson.h"
#include "helpers/Hultu.h"
#include "platform/TextFormat.h"
#include "platform/XdgFolders.h"
#include "update/UDownu.h"

namespace tessaro {

// Counts the ticks under way and refuses new ones once the window closes
// down. Shared with the timer's handler, which may run after TMain is gone.
class TMain::TTickGate {
  public:
    bool Enter() EXCLUDES(FLock) {
        platform::TMutexLock guard(FLock);
        if (FClosed) {
            return false;
        }
        ++FRunning;
        return true;
    }
    void Leave() EXCLUDES(FLock) {
        platform::TMutexLock guard(FLock);
        --FRunning;
        FIdle.NotifyAll();
    }
    void CloseAndWait() EXCLUDES(FLock) {
        platform::TMutexLock lock(FLock);
        FClosed = true;
        while (FRunning != 0) {
            FIdle.Wait(FLock);
        }
    }

  private:
    platform::TMutex FLock;
    platform::TCondVar FIdle;  // a tick left
    int FRunning GUARDED_BY(FLock) = 0;
    bool FClosed GUARDED_BY(FLock) = false;
};

namespace {

constexpr int kReconnectEvery = 60;
constexpr int kVerifyEvery = 61;
constexpr int kPauseEndEvery = 90;
constexpr int kRunStateEvery = 20;
constexpr char kUpdateCheckTime[] = "031505";
constexpr int kListEvery = 30;
constexpr int kCacheExpiryEvery = 600;
constexpr std::size_t kMaxTokenBytes = 4096;

// What the token endpoint may answer as a token: printable ASCII without
// blanks, quotes, braces or angle brackets. An HTML page, an empty body or
// GetData's own error text (a JSON object) is not a token: kept, it would
// fail every cloud-disk order until the next day's fetch.
bool AcceptableToken(const std::string& text) {
    if (text.empty() || text.size() > kMaxTokenBytes) {
        return false;
    }
    for (const char c : text) {
        if (c == '{' || c == '}') {
            return false;
        }
        if (c <= ' ' || c > '~' || c == '<' || c == '>' || c == '"' || c == '\'') {
            return false;
        }
    }
    return true;
}

// The remainder takes the sign of i, so negative multiples count too.
bool IsMultiple(int i, int m) {
    return i % m == 0;
}

}  // namespace

std::string MainCaption(std::string_view appVer) {
    return "Tessaro - " + std::string(appVer);
}

// The image this process runs, whatever file holds the program's name now.
std::string ProgramAppVer() {
    return TUDown::ReadAppVer("/proc/self/exe");
}

bool InQuietWindow(std::string_view hhmm) {
    return hhmm > "0300" && hhmm < "0430";
}

std::string VersionReportText(const std::string& comId, const std::string& appVer) {
    Json report;
    report["ModuleCode"] = "9503";
    report["ModuleParam"] = Json{{"comid", comId}, {"appver", appVer}};
    return JsonDump(report);
}

std::string TokenEndpoint(std::string baseUrl) {
    while (!baseUrl.empty() && baseUrl.back() == '/') {
        baseUrl.pop_back();
    }
    return baseUrl + "/xz/baidu.ashx?o=token";
}

std::string MaskToken(std::string_view token) {
    // Only plain ASCII is shown, so that no character is cut in half.
    std::size_t shown = 0;
    while (token.size() > 8 && shown < 4 && token[shown] > ' ' && token[shown] <= '~') {
        ++shown;
    }
    return std::string(token.substr(0, shown)) + "***(" + std::to_string(token.size()) + ")";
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
    // The timer's threads may still report while it ends; the log goes
    // before it does.
    FireTimerEx1.SetOnFailure({});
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
    FTickFailures.SetSink([this](const std::string& line) { WriteLog(line); });
    FireTimerEx1.SetOnFailure([this](const std::string& line) { WriteLog(line); });
    FireTimerEx1.SetOnTimer([this, gate = FTickGate](TFireTimer&) {
        if (!gate->Enter()) {
            return;
        }
        // Whatever it throws, the tick leaves the gate: the window's end
        // waits for it.
        try {
            FireTimer1Timer();
        } catch (...) {
            // Only this tick is lost; the next one runs as usual.
            FTickFailures.ReportCurrent("polling tick");
        }
        gate->Leave();
    });
    FireTimerEx1.SetEnabled(true);
}

void TMain::FireTimer1Timer() {
    const int i = FState.NextTick();
    const auto now = FSetup.Clock();
    if (i == 0) {
        CallPart(FParts.ReportVersion);
    }
    if (platform::LocalTimeText(now, "%H%M%S") == kUpdateCheckTime && ClaimDailyCheck(now)) {
        if (FParts.CheckUpdate) {
            FParts.CheckUpdate();
            FLog->WriteLog("检查软件是否需要升级");
        }
        CallPart(FParts.GetBaiduToken);
    }
    if (FParts.UpdateRetryDue && FParts.UpdateRetryDue()) {
        CallPart(FParts.CheckUpdate);
    }
    if (InQuietWindow(platform::LocalTimeText(now, "%H%M"))) {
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
    const bool listNow = FReceiveNow.exchange(false);
    if ((IsMultiple(i, kListEvery) || listNow) && !FState.IsNoResponse()) {
        LookForOrders(i);
    }
    if (IsMultiple(i, kPauseEndEvery) && FState.IsNoResponse()) {
        FState.SetIsNoResponse(false);
        FLog->WriteLog("下载出现无响应暂停后又重新开始。。。");
    }
    if (!IsMultiple(i, kRunStateEvery)) {
        return;
    }
    ShowRunState();
    CallPart(FParts.DeleteWsyw);
}

// The list work of every 30 ticks: the company's cached lists expire every
// 600, a mark under the company's id tells the server the program is alive,
// then the download window looks at the list.
void TMain::LookForOrders(int i) {
    const std::string paused = FParts.PauseText ? FParts.PauseText() : std::string();
    FState.SetLabel(TStateLabel::Label6, paused.empty() ? "查询中..." : paused);
    const std::string comId = FMaindb.CurCompany.Get().ComID;
    TFireConnection& connection = FMaindb.FireConnection1;
    if (IsMultiple(i, kCacheExpiryEvery)) {
        connection.CacheExpire(comId + "_xzlist");
        connection.CacheExpire(comId + "_hasdel");
    }
    connection.CacheData(comId, "systime()");
    // A refused fetch is tried again here rather than next day at 03:15.
    if (FTokenWanted) {
        CallPart(FParts.GetBaiduToken);
    }
    if (paused.empty()) {
        CallPart(FParts.DownFileTest);
    }
}

// Two ticks may fall in the check's second (a late tick and the next one);
// only the first of the day checks.
bool TMain::ClaimDailyCheck(std::chrono::system_clock::time_point now) {
    const std::string day = platform::LocalTimeText(now, "%Y%m%d");
    platform::TMutexLock guard(FDailyLock);
    if (day == FLastCheckDay) {
        return false;
    }
    FLastCheckDay = day;
    return true;
}

bool TMain::LoginConfig() {
    platform::TMutexLock guard(FLoginLock);
    const TMainState::TAccountBoxes boxes = FState.AccountBoxes();
    FMaindb.CurCompany.Update([&boxes](TCompany& company) {
        company.ComBH = boxes.Dwbh;
        company.Key = boxes.Key;
    });
    bool verified = false;
    if (!boxes.Dwbh.empty() && !boxes.Key.empty() && FMaindb.LoginInfo(boxes.Dwbh, boxes.Key)) {
        FState.SetLabel(TStateLabel::Label8, "正在运行");
        CallPart(FParts.DownFileRestartAll);
        verified = true;
    } else {
        FState.SetLabel(TStateLabel::Label8, "已停止");
        FState.SetLabel(TStateLabel::Label9, "");
        if (FParts.SetDownFileHeading) {
            FParts.SetDownFileHeading("客户号及密钥KEY设置错误，已停止运行");
        }
    }
    FState.SetLabel(TStateLabel::CompanyName, "(" + FMaindb.CurCompany.Get().CName + ")");
    return verified;
}

void TMain::Button4Click() {
    const bool verified = LoginConfig();
    FState.SetLogined(verified);
    Hult::ShowDialog(
        verified ? " 恭喜您，客户号、密钥KEY检测通过！" : " 对不起，客户号及密钥KEY验证失败！",
        "Info", "");
    const TMainState::TAccountBoxes boxes = FState.AccountBoxes();
    FMaindb.SaveCompanyAccount(boxes.Dwbh, boxes.Key);
}

void TMain::GetBaiduToken() {
    if (!FSetup.GetData) {
        return;
    }
    const std::string text = FSetup.GetData(TokenEndpoint(FSetup.TokenUrl));
    if (!AcceptableToken(text)) {
        FTokenWanted = true;
        WriteLog("获取百度Token被拒绝，保留原Token: " + MaskToken(text));
        return;
    }
    FTokenWanted = false;
    FState.SetBaiduToken(text);
    WriteLog("获取百度Token=" + MaskToken(text));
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
