#include "reception/DownFileu.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "platform/TextFormat.h"
#include "reception/OrderLanding.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr char kListSql[] =
    "select *, CONVERT(varchar(8),GETDATE(), 112) as TDAY from ZtddDB "
    "where ComID = :ComID and ywzt in (3, 6)";
constexpr char kTakeSql[] = "update ZtddDB set ywzt = 1 where grid = :grid";
constexpr char kNothingSql[] = "update WsywHZ set ywzt = 8 where grid = :grid";
// Orders under way (7) go back to the list, and so do orders taken (1) whose
// worker never reported: the program ended between the two. An order without
// a file stays in 1, where the dispatcher left it on purpose.
constexpr char kRestartSql[] =
    "update ZtddDB set ywzt = 3 where ComID = :ComID and "
    "(ywzt = 7 or (ywzt = 1 and FSize >= 1))";

// The order key travels in parameter texts ("grid,<GRID>;ywzt,<n>"), whose
// separators it must not hold.
bool UsableGrid(const std::string& grid) {
    if (grid.empty()) {
        return false;
    }
    for (const char c : grid) {
        if (c == ',' || c == ';' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

// yyyyMM of a date-time text: its first four and the next two digits.
std::string YearMonth(const std::string& dateTime) {
    std::string digits;
    for (const char c : dateTime) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
        if (digits.size() == 6) {
            break;
        }
    }
    return digits;
}

// The address with the value of access_token masked, for the log.
std::string MaskedAddress(const std::string& url) {
    const std::string key = "access_token=";
    const std::size_t at = url.find(key);
    if (at == std::string::npos) {
        return url;
    }
    const std::size_t start = at + key.size();
    const std::size_t end = url.find('&', start);
    const std::string token = url.substr(start, end == std::string::npos ? end : end - start);
    return url.substr(0, start) + token.substr(0, std::min<std::size_t>(4, token.size() / 4)) +
           "***" + (end == std::string::npos ? "" : url.substr(end));
}

int ToInt(const TFireValue& value) {
    return static_cast<int>(std::stol(value.AsText()));
}

// An order's line in the progress model for as long as its worker runs.
class TProgressScope {
  public:
    TProgressScope(TDownProgress* progress, const TDownParam& p)
        : FProgress(progress), FGrid(p.GRID) {
        if (FProgress != nullptr) {
            FProgress->Begin(p.GRID, p.NewFile, p.FCount != 0 ? p.FCount : 1,
                             TDownProgress::Clock::now());
        }
    }
    ~TProgressScope() {
        if (FProgress != nullptr) {
            FProgress->End(FGrid);
        }
    }
    TProgressScope(const TProgressScope&) = delete;
    TProgressScope& operator=(const TProgressScope&) = delete;

  private:
    TDownProgress* const FProgress;
    const std::string FGrid;
};

}  // namespace

TDownFile::TDownFile(TMaindb& maindb, TDownFileSetup setup)
    : FMaindb(maindb),
      FSetup(std::move(setup)),
      FReports(
          maindb, [this](const std::string& line) { LogLine(line); },
          [this](const std::string& line) { LogError(line); }) {
    FireQuery1.SetConnection(&FMaindb.FireConnection1);
    FireQuery1.SetCachedUpdates(true);
}

TDownFile::~TDownFile() {
    StopWorkers();
}

void TDownFile::StopWorkers() {
    FStopping = true;
    // Not through Timer1Changed: the program's timer may already be gone.
    FTimer1Enabled = false;
    platform::TMutexLock lock(FLock);
    while (!FRunning.empty()) {
        FWorkersDone.Wait(FLock);
    }
}

std::string TDownFile::Label9() const {
    platform::TMutexLock guard(FLock);
    return FLabel9;
}

void TDownFile::SetLabel9(std::string text) {
    platform::TMutexLock guard(FLock);
    FLabel9 = std::move(text);
}

std::size_t TDownFile::WorkersRunning() const {
    platform::TMutexLock guard(FLock);
    return FRunning.size();
}

void TDownFile::SetTimer1(bool enabled) {
    if (FTimer1Enabled.exchange(enabled) != enabled && FSetup.Timer1Changed) {
        FSetup.Timer1Changed(enabled);
    }
}

std::string TDownFile::ComID() const {
    return FMaindb.CurCompany.Get().ComID;
}

void TDownFile::LogLine(const std::string& line) const {
    if (FSetup.Log) {
        FSetup.Log(line);
    }
}

void TDownFile::LogError(const std::string& line) {
    {
        platform::TMutexLock guard(FLock);
        FLastError = NowText() + " " + line;
    }
    LogLine(line);
}

std::string TDownFile::LastListTime() const {
    platform::TMutexLock guard(FLock);
    return FLastListTime;
}

std::string TDownFile::LastError() const {
    platform::TMutexLock guard(FLock);
    return FLastError;
}

// ---- The list and the dispatcher ----

bool TDownFile::IsPaused() const {
    return FSetup.Paused && FSetup.Paused();
}

void TDownFile::DownFileTest() {
    // Ticks overlap by design; one list at a time, and never under the
    // dispatcher's feet.
    if (!FListLock.TryLock()) {
        return;
    }
    const platform::TMutexLock list(FListLock, platform::kAdoptLock);
    if (FReports.SendPending()) {
        FMaindb.FireConnection1.CacheExpire(ComID() + "_xzlist");
    }
    if (FTimer1Enabled || IsPaused()) {
        return;
    }
    const std::string comId = ComID();
    FireQuery1.OpenData(kListSql, "cache," + comId + "_xzlist;ComID," + comId);
    {
        platform::TMutexLock guard(FLock);
        FLastListTime = NowText();
    }
    const int rows = FireQuery1.Active() ? FireQuery1.RecordCount() : 0;
    if (FSetup.SetLabel6) {
        FSetup.SetLabel6("当前有 " + std::to_string(rows) + " 个文件在接收当中...");
    }
    if (rows > 0) {
        LogLine("即将启动下载线程, 当前文件数：" + std::to_string(rows));
        FireQuery1.First();
        SetTimer1(true);
        AskForDispatch();
    }
}

void TDownFile::AskForDispatch() const {
    if (FSetup.MaxParallelOrders > 0 && FSetup.DispatchSoon) {
        FSetup.DispatchSoon();
    }
}

bool TDownFile::RoomForAnotherWorker() const {
    return WorkersRunning() < static_cast<std::size_t>(FSetup.MaxParallelOrders);
}

void TDownFile::Timer1Timer() {
    // A list being reloaded is not read; the reload ends with the timer on
    // again when it has rows.
    if (!FListLock.TryLock()) {
        return;
    }
    const platform::TMutexLock list(FListLock, platform::kAdoptLock);
    if (!FTimer1Enabled) {
        return;
    }
    if (IsPaused()) {
        // The rest of the list waits for the first list after the pause.
        SetTimer1(false);
        LogLine("接收已暂停，停止分派订单。");
        return;
    }
    if (!FireQuery1.Active() || FireQuery1.Eof()) {
        SetTimer1(false);
        LogLine("当前文件已处理完成，已停止下载线程。");
        return;
    }
    if (FSetup.MaxParallelOrders <= 0) {
        DispatchNextRow();
        return;
    }
    // The end of the list is noticed at the next call, as at the own pace.
    while (!FireQuery1.Eof() && !IsPaused() && RoomForAnotherWorker()) {
        DispatchNextRow();
    }
}

void TDownFile::DispatchNextRow() {
    try {
        DispatchCurrentRow();
    } catch (const std::exception&) {
        // The order stays where the failed step left it (1 at the most).
    }
    FireQuery1.Next();
}

void TDownFile::DispatchCurrentRow() {
    const std::string tempPath = FMaindb.CurCompany.Get().TempPath;
    std::error_code error;
    fs::create_directories(tempPath, error);
    const std::string grid = FireQuery1.FieldByName("GRID").AsText();
    if (!UsableGrid(grid)) {
        LogLine("订单号无法处理，跳过：" + SafePathPart(grid));
        return;
    }
    {
        // A worker of this order still runs (it was put back to 3 by a
        // verification meanwhile): leave the order for a later list.
        platform::TMutexLock guard(FLock);
        if (FRunning.count(grid) > 0) {
            return;
        }
    }
    FireQuery1.ExecSQL(kTakeSql, "grid," + grid);
    if (ToInt(FireQuery1.FieldByName("FSize")) < 1) {
        FireQuery1.CacheExpire(ComID() + "_xzlist");
        FireQuery1.ExecSQL(kNothingSql, "grid," + grid);
        return;
    }
    TDownParam p = ParamOfCurrentRow(grid);
    fs::create_directories(p.Newpath, error);
    p.NewFile = NewFileOfCurrentRow(grid);
    LogLine("开启下载线程：" + grid);
    StartWorker(p);
}

TDownParam TDownFile::ParamOfCurrentRow(const std::string& grid) const {
    const TCompany company = FMaindb.CurCompany.Get();
    TDownParam p;
    p.GRID = grid;
    p.NetName = grid + FireQuery1.FieldByName("FExt").AsText();
    p.LocalName = SafePathPart(p.NetName);
    p.FPath = ToInt(FireQuery1.FieldByName("FPath"));
    p.TempPath = company.TempPath;
    p.FCount = ToInt(FireQuery1.FieldByName("FCount"));
    p.NetPath = YearMonth(FireQuery1.FieldByName("OprRQ").AsText());
    p.Newpath = company.FilePath + SafePathPart(FireQuery1.FieldByName("TDAY").AsText()) + "/" +
                SafePathPart(FireQuery1.FieldByName("CName").AsText()) + "/";
    if ((p.FPath == 1 || p.FPath == 2) && FSetup.BaiduToken) {
        p.Token = FSetup.BaiduToken();
    }
    return p;
}

std::string TDownFile::NewFileOfCurrentRow(const std::string& grid) const {
    const auto text = [this](const char* field)
                          REQUIRES(FListLock) { return FireQuery1.FieldByName(field).AsText(); };
    std::string name = grid + "," + text("CName") + "_" + text("YYZY");
    if (FMaindb.CurCompany.Get().DWLX == 9) {
        name += "@" + text("YYLM") + "x" + text("YYKM") + "_" + text("YYSL") + "张_";
        name += "_" + text("DAMC") + "_" + text("DAGY");
    }
    return CleanFileName(name + text("FExt"));
}

void TDownFile::StartWorker(const TDownParam& p) {
    {
        platform::TMutexLock guard(FLock);
        FRunning.insert(p.GRID);
    }
    std::thread([this, p] {
        try {
            DownFileByURL(p);
        } catch (const std::exception& error) {
            // An error outside the download loop: the order stays in 7.
            LogLine("下载线程出错：" + p.GRID + "，" + error.what());
        }
        platform::TMutexLock guard(FLock);
        FRunning.erase(p.GRID);
        // Under the lock: StopWorkers cannot return, and the engine cannot
        // go, before this thread is done with it.
        if (!FStopping) {
            AskForDispatch();
        }
        FWorkersDone.NotifyAll();
    }).detach();
}

// ---- The worker ----

void TDownFile::DownFileByURL(const TDownParam& p) {
    DownFileZt(p.GRID, "7");
    const TProgressScope progress(FSetup.Progress, p);
    int failures = 0;
    if (!DownloadParts(p, failures) && FStopping) {
        return;  // the program ends; the order returns to 3 at the next verification
    }
    Finish(p, failures);
}

// False when the program's end cut the download short.
bool TDownFile::DownloadParts(const TDownParam& p, int& failures) {
    const int count = p.FCount != 0 ? p.FCount : 1;
    const bool numbered = p.FPath != 0 || p.FCount >= 1;
    for (int n = 1; n <= count;) {
        const std::string suffix = numbered ? "." + std::to_string(n) : "";
        try {
            if (!FetchOnePart(p, n, p.NetName + suffix, p.LocalName + suffix)) {
                ++failures;
                return true;
            }
            failures = 0;
            ++n;
        } catch (const std::exception& error) {
            if (FStopping) {
                return false;
            }
            ++failures;
            LogError(platform::PrintfText("下载文件%s发生了未知错误。", p.GRID.c_str()));
            LogLine(error.what());
            if (failures > 2) {
                return true;
            }
        }
    }
    return true;
}

std::string TDownFile::PartAddress(const TDownParam& p, const std::string& name) const {
    const std::string encoded = platform::EncodeFormField(name);
    switch (p.FPath) {
        case 0:
            return FSetup.FileWebUrl + encoded;
        case 1:
        case 2: {
            const std::string path = p.FPath == 2 ? p.NetPath + "/" + encoded : encoded;
            return FSetup.CloudDiskUrl + "/rest/2.0/pcs/file?method=download&path=/apps/vexlo/" +
                   path + "&access_token=" + platform::EncodeFormField(p.Token);
        }
        default:
            return {};
    }
}

TPartFetchSetup TDownFile::PartFetchSetup(const std::string& grid, int part) const {
    TPartFetchSetup setup;
    setup.Bounds.minFreeBytes = FSetup.MinFreeBytes;
    setup.Bounds.maxUnannouncedBytes = FSetup.MaxPartBytes;
    setup.ConnectTimeoutMs = FSetup.ConnectTimeoutMs;
    setup.ResponseTimeoutMs = FSetup.ResponseTimeoutMs;
    setup.Stopping = &FStopping;
    setup.SpeedLimit = FSetup.SpeedLimit;
    if (TDownProgress* const progress = FSetup.Progress) {
        setup.Started = [progress, grid, part](std::uint64_t length, std::uint64_t resumedFrom) {
            progress->PartStarted(grid, part, length, resumedFrom);
        };
        setup.Received = [progress, grid](std::size_t bytes) {
            progress->Received(grid, bytes, TDownProgress::Clock::now());
        };
    }
    return setup;
}

// One part into the temporary folder under `localName`. False for an
// answer that is not the part (its status is logged); throws on an error.
bool TDownFile::FetchOnePart(const TDownParam& p, int part, const std::string& netName,
                             const std::string& localName) {
    const std::string url = PartAddress(p, netName);
    if (url.empty()) {
        throw std::runtime_error("no address for FPath " + std::to_string(p.FPath));
    }
    const std::string partPath = p.TempPath + localName;
    const std::optional<TPartRefused> refused =
        FetchPart(url, partPath, p.TempPath, PartFetchSetup(p.GRID, part));
    if (refused) {
        if (FSetup.SetIsNoResponse) {
            FSetup.SetIsNoResponse();
        }
        LogError("下载文件" + p.GRID + "无响应。URL=" + MaskedAddress(url) +
                 ",Code=" + std::to_string(refused->status));
        return false;
    }
    LogLine(platform::PrintfText("成功下载文件%s。", partPath.c_str()));
    return true;
}

void TDownFile::Finish(const TDownParam& p, int failures) {
    const std::string joined = p.TempPath + p.LocalName;
    const bool received = Land(p, failures);
    // The file is at its final place, and on disk, before the server hears
    // that the order was received.
    const bool moved = MoveDownFile(joined, p.Newpath + p.NewFile);
    if (!moved) {
        LogError("文件改名发生错误：" + p.GRID);
    }
    if (!received) {
        return;
    }
    DownFileZt(p.GRID, "8");
    if (p.FCount >= 1) {
        LogLine("成功合并文件：" + p.GRID);
    }
    if (moved && FSetup.OrderReceived) {
        FSetup.OrderReceived(p.GRID, p.Newpath + p.NewFile);
    }
}

// Joins the parts of a download that went well; true when the order's file
// is whole in the temporary folder. A failed order is reported 3 here.
bool TDownFile::Land(const TDownParam& p, int failures) {
    const std::string joined = p.TempPath + p.LocalName;
    const int count = p.FCount != 0 ? p.FCount : 1;
    if (failures != 0) {
        DownFileZt(p.GRID, "3");
        LogError("文件下载中出现了未知错误：" + p.GRID);
        return false;
    }
    if (p.FCount < 1) {
        LogLine("文件下载完成：" + p.GRID);
        return true;
    }
    if (MergeParts(joined + ".1") == count) {
        return true;
    }
    // A partly joined file never reaches the target name, and the next
    // attempt starts without the parts left after the gap.
    std::remove(joined.c_str());
    for (int n = 1; n <= count; ++n) {
        std::remove((joined + "." + std::to_string(n)).c_str());
    }
    LogError("文件合并出错：" + p.GRID);
    DownFileZt(p.GRID, "3");
    return false;
}

// ---- Reports, joining, moving, names ----

void TDownFile::DownFileZt(const std::string& GRID, const std::string& ywzt) {
    FReports.Report(GRID, ywzt);
    if (ywzt != "8") {
        FMaindb.FireConnection1.CacheExpire(ComID() + "_xzlist");
        return;
    }
    FMaindb.FireConnection1.CacheExpire(ComID() + "_10031");
    if (FSetup.PlaySound) {
        FSetup.PlaySound(FSetup.SoundFile);
    }
}

void TDownFile::DownFileRestartAll() {
    const std::string comId = ComID();
    {
        platform::TMutexLock guard(FMaindb.FireQuery1Lock);
        FMaindb.FireQuery1.ExecSQL(kRestartSql, "ComID," + comId);
    }
    FMaindb.FireConnection1.CacheExpire(comId + "_xzlist");
}

std::string TDownFile::CleanFileName(std::string name) {
    for (const char bad : {'\\', '"', '*', '/', ':', '<', '>', '?', '|'}) {
        for (char& c : name) {
            if (c == bad) {
                c = '-';
            }
        }
    }
    return name;
}

std::string TDownFile::SafePathPart(std::string name) {
    if (name.empty() || name == "." || name == "..") {
        return "_";
    }
    for (char& c : name) {
        if (c == '/' || c == '\0') {
            c = '-';
        }
    }
    return name;
}

}  // namespace tessaro
