// The update component's file walk against the reference update service.
//
// 1. A walk over 50 files that are all unchanged (every one skipped by its
//    MD5), beside `md5sum` reading the same 50 files in this run.
// 2. The peak memory of this process (the component and the in-process
//    server) while one large file (200 MiB) is fetched: the download streams
//    to disk, so the peak must stay far below the file's size (aim: 64 MiB).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMeasure.h"
#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/UpdatePublish.h"
#include "update/UDownu.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro;
using bench::BestOf;
using bench::PeakMiB;
using bench::ResetPeak;
using bench::WriteFilled;

// Fifty data files plus the program file make the 51 files that the walk report counts.
const int kFiles = 50;
const std::size_t kSmallFileBytes = bench::Scaled(1 << 20, 16 << 10);
// Both the walk and md5sum are timed with the same round count.
const int kRounds = bench::Scaled(5, 1);
const std::size_t kLargeFileMiB = bench::Scaled(200, 8);

// The appId here is the same as the AppID that NewDown sets.
void Publish(const fs::path& releases, const fs::path& from) {
    dataserver::ReleaseInfo info;
    info.appId = "150507";
    info.appVer = "9.9.9";
    info.exeFile = "tessaro";
    dataserver::PublishRelease(releases, info, from);
}

std::unique_ptr<TUDown> NewDown(const fs::path& program, int port) {
    TUDownHost host;
    host.Folders.programFile = (program / "tessaro").string();
    host.Folders.programFolder = program.string() + "/";
    host.LockFile = (program / "update.lock").string();
    host.RecordFile = (program / "update.json").string();
    // No file is ever reported as in use, so nothing is held back for that reason.
    host.FileInUse = [](const std::string&) { return false; };
    auto down = std::make_unique<TUDown>(std::move(host));
    down->AppID = "150507";
    // The settings ask for port 0, so the real port is read back with server.Port().
    down->InfoFileURL = "http://127.0.0.1:" + std::to_string(port) + "/data/api?v=2";
    return down;
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("tessaro-update-bench-" + std::to_string(::getpid()));
    const fs::path release = root / "release", program = root / "program";
    std::string md5sumCommand = "md5sum";
    for (int k = 0; k < kFiles; ++k) {
        const std::string name = "data/file" + std::to_string(k) + ".bin";
        // The release and program copies share size and fill byte, so every MD5 matches and the
        // walk finds nothing to change. The fill byte k differs from file to file.
        WriteFilled(release / name, kSmallFileBytes, static_cast<char>(k));
        WriteFilled(program / name, kSmallFileBytes, static_cast<char>(k));
        // Paths are single-quoted. The temporary root contains no quote characters.
        md5sumCommand += " '" + (program / name).string() + "'";
    }
    WriteFilled(program / "tessaro", 1024, 'p');
    WriteFilled(release / "tessaro", 1024, 'p');
    Publish(root / "releases", release);

    dataserver::ServerSettings settings;
    settings.port = 0;
    // ":memory:" keeps the server's SQLite database off disk.
    settings.databasePath = ":memory:";
    settings.secretKey = "00000000000000000000000000000000";
    settings.logRequests = false;
    settings.releasesFolder = (root / "releases").string();
    dataserver::DataServer server(settings);
    server.Start();

    auto down = NewDown(program, server.Port());
    const double walk = BestOf(kRounds, [&] { down->CheckUpdate(""); });
    const double md5sum = BestOf(kRounds, [&] {
        // A failing md5sum is reported, but its time is still kept.
        if (std::system((md5sumCommand + " > /dev/null").c_str()) != 0) {
            std::fprintf(stderr, "md5sum failed\n");
        }
    });
    std::printf(
        "walk over %d unchanged files of %zu KiB: %.2f ms, md5sum of the same: %.2f ms, "
        "ratio %.2fx\n",
        kFiles + 1, kSmallFileBytes >> 10, walk * 1e3, md5sum * 1e3, walk / md5sum);

    fs::remove_all(release);
    // The release is replaced by one large file and published again.
    WriteFilled(release / "large.bin", kLargeFileMiB << 20, 'L');
    Publish(root / "releases", release);
    // A fresh TUDown is used, so the fetch shares no state with the instance used for the walk.
    auto fetcher = NewDown(program, server.Port());
    // The peak is reset right before the fetch, so the walk's memory use is not counted.
    ResetPeak();
    const double before = PeakMiB();
    const double fetch = BestOf(1, [&] { fetcher->CheckUpdate(""); });
    const double peak = PeakMiB();
    // The exit status is 1 when the fetched file is missing or the wrong size.
    const bool fetched = fs::file_size(program / "large.bin") == (kLargeFileMiB << 20);
    std::printf(
        "fetch of one %zu MiB file: %.2f s, peak memory %.1f MiB (%.1f MiB before), "
        "%.3fx the file's size%s\n",
        kLargeFileMiB, fetch, peak, before, peak / static_cast<double>(kLargeFileMiB),
        fetched ? "" : " -- the file was NOT fetched");
    server.Stop();
    fs::remove_all(root);
    return fetched ? 0 : 1;
}
