// The real programs as child processes: tessaro-dataserver --demo on a free
// port with its database in a temporary folder, and `tessaro --headless`
// with its home, XDG folders and settings there too.
//
// (1) The idle program: verified, every demo order received, nothing left
//     to receive; its CPU time over 5 minutes as a share of one core and its
//     resident memory (VmRSS, VmHWM), against the aims of at most 0.5% of
//     one core and 40 MiB.
// (2) The latency of one order added while the program is idle: from
//     `--add-order` returning to the file under its final name, min / median
//     / max over 20 orders added at random moments of the list period.
// (3) 50 orders of 1 MiB added with `tessaro-dataserver --add-order` while
//     the program is stopped, then received back to back by a fresh program:
//     orders per minute from its start to the last file, and its peak
//     memory, beside `curl` fetching the same 50 files from the same file
//     web server in one process and in one process per file. Once at the
//     dispatcher's own pace (an order every 5 s) and once with
//     MaxParallelOrders=4, whose aim is at most 2x curl's time with one
//     process per file.
//
// An order counts as received when its file is in the dated folder tree
// (`<received>/<day>/<customer>/<GRID>,...`) with the full size: the file
// lands there by one rename once it is complete. The demo orders count as
// received when the server's database has none of the company's orders left
// waiting (status 3, 6 or 7).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMeasure.h"
#include "BenchSmoke.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const int kOrders = tessaro::bench::Scaled(50, 5);
const int kLatencySamples = tessaro::bench::Scaled(20, 2);
constexpr int kListPeriodTicks = 30;
constexpr int kParallelOrders = 4;
const auto kIdle = std::chrono::seconds(tessaro::bench::Scaled(300, 3));
// The polling cycle's tick: the program's own in a real run, short in smoke
// mode so that the demo orders pass quickly.
const int kTickMilliseconds = tessaro::bench::Scaled(1000, 100);
// Bounds of every wait, so that a broken program fails the run instead of
// hanging it.
const auto kDemoLimit = std::chrono::seconds(tessaro::bench::Scaled(300, 120));
const auto kOrdersLimit = std::chrono::seconds(tessaro::bench::Scaled(1800, 120));
constexpr std::uintmax_t kOrderBytes = 1 << 20;
constexpr char kCompany[] = "1001";
constexpr char kCustomer[] = "ReceptionBench";
constexpr char kSecret[] = "0123456789ABCDEF0123456789ABCDEF";

// A child process with its output in a log file; killed when it goes.
class TChild {
  public:
    TChild(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log)
        : FLog(log) {
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (std::string& entry : envCopy) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        FPid = fork();
        if (FPid == 0) {
            // Killed with the bench, however the bench ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
                _exit(127);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~TChild() { Stop(SIGKILL); }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    pid_t Pid() const { return FPid; }
    bool Running() const { return FPid > 0 && waitpid(FPid, nullptr, WNOHANG) == 0; }
    // Ends it and waits for it; SIGTERM first lets the program end cleanly.
    void Stop(int signal) {
        if (FPid <= 0) {
            return;
        }
        kill(FPid, signal);
        for (int k = 0; k < 100 && waitpid(FPid, nullptr, WNOHANG) == 0; ++k) {
            std::this_thread::sleep_for(50ms);
        }
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
    }
    // The end of its output, for a failure's report.
    std::string LogTail() const {
        std::ifstream in(FLog);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

  private:
    pid_t FPid = -1;
    fs::path FLog;
};

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// Polls `done` every 100 ms until it holds, the limit passes or `alive` fails.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit,
             const std::function<bool()>& alive) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) {
            return true;
        }
        if (!alive()) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The company's orders still waiting on the server, read from its database.
int OrdersWaiting(const fs::path& database) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ZtddDB WHERE ComID = '") +
                                kCompany + "' AND ywzt IN (3, 6, 7)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// The GRIDs whose file is complete in the received tree.
std::size_t ReceivedCount(const fs::path& received, const std::set<std::string>& grids) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(received, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().parent_path().filename() != kCustomer || !it->is_regular_file(error)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        const std::string grid = name.substr(0, name.find(','));
        if (grids.count(grid) != 0 && it->file_size(error) == kOrderBytes) {
            ++count;
        }
    }
    return count;
}

// A value of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

// User and system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: the third
    // field is the first here, utime the 14th and stime the 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
        values.push_back(value);
    }
    if (values.size() < 13) {
        return 0;
    }
    return (std::stod(values[11]) + std::stod(values[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The temporary folder of one run: the programs' files, settings and homes.
struct TRun {
    fs::path Root;
    fs::path Database, Files, Received, Settings, Home, Runtime;
    int Port = 0;
    std::vector<std::string> Env;

    explicit TRun(const fs::path& root)
        : Root(root),
          Database(root / "bench.db"),
          Files(root / "files"),
          Received(root / "received"),
          Settings(root / "settings"),
          Home(root / "home"),
          Runtime(root / "runtime"),
          Port(FreePort()) {
        for (const fs::path& folder : {Files, Received, Settings, Home, Runtime}) {
            fs::create_directories(folder);
        }
        fs::permissions(Runtime, fs::perms::owner_all, fs::perm_options::replace);
        Env = {"HOME=" + Home.string(),
               "XDG_CONFIG_HOME=" + (Home / ".config").string(),
               "XDG_STATE_HOME=" + (Home / ".local/state").string(),
               "XDG_DATA_HOME=" + (Home / ".local/share").string(),
               "XDG_RUNTIME_DIR=" + Runtime.string(),
               "PATH=/usr/bin:/bin",
               std::string("FIRE_SECRET=") + kSecret};
        WriteDeploy("");
        std::ofstream(Settings / "ts.ini") << "[Setup]\nFilepath=" << Received.string() << "/\n";
    }

    // The deployment the next program started reads, with `extra` lines.
    void WriteDeploy(const std::string& extra) const {
        std::ofstream(Settings / "deploy.ini", std::ios::trunc)
            << "[Deploy]\nServerHost=127.0.0.1\nServerPort=" << Port
            << "\nConnectSecretkey=" << kSecret << "\nCloudDiskUrl=http://127.0.0.1:" << Port
            << "\nTickMilliseconds=" << kTickMilliseconds << "\n"
            << extra;
        fs::permissions(Settings / "deploy.ini", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    std::unique_ptr<TChild> Server() const {
        return std::make_unique<TChild>(
            std::vector<std::string>{TESSARO_DATASERVER, "--port", std::to_string(Port),
                                     "--database", Database.string(), "--files", Files.string(),
                                     "--demo", "--quiet"},
            Env, Root / "server.log");
    }
    std::unique_ptr<TChild> Program() const {
        return std::make_unique<TChild>(
            std::vector<std::string>{TESSARO_PROGRAM, "--headless", "--settings-dir",
                                     Settings.string()},
            Env, Root / "program.log");
    }
    // Adds one order of `file` and gives its GRID (empty when refused).
    std::string AddOrder(const fs::path& file) const {
        const std::string command = std::string("'") + TESSARO_DATASERVER + "' --database '" +
                                    Database.string() + "' --add-order --company " + kCompany +
                                    " --customer " + kCustomer + " --files '" + Files.string() +
                                    "' --file '" + file.string() + "' 2>/dev/null";
        std::FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            return {};
        }
        char line[256] = {};
        const bool read = std::fgets(line, sizeof(line), out) != nullptr;
        const int status = pclose(out);
        std::string grid = read && status == 0 ? line : "";
        while (!grid.empty() && (grid.back() == '\n' || grid.back() == '\r')) {
            grid.pop_back();
        }
        return grid;
    }
};

bool Fail(const std::string& what, const TChild& server, const TChild* program) {
    std::fprintf(stderr, "reception_bench: %s\n-- server log:\n%s\n", what.c_str(),
                 server.LogTail().c_str());
    if (program != nullptr) {
        std::fprintf(stderr, "-- program log:\n%s\n", program->LogTail().c_str());
    }
    return false;
}

// (1): the demo orders first, then the program left alone.
bool MeasureIdle(const TRun& run, const TChild& server) {
    const auto program = run.Program();
    const auto alive = [&] { return server.Running() && program->Running(); };
    if (!WaitFor([&] { return OrdersWaiting(run.Database) == 0; }, kDemoLimit, alive)) {
        return Fail("the demo orders were not received", server, program.get());
    }
    // The withdrawn demo order's clean-up and the last reports settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * kTickMilliseconds));
    const double cpuBefore = CpuSeconds(program->Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdle);
    const double cpu = CpuSeconds(program->Pid()) - cpuBefore;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!alive()) {
        return Fail("the program ended while idle", server, program.get());
    }
    const double percent = cpu / seconds * 100;
    const double rss = StatusMiB(program->Pid(), "VmRSS");
    const double hwm = StatusMiB(program->Pid(), "VmHWM");
    std::printf(
        "idle program (verified, nothing to receive) over %.0f s: CPU %.3f%% of one core "
        "(aim <= 0.5%%: %s), VmRSS %.1f MiB, VmHWM %.1f MiB (aim <= 40 MiB: %s)\n",
        seconds, percent, percent <= 0.5 ? "met" : "missed", rss, hwm,
        hwm <= 40 ? "met" : "missed");
    std::fflush(stdout);  // the second figure takes a while
    program->Stop(SIGTERM);
    return true;
}

// (2): orders added one at a time to the idle program.
bool MeasureLatency(const TRun& run, const TChild& server) {
    const auto program = run.Program();
    const auto alive = [&] { return server.Running() && program->Running(); };
    if (!WaitFor([&] { return OrdersWaiting(run.Database) == 0; }, kDemoLimit, alive)) {
        return Fail("the demo orders were not received", server, program.get());
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment(0, kListPeriodTicks * kTickMilliseconds);
    std::vector<double> latencies;
    for (int n = 0; n < kLatencySamples; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        const fs::path file = run.Root / "latency" / ("order-" + std::to_string(n) + ".bin");
        tessaro::bench::WriteFilled(file, kOrderBytes, static_cast<char>(n));
        const std::string grid = run.AddOrder(file);
        if (grid.empty()) {
            return Fail("--add-order refused " + file.string(), server, program.get());
        }
        const auto added = Clock::now();
        if (!WaitFor([&] { return ReceivedCount(run.Received, {grid}) == 1; }, kOrdersLimit,
                     alive)) {
            return Fail("order " + grid + " was not received", server, program.get());
        }
        latencies.push_back(std::chrono::duration<double>(Clock::now() - added).count());
    }
    program->Stop(SIGTERM);
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "one order of 1 MiB added while the program is idle, to its file in place (%d at random "
        "moments, polling only): min %.1f s, median %.1f s, max %.1f s\n",
        kLatencySamples, latencies.front(), latencies[latencies.size() / 2], latencies.back());
    std::fflush(stdout);
    return true;
}

// The url/output lines of curl's configuration for every file of `grids`.
std::vector<std::string> CurlTransfers(const TRun& run, const std::set<std::string>& grids,
                                       const fs::path& folder) {
    std::vector<std::string> transfers;
    for (const auto& entry : fs::directory_iterator(run.Files)) {
        const std::string name = entry.path().filename().string();
        if (grids.count(name.substr(0, name.find('.'))) != 0) {
            transfers.push_back("url = \"http://127.0.0.1:" + std::to_string(run.Port) + "/files/" +
                                name + "\"\noutput = \"" + (folder / name).string() + "\"\n");
        }
    }
    return transfers;
}

// curl fetching every file of `grids` from the file web server into `folder`,
// one after the other, in one process or in one process per file; its time
// in seconds, or < 0 on failure.
double CurlFetch(const TRun& run, const std::set<std::string>& grids, const fs::path& folder,
                 bool processPerFile) {
    fs::create_directories(folder);
    std::vector<std::string> configs;
    const std::vector<std::string> transfers = CurlTransfers(run, grids, folder);
    for (std::size_t k = 0; k < transfers.size(); ++k) {
        const bool newFile = processPerFile || k == 0;
        if (newFile) {
            configs.push_back((run.Root / ("curl-" + std::to_string(k) + ".config")).string());
        }
        std::ofstream(configs.back(), newFile ? std::ios::trunc : std::ios::app) << transfers[k];
    }
    const auto start = Clock::now();
    for (const std::string& config : configs) {
        const std::string command = "curl -sf --max-time 600 -K '" + config + "' > /dev/null";
        if (std::system(command.c_str()) != 0) {
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// (3): the orders waiting for a fresh program with the deployment's `extra`
// lines.
bool MeasureOrders(const TRun& run, const TChild& server, const std::string& label,
                   const std::string& extra, double aimOfCurlPerFile) {
    std::set<std::string> grids;
    for (int n = 0; n < kOrders; ++n) {
        const fs::path file = run.Root / "orders" / ("order-" + std::to_string(n) + ".bin");
        tessaro::bench::WriteFilled(file, kOrderBytes, static_cast<char>(n));
        const std::string grid = run.AddOrder(file);
        if (grid.empty()) {
            return Fail("--add-order refused " + file.string(), server, nullptr);
        }
        grids.insert(grid);
    }
    run.WriteDeploy(extra);
    const auto start = Clock::now();
    const auto program = run.Program();
    const auto alive = [&] { return server.Running() && program->Running(); };
    double hwm = 0;
    const auto allReceived = [&] {
        hwm = std::max(hwm, StatusMiB(program->Pid(), "VmHWM"));
        return ReceivedCount(run.Received, grids) == grids.size();
    };
    if (!WaitFor(allReceived, kOrdersLimit, alive)) {
        return Fail(std::to_string(ReceivedCount(run.Received, grids)) + " of " +
                        std::to_string(grids.size()) + " orders received",
                    server, program.get());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    program->Stop(SIGTERM);
    run.WriteDeploy("");
    const double curl = CurlFetch(run, grids, run.Root / "curl", false);
    const double curlEach = CurlFetch(run, grids, run.Root / "curl-each", true);
    if (curl < 0 || curlEach < 0) {
        return Fail("curl could not fetch the files", server, nullptr);
    }
    std::printf(
        "%d orders of 1 MiB received back to back, %s (program start to last file): %.1f s, "
        "%.1f orders/min, program peak VmHWM %.1f MiB; curl fetching the same files in one "
        "process %.2f s, one process per file %.2f s; the program took %.2fx curl's time per "
        "file",
        kOrders, label.c_str(), seconds, kOrders / seconds * 60, hwm, curl, curlEach,
        seconds / curlEach);
    if (aimOfCurlPerFile > 0) {
        std::printf(" (aim <= %.1fx: %s)", aimOfCurlPerFile,
                    seconds / curlEach <= aimOfCurlPerFile ? "met" : "missed");
    }
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("tessaro-reception-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    bool ok = false;
    {
        const TRun run(root);
        const auto server = run.Server();
        if (!WaitFor([&] { return Accepts(run.Port); }, 30s, [&] { return server->Running(); })) {
            Fail("the data server did not start", *server, nullptr);
        } else {
            ok = MeasureIdle(run, *server) && MeasureLatency(run, *server) &&
                 MeasureOrders(run, *server, "at the dispatcher's own pace", "", 0) &&
                 MeasureOrders(run, *server,
                               "with MaxParallelOrders=" + std::to_string(kParallelOrders),
                               "MaxParallelOrders=" + std::to_string(kParallelOrders) + "\n", 2.0);
        }
        server->Stop(SIGTERM);
    }
    fs::remove_all(root);
    return ok ? 0 : 1;
}
