// The download engine receiving orders from the reference file web server on
// loopback, each case beside a baseline measured in the same run:
//  1. One order of four parts, whose Repr-Digest the engine checks while the
//     parts stream to disk, fetched, joined and moved into the dated folder,
//     beside `curl` fetching the same four parts and `cat` joining them (and
//     the joined file synced, as the engine's is). The
//     aim is the engine at 0.9x of curl + cat or better, so that checking
//     costs under a tenth. The same again from a route of the same server
//     that leaves the digest out, so that the price of checking shows. Both
//     in wall-clock time and in CPU time, which neighbours on a shared
//     machine move less. And the peak resident memory of this process (the engine and the
//     in-process server) while it receives: parts stream to disk and are
//     joined by the kernel, so the peak must not grow with the part size
//     (aim: 64 MiB).
//  2. One part whose first answer a relay cuts after 90% of it, as a network
//     cut would, then fetched again by the engine, which continues it with a
//     Range request: the bytes that reached the engine in all against the
//     part's size (aim: 1.1x or less) and whether the file landed
//     byte-identical.
// The files live under the temporary folder (TMPDIR). The joined file reaches
// the disk before the order counts as received, so the baseline syncs it too
// (`sync B1.bin`); on a tmpfs syncs cost nothing and the figures compare the
// transfer and the checking alone.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchMeasure.h"
#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/FileServing.h"
#include "dataserver/ServerDatabase.h"
#include "dataserver/SqliteTable.h"
#include "platform/DurableFile.h"
#include "reception/DownFileu.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro;

const int kParts = 4;
const std::size_t kPartMiB = bench::Scaled(256, 4);
// Neighbours share the machine's cores: the best of several interleaved
// rounds is the figure least disturbed by them.
const int kRounds = bench::Scaled(5, 1);
// Where the relay cuts the first answer of the resumed part.
constexpr double kCutShare = 0.9;
constexpr char kResumedPart[] = "R1.bin.1";

// The server's own answer to a file, less its Repr-Digest: what a server
// without digests sends, so that the engine checks nothing. Its validators go
// too: with a validator but no digest the engine would sync the part every
// few MiB to keep it resumable, a cost that is not the check's.
void ServeWithoutDigest(dataserver::DataServer& server, const httplib::Request& request,
                        httplib::Response& response) {
    platform::UniqueFd file =
        dataserver::OpenBelow(server.Settings().filesFolder, request.matches[1].str());
    if (!file) {
        dataserver::SendFileMissing(response);
        return;
    }
    dataserver::StreamFile(std::move(file), request, response, server.Digests());
    for (const char* field : {"Repr-Digest", "ETag", "Last-Modified"}) {
        response.headers.erase(field);
    }
}

std::unique_ptr<dataserver::DataServer> StartServer(const fs::path& files) {
    dataserver::ServerSettings settings;
    settings.port = 0;
    settings.listenAddress = "127.0.0.1";
    settings.databasePath = ":memory:";
    settings.secretKey = "00000000000000000000000000000000";
    settings.logRequests = false;
    settings.demoData = true;
    settings.filesFolder = files.string();
    auto server = std::make_unique<dataserver::DataServer>(settings);
    server->AddFileRoute(R"(/plain/(.+))", [server = server.get()](const httplib::Request& request,
                                                                   httplib::Response& response) {
        ServeWithoutDigest(*server, request, response);
    });
    server->Start();
    server->Database().Run([](sqlite3* db) {
        dataserver::ExecSql(db,
                            "DELETE FROM ZtddDB; INSERT INTO ZtddDB (GRID, ComID, ywzt, FSize, "
                            "FExt, FPath, FCount) VALUES ('B1', '1001', 1, 1, '.bin', 0, 4), "
                            "('R1', '1001', 1, 1, '.bin', 0, 1)");
    });
    return server;
}

std::unique_ptr<TMaindb> NewMaindb(const fs::path& root, int port) {
    TMaindbSetup setup;
    setup.SettingsFolder = (root / "settings").string() + "/";
    setup.ProgramFolder = root.string() + "/";
    setup.HomeFolder = (root / "home").string() + "/";
    setup.ProtectionKeyPath = (root / "key").string();
    setup.Deploy.ServerPort = port;
    setup.Deploy.ConnectSecretkey = "00000000000000000000000000000000";
    fs::create_directories(root / "settings");
    auto maindb = std::make_unique<TMaindb>(setup);
    maindb->CurCompany.Update([](TCompany& company) { company.ComID = "1001"; });
    return maindb;
}

TDownParam Order(const std::string& grid, int parts, const fs::path& received) {
    TDownParam p;
    p.GRID = grid;
    p.NetName = grid + ".bin";
    p.LocalName = p.NetName;
    p.TempPath = (received / "Temp").string() + "/";
    p.Newpath = (received / "day").string() + "/";
    p.NewFile = grid + ",bench.bin";
    p.FCount = parts;
    fs::create_directories(p.TempPath);
    fs::create_directories(p.Newpath);
    return p;
}

std::string PartName(int n) {
    return "B1.bin." + std::to_string(n);
}

std::string CurlAndCat(const std::string& base, const fs::path& folder) {
    std::string command = "cd '" + folder.string() + "' && curl -sf";
    std::string join = " && cat";
    for (int n = 1; n <= kParts; ++n) {
        command += " -o " + PartName(n) + " " + base + PartName(n);
        join += " " + PartName(n);
    }
    // The joined file is synced, as the engine syncs an order's file before
    // it counts as received: the baseline does the same durable work.
    return command + join + " > B1.bin && sync B1.bin && rm B1.bin.?";
}

void RunCurlAndCat(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "curl + cat failed\n");
    }
}

double Seconds(const std::function<void()>& work) {
    return bench::BestOf(1, work);
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The best wall-clock and CPU seconds of a work over the rounds. The CPU is
// this process's (the engine and the in-process server alike) and that of
// the children it waited for (curl and cat), so both sides count the
// server's sending; on a machine shared with other work it moves less than
// the wall clock does.
struct TCost {
    double wall = 1e9;
    double cpu = 1e9;

    void Measure(const std::function<void()>& work) {
        const double before = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
        wall = std::min(wall, Seconds(work));
        cpu = std::min(cpu, CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - before);
    }
};

bool SameBytes(const fs::path& a, const fs::path& b) {
    std::error_code errorA;
    std::error_code errorB;
    if (fs::file_size(a, errorA) != fs::file_size(b, errorB) || errorA || errorB) {
        return false;
    }
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount() ||
            !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
            return false;
        }
    }
    return left.eof() && right.eof();
}

platform::UniqueFd LoopbackSocket() {
    return platform::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A TCP relay in front of the server that closes its first connection once
// `cutAfter` bytes of the answer have passed, as a network cut would, and
// passes every later connection through whole. It counts every byte it
// passes towards the engine, heads included.
class TCuttingRelay {
  public:
    TCuttingRelay(int upstreamPort, std::uint64_t cutAfter)
        : FUpstreamPort(upstreamPort), FCutAfter(cutAfter), FListener(LoopbackSocket()) {
        sockaddr_in address = LoopbackAddress(0);
        socklen_t size = sizeof(address);
        if (!FListener ||
            bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(FListener.Get(), 8) != 0 ||
            getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the relay cannot listen");
        }
        FPort = ntohs(address.sin_port);
        FAcceptor = std::thread([this] { AcceptLoop(); });
    }

    ~TCuttingRelay() {
        FStopping = true;
        shutdown(FListener.Get(), SHUT_RDWR);  // wakes the blocked accept
        FAcceptor.join();
        for (std::thread& connection : FConnections) {
            connection.join();
        }
    }

    TCuttingRelay(const TCuttingRelay&) = delete;
    TCuttingRelay& operator=(const TCuttingRelay&) = delete;

    int Port() const { return FPort; }
    std::uint64_t BytesPassed() const { return FPassed; }
    int Connections() const { return FConnectionCount; }

  private:
    void AcceptLoop() {
        std::uint64_t budget = FCutAfter;
        while (!FStopping) {
            const int client = accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            ++FConnectionCount;
            FConnections.emplace_back(
                [this, client, budget] { Pump(platform::UniqueFd(client), budget); });
            budget = std::numeric_limits<std::uint64_t>::max();
        }
    }

    // Relays one connection both ways until either side closes, the relay
    // stops, or `budget` bytes have gone towards the engine.
    void Pump(platform::UniqueFd client, std::uint64_t budget) {
        platform::UniqueFd server = LoopbackSocket();
        const sockaddr_in address = LoopbackAddress(FUpstreamPort);
        if (!server || connect(server.Get(), reinterpret_cast<const sockaddr*>(&address),
                               sizeof(address)) != 0) {
            return;
        }
        std::vector<char> block(1 << 16);
        pollfd ends[2] = {{client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}};
        while (!FStopping && budget > 0) {
            // A short wait, so that an idle kept connection notices the stop.
            const int ready = poll(ends, 2, 100);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready <= 0) {
                continue;
            }
            if (ends[0].revents != 0) {
                const ssize_t got = read(client.Get(), block.data(), block.size());
                if (got <= 0 ||
                    !SendAll(server.Get(), block.data(), static_cast<std::size_t>(got))) {
                    return;
                }
            }
            if (ends[1].revents != 0) {
                const ssize_t got =
                    read(server.Get(), block.data(), std::min<std::uint64_t>(block.size(), budget));
                if (got <= 0 ||
                    !SendAll(client.Get(), block.data(), static_cast<std::size_t>(got))) {
                    return;
                }
                FPassed += static_cast<std::uint64_t>(got);
                budget -= static_cast<std::uint64_t>(got);
            }
        }
    }

    const int FUpstreamPort;
    const std::uint64_t FCutAfter;
    platform::UniqueFd FListener;
    int FPort = 0;
    std::atomic<bool> FStopping{false};
    std::atomic<std::uint64_t> FPassed{0};
    std::atomic<int> FConnectionCount{0};
    std::vector<std::thread> FConnections;  // touched by the acceptor alone until it ends
    std::thread FAcceptor;
};

// The four-part order received by the engine from `base` (a route of the
// server), and by curl + cat from the same place.
class TOrderCase {
  public:
    TOrderCase(TMaindb& maindb, const std::string& base, const fs::path& root,
               const std::string& name)
        : FDown(maindb, DownSetup(base)),
          FOrder(Order("B1", kParts, root / ("received-" + name))),
          FCommand(CurlAndCat(base, root / ("curl-" + name))) {
        fs::create_directories(root / ("curl-" + name));
    }

    void Round() {
        FEngine.Measure([this] { FDown.DownFileByURL(FOrder); });
        FCurlCat.Measure([this] { RunCurlAndCat(FCommand); });
    }

    bool Received() const {
        std::error_code error;
        return fs::file_size(FOrder.Newpath + FOrder.NewFile, error) ==
               kParts * (std::uint64_t{kPartMiB} << 20);
    }

    const TCost& Engine() const { return FEngine; }

    void Print(const char* what) const {
        std::printf(
            "one order of %d parts x %zu MiB, %s: engine %.3f s, curl + cat %.3f s, the engine "
            "at %.2fx of curl + cat (aim: 0.90x or more); CPU time engine %.3f s, curl + cat "
            "%.3f s, %.2fx (same aim)%s\n",
            kParts, kPartMiB, what, FEngine.wall, FCurlCat.wall, FCurlCat.wall / FEngine.wall,
            FEngine.cpu, FCurlCat.cpu, FCurlCat.cpu / FEngine.cpu,
            Received() ? "" : " -- the order was NOT received");
    }

  private:
    static TDownFileSetup DownSetup(const std::string& base) {
        TDownFileSetup setup;
        setup.FileWebUrl = base;
        return setup;
    }

    TDownFile FDown;
    const TDownParam FOrder;
    const std::string FCommand;
    TCost FEngine;
    TCost FCurlCat;
};

// The resumed part: true when it landed byte-identical.
bool ResumeCase(TMaindb& maindb, int serverPort, const fs::path& root) {
    const std::uint64_t size = std::uint64_t{kPartMiB} << 20;
    const fs::path source = root / "files" / kResumedPart;
    TCuttingRelay relay(serverPort, static_cast<std::uint64_t>(kCutShare * size));
    TDownFileSetup setup;
    setup.FileWebUrl = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/files/";
    TDownFile down(maindb, setup);
    const TDownParam order = Order("R1", 1, root / "received-resume");
    const double seconds = Seconds([&] { down.DownFileByURL(order); });
    const bool identical = SameBytes(order.Newpath + order.NewFile, source);
    // A cut connection is not reused: the part came back whole over a second
    // one only when the cut happened.
    const bool cut = relay.Connections() >= 2;
    std::printf(
        "one part of %zu MiB, its first answer cut after %.0f%%, received over %d connections "
        "in %.3f s: %.3fx of its size fetched in all (aim: 1.10x or less); the file landed "
        "%s%s\n",
        kPartMiB, kCutShare * 100, relay.Connections(), seconds,
        static_cast<double>(relay.BytesPassed()) / static_cast<double>(size),
        identical ? "byte-identical" : "DIFFERENT from the server's",
        cut ? "" : " -- the relay did NOT cut it");
    return identical && cut;
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("tessaro-downfile-bench-" + std::to_string(::getpid()));
    for (int n = 1; n <= kParts; ++n) {
        bench::WriteFilled(root / "files" / PartName(n), kPartMiB << 20, static_cast<char>(n));
    }
    bench::WriteFilled(root / "files" / kResumedPart, kPartMiB << 20, 'R');
    auto server = StartServer(root / "files");
    const std::string address = "http://127.0.0.1:" + std::to_string(server->Port());
    auto maindb = NewMaindb(root, server->Port());

    // The server computes each file's digest on its first request and keeps
    // it beside the file; this untimed round makes that happen for every
    // file (and fills the page cache) before anything is timed.
    fs::create_directories(root / "warm");
    RunCurlAndCat(CurlAndCat(address + "/files/", root / "warm") + " && curl -sfI -o /dev/null " +
                  address + "/files/" + kResumedPart);

    // Both routes in every round, so that a busy moment of the machine falls
    // on all four alike.
    TOrderCase checked(*maindb, address + "/files/", root, "checked");
    TOrderCase unchecked(*maindb, address + "/plain/", root, "unchecked");
    bench::ResetPeak();
    const double before = bench::PeakMiB();
    for (int r = 0; r < kRounds; ++r) {
        checked.Round();
        unchecked.Round();
    }
    const double peak = bench::PeakMiB();
    std::printf("files under %s, best of %d rounds\n", root.c_str(), kRounds);
    checked.Print("digest checked");
    unchecked.Print("no digest sent");
    std::printf(
        "checking the digest costs the engine %.1f%% more time and %.1f%% more CPU than "
        "without it; peak memory while receiving %.1f MiB (%.1f MiB before; aim: 64 MiB)\n",
        (checked.Engine().wall / unchecked.Engine().wall - 1) * 100,
        (checked.Engine().cpu / unchecked.Engine().cpu - 1) * 100, peak, before);

    const bool received = checked.Received() && unchecked.Received();
    const bool resumed = ResumeCase(*maindb, server->Port(), root);
    maindb.reset();
    server->Stop();
    fs::remove_all(root);
    return received && resumed ? 0 : 1;
}
