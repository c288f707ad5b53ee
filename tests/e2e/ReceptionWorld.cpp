/*
 * Implements the means by which end-to-end reception runs are driven and observed: real programs
 * are forked and exec'd with their output appended to a file and a file-size limit, a background
 * thread records every inotify event under a folder tree together with the size the path had when
 * read, free functions judge those events, and the server's SQLite database is read through short
 * read-only connections. The watcher's FWatched and FEvents are shared between its thread and
 * callers, always under FLock. A ChildProcess learns its end only when Ended or Stop is called,
 * since those are what reap it.
 */
#include "e2e/ReceptionWorld.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "support/TempFolder.h"

// Copied from by InheritedSanitizerEnv; children get only the environment their ChildOptions list,
// not this one.
extern char** environ;

namespace tessaro::e2e {
namespace fs = std::filesystem;

namespace {

// argv and environment as the arrays exec wants, made before fork: the
// child of a threaded process may only make async-signal-safe calls.
struct ExecArrays {
    // argp and envp point into this object's own strings, so an ExecArrays must stay where it was
    // built until execve; a copy would point at the original's strings.
    explicit ExecArrays(const ChildOptions& options) : argv(options.argv), env(options.env) {
        for (std::string& arg : argv) {
            argp.push_back(arg.data());
        }
        // execve needs both arrays ended by a null pointer.
        argp.push_back(nullptr);
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<char*> argp;
    std::vector<char*> envp;
};

// Gives -1 for a missing path, a folder or a failed size query, which is what a TreeEvent's size
// means by -1.
std::int64_t SizeOf(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return -1;
    }
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// For example, an exit(3) gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::vector<std::string> InheritedSanitizerEnv() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.starts_with("ASAN_") || text.starts_with("UBSAN_") || text.starts_with("LSAN_")) {
            env.push_back(text);
        }
    }
    return env;
}

// Both descriptors are opened before fork so that a failure throws in the parent; O_CLOEXEC keeps
// them out of the program except as the 0, 1 and 2 that dup2 makes.
ChildProcess::ChildProcess(const ChildOptions& options) {
    ExecArrays arrays(options);
    const int output =
        open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || devNull < 0) {
        throw std::runtime_error("cannot open the output file " + options.outputPath);
    }
    FPid = fork();
    if (FPid == 0) {
        // Only the child gets the limit, so a write of the program past fileSizeLimit fails there
        // while the test keeps writing freely.
        const rlimit size{options.fileSizeLimit, options.fileSizeLimit};
        if (dup2(devNull, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0 ||
            setrlimit(RLIMIT_FSIZE, &size) != 0) {
            // 126 for a failed set-up and 127 for a failed execve, reported through ExitCodeOf
            // like any other exit code.
            _exit(126);
        }
        execve(arrays.argp[0], arrays.argp.data(), arrays.envp.data());
        _exit(127);
    }
    // The parent's copies are closed on both paths, including before the fork failure throws.
    close(output);
    close(devNull);
    if (FPid < 0) {
        throw std::runtime_error("fork failed");
    }
}

// waitpid after the kill reaps the child so it does not stay a zombie.
ChildProcess::~ChildProcess() {
    if (!Ended()) {
        kill(FPid, SIGKILL);
        int status = 0;
        waitpid(FPid, &status, 0);
    }
}

// FEnd caches the status: once the child is reaped, a further waitpid on its pid has nothing to
// report.
std::optional<int> ChildProcess::Ended() {
    int status = 0;
    if (!FEnd && waitpid(FPid, &status, WNOHANG) == FPid) {
        FEnd = ExitCodeOf(status);
    }
    return FEnd;
}

// If the child has not ended after patience, -1 is returned and it keeps running until the
// destructor's SIGKILL; the state is polled every 20 ms.
int ChildProcess::Stop(int signal, std::chrono::seconds patience) {
    if (!Ended()) {
        kill(FPid, signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!Ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FEnd.value_or(-1);
}

TreeWatcher::TreeWatcher(const std::string& root) : FRoot(root) {
    // Non-blocking, so Drain's read loop stops once the queue is empty instead of blocking the
    // thread.
    FInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (FInotify < 0 || pipe2(FWake, O_CLOEXEC) != 0) {
        throw std::runtime_error("inotify is not available");
    }
    // The watches exist before the constructor returns, so every change made after construction is
    // seen.
    WatchTree("");
    FThread = std::thread([this] { Run(); });
}

TreeWatcher::~TreeWatcher() {
    // One byte on the pipe wakes poll; Run drains once more and returns, which lets join finish.
    const char stop = 0;
    (void)!write(FWake[1], &stop, 1);
    FThread.join();
    close(FWake[0]);
    close(FWake[1]);
    close(FInotify);
}

// Returns a copy, so callers can scan it while the thread keeps appending.
std::vector<TreeEvent> TreeWatcher::Events() const {
    std::lock_guard guard(FLock);
    return FEvents;
}

// Adds a watch on the folder and every folder below it. A folder made
// between its parent's event and this call is found by the walk.
void TreeWatcher::WatchTree(const std::string& relative) {
    // IN_ONLYDIR makes the add fail when the path is no longer a folder.
    constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR;
    const fs::path folder = fs::path(FRoot) / relative;
    const int watch = inotify_add_watch(FInotify, folder.c_str(), kEvents);
    if (watch < 0) {
        return;  // gone again already
    }
    {
        std::lock_guard guard(FLock);
        // FWatched is indexed by watch descriptor and grows to fit; adding the same folder again
        // yields the same descriptor and rewrites the same path.
        if (FWatched.size() <= static_cast<std::size_t>(watch)) {
            FWatched.resize(static_cast<std::size_t>(watch) + 1);
        }
        FWatched[static_cast<std::size_t>(watch)] = relative;
    }
    std::error_code error;
    // The error_code form ends the walk, instead of throwing, if the folder vanishes; symlinks are
    // skipped so a link loop cannot recurse without end.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            WatchTree((fs::path(relative) / entry.path().filename()).string());
        }
    }
}

void TreeWatcher::Run() {
    while (true) {
        pollfd ready[2] = {{FInotify, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        // A failed poll (an interrupt, for instance) is simply retried.
        if (poll(ready, 2, -1) < 0) {
            continue;
        }
        Drain();  // the events before a stop are kept too
        // Checked only after Drain, so events queued before the stop byte are still recorded.
        if (ready[1].revents != 0) {
            return;
        }
    }
}

void TreeWatcher::Drain() {
    // Aligned so that the cast to inotify_event below is valid.
    alignas(inotify_event) char buffer[64 * 1024];
    // Reads until the non-blocking descriptor has nothing left; one read may hold many records.
    for (ssize_t n; (n = read(FInotify, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // The cursor moves on before the lookup, so the continue below still reaches the next
            // record.
            at += sizeof(inotify_event) + event->len;
            std::string folder;
            {
                std::lock_guard guard(FLock);
                // Events whose descriptor has no known folder, such as a queue overflow with wd
                // -1, are dropped.
                if (event->wd < 0 || static_cast<std::size_t>(event->wd) >= FWatched.size()) {
                    continue;
                }
                folder = FWatched[static_cast<std::size_t>(event->wd)];
            }
            const std::string path =
                (fs::path(folder) / (event->len > 0 ? event->name : "")).string();
            // The size is taken when the event is read, not when it happened; in the test a file
            // written with "partial" shows 7.
            const std::int64_t size = SizeOf(fs::path(FRoot) / path);
            {
                std::lock_guard guard(FLock);
                FEvents.push_back(TreeEvent{path, event->mask, size});
            }
            // Subfolders made since are caught by the walk in WatchTree.
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
                WatchTree(path);
            }
        }
    }
}

// Example: ".A.jpg.000000" has 13 characters, a leading dot and its last dot at 6, with 13 - 6 - 1
// = 6 alphanumerics after it, so it is true; for "..k3Xz9Q" the last dot is at 1, which fails dot
// > 1.
bool IsDurableWriteTemporary(const std::string& path) {
    constexpr std::size_t kRandomPart = 6;  // mkstemp's XXXXXX
    const std::string name = fs::path(path).filename().string();
    const std::size_t dot = name.rfind('.');
    return name.size() > kRandomPart + 2 && name.front() == '.' && dot > 1 &&
           dot == name.size() - kRandomPart - 1 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string> FinalNamesNotRenamedIntoPlace(const std::vector<TreeEvent>& events,
                                                       const std::string& temporaryFolder) {
    // Only IN_MOVED_TO and IN_DELETE are absent, so a final name may appear by a rename or be
    // removed, but it may not be created, written or moved away.
    constexpr std::uint32_t kNotByARename = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM;
    std::vector<std::string> wrong;
    for (const TreeEvent& event : events) {
        // The appended "/" keeps a sibling such as "Temporary" from counting as the temporary
        // folder.
        const bool temporary =
            event.path.starts_with(temporaryFolder + "/") || IsDurableWriteTemporary(event.path);
        if (!temporary && (event.mask & kNotByARename) != 0 && (event.mask & IN_ISDIR) == 0) {
            wrong.push_back(event.path + " (inotify mask " + std::to_string(event.mask) + ")");
        }
    }
    return wrong;
}

std::int64_t LargestSizeSeen(const std::vector<TreeEvent>& events, const std::string& path) {
    std::int64_t largest = -1;
    for (const TreeEvent& event : events) {
        if (event.path == path) {
            largest = std::max(largest, event.size);
        }
    }
    return largest;
}

namespace {

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Each call opens its own connection, so it sees what the server has committed by then; the 10 s
// busy timeout waits out the server's write locks instead of failing.
Database OpenReading(const std::string& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 may hand back a handle even when it fails, so that handle is closed.
        sqlite3_close(raw);
        throw std::runtime_error("cannot open the server's database " + path);
    }
    sqlite3_busy_timeout(raw, 10000);
    return Database(raw, &sqlite3_close);
}

Statement Prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("bad query: ") + sqlite3_errmsg(db));
    }
    return Statement(raw, &sqlite3_finalize);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::string ServerRecords::Scalar(const std::string& sql) const {
    const Database db = OpenReading(FPath);
    const Statement query = Prepare(db.get(), sql);
    return sqlite3_step(query.get()) == SQLITE_ROW ? ColumnText(query.get(), 0) : "";
}

std::vector<ServerOrder> ServerRecords::Orders(const std::string& comId) const {
    const Database db = OpenReading(FPath);
    const Statement query = Prepare(db.get(),
                                    "SELECT GRID, CName, YYZY, FExt, FSize, FPath, FCount, OprRQ,"
                                    " ywzt FROM ZtddDB WHERE ComID = ? ORDER BY GRID");
    // SQLITE_TRANSIENT makes SQLite copy the text, so it does not rely on comId outliving the
    // step.
    sqlite3_bind_text(query.get(), 1, comId.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<ServerOrder> orders;
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        ServerOrder order;
        order.grid = ColumnText(query.get(), 0);
        order.cName = ColumnText(query.get(), 1);
        order.yyzy = ColumnText(query.get(), 2);
        order.fExt = ColumnText(query.get(), 3);
        order.fSize = sqlite3_column_int64(query.get(), 4);
        order.fPath = sqlite3_column_int(query.get(), 5);
        order.fCount = sqlite3_column_int(query.get(), 6);
        order.oprRq = ColumnText(query.get(), 7);
        order.status = sqlite3_column_int(query.get(), 8);
        orders.push_back(std::move(order));
    }
    return orders;
}

int ServerRecords::TimesStored(const std::string& grid, int status) const {
    const Database db = OpenReading(FPath);
    const Statement query =
        Prepare(db.get(), "SELECT COUNT(*) FROM ZtddStatusLog WHERE GRID = ? AND ywzt = ?");
    sqlite3_bind_text(query.get(), 1, grid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(query.get(), 2, status);
    // -1 only when the step yields no row.
    return sqlite3_step(query.get()) == SQLITE_ROW ? sqlite3_column_int(query.get(), 0) : -1;
}

std::string ServedBytes(const ServerOrder& order, const std::string& filesFolder,
                        const std::string& cloudFolder) {
    const std::string name = order.grid + order.fExt;
    // A whole, unsplit order is one file, GRID plus extension, in the files folder.
    if (order.fPath == 0 && order.fCount < 1) {
        return ReadWholeFile(filesFolder + "/" + name);
    }
    // Otherwise the parts are named "<name>.1" to "<name>.N"; fPath 0 uses the files folder and
    // any other value the cloud folder, with fPath 2 adding a subfolder from characters 0–3 and
    // 5–6 of oprRq, which gives "yyyymm" for a "yyyy-mm..." value.
    std::string folder = order.fPath == 0 ? filesFolder : cloudFolder;
    if (order.fPath == 2) {
        folder += "/" + order.oprRq.substr(0, 4) + order.oprRq.substr(5, 2);
    }
    std::string joined;
    // Reads at least part 1, even when fCount is 0 or less.
    for (int part = 1; part <= std::max(order.fCount, 1); ++part) {
        joined += ReadWholeFile(folder + "/" + name + "." + std::to_string(part));
    }
    return joined;
}

std::string ReceivedName(const ServerOrder& order, const std::string& day) {
    std::string file = order.grid + "," + order.cName + "_" + order.yyzy + order.fExt;
    for (char& c : file) {
        if (std::string_view("\\\"*/:<>?|").find(c) != std::string_view::npos) {
            c = '-';
        }
    }
    return day + "/" + order.cName + "/" + file;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // Two lowercase digits per byte, high half first: 64 characters for SHA-256.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string ReadWholeFile(const std::string& path) {
    return tessaro::testing::ReadFile(path);
}

std::string LocalDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16];
    // Eight digits and the terminating null fit in 16 bytes.
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    return day;
}

// Binding to port 0 lets the kernel choose; the port is released on close, so it is only free at
// the moment of asking.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool AcceptsConnections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect on loopback means something is listening on the port.
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

}  // namespace tessaro::e2e
