// The download engine receiving one order of four parts from the reference
// file web server on loopback: fetched, joined and moved into the dated
// folder, beside `curl` fetching the same four parts and `cat` joining them
// in the same run. Prints the ratio of the two (aim: the engine at 0.9x of
// curl + cat or better) and the peak resident memory of this process (the
// engine and the in-process server) while it receives: parts stream to disk
// and are joined by the kernel, so the peak must not grow with the part size
// (aim: 64 MiB).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchMeasure.h"
#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/ServerDatabase.h"
#include "dataserver/SqliteTable.h"
#include "reception/DownFileu.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro;

const int kParts = 4;
const std::size_t kPartMiB = bench::Scaled(256, 4);
const int kRounds = bench::Scaled(3, 1);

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
    server->Start();
    server->Database().Run([](sqlite3* db) {
        dataserver::ExecSql(db,
                            "DELETE FROM ZtddDB; INSERT INTO ZtddDB (GRID, ComID, ywzt, FSize, "
                            "FExt, FPath, FCount) VALUES ('B1', '1001', 1, 1, '.bin', 0, 4)");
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

TDownParam OrderB1(const fs::path& received) {
    TDownParam p;
    p.GRID = "B1";
    p.NetName = "B1.bin";
    p.TempPath = (received / "Temp").string() + "/";
    p.Newpath = (received / "day").string() + "/";
    p.NewFile = "B1,bench.bin";
    p.FCount = kParts;
    fs::create_directories(p.TempPath);
    fs::create_directories(p.Newpath);
    return p;
}

std::string CurlAndCat(const std::string& base, const fs::path& folder) {
    std::string command = "cd '" + folder.string() + "' && curl -sf";
    std::string join = " && cat";
    for (int n = 1; n <= kParts; ++n) {
        const std::string part = "B1.bin." + std::to_string(n);
        command += " -o " + part + " " + base + part;
        join += " " + part;
    }
    return command + join + " > B1.bin && rm B1.bin.?";
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("tessaro-downfile-bench-" + std::to_string(::getpid()));
    for (int n = 1; n <= kParts; ++n) {
        bench::WriteFilled(root / "files" / ("B1.bin." + std::to_string(n)), kPartMiB << 20,
                           static_cast<char>(n));
    }
    auto server = StartServer(root / "files");
    const std::string base = "http://127.0.0.1:" + std::to_string(server->Port()) + "/files/";
    auto maindb = NewMaindb(root, server->Port());
    TDownFileSetup setup;
    setup.FileWebUrl = base;
    TDownFile down(*maindb, setup);
    const TDownParam order = OrderB1(root / "received");

    bench::ResetPeak();
    const double before = bench::PeakMiB();
    const double engine = bench::BestOf(kRounds, [&] { down.DownFileByURL(order); });
    const double peak = bench::PeakMiB();
    const std::uintmax_t expected = kParts * (kPartMiB << 20);
    std::error_code error;
    const bool received = fs::file_size(order.Newpath + order.NewFile, error) == expected;

    fs::create_directories(root / "curl");
    const std::string command = CurlAndCat(base, root / "curl");
    const double curlCat = bench::BestOf(kRounds, [&] {
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl + cat failed\n");
        }
    });
    std::printf(
        "one order of %d parts x %zu MiB: engine %.3f s, curl + cat %.3f s, "
        "the engine at %.2fx of curl + cat; peak memory %.1f MiB (%.1f MiB before)%s\n",
        kParts, kPartMiB, engine, curlCat, curlCat / engine, peak, before,
        received ? "" : " -- the order was NOT received");
    maindb.reset();
    server->Stop();
    fs::remove_all(root);
    return received ? 0 : 1;
}
