#include "reception/DownFileu.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "reception/PartWriter.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr char kListSql[] =
    "select *, CONVERT(varchar(8),GETDATE(), 112) as TDAY from ZtddDB "
    "where ComID = :ComID and ywzt in (3, 6)";
constexpr char kTakeSql[] = "update ZtddDB set ywzt = 1 where grid = :grid";
constexpr char kNothingSql[] = "update WsywHZ set ywzt = 8 where grid = :grid";
constexpr char kRestartSql[] = "update ZtddDB set ywzt = 3 where ComID = :ComID and ywzt = 7";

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

std::string Format(const char* pattern, const std::string& value) {
    const int size = std::snprintf(nullptr, 0, pattern, value.c_str());
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, value.c_str());
    text.resize(static_cast<std::size_t>(size));
    return text;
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

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Appends all of `from` to `to` with the kernel's copy.
void AppendFile(int to, const std::string& from) {
    const FdCloser in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
    }
    bool acrossFileSystems = false;
    while (true) {
        // copy_file_range refuses most pairs of different file systems;
        // sendfile copies between any two files.
        const ssize_t copied = acrossFileSystems
                                   ? sendfile(to, in.fd, nullptr, 1 << 30)
                                   : copy_file_range(in.fd, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0) {
            return;
        }
        if (copied < 0 && !acrossFileSystems &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) {
            acrossFileSystems = true;
            continue;
        }
        if (copied < 0) {
            throw std::runtime_error("cannot append " + from + ": " + std::strerror(errno));
        }
    }
}

// Copies `source` beside `target` and renames it into place, so the target
// appears whole or not at all.
bool CopyIntoPlace(const std::string& source, const std::string& target) {
    const std::string temporary = target + ".tessaro-part";
    {
        const FdCloser out{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (out.fd < 0) {
            return false;
        }
        try {
            AppendFile(out.fd, source);
        } catch (const std::exception&) {
            std::remove(temporary.c_str());
            return false;
        }
        if (fsync(out.fd) != 0) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    std::remove(source.c_str());
    return true;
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
    : FMaindb(maindb), FSetup(std::move(setup)) {
    FireQuery1.SetConnection(&FMaindb.FireConnection1);
    FireQuery1.SetCachedUpdates(true);
}

TDownFile::~TDownFile() {
    FStopping = true;
    // Not through Timer1Changed: the program's timer may already be gone.
    FTimer1Enabled = false;
    std::unique_lock lock(FLock);
    FWorkersDone.wait(lock, [this] { return FRunning.empty(); });
}

std::string TDownFile::Label9() const {
    std::lock_guard guard(FLock);
    return FLabel9;
}

void TDownFile::SetLabel9(std::string text) {
    std::lock_guard guard(FLock);
    FLabel9 = std::move(text);
}

std::size_t TDownFile::WorkersRunning() const {
    std::lock_guard guard(FLock);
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
        std::lock_guard guard(FLock);
        FLastError = NowText() + " " + line;
    }
    LogLine(line);
}

std::string TDownFile::LastListTime() const {
    std::lock_guard guard(FLock);
    return FLastListTime;
}

std::string TDownFile::LastError() const {
    std::lock_guard guard(FLock);
    return FLastError;
}

// ---- The list and the dispatcher ----

bool TDownFile::IsPaused() const {
    return FSetup.Paused && FSetup.Paused();
}

void TDownFile::DownFileTest() {
    SendPendingReports();
    if (FTimer1Enabled || IsPaused()) {
        return;
    }
    const std::string comId = ComID();
    FireQuery1.OpenData(kListSql, "cache," + comId + "_xzlist;ComID," + comId);
    {
        std::lock_guard guard(FLock);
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
    }
}

void TDownFile::Timer1Timer() {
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
        std::lock_guard guard(FLock);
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
    p.NetName = SafePathPart(grid + FireQuery1.FieldByName("FExt").AsText());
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
    const auto text = [this](const char* field) { return FireQuery1.FieldByName(field).AsText(); };
    std::string name = grid + "," + text("CName") + "_" + text("YYZY");
    if (FMaindb.CurCompany.Get().DWLX == 9) {
        name += "@" + text("YYLM") + "x" + text("YYKM") + "_" + text("YYSL") + "张_";
        name += "_" + text("DAMC") + "_" + text("DAGY");
    }
    return CleanFileName(name + text("FExt"));
}

void TDownFile::StartWorker(const TDownParam& p) {
    {
        std::lock_guard guard(FLock);
        FRunning.insert(p.GRID);
    }
    std::thread([this, p] {
        try {
            DownFileByURL(p);
        } catch (const std::exception& error) {
            // An error outside the download loop: the order stays in 7.
            LogLine("下载线程出错：" + p.GRID + "，" + error.what());
        }
        std::lock_guard guard(FLock);
        FRunning.erase(p.GRID);
        FWorkersDone.notify_all();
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
    for (int n = 1; n <= count;) {
        const bool numbered = p.FPath != 0 || p.FCount >= 1;
        const std::string name = numbered ? p.NetName + "." + std::to_string(n) : p.NetName;
        const std::string url = PartAddress(p, name);
        try {
            if (url.empty()) {
                throw std::runtime_error("no address for FPath " + std::to_string(p.FPath));
            }
            if (!FetchPart(p, n, name, url)) {
                ++failures;
                return true;
            }
            failures = 0;
            ++n;
        } catch (const std::exception&) {
            if (FStopping) {
                return false;
            }
            ++failures;
            LogError(Format("下载文件%s发生了未知错误。", p.GRID));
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

// Streams one part to a temporary name and renames it to the part's name
// only when it is complete (as long as the server said it is). False for an
// answer other than 200; throws on an error.
bool TDownFile::FetchPart(const TDownParam& p, int part, const std::string& name,
                          const std::string& url) {
    const std::string partPath = p.TempPath + name;
    bool started = false;
    TPartWriter writer(partPath + ".download", p.TempPath, FSetup.MinFreeBytes);
    int refusedStatus = 0;
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.connectTimeoutMs = FSetup.ConnectTimeoutMs;
    request.responseTimeoutMs = FSetup.ResponseTimeoutMs;
    request.abortWhen = &FStopping;  // the program's end does not wait for a stalled server
    if (const std::uint64_t limit = FSetup.SpeedLimit ? FSetup.SpeedLimit->BytesPerSecond() : 0) {
        // A quarter second's worth per piece: the limited transfer pauses
        // briefly and often, never long enough for the server to give up.
        request.bodyPieceBytes = static_cast<std::size_t>(limit / 4);
    }
    request.onBody = [&](const platform::HttpBodyPiece& piece) {
        if (piece.status != 200) {
            refusedStatus = piece.status;
            return false;  // an error page is not read: its status decides
        }
        if (FSetup.SpeedLimit != nullptr &&
            !FSetup.SpeedLimit->Take(piece.bytes.size(), &FStopping)) {
            return false;
        }
        ReportPiece(p.GRID, part, piece, started);
        return writer.Write(piece.bytes, piece.contentLength);
    };
    platform::HttpResponse response;
    try {
        response = platform::HttpSend(request);
    } catch (const platform::HttpAborted&) {
        if (refusedStatus == 0) {
            throw std::runtime_error(writer.Failure().empty() ? "the transfer was aborted"
                                                              : writer.Failure());
        }
        response.status = refusedStatus;
    }
    if (response.status != 200) {
        if (FSetup.SetIsNoResponse) {
            FSetup.SetIsNoResponse();
        }
        LogError("下载文件" + p.GRID + "无响应。URL=" + MaskedAddress(url) +
                 ",Code=" + std::to_string(response.status));
        return false;
    }
    writer.Complete(response.Header("Content-Length"), partPath);
    LogLine(Format("成功下载文件%s。", partPath));
    return true;
}

void TDownFile::Finish(const TDownParam& p, int failures) {
    const std::string joined = p.TempPath + p.NetName;
    const int count = p.FCount != 0 ? p.FCount : 1;
    bool received = false;
    if (failures != 0) {
        DownFileZt(p.GRID, "3");
        LogError("文件下载中出现了未知错误：" + p.GRID);
    } else if (p.FCount < 1) {
        LogLine("文件下载完成：" + p.GRID);
        DownFileZt(p.GRID, "8");
        received = true;
    } else if (MergeParts(joined + ".1") == count) {
        DownFileZt(p.GRID, "8");
        LogLine("成功合并文件：" + p.GRID);
        received = true;
    } else {
        // A partly joined file never reaches the target name, and the next
        // attempt starts without the parts left after the gap.
        std::remove(joined.c_str());
        for (int n = 1; n <= count; ++n) {
            std::remove((joined + "." + std::to_string(n)).c_str());
        }
        LogError("文件合并出错：" + p.GRID);
        DownFileZt(p.GRID, "3");
    }
    if (!MoveDownFile(joined, p.Newpath + p.NewFile)) {
        LogError("文件改名发生错误：" + p.GRID);
    } else if (received && FSetup.OrderReceived) {
        FSetup.OrderReceived(p.GRID, p.Newpath + p.NewFile);
    }
}

void TDownFile::ReportPiece(const std::string& grid, int part, const platform::HttpBodyPiece& piece,
                            bool& started) const {
    if (FSetup.Progress == nullptr) {
        return;
    }
    if (!started) {
        FSetup.Progress->PartStarted(
            grid, part,
            piece.contentLength > 0 ? static_cast<std::uint64_t>(piece.contentLength) : 0);
        started = true;
    }
    FSetup.Progress->Received(grid, piece.bytes.size(), TDownProgress::Clock::now());
}

// ---- Reports, joining, moving, names ----

void TDownFile::DownFileZt(const std::string& GRID, const std::string& ywzt) {
    const bool delivered = SendReport(GRID, ywzt);
    {
        std::lock_guard guard(FLock);
        if (delivered) {
            FPendingReports.erase(GRID);
        } else {
            FPendingReports[GRID] = ywzt;
        }
    }
    if (!delivered) {
        LogError("订单状态未能报告，稍后重发：" + GRID + "," + ywzt);
    }
    if (ywzt != "8") {
        FMaindb.FireConnection1.CacheExpire(ComID() + "_xzlist");
        return;
    }
    FMaindb.FireConnection1.CacheExpire(ComID() + "_10031");
    if (FSetup.PlaySound) {
        FSetup.PlaySound(FSetup.SoundFile);
    }
}

bool TDownFile::SendReport(const std::string& GRID, const std::string& ywzt) {
    std::lock_guard guard(FMaindb.FireQuery1Lock);
    return FMaindb.FireQuery1.ExecDataAPI("10032", "grid," + GRID + ";ywzt," + ywzt);
}

// A report the server did not take (it was down, or the session ended with
// its restart) is sent again before the next list: an order received stays
// received, and one that failed returns to the list instead of staying in 7.
// Only the latest report of an order is kept.
void TDownFile::SendPendingReports() {
    std::map<std::string, std::string> pending;
    {
        std::lock_guard guard(FLock);
        pending = FPendingReports;
    }
    for (const auto& [grid, ywzt] : pending) {
        if (!SendReport(grid, ywzt)) {
            return;  // still unreachable: the rest waits for the next list too
        }
        std::lock_guard guard(FLock);
        const auto found = FPendingReports.find(grid);
        if (found != FPendingReports.end() && found->second == ywzt) {
            FPendingReports.erase(found);
        }
        LogLine("订单状态已补报：" + grid + "," + ywzt);
    }
    if (!pending.empty()) {
        FMaindb.FireConnection1.CacheExpire(ComID() + "_xzlist");
    }
}

void TDownFile::DownFileRestartAll() {
    const std::string comId = ComID();
    {
        std::lock_guard guard(FMaindb.FireQuery1Lock);
        FMaindb.FireQuery1.ExecSQL(kRestartSql, "ComID," + comId);
    }
    FMaindb.FireConnection1.CacheExpire(comId + "_xzlist");
}

int TDownFile::MergeParts(const std::string& firstPart) {
    const std::string target = fs::path(firstPart).replace_extension().string();
    const FdCloser out{open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) {
        throw std::runtime_error("cannot write " + target + ": " + std::strerror(errno));
    }
    int joined = 0;
    for (int k = 1;; ++k) {
        const std::string part = target + "." + std::to_string(k);
        std::error_code error;
        if (!fs::is_regular_file(part, error)) {
            break;
        }
        AppendFile(out.fd, part);
        std::remove(part.c_str());
        ++joined;
    }
    return joined;
}

bool TDownFile::MoveDownFile(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) == 0) {
        return true;
    }
    if (errno == EXDEV && CopyIntoPlace(source, target)) {
        return true;
    }
    // Beside the target under its own name, never replacing a file there.
    const std::string beside =
        (fs::path(target).parent_path() / fs::path(source).filename()).string();
    if (link(source.c_str(), beside.c_str()) == 0) {
        std::remove(source.c_str());
        return true;
    }
    return false;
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
