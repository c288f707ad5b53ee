// TUDown, the self-update component. It asks the update service (modules
// "9500" and "9501" of the module API) for the files of the current release,
// walks that list comparing each file's MD5 with the local copy, fetches what
// differs, stages files in use beside their targets and writes the
// replacement script that puts them in place once the program has ended.
// It also lends the program a few plain HTTP operations (GetData, PostData,
// UploadFile) and text helpers.
//
// Threads: CheckUpdate and the walk run on the caller's thread; at most one
// check runs at a time (a second caller returns at once). The asynchronous
// PostData runs on a thread of its own and touches none of the component's
// state; the component's end cuts its transfer short and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Mutex.h"
#include "platform/ThreadGroup.h"
#include "update/UpdateRecord.h"
#include "update/UpdateScript.h"
#include "update/UpdateTargets.h"

namespace tessaro {

enum class TStatusMsgType { mtDownLoad, mtError, mtHandle, mtFinish };

struct TUpInfo {
    std::string AppTitle;
    std::string AppName;
    std::string AppParams;
    std::string AppMethod;
    std::string AppExeFile;
    std::string AppProcName;
    std::string AppVer;
    std::string AppUrl;
    std::string AppMainFile;
    std::string DownUrl;
};

class TUDown;

using TauStatusEvent =
    std::function<void(TUDown& Sender, TStatusMsgType MsgType, const std::string& StatusMsg)>;
// Sender is null when a download begins, else the download under way.
using TauProgressEvent =
    std::function<void(const void* Sender, int APos, int AMax, float TransferRate)>;
using TOnData = std::function<void(const std::string& data)>;
using TRequestErrorEvent = std::function<void(const void* Sender, const std::string& error)>;

enum class TUDownBox { Plain, Error, Information };

// The folders of this process: the running program and the helpers' folder
// routines.
update::TUpdateFolders CurrentUpdateFolders();

// What the component needs from the program around it; tests give their own.
struct TUDownHost {
    update::TUpdateFolders Folders = CurrentUpdateFolders();
    // The running program's arguments, given again when it is restarted.
    std::vector<std::string> ProgramArgs;
    // A message box; the default writes the text on standard error.
    std::function<void(const std::string& text, const std::string& caption, TUDownBox kind)>
        MessageBox;
    // The program's debug log: refusals and failures that the component
    // otherwise keeps silent. Never handed a secret.
    std::function<void(const std::string& line)> Log;
    // Ends the process at once (an update applied immediately); the default
    // flushes standard streams and exits with code 0.
    std::function<void()> EndProcess;
    // Asks the application to end normally (RunMain).
    std::function<void()> Terminate;
    // Runs work on the main thread and waits for it (FileDownLoad with sync);
    // the default runs it on the caller's thread.
    std::function<void(const std::function<void()>& work)> RunOnMainThread;
    std::function<bool(const std::string& fileName)> FileInUse;
    // True when the program's files belong to the package manager (the
    // folder is not ours to write, or dpkg lists the program as a package's
    // file): updates then come with the package. Empty: that check.
    std::function<bool(const std::string& programFile)> ManagedByPackage;
    // Base64 Ed25519 public key of the update service. When set, a file list
    // must carry a valid signature, and every file fetched must have a digest.
    std::string UpdatePublicKey;
    // How long a restarted program must keep running to count as started.
    int RestartGraceSeconds = 10;
    // The update lock: a replacement script holds it from its start to its
    // end, a check while it runs. A check that finds it held does nothing
    // and is retried. Empty: "Tessaro-update.lock" where the single-instance
    // lock lives.
    std::string LockFile;
    // What the component remembers across restarts (UpdateRecord.h). Empty:
    // "update.json" in the program's state folder.
    std::string RecordFile;
    // The wait before a skipped or failed check is tried again; it doubles
    // with each failed update in a row, up to a day.
    std::chrono::milliseconds RetryInterval = std::chrono::minutes(1);
    std::function<std::chrono::system_clock::time_point()> Clock = std::chrono::system_clock::now;
    // Bound of one fetched file, packed or inflated.
    std::uint64_t MaxFileBytes = std::uint64_t{4} << 30;
    // Time-outs of the component's requests.
    long ConnectTimeoutMs = 10000;
    long ResponseTimeoutMs = 60000;
};

class TUDown {
  public:
    // Deletes a replacement script left from an earlier run and reads the
    // program's version.
    explicit TUDown(TUDownHost host = {});
    // Ends the asynchronous posts under way without their callbacks, then
    // starts a written replacement script (ExecBatFile).
    ~TUDown();
    TUDown(const TUDown&) = delete;
    TUDown& operator=(const TUDown&) = delete;

    // Published properties.
    std::string AppID;
    std::string InfoFileURL;
    bool AutoCheck = false;
    int AutoCheckDelay = 10000;  // milliseconds
    bool IsAskUpdate = false;
    bool IsRestartAfterUpdate = false;
    bool IsJustUpdate = false;
    TauStatusEvent OnStatus;
    TauProgressEvent OnProgress;
    TRequestErrorEvent OnRequestError;

    TUpInfo AppInfo() const EXCLUDES(FStateLock);
    // The running program's own version, major.minor.build, as the stamp
    // of the image this process runs reads.
    const std::string& AppVer() const { return FVerNumber; }
    // The day the component was created, "MM/DD/YYYY".
    const std::string& VerDate() const { return FVerDate; }
    // Where the replacement script goes: the program's path + "_delme.sh".
    const std::string& ScriptPath() const { return FBatFile; }

    // Asks the service and walks the file list; always returns "".
    std::string CheckUpdate(const std::string& appver) EXCLUDES(FCheckLock);
    // True, once, when a check that was skipped or failed is due to be tried
    // again; the caller then runs CheckUpdate.
    bool ClaimDueRetry() EXCLUDES(FStateLock);
    std::string GetData(const std::string& url);
    std::string PostData(const std::string& url, const std::string& jsonData);
    // `Data` holds "name=value" lines, sent as an HTML form.
    std::string PostData(const std::string& url, const std::vector<std::string>& Data);
    // The same POST on a thread of its own; `func` gets the text there,
    // unless the component has begun to end meanwhile.
    void PostData(const std::string& url, const std::string& jsonData, TOnData func);

    static std::string MD5Str(const std::string& Str);
    static std::string ToHex(const std::string& Value);
    static std::string ToStr(const std::string& Value);
    bool UploadFile(const std::string& posturl, const std::string& uploadFileName,
                    const std::string& UrlPath);

    bool FileDownLoad(const std::string& downloadUrl, const std::string& FileName, bool sync);
    // 32 upper-case hex digits, empty when the file does not exist.
    static std::string FileMD5(const std::string& FileName);
    bool RunMain(const std::string& Param, const std::string& CmdParam);
    void ExecBatFile();
    void CreateLogFile(const std::string& fileName);
    void CancelDown();

    // The version text of a program file: major.minor.build of its stamp,
    // "0.0.0" without one.
    static std::string ReadAppVer(const std::string& programFile);

    // The staged files the next script will put in place.
    std::vector<update::TScriptBlock> ScriptBlocks() const EXCLUDES(FStateLock);

  private:
    enum class TFetch { Saved, Skipped, NotFound, Failed, EndWalk };
    struct TEntry {
        std::string md5;
        std::string urlName;
        std::string localName;
    };

    void RunCheck(const std::string& appver) REQUIRES(FCheckLock);
    // Judges the attempt of the last replacement, if one is pending.
    void JudgeAttempt();
    // False (and the walk waits) while failed updates keep files from being
    // fetched.
    bool MayFetch() EXCLUDES(FStateLock);
    void WalkFailed() EXCLUDES(FStateLock);
    void RetryAt(std::chrono::system_clock::time_point when) EXCLUDES(FStateLock);
    void ChangeRecord(const std::function<void(update::TUpdateRecord&)>& change)
        EXCLUDES(FRecordLock);
    update::TUpdateAttempt StagedAttempt() const EXCLUDES(FStateLock);
    bool ProgramFolderWritable();
    bool ReadAppInfo(const std::string& reply) EXCLUDES(FStateLock);
    bool ReadFileList(const std::string& reply) REQUIRES(FCheckLock);
    void NextFile() REQUIRES(FCheckLock);
    // False when the walk ends here.
    bool HandleEntry(std::size_t index) REQUIRES(FCheckLock);
    TFetch DownQueueFile(const TEntry& entry, const update::TUpdateTarget& target)
        REQUIRES(FCheckLock);
    TFetch FetchOnce(const std::string& url, const TEntry& entry,
                     const update::TUpdateTarget& target) REQUIRES(FCheckLock);
    void FinishWalk() REQUIRES(FCheckLock);
    void WriteScript();
    void AddScriptBlock(std::size_t index, const update::TUpdateTarget& target) REQUIRES(FCheckLock)
        EXCLUDES(FStateLock);
    bool DoFileDownLoad(const std::string& downloadUrl, const std::string& fileName);
    void AddLog(const std::string& word, const std::string& url);
    void DoStatus(TStatusMsgType type, const std::string& msg);
    void Progress(const void* sender, std::int64_t pos, std::int64_t max);
    void Message(const std::string& text, const std::string& caption, TUDownBox kind);
    void LogLine(const std::string& line);
    std::string SendBlocking(const std::string& method, const std::string& url,
                             const std::string& body, const std::vector<std::string>* form,
                             int statusResult);

    TUDownHost FHost;
    TUpInfo FUpInfo GUARDED_BY(FStateLock);
    std::string FBatFile;
    std::vector<std::string> FDownQueue GUARDED_BY(FCheckLock);
    std::size_t FIndex GUARDED_BY(FCheckLock) = 0;
    std::string FRelease GUARDED_BY(FCheckLock);  // ReleaseDigest of the list walked
    bool FWalkFailed GUARDED_BY(FCheckLock) = false;
    std::vector<update::TScriptBlock> FBatLines GUARDED_BY(FStateLock);
    std::string FScriptRelease GUARDED_BY(FStateLock);  // the release the blocks put in place
    std::optional<std::chrono::system_clock::time_point> FRetryAt GUARDED_BY(FStateLock);
    bool FScriptStarted = false;
    std::atomic<bool> FCancel{false};
    std::string FVerDate;
    std::string FVerNumber;
    std::string FLogFile;
    platform::TMutex FCheckLock;  // one check at a time
    // AppInfo, the script blocks and the retry, read by other threads.
    mutable platform::TMutex FStateLock;
    // One change of the record file at a time (a check, the script's start).
    platform::TMutex FRecordLock;
    // Set when the component ends: aborts the asynchronous posts and keeps
    // their callbacks from running.
    std::atomic<bool> FClosing{false};
    platform::TThreadGroup FPosts;
};

}  // namespace tessaro
