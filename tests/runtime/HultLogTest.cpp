// TOneLog and TOneLogItem: stamped lines, date-named files, the 20 MiB
// set-aside and the behaviour when the disk refuses a file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DurableFile.h"
#include "runtime/HultLog.h"
#include "runtime/RuntimeTestSupport.h"
#include "support/MadeLocale.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using testing::TSteppedPause;

// A wall clock that only moves when the test sets it.
class ManualClock {
  public:
    // The time is kept as a raw tick count in an atomic, so the log's worker thread can read it
    // while the test thread moves it, with no lock; AsLogClock rebuilds a time point from the same
    // Clock::duration units.
    void Set(Clock::time_point when) { FNow = when.time_since_epoch().count(); }
    TLogClock AsLogClock() {
        // The lambda captures this, so the ManualClock must outlive every log given this clock.
        return [this] { return Clock::time_point(Clock::duration(FNow.load())); };
    }

  private:
    // Zero is the epoch; SetUp sets the clock before any log is made.
    std::atomic<Clock::rep> FNow{0};
};

// Builds a time point from local calendar fields, so the stamps the log prints in local time match
// the fields given here; for example 2024-03-05 14:15:03 with milli 42 gives the prefix
// "2024-03-05 14:15:03 042->".
Clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                            int milli = 0) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 2024 and 3 are stored as 124 and 2.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime work out whether daylight saving applies on that date.
    local.tm_isdst = -1;
    // std::tm holds whole seconds only, so the milliseconds are added after the conversion.
    return Clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(milli);
}

std::string ReadFile(const fs::path& path) {
    // Binary mode keeps the "\r\n" endings byte for byte so that they can be compared.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// directory_iterator gives no set order, so the names are sorted; several tests compare whole
// lists or rely on date-named files coming out in time order.
std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own temporary base folder, a clock fixed at 2024-03-05 14:15:03.042 local
// time, and a stepped pause shared with the log's worker.
class OneLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log writes in the locale's character set, so UTF-8 is chosen to make the expected
        // bytes equal the source text; the GBK test changes it for its own item.
        setenv("LC_ALL", "C.UTF-8", 1);
        // mkdtemp replaces the XXXXXX in place, which is why the string's own writable buffer is
        // passed and then read back as the folder path.
        std::string pattern = (fs::path(::testing::TempDir()) / "tessaro-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        FBase = pattern;
        FClock.Set(LocalTime(2024, 3, 5, 14, 15, 3, 42));
    }
    void TearDown() override { fs::remove_all(FBase); }

    // A log whose worker never flushes unless the test steps it.
    std::unique_ptr<TOneLog> MakeLog() {
        // The shared FPause is handed to the log, so the worker waits on the test's steps and not
        // on real time.
        return std::make_unique<TOneLog>(FBase.string(), FClock.AsLogClock(), FPause);
    }
    // A log that takes lines and is flushed by hand only.
    std::unique_ptr<TOneLog> MakeAcceptingLog() {
        auto log = MakeLog();
        log->ReStar();
        return log;
    }
    fs::path Logs() const { return FBase / "Logs"; }
    // Files are named <stamp>_<item>.txt, for example "20240305_public.txt"; "public" is the item
    // that WriteLog uses when no code is given.
    fs::path LogFile(const std::string& stamp, const std::string& item = "public") const {
        return Logs() / (stamp + "_" + item + ".txt");
    }

    fs::path FBase;
    ManualClock FClock;
    std::shared_ptr<TSteppedPause> FPause = std::make_shared<TSteppedPause>();
};

TEST_F(OneLogTest, FolderIsBaseLogsWithOrWithoutTrailingSlash) {
    // Both spellings must give the same folder, with no doubled slash.
    for (const std::string& base : {FBase.string(), FBase.string() + "/"}) {
        TOneLog log(base, FClock.AsLogClock(), FPause);
        EXPECT_EQ(log.LogPath(), FBase.string() + "/Logs");
    }
    // Missing parents are made as well.
    TOneLog nested((FBase / "a" / "b").string(), FClock.AsLogClock(), FPause);
    // Only the log's constructor runs here, so the folder is made at construction, before any line
    // is written.
    EXPECT_TRUE(fs::is_directory(FBase / "a" / "b" / "Logs"));
}

TEST_F(OneLogTest, DefaultBaseFollowsXdgStateHome) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // The value is copied now because the setenv calls that follow may invalidate the pointer
    // getenv returned.
    const std::string restore = saved != nullptr ? saved : "";
    setenv("XDG_STATE_HOME", FBase.c_str(), 1);
    EXPECT_EQ(DefaultLogBasePath(), FBase.string() + "/tessaro");
    // An empty base makes the log use DefaultLogBasePath.
    TOneLog log("", FClock.AsLogClock(), FPause);
    EXPECT_EQ(log.LogPath(), FBase.string() + "/tessaro/Logs");
    EXPECT_TRUE(fs::is_directory(FBase / "tessaro" / "Logs"));

    setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", "/home/someone", 1);
    // With no usable XDG_STATE_HOME, the base is built as HOME plus ".local/state/tessaro".
    EXPECT_EQ(DefaultLogBasePath(), "/home/someone/.local/state/tessaro");
    setenv("HOME", savedHome.c_str(), 1);
    if (saved != nullptr) {
        setenv("XDG_STATE_HOME", restore.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

TEST_F(OneLogTest, LineIsStampedMessageWithCrLfInTheDateFile) {
    auto log = MakeAcceptingLog();
    log->WriteLog("检查软件是否需要升级");
    FClock.Set(LocalTime(2024, 3, 5, 14, 15, 9));
    log->WriteLog("second");
    log->FlushAll();
    // Each line is the write time as "YYYY-MM-DD HH:MM:SS", then the milliseconds padded to three
    // digits (42 becomes 042, 0 becomes 000), then "->", the message and CRLF.
    EXPECT_EQ(ReadFile(LogFile("20240305")),
              "2024-03-05 14:15:03 042->检查软件是否需要升级\r\n"
              "2024-03-05 14:15:09 000->second\r\n");
}

TEST_F(OneLogTest, MalformedTextIsReplacedNotCopied) {
    auto log = MakeAcceptingLog();
    log->WriteLog(
        std::string("a\xff\xfe"
                    "b\xe4\xb8",
                    6));
    log->FlushAll();
    EXPECT_EQ(ReadFile(LogFile("20240305")), "2024-03-05 14:15:03 042->a??b?\r\n");
}

// On a system whose locale uses GBK, lines are written in GBK; what GBK
// lacks becomes "?".
TEST_F(OneLogTest, LinesAreWrittenInTheLocaleCharacterSet) {
    const fs::path locales = FBase / "locales";
    // The GBK locale is built into a private folder, because the system may not have one
    // installed.
    if (!testing::MakeLocale(locales, "zh_CN", "GBK", "zh_CN.GBK")) {
        GTEST_SKIP() << "the zh_CN GBK locale cannot be made here";
    }
    // glibc looks up locales under LOCPATH, so the locale just built can be found.
    setenv("LOCPATH", locales.c_str(), 1);
    setenv("LC_ALL", "zh_CN.GBK", 1);
    std::unique_ptr<TOneLog> log;
    {
        const testing::LeakCheckPause pause;
        log = MakeAcceptingLog();  // the character set is chosen when an item is made
    }
    // The environment goes back to UTF-8 before writing; the expected GBK bytes show that the item
    // kept the character set it was made with.
    unsetenv("LOCPATH");
    setenv("LC_ALL", "C.UTF-8", 1);
    log->WriteLog("检查😀é");
    log->FlushAll();
    EXPECT_EQ(ReadFile(LogFile("20240305")),
              "2024-03-05 14:15:03 042->\xbc\xec\xb2\xe9?\xa8\xa6\r\n");
}

TEST_F(OneLogTest, FlushWithoutLinesTouchesNoFile) {
    auto log = MakeAcceptingLog();
    log->WriteLog("");  // an empty message adds no line
    log->WriteLog("orders", "");
    log->FlushAll();
    // The Logs folder already exists from construction, so FilesIn does not throw; the empty list
    // shows that neither write made a file.
    EXPECT_TRUE(FilesIn(Logs()).empty());
}

TEST_F(OneLogTest, ExistingFileIsContinuedAtItsEnd) {
    fs::create_directories(Logs());
    // The temporary stream is closed at the end of this statement, before the log opens the file.
    std::ofstream(LogFile("20240305"), std::ios::binary) << "earlier run\r\n";
    auto log = MakeAcceptingLog();
    log->WriteLog("again");
    log->FlushAll();
    EXPECT_EQ(ReadFile(LogFile("20240305")), "earlier run\r\n2024-03-05 14:15:03 042->again\r\n");
}

TEST_F(OneLogTest, StoppedLogDropsLinesAndTellsTheCallBack) {
    // The log is not started, so every write below is refused.
    auto log = MakeLog();
    std::vector<std::string> heard;
    log->SetCallBack([&](const std::string& text) { heard.push_back(text); });
    log->WriteLog("before star");
    log->WriteLog("Orders", "before star");
    // One notice is sent for each refused call, for plain writes and coded writes alike.
    EXPECT_EQ(heard,
              (std::vector<std::string>{TOneLog::kNotStartedText, TOneLog::kNotStartedText}));
    EXPECT_EQ(std::string(TOneLog::kNotStartedText), "日记未启动,请调用TOneLog.Star");

    // Accepted lines are echoed unchanged only while IsOut is set.
    heard.clear();
    // ReStar makes the log accept lines; with IsOut still off, the callback stays silent.
    log->ReStar();
    log->WriteLog("quiet");
    log->SetIsOut(true);
    log->WriteLog("echoed");
    log->WriteLog("Orders", "echoed too");
    EXPECT_EQ(heard, (std::vector<std::string>{"echoed", "echoed too"}));

    // Lines accepted before Stop still reach the file.
    heard.clear();
    // After Stop, new writes are refused again, but lines already taken stay buffered for the
    // flush below.
    log->Stop();
    log->WriteLog("after stop");
    EXPECT_EQ(heard, (std::vector<std::string>{TOneLog::kNotStartedText}));
    log->FlushAll();
    // Sorted names put orders before public; both files exist because both kinds of write were
    // accepted before Stop.
    EXPECT_EQ(FilesIn(Logs()),
              (std::vector<std::string>{"20240305_orders.txt", "20240305_public.txt"}));
    const std::string lines = ReadFile(LogFile("20240305"));
    EXPECT_NE(lines.find("->quiet\r\n"), std::string::npos);
    EXPECT_NE(lines.find("->echoed\r\n"), std::string::npos);
    EXPECT_EQ(lines.find("before star"), std::string::npos);
    EXPECT_EQ(lines.find("after stop"), std::string::npos);
}

TEST_F(OneLogTest, LogCodesAreLowerCasedAndStayInTheLogFolder) {
    struct Case {
        const char* code;
        const char* item;
    };
    auto log = MakeAcceptingLog();
    // Codes are matched without regard to case, an empty code means the public item, non-ASCII
    // letters are lower-cased, and the slash in "../x" becomes '_' so that the file name stays
    // inside Logs.
    const Case cases[] = {{"Orders", "orders"}, {"ORDERS", "orders"}, {"PUBLIC", "public"},
                          {"", "public"},       {"ÄRGER", "ärger"},   {"../x", ".._x"}};
    for (const Case& c : cases) {
        log->WriteLog(c.code, std::string("code ") + c.code);
    }
    log->FlushAll();
    for (const Case& c : cases) {
        // Each message carries its original code, so finding it shows which item's file the write
        // reached.
        EXPECT_NE(ReadFile(LogFile("20240305", c.item)).find(std::string("->code ") + c.code),
                  std::string::npos)
            << c.code;
    }
    // Four files: orders (from Orders and ORDERS), public (from PUBLIC and the empty code), ärger,
    // and .._x.
    EXPECT_EQ(FilesIn(Logs()).size(), 4u);
    EXPECT_FALSE(fs::exists(FBase / "x.txt"));
}

// The listen level is an exact match, not a threshold.
TEST_F(OneLogTest, ListenLevelLetsThroughItsOwnWritesOnly) {
    struct Case {
        TELogLevel level;
        const char* kept;
    };
    // Each single level keeps only its own kind of write; DEBUG keeps nothing here because no
    // debugger is attached, and OFF keeps nothing at all.
    const Case cases[] = {{TELogLevel::ALL, "IWE"}, {TELogLevel::INFO, "I"},
                          {TELogLevel::WARN, "W"},  {TELogLevel::ERROR, "E"},
                          {TELogLevel::DEBUG, ""},  {TELogLevel::OFF, ""}};
    auto log = MakeAcceptingLog();
    for (const Case& c : cases) {
        // The enum's number makes each case a separate item, and so a separate file.
        const std::string code = "level" + std::to_string(static_cast<int>(c.level));
        TOneLogItem& item = log->GetLogItem(code);
        item.SetLogListenLevel(c.level);
        item.WriteLog("I");
        item.WriteWARN("W");
        item.WriteERROR("E");
        item.WriteDebug("D");  // no debugger attached
        // Flushing inside the loop makes each case's file complete before it is read.
        log->FlushAll();
        std::string kept;
        const std::string lines = ReadFile(LogFile("20240305", code));
        // The character after each "->" is the message letter, so kept spells out which writes
        // reached the file, in order.
        for (std::size_t at = lines.find("->"); at != std::string::npos;
             at = lines.find("->", at + 2)) {
            kept += lines[at + 2];
        }
        EXPECT_EQ(kept, c.kept) << code;
    }
}

TEST_F(OneLogTest, LinesFlushedAfterMidnightGoToTheNewDate) {
    auto log = MakeAcceptingLog();
    FClock.Set(LocalTime(2024, 3, 5, 23, 59, 58, 500));
    log->WriteLog("late");
    FClock.Set(LocalTime(2024, 3, 6, 0, 0, 5));
    // The line was stamped at 23:59:58.500, but it is flushed after midnight, so the file is named
    // after the flush date while the line keeps its write time.
    log->FlushAll();
    log->WriteLog("early");
    log->FlushAll();
    EXPECT_FALSE(fs::exists(LogFile("20240305")));
    EXPECT_EQ(ReadFile(LogFile("20240306")),
              "2024-03-05 23:59:58 500->late\r\n2024-03-06 00:00:05 000->early\r\n");
}

TEST_F(OneLogTest, FullFileIsSetAsideBeforeTheNextBatch) {
    struct Case {
        std::uintmax_t size;
        bool setAside;
    };
    // The two sizes sit on either side of the limit: one byte under is appended to, exactly at the
    // limit is set aside.
    for (const Case c :
         {Case{TOneLogItem::kSetAsideSize - 1, false}, Case{TOneLogItem::kSetAsideSize, true}}) {
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        const fs::path current = LogFile("20240305");
        // An empty file is made and then grown to the exact size by resize_file, which adds zero
        // bytes without writing them one by one.
        std::ofstream(current, std::ios::binary).close();
        fs::resize_file(current, c.size);
        auto log = MakeAcceptingLog();
        log->WriteLog("next");
        log->FlushAll();
        const std::string line = "2024-03-05 14:15:03 042->next\r\n";
        // The set-aside name adds the flush clock's time as HHMMSS; at 14:15:03 this gives
        // ".141503".
        const fs::path aside = current.string() + ".141503";
        if (c.setAside) {
            EXPECT_EQ(fs::file_size(aside), c.size);
            EXPECT_EQ(ReadFile(current), line);
        } else {
            EXPECT_FALSE(fs::exists(aside));
            EXPECT_EQ(fs::file_size(current), c.size + line.size());
        }
    }
}

// Makes the durable rename fail at one step: "sync file", "rename" or "sync folder".
class FailingDurableStep : public platform::DurableSyscalls {
  public:
    explicit FailingDurableStep(std::string step) : FStep(std::move(step)) {}
    int SyncFile(int fd) override {
        // EIO is returned in place of the real call; the steps not named go through to
        // DurableSyscalls.
        return FStep == "sync file" ? EIO : DurableSyscalls::SyncFile(fd);
    }
    int Rename(const std::string& from, const std::string& to) override {
        return FStep == "rename" ? EIO : DurableSyscalls::Rename(from, to);
    }
    int SyncFolder(const std::string& folder) override {
        return FStep == "sync folder" ? EIO : DurableSyscalls::SyncFolder(folder);
    }

  private:
    const std::string FStep;
};

// A failed sync of the file or a failed rename leaves the full file where it
// is; a failed folder sync comes after the rename, so the file is aside and
// the lines go to a new one.
TEST_F(OneLogTest, SetAsideThatFailsAtAStepKeepsTheLinesBesideTheFullFile) {
    const struct {
        const char* step;
        bool setAside;
    } cases[] = {{"sync file", false}, {"rename", false}, {"sync folder", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(Logs());
        fs::create_directories(Logs());
        const fs::path current = LogFile("20240305");
        std::ofstream(current, std::ios::binary).close();
        fs::resize_file(current, TOneLogItem::kSetAsideSize);
        FailingDurableStep calls(c.step);
        // calls is declared first, so it is destroyed after the scoped install that refers to it.
        const platform::ScopedDurableSyscalls seam(calls);
        auto log = MakeAcceptingLog();
        log->WriteLog("next");
        log->FlushAll();
        const std::string line = "2024-03-05 14:15:03 042->next\r\n";
        const fs::path aside = current.string() + ".141503";
        if (c.setAside) {
            EXPECT_EQ(fs::file_size(aside), TOneLogItem::kSetAsideSize);
            EXPECT_EQ(ReadFile(current), line);
        } else {
            EXPECT_FALSE(fs::exists(aside));
            EXPECT_EQ(fs::file_size(current), TOneLogItem::kSetAsideSize + line.size());
        }
    }
}

// A file already holds the set-aside name for 14:15:03, so the first set-aside fails; one second
// later the name is ".141504" and the retry succeeds.
TEST_F(OneLogTest, FailedSetAsideKeepsEveryLineAndRetries) {
    fs::create_directories(Logs());
    const fs::path current = LogFile("20240305");
    std::ofstream(current, std::ios::binary).close();
    fs::resize_file(current, TOneLogItem::kSetAsideSize);
    const fs::path taken = current.string() + ".141503";
    std::ofstream(taken, std::ios::binary) << "earlier set-aside";

    auto log = MakeAcceptingLog();
    log->WriteLog("first");
    log->FlushAll();
    // The earlier file is not replaced and the line went to the full file.
    EXPECT_EQ(ReadFile(taken), "earlier set-aside");
    // The failed set-aside left the full file in place, and the line was appended to it, so
    // nothing was lost.
    EXPECT_EQ(fs::file_size(current), TOneLogItem::kSetAsideSize +
                                          std::string("2024-03-05 14:15:03 042->first\r\n").size());

    FClock.Set(LocalTime(2024, 3, 5, 14, 15, 4));
    log->WriteLog("second");
    log->FlushAll();
    EXPECT_EQ(ReadFile(current), "2024-03-05 14:15:04 000->second\r\n");
    EXPECT_TRUE(fs::exists(current.string() + ".141504"));
}

TEST_F(OneLogTest, LinesWaitWhileTheFileCannotBeOpened) {
    const fs::path current = LogFile("20240305");
    // Opening a folder as a file fails, so the flush has to keep "one" in memory.
    fs::create_directories(current);  // a folder where the file should be
    auto log = MakeAcceptingLog();
    log->WriteLog("one");
    log->FlushAll();
    fs::remove(current);
    log->WriteLog("two");
    log->FlushAll();
    // After the folder is gone, one flush writes the held line before the new one, both in write
    // order.
    EXPECT_EQ(ReadFile(current),
              "2024-03-05 14:15:03 042->one\r\n2024-03-05 14:15:03 042->two\r\n");
}

TEST_F(OneLogTest, RemovedLogFolderIsMadeAgain) {
    auto log = MakeAcceptingLog();
    log->WriteLog("one");
    log->FlushAll();
    fs::remove_all(Logs());
    FClock.Set(LocalTime(2024, 3, 6, 9, 0, 0));
    log->WriteLog("two");
    log->FlushAll();
    EXPECT_EQ(ReadFile(LogFile("20240306")), "2024-03-06 09:00:00 000->two\r\n");
    // Masking with perms::all drops the file type and special bits, leaving the rwx bits; the file
    // is expected to be owner read and write only.
    EXPECT_EQ(fs::status(LogFile("20240306")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OneLogTest, LinesWaitingForTheDiskAreBounded) {
    const fs::path current = LogFile("20240305");
    fs::create_directories(current);
    auto log = MakeAcceptingLog();
    // Each line is two fifths of the bound, so three held lines come to about six fifths and do
    // not fit, while two come to about four fifths and do.
    const std::size_t lineSize = TOneLogItem::kMaxHeldBytes * 2 / 5;
    for (const char mark : {'a', 'b', 'c'}) {
        log->WriteLog(std::string(lineSize, mark));
        log->FlushAll();
    }
    fs::remove(current);
    // Every flush before this one failed, so this single flush writes all the held lines.
    log->FlushAll();
    // The oldest line was dropped whole; the newer ones are whole and in order.
    const std::string prefix = "2024-03-05 14:15:03 042->";
    EXPECT_EQ(ReadFile(current), prefix + std::string(lineSize, 'b') + "\r\n" + prefix +
                                     std::string(lineSize, 'c') + "\r\n");
}

TEST_F(OneLogTest, IntervalLevelsNameFilesByTheirInterval) {
    struct Case {
        TELogIntervalLevel level;
        int interval;
        std::vector<std::string> stamps;  // of the flushes at +10 s, +40 s, +61 s, +2 h 1 min
    };
    // The clock starts at 10:00:30, so the flushes happen at 10:00:40, 10:01:10, 10:01:31 and
    // 12:01:31; the Minute stamps show that 10:01:10 still falls in the 1000 file while 10:01:31
    // moves to 1001, and an interval of 0 falls back to date-named files.
    const Case cases[] = {
        {TELogIntervalLevel::Minute,
         1,
         {"202403051000", "202403051000", "202403051001", "202403051201"}},
        {TELogIntervalLevel::hour, 1, {"2024030510", "2024030510", "2024030510", "2024030512"}},
        {TELogIntervalLevel::Day, 1, {"20240305", "20240305", "20240305", "20240305"}},
        {TELogIntervalLevel::Year, 1, {"20240305", "20240305", "20240305", "20240305"}},
        {TELogIntervalLevel::Minute, 0, {"20240305", "20240305", "20240305", "20240305"}},
    };
    const Clock::time_point created = LocalTime(2024, 3, 5, 10, 0, 30);
    for (const Case& c : cases) {
        fs::remove_all(Logs());
        FClock.Set(created);
        auto log = MakeAcceptingLog();
        TOneLogItem& item = log->GetLogItem("interval");
        item.SetLogIntervalLevel(c.level);
        item.SetLogInterval(c.interval);
        // 7260 s is 2 h 1 min, and the extra second keeps the last flush more than a whole
        // interval past its creation.
        for (const auto later : {10s, 40s, 61s, 7260s + 1s}) {
            FClock.Set(created + later);
            item.WriteLog("x");
            log->FlushAll();
        }
        // One line per flush: the stamp of each line's file, in time order.
        std::vector<std::string> stamps;
        // Within a case every stamp has the same length, so sorting by name also sorts by time.
        for (const std::string& name : FilesIn(Logs())) {
            const std::string text = ReadFile(Logs() / name);
            // Each CRLF ends one line, and each line adds its file's stamp once.
            for (std::size_t at = text.find("\r\n"); at != std::string::npos;
                 at = text.find("\r\n", at + 2)) {
                stamps.push_back(name.substr(0, name.find('_')));
            }
        }
        EXPECT_EQ(stamps, c.stamps)
            << "level " << static_cast<int>(c.level) << ", interval " << c.interval;
    }
}

// The varying tail of a test line: Chinese or ASCII, of varying length.
std::string Body(int number) {
    std::string body;
    // The length varies from 0 to 49 with the number; even numbers use the three-byte UTF-8 "中"
    // and odd numbers use "x", so 52 gives two "中" and 49 gives 49 x's.
    for (int i = 0; i < number % 50; ++i) {
        body += number % 2 == 0 ? "中" : "x";
    }
    return body;
}

// Writers, item insertions and flushes at once: every line whole, each
// writer's lines in order.
TEST_F(OneLogTest, ConcurrentWritersKeepLinesWholeAndInOrder) {
    auto log = MakeAcceptingLog();
    constexpr int kWriters = 4;
    constexpr int kLines = 1500;
    // Each writer lowers this count when it finishes, and the flusher keeps flushing until the
    // count reaches zero.
    std::atomic<int> writing{kWriters};
    std::thread flusher([&] {
        while (writing > 0) {
            log->FlushAll();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text =
                    "w" + std::to_string(w) + " " + std::to_string(i) + " " + Body(i);
                log->WriteLog(text);
                // The seven codes are made on first use while other threads write and flush, so
                // item insertion also races with flushing.
                log->WriteLog("code" + std::to_string(i % 7), text);
            }
            --writing;
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    flusher.join();
    // Lines written after the flusher's last pass are written by this final flush.
    log->FlushAll();

    const std::regex line(R"(2024-03-05 14:15:03 042->w(\d) (\d+) (.*))");
    std::vector<std::string> items = {"public"};
    for (int code = 0; code < 7; ++code) {
        items.push_back("code" + std::to_string(code));
    }
    int total = 0;
    for (const std::string& item : items) {
        std::vector<int> last(kWriters, -1);
        std::istringstream lines(ReadFile(LogFile("20240305", item)));
        for (std::string text; std::getline(lines, text);) {
            ASSERT_FALSE(text.empty());
            ASSERT_EQ(text.back(), '\r') << item;
            text.pop_back();
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(text, parts, line)) << item << ": " << text;
            const int writer = std::stoi(parts[1]);
            const int number = std::stoi(parts[2]);
            // Numbers must rise strictly for each writer within a file, which shows that its lines
            // were written in order and none twice.
            EXPECT_GT(number, last[writer]) << item;
            EXPECT_EQ(parts[3], Body(number)) << item;
            last[writer] = number;
            ++total;
        }
    }
    // 4 writers times 1500 lines times 2 writes each is 12000 lines, so every line reached exactly
    // one file.
    EXPECT_EQ(total, kWriters * kLines * 2);
}

TEST_F(OneLogTest, WorkerFlushesAtStartThenEveryTenSeconds) {
    auto log = MakeLog();
    // Star starts the worker; the test expects it to flush once before its first pause.
    log->Star();
    ASSERT_TRUE(FPause->WaitForPauses(1));  // the first flush found nothing
    EXPECT_TRUE(FilesIn(Logs()).empty());
    log->WriteLog("tick");
    FPause->Step();
    ASSERT_TRUE(FPause->WaitForPauses(2));
    EXPECT_EQ(ReadFile(LogFile("20240305")), "2024-03-05 14:15:03 042->tick\r\n");
    // Both pauses asked for 10 seconds, the flush period.
    EXPECT_EQ(FPause->Durations(), (std::vector<std::chrono::milliseconds>{10000ms, 10000ms}));

    // Stop, then Star again: the worker is not started twice.
    log->Stop();
    log->WriteLog("dropped");
    // Star after Stop accepts lines again; the pause count moving only from 2 to 3 after one step
    // shows that a single worker is still running.
    log->Star();
    log->WriteLog("again");
    FPause->Step();
    ASSERT_TRUE(FPause->WaitForPauses(3));
    EXPECT_EQ(ReadFile(LogFile("20240305")),
              "2024-03-05 14:15:03 042->tick\r\n2024-03-05 14:15:03 042->again\r\n");
}

TEST_F(OneLogTest, DestroyingTheLogWritesWhatIsBuffered) {
    auto log = MakeLog();
    log->Star();
    ASSERT_TRUE(FPause->WaitForPauses(1));
    log->WriteLog("last words");
    // The file is read right after reset, so the destructor itself must write the buffered line.
    log.reset();
    EXPECT_EQ(ReadFile(LogFile("20240305")), "2024-03-05 14:15:03 042->last words\r\n");
}

}  // namespace
}  // namespace tessaro
