#include "runtime/HultLog.h"

#include "platform/AsciiText.h"
#include "platform/DurableFile.h"
#include "platform/TextCodec.h"
#include "platform/TextFormat.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace tessaro {
namespace {

using Clock = std::chrono::system_clock;

// Appends to the named file, creating it when missing; never truncates. The
// log may hold order details, so only its owner may read it.
platform::UniqueFd OpenForAppend(const std::string& name) {
    return platform::UniqueFd(
        ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

// Gives a full file its set-aside name for good: the file is synced before
// it is left behind, and the rename outlives a power cut. False when the
// file keeps its name.
bool MoveAside(const std::string& name, const std::string& asideName) {
    try {
        platform::DurableRename(name, asideName);
        return true;
    } catch (const std::system_error&) {
        // Only the folder's sync fails after the rename, and then the file
        // is aside all the same.
        struct stat info {};
        return ::lstat(name.c_str(), &info) != 0;
    }
}

bool IsAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t extra = 0;
        char32_t code = 0;
        char32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (at + extra >= text.size()) {
            return false;
        }
        for (std::size_t i = 1; i <= extra; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at += extra + 1;
    }
    return true;
}

// A UTF-8 locale for case mapping: the user's when it is one, else C.UTF-8.
locale_t Utf8CaseLocale() {
    static const locale_t locale = [] {
        const locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t{});
        if (user != locale_t{} && std::string_view(nl_langinfo_l(CODESET, user)) == "UTF-8") {
            return user;
        }
        if (user != locale_t{}) {
            freelocale(user);
        }
        return newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    }();
    return locale;
}

// Lower-cases a UTF-8 text by the locale's rules, letters beyond ASCII too;
// bytes that are not UTF-8 stay as they are.
std::string LowerCaseByLocale(std::string_view text) {
    const locale_t locale = Utf8CaseLocale();
    if (locale == locale_t{}) {
        return platform::LowerAscii(text);
    }
    std::string lower;
    const locale_t previous = uselocale(locale);
    std::mbstate_t inState{};
    for (std::size_t pos = 0; pos < text.size();) {
        wchar_t wide = 0;
        const std::size_t used =
            std::mbrtowc(&wide, text.data() + pos, text.size() - pos, &inState);
        if (used == 0 || used == static_cast<std::size_t>(-1) ||
            used == static_cast<std::size_t>(-2)) {
            lower += text[pos++];
            inState = {};
            continue;
        }
        char out[MB_LEN_MAX];
        std::mbstate_t outState{};
        const std::size_t made =
            std::wcrtomb(out, static_cast<wchar_t>(std::towlower(wide)), &outState);
        if (made == static_cast<std::size_t>(-1)) {
            lower.append(text.substr(pos, used));
        } else {
            lower.append(out, made);
        }
        pos += used;
    }
    uselocale(previous);
    return lower;
}

// The key and file-name part of a log code: lower-cased, with the characters
// a file name cannot hold replaced, so that no code reaches outside the log
// folder.
std::string LogItemKey(std::string_view QLogCode) {
    std::string key = LowerCaseByLocale(QLogCode);
    for (char& c : key) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    return key;
}

bool UnderDebugger() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            return std::atoi(line.c_str() + 10) != 0;
        }
    }
    return false;
}

std::int64_t ElapsedUnits(TELogIntervalLevel level, Clock::duration elapsed) {
    using namespace std::chrono;
    switch (level) {
        case TELogIntervalLevel::Minute:
            return duration_cast<minutes>(elapsed).count();
        case TELogIntervalLevel::hour:
            return duration_cast<hours>(elapsed).count();
        case TELogIntervalLevel::Day:
            return duration_cast<days>(elapsed).count();
        case TELogIntervalLevel::Year:
            return duration_cast<years>(elapsed).count();
    }
    return 0;
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_dir;
    }
    return "/tmp";
}

std::string LogFolder(const std::string& QPath) {
    std::string base = QPath.empty() ? DefaultLogBasePath() : QPath;
    if (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/Logs";
}

}  // namespace

std::string DefaultLogBasePath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is invalid and ignored.
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tessaro";
    }
    return HomeFolder() + "/.local/state/tessaro";
}

// Converts UTF-8 to the locale's character set; characters the set lacks and
// malformed bytes become "?". Not thread-safe: the item's buffer lock
// serialises it.
class TOneLogItem::TLocaleText {
  public:
    explicit TLocaleText(const std::string& charset)
        : FTargetIsUtf8(charset == "UTF-8"), FConv(iconv_open(charset.c_str(), "UTF-8")) {}
    ~TLocaleText() {
        if (FConv != kNoConverter) {
            iconv_close(FConv);
        }
    }
    TLocaleText(const TLocaleText&) = delete;
    TLocaleText& operator=(const TLocaleText&) = delete;

    // True when the text is already in the target set: ASCII always, any
    // well-formed text when the set is UTF-8.
    bool IsUnchanged(std::string_view utf8) const {
        return FTargetIsUtf8 ? IsWellFormedUtf8(utf8) : IsAscii(utf8);
    }

    std::string Convert(std::string_view utf8) {
        if (FConv == kNoConverter) {
            return std::string(utf8);
        }
        std::string out;
        char* in = const_cast<char*>(utf8.data());
        std::size_t inLeft = utf8.size();
        char chunk[256];
        iconv(FConv, nullptr, nullptr, nullptr, nullptr);
        while (inLeft > 0) {
            char* chunkAt = chunk;
            std::size_t chunkLeft = sizeof chunk;
            const std::size_t result = iconv(FConv, &in, &inLeft, &chunkAt, &chunkLeft);
            const int error = errno;
            out.append(chunk, static_cast<std::size_t>(chunkAt - chunk));
            if (result == static_cast<std::size_t>(-1) && error != E2BIG) {
                out += '?';  // a character the set lacks, or malformed bytes
                SkipCharacter(in, inLeft);
            }
        }
        char* chunkAt = chunk;
        std::size_t chunkLeft = sizeof chunk;
        iconv(FConv, nullptr, nullptr, &chunkAt, &chunkLeft);  // closes a shift state
        out.append(chunk, static_cast<std::size_t>(chunkAt - chunk));
        return out;
    }

  private:
    static inline const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

    // Skips a lead byte and the continuation bytes after it.
    static void SkipCharacter(char*& in, std::size_t& inLeft) {
        do {
            ++in;
            --inLeft;
        } while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
    }

    const bool FTargetIsUtf8;
    const iconv_t FConv;
};

TOneLogItem::TOneLogItem(std::string QLogPath, TLogClock clock)
    : FLogPath(std::move(QLogPath)),
      FClock(std::move(clock)),
      FLocaleText(std::make_unique<TLocaleText>(platform::LocaleCharset())),
      FWriteLastTime(FClock()) {}

TOneLogItem::~TOneLogItem() = default;

std::string TOneLogItem::FileName() const {
    platform::TMutexLock lock(FCSFileNameLock);
    return FFileName;
}

void TOneLogItem::SetFileName(std::string value) {
    platform::TMutexLock lock(FCSFileNameLock);
    FFileName = std::move(value);
}

void TOneLogItem::WriteLog(std::string_view QMsg) {
    const TELogLevel level = FLogListenLevel;
    if (level == TELogLevel::INFO || level == TELogLevel::ALL) {
        WriteLog_(QMsg);
    }
}

void TOneLogItem::WriteWARN(std::string_view QMsg) {
    const TELogLevel level = FLogListenLevel;
    if (level == TELogLevel::WARN || level == TELogLevel::ALL) {
        WriteLog_(QMsg);
    }
}

void TOneLogItem::WriteERROR(std::string_view QMsg) {
    const TELogLevel level = FLogListenLevel;
    if (level == TELogLevel::ERROR || level == TELogLevel::ALL) {
        WriteLog_(QMsg);
    }
}

void TOneLogItem::WriteDebug(std::string_view QMsg) {
    if (UnderDebugger()) {
        WriteLog_(QMsg);
    }
}

void TOneLogItem::WriteLog_(std::string_view QMsg) {
    // Time is read under the lock, so the lines of a buffer (and of a file)
    // are in time order.
    platform::TMutexLock lock(FCSLock);
    std::string converted;
    const std::string_view message = FLocaleText->IsUnchanged(QMsg)
                                         ? QMsg
                                         : std::string_view(converted = FLocaleText->Convert(QMsg));
    if (message.empty()) {
        return;
    }
    std::string& buffer = *FLogBuff;
    AppendStamp(buffer, FClock());
    buffer += "->";
    buffer += message;
    buffer += "\r\n";
}

// "yyyy-mm-dd hh:mm:ss zzz"; the text up to the seconds is formed once per
// second, since the local-time conversion is the dearest part of a line.
void TOneLogItem::AppendStamp(std::string& line, Clock::time_point now) {
    using namespace std::chrono;
    const auto sinceEpoch = floor<milliseconds>(now.time_since_epoch());
    const auto second = floor<seconds>(sinceEpoch);
    if (second.count() != FStampSecond) {
        FStampSecond = second.count();
        FStampText = platform::LocalTimeText(Clock::time_point(second), "%Y-%m-%d %H:%M:%S ");
    }
    const int milli = static_cast<int>((sinceEpoch - second).count());
    line += FStampText;
    line += static_cast<char>('0' + milli / 100);
    line += static_cast<char>('0' + milli / 10 % 10);
    line += static_cast<char>('0' + milli % 10);
}

void TOneLogItem::FlushToFile() {
    TakeBatch();
    if (FHeld.empty()) {
        return;  // nothing to write: no file is opened or touched
    }
    const Clock::time_point now = FClock();
    const std::string name = FLogPath + FileStamp(now) + "_" + FileName() + ".txt";
    if (OpenFile(name) && SetAsideIfFull(now)) {
        WriteHeld();
    }
    TrimHeld();
}

// Points the writers to the other buffer and moves the batch to FHeld,
// behind any lines an earlier flush could not write.
void TOneLogItem::TakeBatch() {
    std::string* batch = nullptr;
    {
        platform::TMutexLock lock(FCSLock);
        if (FLogBuff->empty()) {
            return;
        }
        batch = FLogBuff;
        FLogBuff = FLogBuff == &FBuffA ? &FBuffB : &FBuffA;
    }
    // The batch buffer is now the flush's alone until the next swap.
    if (FHeld.empty()) {
        FHeld.swap(*batch);
    } else {
        FHeld.append(*batch);
    }
    std::string().swap(*batch);
}

// The date of the flush; for the levels Minute and hour the start of the
// current interval, so that a file stays current until the interval is over.
std::string TOneLogItem::FileStamp(Clock::time_point now) {
    const int interval = FLogInterval;
    const TELogIntervalLevel level = FLogIntervalLevel;
    if (interval <= 0) {
        return platform::LocalTimeText(now, "%Y%m%d");
    }
    if (ElapsedUnits(level, now - FWriteLastTime) >= interval) {
        FWriteLastTime = now;
    }
    switch (level) {
        case TELogIntervalLevel::Minute:
            return platform::LocalTimeText(FWriteLastTime, "%Y%m%d%H%M");
        case TELogIntervalLevel::hour:
            return platform::LocalTimeText(FWriteLastTime, "%Y%m%d%H");
        case TELogIntervalLevel::Day:
        case TELogIntervalLevel::Year:
            break;
    }
    return platform::LocalTimeText(now, "%Y%m%d");
}

// Keeps the open file while the name is unchanged; otherwise continues or
// creates the named file. Never truncates.
bool TOneLogItem::OpenFile(const std::string& name) {
    if (FFile && name == FCurFileName) {
        return true;
    }
    CloseFile();
    platform::UniqueFd file = OpenForAppend(name);
    if (!file && errno == ENOENT) {
        // The folder was removed while the program runs: make it again.
        std::error_code ignored;
        std::filesystem::create_directories(FLogPath, ignored);
        file = OpenForAppend(name);
    }
    if (!file) {
        return false;
    }
    FFile = std::move(file);
    FCurFileName = name;
    return true;
}

// Moves a full file to its name + ".hhnnss" and opens a new one under the
// old name. Returns whether a file is open for the batch.
bool TOneLogItem::SetAsideIfFull(Clock::time_point now) {
    struct stat info {};
    if (::fstat(FFile.Get(), &info) != 0 ||
        static_cast<std::uintmax_t>(info.st_size) < kSetAsideSize) {
        return true;
    }
    const std::string asideName = FCurFileName + "." + platform::LocalTimeText(now, "%H%M%S");
    struct stat existing {};
    // An earlier set-aside file is never replaced. When the move fails, the
    // batch goes to the full file and the move is tried again next flush.
    if (::lstat(asideName.c_str(), &existing) == 0 || !MoveAside(FCurFileName, asideName)) {
        return true;
    }
    const std::string name = FCurFileName;
    CloseFile();
    return OpenFile(name);
}

void TOneLogItem::CloseFile() {
    FFile.Reset();
    FCurFileName.clear();
}

// Writes FHeld and keeps whatever the disk did not take.
void TOneLogItem::WriteHeld() {
    std::size_t written = 0;
    while (written < FHeld.size()) {
        const ssize_t result = ::write(FFile.Get(), FHeld.data() + written, FHeld.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    FHeld.erase(0, written);
    if (FHeld.empty()) {
        std::string().swap(FHeld);
    }
}

// Drops the oldest whole lines beyond kMaxHeldBytes.
void TOneLogItem::TrimHeld() {
    if (FHeld.size() <= kMaxHeldBytes) {
        return;
    }
    const std::size_t excess = FHeld.size() - kMaxHeldBytes;
    const std::size_t lineEnd = FHeld.find("\r\n", excess >= 2 ? excess - 2 : 0);
    FHeld.erase(0, lineEnd == std::string::npos ? FHeld.size() : lineEnd + 2);
}

TOneLog::TOneLog(const std::string& QPath, TLogClock clock, std::shared_ptr<TPause> flushPause)
    : FLogPath(LogFolder(QPath)),
      FClock(clock ? std::move(clock) : TLogClock([] { return Clock::now(); })),
      FLogTimer([this](TThreadTime&) { FlushAll(); }, std::move(flushPause)) {
    // Parents are made too: unlike a drive root, the base folder of a fresh
    // account need not exist. A folder that cannot be made shows up as
    // failed flushes only.
    std::error_code ignored;
    std::filesystem::create_directories(FLogPath, ignored);
    FLogItemPublic = &AddItem("public");
    FLogTimer.SetInterval(kFlushIntervalMs);
    // A flush that failed says why in the log itself, which a later flush
    // may well write.
    FLogTimer.SetOnFailure([this](const std::string& line) { WriteLog(line); });
}

TOneLog::~TOneLog() {
    FLogTimer.FreeThread();
    // The last lines are the ones that tell how the program ended.
    try {
        FlushAll();
    } catch (...) {
        // Out of memory at the end: the lines are lost, the program is not.
    }
}

void TOneLog::Star() {
    FLogTimer.StartThread();
}

void TOneLog::Stop() {
    FLogTimer.SetbStart(false);
}

void TOneLog::ReStar() {
    FLogTimer.SetbStart(true);
}

void TOneLog::WriteLog(std::string_view QMsg) {
    if (Accept()) {
        FLogItemPublic->WriteLog(QMsg);
        Echo(QMsg);
    }
}

void TOneLog::WriteLog(std::string_view QLogCode, std::string_view QMsg) {
    if (Accept()) {
        GetLogItem(QLogCode).WriteLog(QMsg);
        Echo(QMsg);
    }
}

void TOneLog::SetCallBack(TLogCallBack value) {
    platform::TMutexLock lock(FCallBackLock);
    FCallBack = std::move(value);
}

void TOneLog::FlushAll() {
    platform::TMutexLock flush(FFlushLock);
    // Items are never removed, so the pointers outlive the item-list lock,
    // and writers may add items while the flush runs.
    std::vector<TOneLogItem*> items;
    {
        platform::TMutexLock lock(FLogItemLock);
        for (const auto& entry : FLogItemList) {
            items.push_back(entry.second.get());
        }
    }
    for (TOneLogItem* item : items) {
        item->FlushToFile();
    }
}

// A code that lowers to the empty text goes to the item "public", as does
// "public" itself.
TOneLogItem& TOneLog::GetLogItem(std::string_view QLogCode) {
    const std::string key = LogItemKey(QLogCode);
    if (key.empty()) {
        return *FLogItemPublic;
    }
    platform::TMutexLock lock(FLogItemLock);
    const auto found = FLogItemList.find(key);
    if (found != FLogItemList.end()) {
        return *found->second;
    }
    return AddItem(key);
}

TOneLogItem& TOneLog::AddItem(const std::string& key) {
    auto item = std::make_unique<TOneLogItem>(FLogPath + "/", FClock);
    item->SetFileName(key);
    TOneLogItem& added = *item;
    FLogItemList.emplace(key, std::move(item));
    return added;
}

// Whether the log takes lines; a stopped log tells the CallBack of each line
// it drops.
bool TOneLog::Accept() {
    if (FLogTimer.bStart()) {
        return true;
    }
    TLogCallBack callBack;
    {
        platform::TMutexLock lock(FCallBackLock);
        callBack = FCallBack;
    }
    if (callBack) {
        callBack(kNotStartedText);
    }
    return false;
}

void TOneLog::Echo(std::string_view QMsg) {
    if (!FIsOut) {
        return;
    }
    TLogCallBack callBack;
    {
        platform::TMutexLock lock(FCallBackLock);
        callBack = FCallBack;
    }
    if (callBack) {
        callBack(std::string(QMsg));
    }
}

}  // namespace tessaro
