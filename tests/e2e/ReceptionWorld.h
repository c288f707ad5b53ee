// The pieces an end-to-end run of reception is watched with: the real
// programs as child processes, a watch on the received folder tree, the
// server's database read from outside, and file digests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::e2e {

// Bounds for a broken run to fail instead of hanging; never reached by a
// working one.
inline constexpr std::chrono::seconds kPatience{150};

template <typename Condition>
bool WaitFor(Condition done, std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;
    std::string outputPath;  // standard output and error, appended
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// The sanitizers' settings of the test run, for its children.
std::vector<std::string> InheritedSanitizerEnv();

// A program started with fork and exec; killed with SIGKILL if it still runs
// when the object goes.
class ChildProcess {
  public:
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit code, 128 + the signal that ended it, or nothing while it runs.
    std::optional<int> Ended();
    // Sends `signal` and waits for the end; -1 when it did not end in time.
    int Stop(int signal, std::chrono::seconds patience = std::chrono::seconds(30));

  private:
    pid_t FPid = -1;
    std::optional<int> FEnd;
};

// One inotify event below the watched root, its path relative to the root,
// and the size of what the path named when the event was read (-1: nothing,
// or a folder); a file growing past a bound shows in the sizes.
struct TreeEvent {
    std::string path;
    std::uint32_t mask = 0;
    std::int64_t size = -1;
};

// Watches a folder and every folder made below it from a thread of its own
// and records every event.
class TreeWatcher {
  public:
    explicit TreeWatcher(const std::string& root);
    ~TreeWatcher();
    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;

    std::vector<TreeEvent> Events() const;

  private:
    void WatchTree(const std::string& relative);
    void Run();
    void Drain();

    std::string FRoot;
    int FInotify = -1;
    int FWake[2] = {-1, -1};
    mutable std::mutex FLock;
    std::vector<std::string> FWatched;  // relative folder by watch descriptor
    std::vector<TreeEvent> FEvents;
    std::thread FThread;
};

// True for the name a durable write gives a file beside its target before
// the rename: ".<target's name>.XXXXXX".
bool IsDurableWriteTemporary(const std::string& path);

// Events under names that only a finished file may bear (every name outside
// `temporaryFolder` that is not a durable write's temporary): such a name may
// only be the target of a rename, or be removed; anything else made, wrote,
// or moved away a file under it.
std::vector<std::string> FinalNamesNotRenamedIntoPlace(const std::vector<TreeEvent>& events,
                                                       const std::string& temporaryFolder);

// The largest size seen of `path` in `events`; -1 when it never existed.
std::int64_t LargestSizeSeen(const std::vector<TreeEvent>& events, const std::string& path);

// An order row of the server, as far as reception names and finds its file.
struct ServerOrder {
    std::string grid;
    std::string cName;
    std::string yyzy;
    std::string fExt;
    std::int64_t fSize = 0;
    int fPath = 0;
    int fCount = 0;
    std::string oprRq;
    int status = 0;
};

// The server's database file, read through connections of its own.
class ServerRecords {
  public:
    explicit ServerRecords(std::string databasePath) : FPath(std::move(databasePath)) {}

    // The first column of the first row, "" when there is none.
    std::string Scalar(const std::string& sql) const;
    std::vector<ServerOrder> Orders(const std::string& comId) const;
    // How often the status history holds `status` for `grid`.
    int TimesStored(const std::string& grid, int status) const;

  private:
    std::string FPath;
};

// The order's bytes as the server serves them: its file or its parts, joined.
std::string ServedBytes(const ServerOrder& order, const std::string& filesFolder,
                        const std::string& cloudFolder);
// Where reception puts the order's file, relative to the received folder.
std::string ReceivedName(const ServerOrder& order, const std::string& day);
std::string Sha256Hex(const std::string& bytes);
std::string ReadWholeFile(const std::string& path);
// Today's local date as yyyyMMdd, the day folder of orders received now.
std::string LocalDay();
// A loopback port free when asked, for a server that takes its port as a flag.
int FreeLoopbackPort();
bool AcceptsConnections(int port);

}  // namespace tessaro::e2e
