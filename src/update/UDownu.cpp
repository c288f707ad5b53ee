/*
 * Checks an update service for a new release of the program and walks the release's file list.
 * CheckUpdate takes FCheckLock and the cross-process update lock. RunCheck then judges the last
 * replacement, posts for the app info and then for the file list, and walks FDownQueue through
 * NextFile and HandleEntry, fetching each file whose digest differs. Staged files become script
 * blocks; FinishWalk writes a shell script, and ExecBatFile spawns it detached at once under
 * IsJustUpdate, or later from RunMain or the destructor. Plain GET and POST helpers, an upload, a
 * one-file download and the main program's launch share the same HTTP setup.
 */
#include "update/UDownu.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "helpers/CommonHelpers.h"
#include "helpers/FileVersionReader.h"
#include "helpers/zmutils.h"
#include "platform/AsciiText.h"
#include "platform/DurableFile.h"
#include "platform/FileInUse.h"
#include "platform/HttpClient.h"
#include "platform/ProcessSpawn.h"
#include "platform/SingleInstance.h"
#include "platform/XdgFolders.h"
#include "update/UpdateFiles.h"
#include "update/UpdateListSign.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::HttpRequest;
using platform::HttpResponse;

// Passed with each service reply to ParseJsonObject in ReadAppInfo and ReadFileList.
constexpr char kReplySubject[] = "the update service's reply";
// Replies of the service and of GetData/PostData are small JSON texts.
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
// An error page in place of a file is read this far, then dropped.
constexpr std::int64_t kMaxErrorBodyBytes = 1 << 20;

// Callers tell failures by "result": -1 for a transport error, 0 or -1 for a non-200 status, and
// -2 for any other exception. ReadAppInfo and ReadFileList treat any result of 0 or less as
// failure.
std::string ErrorText(int result, const std::string& msg) {
    Json error;
    error["result"] = result;
    error["msg"] = msg;
    return JsonDump(error);
}

std::string StatusFailure(int status) {
    return "获取信息失败：HTTP=" + std::to_string(status) + "！";
}

// Every request carries the host's timeouts and the 16 MiB reply cap; FetchOnce and DoFileDownLoad
// reuse it for their HEAD and GET requests.
HttpRequest TextRequest(const std::string& method, const std::string& url, const TUDownHost& host) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {{"Accept-Encoding", "utf-8"}};
    request.connectTimeoutMs = host.ConnectTimeoutMs;
    request.responseTimeoutMs = host.ResponseTimeoutMs;
    request.maxResponseBytes = kMaxReplyBytes;
    return request;
}

// A plain text body goes without a content type; libcurl would add one.
HttpRequest PostRequest(const std::string& url, const std::string& body, const TUDownHost& host) {
    HttpRequest request = TextRequest("POST", url, host);
    // The form variant of PostData overwrites this header through headers.back(), so it must stay
    // the last header added here.
    request.headers.emplace_back("Content-Type", "");
    request.body = body;
    return request;
}

// Only the first '=' splits a line: "k=x=y" gives the name "k" and the value "x=y". A line without
// '=' gives "name=", and the lines are joined with "&".
std::string FormBody(const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        body += (body.empty() ? "" : "&") + platform::EncodeFormField(name) + "=" +
                platform::EncodeFormField(value);
    }
    return body;
}

// The outcome of a text request as the callers of GetData and PostData
// expect it: the body, or an error text. A transport failure is reported to
// `onError` when given.
std::string Exchange(const HttpRequest& request, int statusResult,
                     const TRequestErrorEvent* onError) {
    HttpResponse response;
    try {
        // Only HttpError is caught here; any other exception goes on to the caller, where PostData
        // turns it into result -2.
        response = platform::HttpSend(request);
    } catch (const platform::HttpError& error) {
        if (onError != nullptr && *onError) {
            (*onError)(&request, error.what());
        }
        return ErrorText(-1, "网络连接错误！");
    }
    if (response.status == 200) {
        return std::move(response.body);
    }
    // For example, status 500 gives {"result": statusResult, "msg": "...HTTP=500..."}.
    return ErrorText(statusResult, StatusFailure(response.status));
}

// Never returns an empty vector: "" gives {""}, and "a,,b" gives {"a", "", "b"}.
std::vector<std::string> SplitStr(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string::npos;
         comma = text.find(',', start)) {
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
}

// Exactly 32 hex digits, in either case; the markers "0", "1" and "null" all fail.
bool IsDigest(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        if (!platform::IsAsciiHexDigit(c)) {
            return false;
        }
    }
    return true;
}

std::string TodayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16] = {};
    // "%m/%d/%Y" needs 10 characters plus the NUL, which fits the 16-byte buffer.
    std::strftime(text, sizeof text, "%m/%d/%Y", &local);
    return text;
}

// Field 22 of /proc/self/stat: the start time that tells this process from a
// later one with the same id.
std::string ProcessStartTime() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in field 2 sits in parentheses and may itself contain spaces or ")", so the
    // search starts after the last ") ".
    const std::size_t close = line.rfind(") ");
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // The text after ") " begins with field 3, so the loop stops with field 22 in `field`. A line
    // without ") " gives the empty text instead.
    for (int k = 3; k <= 22 && fields >> field; ++k) {
    }
    return field;
}

// The pointer points into `array` and is valid only while it lives.
const Json* FirstObject(const Json& array) {
    if (!array.is_array() || array.empty() || !array.front().is_object()) {
        return nullptr;
    }
    return &array.front();
}

TUDownHost WithDefaults(TUDownHost host) {
    if (!host.FileInUse) {
        host.FileInUse = platform::FileInUse;
    }
    if (!host.EndProcess) {
        host.EndProcess = [] {
            std::fflush(nullptr);
            // std::_Exit skips destructors and atexit handlers, so the stdio buffers are flushed
            // by hand first.
            std::_Exit(0);
        };
    }
    if (host.LockFile.empty()) {
        host.LockFile = platform::SingleInstanceLockPath("Tessaro-update");
    }
    if (host.RecordFile.empty()) {
        host.RecordFile = platform::XdgStateHome() + "tessaro/update.json";
    }
    return host;
}

// The program's folder cannot be written, or dpkg's list of the package's
// files names the program.
bool ManagedByDpkg(const std::string& programFile) {
    const std::string folder = std::filesystem::path(programFile).parent_path().string();
    // An unwritable folder counts as package-managed even when the dpkg list does not name the
    // program.
    if (::access(folder.c_str(), W_OK) != 0) {
        return true;
    }
    // A missing list file fails the first getline, so the loop does not run and the result is
    // false.
    std::ifstream list("/var/lib/dpkg/info/tessaro.list");
    for (std::string line; std::getline(list, line);) {
        if (line == programFile) {
            return true;
        }
    }
    return false;
}

}  // namespace

update::TUpdateFolders CurrentUpdateFolders() {
    update::TUpdateFolders folders;
    folders.programFile = platform::ProgramFile();
    // programFolder always ends in "/".
    folders.programFolder = fs::path(folders.programFile).parent_path().string() + "/";
    folders.windir = Zm::GetWinDir();
    folders.system = Zm::GetSystemDir();
    folders.appdata = Zm::GetAppDataDir();
    return folders;
}

TUDown::TUDown(TUDownHost host) : FHost(WithDefaults(std::move(host))) {
    FVerDate = TodayText();
    FBatFile = FHost.Folders.programFile + "_delme.sh";
    std::error_code error;
    // A script left by an earlier run is removed here. ExecBatFile starts whatever file is at this
    // path, so a stale script must not survive.
    fs::remove(FBatFile, error);
    // The running image's stamp: the program's file may already hold a
    // newer one.
    FVerNumber = ReadAppVer("/proc/self/exe");
}

TUDown::~TUDown() {
    // FClosing aborts async posts through abortWhen and stops their callbacks. JoinAll waits for
    // them before the members go, and ExecBatFile then starts a script that was written but not
    // yet run.
    FClosing = true;
    FPosts.JoinAll();
    ExecBatFile();
}

std::string TUDown::ReadAppVer(const std::string& programFile) {
    const auto version = ReadFileVersionNumbers(programFile);
    if (!version) {
        return "0.0.0";
    }
    // A Windows file version is major.minor.release.build; release is left out.
    return std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
           std::to_string(version->build);
}

TUpInfo TUDown::AppInfo() const {
    platform::TMutexLock guard(FStateLock);
    return FUpInfo;
}

std::vector<update::TScriptBlock> TUDown::ScriptBlocks() const {
    platform::TMutexLock guard(FStateLock);
    return FBatLines;
}

// ---- The conversation with the update service ----

std::string TUDown::CheckUpdate(const std::string& appver) {
    if (InfoFileURL.empty()) {
        Message("软件升级网址未配置！", "UDown", TUDownBox::Plain);
        return "";
    }
    if (AppID.empty()) {
        Message("软件APPID未配置！", "UDown", TUDownBox::Plain);
        return "";
    }
    // TryLock lets a second check that runs at the same time return at once instead of queueing
    // behind the first.
    if (!FCheckLock.TryLock()) {
        LogLine("软件升级检查正在进行中，本次检查跳过");
        return "";
    }
    // Adopts the lock TryLock already holds, so it is released on every return below.
    const platform::TMutexLock check(FCheckLock, platform::kAdoptLock);
    {
        platform::TMutexLock guard(FStateLock);
        // A pending retry is dropped because this check replaces it; RunCheck may set a new one
        // through RetryAt.
        FRetryAt.reset();
    }
    // Held to the end of the check; a script started by it waits for the
    // lock until this process has ended.
    const platform::TSingleInstanceLock updateLock(FHost.LockFile);
    // AlreadyHeld means another process holds the update lock; the check is retried RetryInterval
    // later.
    if (updateLock.Result() == platform::TSingleInstanceLock::TResult::AlreadyHeld) {
        LogLine("软件升级暂缓: 上次升级正在检验新程序能否启动，稍后再检查");
        RetryAt(FHost.Clock() + FHost.RetryInterval);
        return "";
    }
    if (updateLock.Result() == platform::TSingleInstanceLock::TResult::Failed) {
        // On Failed the check goes on without the cross-process lock.
        LogLine("软件升级锁无法使用: " + updateLock.Error());
    }
    // The daily check runs on a tick thread, where an escaping error would
    // end the tick unseen: the reason goes to the log instead.
    try {
        RunCheck(appver);
    } catch (const std::exception& error) {
        LogLine(std::string("软件升级检查失败: ") + error.what());
    }
    // Always the empty text; the outcome shows only through logs, status events and the record
    // file.
    return "";
}

// An installed package's files belong to the package manager: the update
// comes with the next package, and the check says so once instead of
// failing at each file (or, run as root, replacing files dpkg owns).
bool TUDown::ProgramFolderWritable() {
    // A ManagedByPackage hook set by the host replaces the dpkg test.
    const auto managed = FHost.ManagedByPackage ? FHost.ManagedByPackage : ManagedByDpkg;
    if (!managed(FHost.Folders.programFile)) {
        return true;
    }
    LogLine("程序由软件包安装，新版本需通过软件包更新: " + FHost.Folders.programFolder);
    DoStatus(TStatusMsgType::mtFinish, "软件校验完成");
    return false;
}

void TUDown::RunCheck(const std::string& appver) {
    JudgeAttempt();
    Json appRequest;
    appRequest["ModuleCode"] = "9500";
    appRequest["ModuleParam"] = Json{{"appid", AppID}};
    // Error texts from PostData carry a result of 0 or less, so a failed post ends the check in
    // ReadAppInfo. A reply that is not JSON reaches the catch in CheckUpdate.
    if (!ReadAppInfo(PostData(InfoFileURL, JsonDump(appRequest)))) {
        return;
    }
    Json listRequest;
    listRequest["ModuleCode"] = "9501";
    listRequest["ModuleParam"] = Json{{"_appid", AppID}, {"_appver", appver}};
    if (!ReadFileList(PostData(InfoFileURL, JsonDump(listRequest)))) {
        return;
    }
    // The package test runs only when something is queued, so an up-to-date install logs nothing.
    if (!FDownQueue.empty() && !ProgramFolderWritable()) {
        return;
    }
    // FRelease comes from ReadFileList; a list equal to the refused release is not fetched again.
    if (!FDownQueue.empty() && FRelease == update::ReadUpdateRecord(FHost.RecordFile).refused) {
        LogLine("软件升级跳过: 此版本曾启动失败，不再下载，等待新版本");
        return;
    }
    if (!FDownQueue.empty()) {
        // FIndex is a member so that AddScriptBlock can number its block by the entry's position.
        FIndex = 0;
        FWalkFailed = false;
        NextFile();
    }
}

bool TUDown::ReadAppInfo(const std::string& reply) {
    const Json info = ParseJsonObject(reply, kReplySubject);
    if (JsonInt(info, "result") <= 0) {
        return false;
    }
    const auto datas = info.find("datas");
    // "datas" must be an array whose first element is an object; otherwise the check stops with a
    // log line.
    const Json* app = datas == info.end() ? nullptr : FirstObject(*datas);
    if (app == nullptr) {
        LogLine("软件升级信息缺少datas");
        return false;
    }
    // Fields are written under FStateLock, and AppInfo hands out copies.
    platform::TMutexLock guard(FStateLock);
    FUpInfo.AppTitle = JsonText(*app, "apptitle");
    FUpInfo.AppVer = JsonText(*app, "appver");
    FUpInfo.DownUrl = JsonText(*app, "appurl");
    FUpInfo.AppName = JsonText(*app, "appname");
    FUpInfo.AppExeFile = JsonText(*app, "appexefile");
    FUpInfo.AppMainFile = JsonText(*app, "appmainfile");
    return true;
}

bool TUDown::ReadFileList(const std::string& reply) {
    const Json list = ParseJsonObject(reply, kReplySubject);
    if (JsonInt(list, "result") <= 0) {
        return false;
    }
    std::vector<update::TUpdateListEntry> entries;
    // A missing "datas" or non-object items give fewer entries, so an empty list queues nothing.
    if (const auto datas = list.find("datas"); datas != list.end() && datas->is_array()) {
        for (const Json& item : *datas) {
            if (item.is_object()) {
                entries.push_back({JsonText(item, "urlmd5"), JsonText(item, "urlname"),
                                   JsonText(item, "filename")});
            }
        }
    }
    // The signature covers the DownUrl that ReadAppInfo stored, so ReadAppInfo must run first.
    // Without a public key the list is taken as it comes.
    if (!FHost.UpdatePublicKey.empty()) {
        const std::string refusal = update::CheckUpdateListSignature(
            FHost.UpdatePublicKey, JsonText(list, update::kListSignMember),
            update::UpdateListCanonicalBytes(AppID, AppInfo().DownUrl, entries));
        if (!refusal.empty()) {
            LogLine("软件升级文件列表被拒绝: " + refusal);
            return false;
        }
    }
    // The release digest covers every entry, including those marked "null" that are not queued.
    FRelease = update::ReleaseDigest(AppID, entries);
    FDownQueue.clear();
    for (const update::TUpdateListEntry& entry : entries) {
        // Entries are queued as "md5,urlname,filename" text, which HandleEntry splits again with
        // SplitStr.
        if (entry.urlmd5 != "null") {
            FDownQueue.push_back(entry.urlmd5 + "," + entry.urlname + "," + entry.filename);
        }
    }
    return true;
}

// ---- The file walk ----

void TUDown::NextFile() {
    // Stops early without FinishWalk whenever HandleEntry returns false: on a cancel, a refusal
    // from MayFetch, or EndWalk.
    for (; FIndex < FDownQueue.size(); ++FIndex) {
        if (!HandleEntry(FIndex)) {
            return;
        }
    }
    FinishWalk();
}

bool TUDown::HandleEntry(std::size_t index) {
    std::vector<std::string> fields = SplitStr(FDownQueue[index]);
    // Padding to three fields gives empty names, not an out-of-range index, for a short line.
    fields.resize(std::max<std::size_t>(fields.size(), 3));
    // FCancel is set by CancelDown and is checked before each entry.
    if (FCancel) {
        return false;
    }
    const TEntry entry{fields[0], fields[1], fields[2]};
    update::TUpdateTarget target;
    std::string refusal;
    if (!update::ResolveUpdateTarget(entry.localName, AppInfo().AppExeFile, FHost.Folders,
                                     FHost.FileInUse, target, refusal)) {
        LogLine("软件升级文件被拒绝: " + entry.localName + ": " + refusal);
        // A refused target is logged and skipped, and the walk goes on.
        return true;
    }
    const std::string shownName = platform::LowerAscii(fs::path(target.target).filename().string());
    DoStatus(TStatusMsgType::mtDownLoad, "正在检验: " + shownName);
    std::error_code error;
    const bool exists = fs::exists(target.target, error);
    // md5 "1" always fetches, and md5 "0" fetches only a missing file. Any other value fetches
    // when the file's digest differs; an existing file with md5 "0" is kept.
    const bool fetch =
        !exists || entry.md5 == "1" || (entry.md5 != "0" && FileMD5(target.target) != entry.md5);
    if (!fetch) {
        return true;
    }
    // With a key set, only a real 32-hex digest is fetched, so entries marked "1" or "0" that
    // would need fetching are logged and skipped.
    if (!FHost.UpdatePublicKey.empty() && !IsDigest(entry.md5)) {
        LogLine("软件升级文件没有校验值，不下载: " + entry.localName);
        return true;
    }
    // In the wait after failed updates, MayFetch schedules the retry and the walk ends here.
    if (!MayFetch()) {
        return false;
    }
    // The error_code form keeps a failure here from throwing; the download attempt goes on
    // regardless.
    fs::create_directories(fs::path(target.downloadPath).parent_path(), error);
    DoStatus(TStatusMsgType::mtDownLoad, "正在下载 >> " + shownName);
    const TFetch fetched = DownQueueFile(entry, target);
    // EndWalk comes from a status other than 200 or 404; it ends the walk and records a failure.
    // Failed (three exceptions) only marks the walk, and NotFound or Skipped mark nothing.
    if (fetched == TFetch::EndWalk) {
        WalkFailed();
        return false;
    }
    FWalkFailed = FWalkFailed || fetched == TFetch::Failed;
    return true;
}

TUDown::TFetch TUDown::DownQueueFile(const TEntry& entry, const update::TUpdateTarget& target) {
    const std::string url = AppInfo().DownUrl + entry.urlName;
    // Up to three tries. Only an exception leads to another try; any returned outcome, EndWalk
    // included, returns at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            return FetchOnce(url, entry, target);
        } catch (const std::exception& error) {
            LogLine("软件升级文件下载失败: " + url + ": " + error.what());
        }
    }
    AddLog("downfile error!", url);
    return TFetch::Failed;
}

TUDown::TFetch TUDown::FetchOnce(const std::string& url, const TEntry& entry,
                                 const update::TUpdateTarget& target) {
    Progress(nullptr, 0, 0);
    HttpRequest head = TextRequest("HEAD", url, FHost);
    // The HEAD reply is not looked at; only an exception from it counts against the attempt.
    platform::HttpSend(head);
    AddLog("downfile", url);

    // A ".zipx" file is saved beside the target with that suffix, then inflated into the ".part"
    // file.
    const bool packed = url.size() >= 5 && url.ends_with(".zipx");
    const std::string savePath = target.downloadPath + (packed ? ".zipx" : ".part");
    std::unique_ptr<update::TPartFile> received;
    std::int64_t length = 0;
    HttpRequest get = TextRequest("GET", url, FHost);
    // Pieces of a non-200 reply are counted but not stored, and the transfer stops past 1 MiB. A
    // 200 reply stops once the total passes MaxFileBytes or FCancel is set. The part file is
    // opened only at the first 200 piece.
    get.onBody = [&](const platform::HttpBodyPiece& piece) {
        length += static_cast<std::int64_t>(piece.bytes.size());
        if (piece.status != 200) {
            return length <= kMaxErrorBodyBytes;
        }
        if (static_cast<std::uint64_t>(length) > FHost.MaxFileBytes) {
            return false;
        }
        if (!received) {
            received = std::make_unique<update::TPartFile>(savePath);
        }
        received->Write(piece.bytes);
        Progress(&get, length, piece.contentLength);
        return !FCancel.load();
    };
    const HttpResponse response = platform::HttpSend(get);
    if (response.status == 404) {
        AddLog("downfile File Not Found", url);
        return TFetch::NotFound;
    }
    if (response.status != 200) {
        return TFetch::EndWalk;
    }
    AddLog("downfile OK!", url);
    // A 200 reply with no body still yields an empty file, so zero-length files are saved.
    if (!received) {
        received = std::make_unique<update::TPartFile>(savePath);  // an empty file
    }
    received->Close();
    std::unique_ptr<update::TPartFile> content = std::move(received);
    if (packed) {
        auto inflated = std::make_unique<update::TPartFile>(target.downloadPath + ".part");
        update::InflateFileInto(content->Path(), *inflated, FHost.MaxFileBytes);
        inflated->Close();
        content = std::move(inflated);  // the ".zipx" file is removed with its holder
    }
    // Checked only when the entry carries a real digest. A mismatch throws, so DownQueueFile tries
    // again, up to three times in all.
    if (IsDigest(entry.md5) && !platform::EqualIgnoringAsciiCase(content->Digest(), entry.md5)) {
        throw std::runtime_error("the file's MD5 " + content->Digest() + " is not " + entry.md5);
    }
    // A download path that is in use leaves the target untouched for this walk.
    if (FHost.FileInUse(target.downloadPath)) {
        return TFetch::Skipped;
    }
    content->MoveTo(target.downloadPath, target.target);
    // A staged target is put in place later by the script, through the block added here.
    if (target.staged) {
        AddScriptBlock(FIndex, target);
    }
    return TFetch::Saved;
}

// A later walk that stages the same target again writes the same staged
// copy, so the block already in the list serves it; a second block would
// delete the file the first one has just put in place.
void TUDown::AddScriptBlock(std::size_t index, const update::TUpdateTarget& target) {
    platform::TMutexLock guard(FStateLock);
    // Set even when the block already exists, so StagedAttempt names the latest release.
    FScriptRelease = FRelease;
    for (const update::TScriptBlock& block : FBatLines) {
        if (block.target == target.target) {
            return;
        }
    }
    // The block number is the entry's 1-based position in FDownQueue.
    FBatLines.push_back({static_cast<int>(index) + 1, target.target, target.downloadPath});
}

void TUDown::FinishWalk() {
    DoStatus(TStatusMsgType::mtDownLoad, " ");
    DoStatus(TStatusMsgType::mtFinish, "软件校验完成");
    if (FWalkFailed) {
        WalkFailed();
    } else if (ScriptBlocks().empty()) {
        // Success is recorded only for a clean walk that staged nothing; staged files wait for
        // JudgeAttempt after the script has run.
        ChangeRecord([](update::TUpdateRecord& record) { record.Succeeded(); });
    }
    if (ScriptBlocks().empty()) {
        return;
    }
    WriteScript();
    // Under IsJustUpdate the script starts and the process ends now. Otherwise the script waits
    // for RunMain or the destructor to call ExecBatFile.
    if (IsJustUpdate) {
        ExecBatFile();
        FHost.EndProcess();
    }
}

void TUDown::WriteScript() {
    update::TShScript script;
    script.programPid = static_cast<long>(getpid());
    // The pid together with its start time lets the script tell this process from a later one that
    // reuses the pid.
    script.programStartTime = ProcessStartTime();
    script.programPath = FHost.Folders.programFile;
    script.lockPath = FHost.LockFile;
    script.blocks = ScriptBlocks();
    script.restart = IsRestartAfterUpdate;
    script.restartArgs = FHost.ProgramArgs;
    script.workingFolder = FHost.Folders.programFolder;
    script.graceSeconds = FHost.RestartGraceSeconds;
    try {
        platform::WriteFileDurably(FBatFile, update::ShScriptText(script), 0700);
    } catch (const std::system_error& error) {
        LogLine("软件升级脚本无法写入: " + FBatFile + ": " + error.code().message());
        return;
    }
    // Cleared so that a newly written script can be spawned even after an earlier one was started.
    FScriptStarted = false;
}

void TUDown::ExecBatFile() {
    std::error_code error;
    // A missing file means nothing was staged or the write failed, so nothing is spawned.
    if (FScriptStarted || !fs::exists(FBatFile, error)) {
        return;
    }
    // Set before the spawn, so a failed spawn is not tried again by a later call such as the
    // destructor's.
    FScriptStarted = true;
    // The digests are taken before the script runs, so they describe the staged copies that
    // JudgeAttempt compares later.
    const update::TUpdateAttempt attempt = StagedAttempt();
    const std::string failure =
        platform::SpawnDetached({"/bin/sh", {FBatFile}, FHost.Folders.programFolder});
    if (!failure.empty()) {
        LogLine("软件升级脚本无法启动: " + failure);
        return;
    }
    // The script touches no file before this process has ended.
    ChangeRecord([&attempt](update::TUpdateRecord& record) { record.attempt = attempt; });
}

void TUDown::CancelDown() {
    FCancel = true;
}

void TUDown::CreateLogFile(const std::string& fileName) {
    // Creates the file if it is missing. AddLog then appends lines of the form "word--->url".
    std::ofstream(fileName, std::ios::app);
    FLogFile = fileName;
}

void TUDown::AddLog(const std::string& word, const std::string& url) {
    if (FLogFile.empty()) {
        return;
    }
    std::ofstream(FLogFile, std::ios::app) << word << "--->" << url << "\n";
}

void TUDown::DoStatus(TStatusMsgType type, const std::string& msg) {
    if (OnStatus) {
        OnStatus(*this, type, msg);
    }
}

void TUDown::Progress(const void* sender, std::int64_t pos, std::int64_t max) {
    if (OnProgress) {
        // The values wrap modulo 2^32: 5 GiB (5368709120) reaches the callback as 1073741824.
        OnProgress(sender, static_cast<int>(static_cast<std::uint32_t>(pos)),
                   static_cast<int>(static_cast<std::uint32_t>(max)), 0.0F);
    }
}

void TUDown::Message(const std::string& text, const std::string& caption, TUDownBox kind) {
    if (FHost.MessageBox) {
        FHost.MessageBox(text, caption, kind);
    } else {
        // Without a MessageBox hook the text goes to stderr as "caption: text".
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
}

void TUDown::LogLine(const std::string& line) {
    if (FHost.Log) {
        FHost.Log(line);
    }
}

// ---- Plain HTTP operations ----

std::string TUDown::GetData(const std::string& url) {
    // Here a non-200 status gives result -1, where PostData gives 0. Exceptions other than
    // HttpError are not caught here.
    return Exchange(TextRequest("GET", url, FHost), -1, &OnRequestError);
}

std::string TUDown::PostData(const std::string& url, const std::string& jsonData) {
    try {
        return Exchange(PostRequest(url, jsonData, FHost), 0, &OnRequestError);
    } catch (const std::exception&) {
        return ErrorText(-2, "获取信息发生未知错误！");
    }
}

std::string TUDown::PostData(const std::string& url, const std::vector<std::string>& Data) {
    try {
        HttpRequest request = PostRequest(url, FormBody(Data), FHost);
        // Replaces the empty Content-Type that PostRequest left as the last header.
        request.headers.back().second = "application/x-www-form-urlencoded";
        return Exchange(request, 0, &OnRequestError);
    } catch (const std::exception&) {
        return ErrorText(-2, "获取信息发生未知错误！");
    }
}

void TUDown::PostData(const std::string& url, const std::string& jsonData, TOnData func) {
    HttpRequest request = PostRequest(url, jsonData, FHost);
    // Closing aborts the transfer. The lambda uses `this`, and the destructor joins FPosts before
    // the members are destroyed.
    request.abortWhen = &FClosing;
    FPosts.Start([this, request = std::move(request), func = std::move(func)] {
        std::string text;
        try {
            text = Exchange(request, -1, nullptr);
        } catch (const std::exception&) {
            text = ErrorText(-2, "获取信息发生未知错误！");
        }
        // `func` runs on the FPosts worker thread and is skipped once the object is closing.
        if (func && !FClosing) {
            func(text);
        }
    });
}

std::string TUDown::MD5Str(const std::string& Str) {
    return StrToMD5(Str, true);
}

std::string TUDown::ToHex(const std::string& Value) {
    return CommonHelpers::ToHex(Value);
}

std::string TUDown::ToStr(const std::string& Value) {
    return CommonHelpers::ToStr(Value);
}

bool TUDown::UploadFile(const std::string& posturl, const std::string& uploadFileName,
                        const std::string& UrlPath) {
    std::error_code error;
    // A missing or non-regular file returns false without any request.
    if (!fs::is_regular_file(uploadFileName, error)) {
        return false;
    }
    HttpRequest request = TextRequest("POST", posturl, FHost);
    request.formParts = {{"fpath", UrlPath, ""}, {"img1", "", uploadFileName}};
    try {
        // Only status 200 counts as success; exceptions other than HttpError go on to the caller.
        return platform::HttpSend(request).status == 200;
    } catch (const platform::HttpError& failure) {
        LogLine(std::string("文件上传失败: ") + failure.what());
        return false;
    }
}

// ---- One-file download and the main program ----

bool TUDown::FileDownLoad(const std::string& downloadUrl, const std::string& FileName, bool sync) {
    // Without sync, the download runs on the calling thread and its result is returned. With sync
    // it runs on the main-thread hook, or inline, and the call always returns false.
    if (!sync) {
        return DoFileDownLoad(downloadUrl, FileName);
    }
    const auto work = [&] { DoFileDownLoad(downloadUrl, FileName); };
    if (FHost.RunOnMainThread) {
        FHost.RunOnMainThread(work);
    } else {
        work();
    }
    return false;
}

bool TUDown::DoFileDownLoad(const std::string& downloadUrl, const std::string& fileName) {
    Progress(nullptr, 0, 0);
    try {
        platform::HttpSend(TextRequest("HEAD", downloadUrl, FHost));
        update::TPartFile received(fileName + ".part");
        std::int64_t length = 0;
        HttpRequest get = TextRequest("GET", downloadUrl, FHost);
        get.onBody = [&](const platform::HttpBodyPiece& piece) {
            length += static_cast<std::int64_t>(piece.bytes.size());
            if (piece.status != 200) {
                return length <= kMaxErrorBodyBytes;
            }
            received.Write(piece.bytes);
            Progress(&get, length, piece.contentLength);
            // The size cap is checked after the piece has been written, so the piece that crosses
            // MaxFileBytes still reaches the part file.
            return !FCancel.load() && static_cast<std::uint64_t>(length) <= FHost.MaxFileBytes;
        };
        // Any status other than 200 returns false; exceptions are logged by the catch below.
        if (platform::HttpSend(get).status != 200) {
            return false;
        }
        received.Close();
        received.MoveTo(fileName, fileName);
        return true;
    } catch (const std::exception& error) {
        LogLine("文件下载失败: " + downloadUrl + ": " + error.what());
        return false;
    }
}

std::string TUDown::FileMD5(const std::string& FileName) {
    return update::FileMD5Text(FileName);
}

bool TUDown::RunMain(const std::string& Param, const std::string& CmdParam) {
    const std::string mainFile = AppInfo().AppMainFile;
    std::string trimmed = mainFile;
    // Only leading whitespace is cut, and only for the emptiness test; the existence test and the
    // launch use the untrimmed name.
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    std::error_code error;
    if (trimmed.empty()) {
        Message("主程序调用失败，升级文件\"AppMainFile\"配置。", "错误", TUDownBox::Error);
        return false;
    }
    if (!fs::exists(mainFile, error)) {
        Message("主程序调用失败，AppMainFile配置的主程序不存在。", "错误", TUDownBox::Error);
        return false;
    }
    std::vector<std::string> args;
    // "-tt" passes Param as Base64 and "-hex" as hex; any other CmdParam launches with no
    // arguments, and Param goes unused.
    if (CmdParam == "-tt") {
        args = {"-tt", Base64Encode(Param, false)};
    } else if (CmdParam == "-hex") {
        args = {"-hex", ToHex(Param)};
    }
    const std::string failure =
        platform::SpawnDetached({mainFile, args, FHost.Folders.programFolder});
    if (!failure.empty()) {
        LogLine(failure);
        Message("主程序调用失败！", "错误", TUDownBox::Information);
        return false;
    }
    // After a successful launch, a staged update script starts and the host's Terminate runs; the
    // call still returns false.
    ExecBatFile();
    if (FHost.Terminate) {
        FHost.Terminate();
    }
    return false;
}

}  // namespace tessaro
