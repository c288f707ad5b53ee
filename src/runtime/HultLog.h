// TOneLog: the program's diagnostic log. Any thread hands it a line; the line
// is stamped and buffered at once, and the flush worker writes the buffers to
// date-named files every 10 s. A file that reaches 20 MiB is set aside under
// a time-stamped name.
//
// TOneLogItem: one file writer of the log (the item "public", and one per log
// code), with a double buffer so that writers never wait for the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/DurableFile.h"
#include "platform/Mutex.h"
#include "runtime/HultThread.h"
#include "runtime/Pause.h"

namespace tessaro {

enum class TELogLevel { DEBUG, INFO, WARN, ERROR, ALL, OFF };
enum class TELogIntervalLevel { Minute, hour, Day, Year };

using TLogCallBack = std::function<void(const std::string& QMsg)>;
// Source of the current time; the log reads it for line stamps and file names.
using TLogClock = std::function<std::chrono::system_clock::time_point()>;

// The program's log base folder: $XDG_STATE_HOME/tessaro, by default
// ~/.local/state/tessaro. The log's files go to its "Logs" folder.
std::string DefaultLogBasePath();

class TOneLogItem {
  public:
    // A file this large is set aside before the next batch is written.
    static constexpr std::uintmax_t kSetAsideSize = std::uintmax_t{20} << 20;
    // Lines that could not be written are kept for the next flush up to this
    // size; beyond it the oldest are dropped, so a dead disk cannot eat all
    // memory.
    static constexpr std::size_t kMaxHeldBytes = std::size_t{20} << 20;

    // `QLogPath` is the folder prefix of the item's files, ending in "/".
    TOneLogItem(std::string QLogPath, TLogClock clock);
    ~TOneLogItem();
    TOneLogItem(const TOneLogItem&) = delete;
    TOneLogItem& operator=(const TOneLogItem&) = delete;

    std::string FileName() const EXCLUDES(FCSFileNameLock);
    void SetFileName(std::string value) EXCLUDES(FCSFileNameLock);
    TELogLevel LogListenLevel() const { return FLogListenLevel; }
    void SetLogListenLevel(TELogLevel value) { FLogListenLevel = value; }
    TELogIntervalLevel LogIntervalLevel() const { return FLogIntervalLevel; }
    void SetLogIntervalLevel(TELogIntervalLevel value) { FLogIntervalLevel = value; }
    int LogInterval() const { return FLogInterval; }
    void SetLogInterval(int value) { FLogInterval = value; }

    // The listen level is an exact match, not a threshold.
    void WriteLog(std::string_view QMsg);    // passes at INFO and ALL
    void WriteWARN(std::string_view QMsg);   // passes at WARN and ALL
    void WriteERROR(std::string_view QMsg);  // passes at ERROR and ALL
    void WriteDebug(std::string_view QMsg);  // passes only under a debugger
    // Appends one stamped line, whatever the level; an empty message adds
    // nothing.
    void WriteLog_(std::string_view QMsg) EXCLUDES(FCSLock);

  private:
    friend class TOneLog;
    class TLocaleText;

    // Writes the buffered lines; only the log's flush, never two at once.
    void FlushToFile();
    void TakeBatch() EXCLUDES(FCSLock);
    std::string FileStamp(std::chrono::system_clock::time_point now);
    bool OpenFile(const std::string& name);
    bool SetAsideIfFull(std::chrono::system_clock::time_point now);
    void CloseFile();
    void WriteHeld();
    void TrimHeld();
    void AppendStamp(std::string& line, std::chrono::system_clock::time_point now)
        REQUIRES(FCSLock);

    const std::string FLogPath;
    const TLogClock FClock;
    std::atomic<TELogLevel> FLogListenLevel{TELogLevel::ALL};
    std::atomic<TELogIntervalLevel> FLogIntervalLevel{TELogIntervalLevel::Day};
    std::atomic<int> FLogInterval{1};

    mutable platform::TMutex FCSFileNameLock;
    std::string FFileName GUARDED_BY(FCSFileNameLock);

    platform::TMutex FCSLock;
    // The writers' buffer is the one FLogBuff points to; the flush takes the
    // other one without the lock once it swapped them.
    std::string FBuffA GUARDED_BY(FCSLock);
    std::string FBuffB GUARDED_BY(FCSLock);
    std::string* FLogBuff GUARDED_BY(FCSLock) PT_GUARDED_BY(FCSLock) = &FBuffA;
    std::unique_ptr<TLocaleText> FLocaleText PT_GUARDED_BY(FCSLock);
    std::int64_t FStampSecond GUARDED_BY(FCSLock) = -1;  // the second whose text FStampText holds
    std::string FStampText GUARDED_BY(FCSLock);

    // Touched by the flush only.
    std::string FHeld;  // lines taken from the buffers and not yet written
    platform::UniqueFd FFile;
    std::string FCurFileName;
    std::chrono::system_clock::time_point FWriteLastTime;
};

class TOneLog {
  public:
    static constexpr int kFlushIntervalMs = 10000;
    // What a CallBack hears for each line dropped by a stopped log.
    static constexpr const char* kNotStartedText = "日记未启动,请调用TOneLog.Star";

    // Files go to `QPath` + "/Logs" (an empty path takes DefaultLogBasePath);
    // the folder is made if missing. The log is created stopped. `clock` and
    // `flushPause` replace the system clock and the pause between flushes.
    explicit TOneLog(const std::string& QPath = "", TLogClock clock = {},
                     std::shared_ptr<TPause> flushPause = std::make_shared<TSteadyPause>());
    // Stops the flush worker and writes what is still buffered.
    ~TOneLog();
    TOneLog(const TOneLog&) = delete;
    TOneLog& operator=(const TOneLog&) = delete;

    // Starts the log; the first start flushes at once, then every 10 s.
    void Star();
    // Refuses new lines; what was accepted is still flushed.
    void Stop();
    // Accepts lines again without starting the worker.
    void ReStar();

    // One line to the item "public".
    void WriteLog(std::string_view QMsg);
    // One line to the item of `QLogCode` (lower-cased; made on first use).
    void WriteLog(std::string_view QLogCode, std::string_view QMsg);

    bool IsOut() const { return FIsOut; }
    void SetIsOut(bool value) { FIsOut = value; }
    void SetCallBack(TLogCallBack value) EXCLUDES(FCallBackLock);
    const std::string& LogPath() const { return FLogPath; }

    // Writes every item's buffered lines to its file now. The worker calls
    // it every 10 s; flushes never overlap.
    void FlushAll() EXCLUDES(FFlushLock, FLogItemLock);
    // The item of a log code (lower-cased; made on first use, never removed),
    // for its levels and its level writers. A code that lowers to the empty
    // text, or to "public", gives the item "public".
    TOneLogItem& GetLogItem(std::string_view QLogCode) EXCLUDES(FLogItemLock);

  private:
    TOneLogItem& AddItem(const std::string& key) REQUIRES(FLogItemLock);
    bool Accept() EXCLUDES(FCallBackLock);
    void Echo(std::string_view QMsg) EXCLUDES(FCallBackLock);

    const std::string FLogPath;
    const TLogClock FClock;
    platform::TMutex FLogItemLock;
    std::map<std::string, std::unique_ptr<TOneLogItem>, std::less<>> FLogItemList
        GUARDED_BY(FLogItemLock);
    TOneLogItem* FLogItemPublic = nullptr;
    std::atomic<bool> FIsOut{false};
    platform::TMutex FCallBackLock;
    TLogCallBack FCallBack GUARDED_BY(FCallBackLock);
    // One flush at a time: the items' files and held lines are the flush's.
    platform::TMutex FFlushLock;
    TThreadTime FLogTimer;
};

}  // namespace tessaro
