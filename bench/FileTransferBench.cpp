// A large file from the reference server's file store: DownloadChunkFile in
// 1 MiB chunks and DownloadFile, beside curl fetching the same bytes from
// the same server (the whole download's path) in the same run; times, ratios
// and peak resident memory. The server runs in this process, so the peaks
// hold its share too (one chunk reply, or a streamed file).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchMeasure.h"
#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/SessionStore.h"
#include "fire/FireClientConnect.h"
#include "fire/FireJson.h"
#include "platform/MemoryTuning.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Holds one path's figures: the seconds of its single timed run and its peak resident memory in
// MiB. RunCurl takes the peak from the children's usage; the other two take it from this process
// after a reset.
struct Figures {
    double seconds = 0;
    double peakMiB = 0;
};

// Turns each space into %20 and copies every other character, so "a b" becomes "a%20b".
std::string UrlForCurl(const std::string& url) {
    std::string out;
    for (const char c : url) {
        out += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    return out;
}

// curl posts the whole-download request and writes the reply to `target`;
// its peak memory is that of the child process.
Figures RunCurl(TFireConnection& connection, const fs::path& folder, const fs::path& target) {
    // The request body goes to a file and is posted with --data-binary, so curl sends its bytes
    // unchanged.
    Json body;
    body["VirtualPath"] = "bench";
    body["RemoteFile"] = "large.bin";
    std::ofstream(folder / "body.json") << JsonDump(body);
    // With -f, curl exits nonzero on an HTTP error status, so system() fails and the lambda below
    // ends the program with 1.
    const std::string command =
        "curl -s -f -o '" + target.string() + "' -H 'Content-Type: text/plain; charset=utf-8' " +
        "--data-binary @'" + (folder / "body.json").string() + "' '" +
        UrlForCurl(connection.TokenUrl(connection.Url() + "/fire/file/downloadfile")) + "'";
    Figures figures;
    figures.seconds = bench::BestOf(1, [&] {
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            std::exit(1);
        }
    });
    // ru_maxrss is the largest peak among the children waited for so far, in KiB on Linux, hence
    // the division by 1024. RunCurl runs before anything else in main, so only this command's
    // processes count.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    figures.peakMiB = static_cast<double>(children.ru_maxrss) / 1024.0;
    return figures;
}

Figures RunChunked(TFireConnection& connection, const fs::path& target) {
    // Clears the high-water mark so that the peak read afterwards covers this download and not the
    // earlier file writing.
    bench::ResetPeak();
    Figures figures;
    figures.seconds = bench::BestOf(1, [&] {
        std::string error;
        // 1 << 20 asks for 1 MiB per chunk. Any failure ends the whole program with 1.
        if (!connection.DownloadChunkFile(error, "bench", "large.bin", target.string(), 1 << 20,
                                          {})) {
            std::fprintf(stderr, "DownloadChunkFile failed: %s\n", error.c_str());
            std::exit(1);
        }
    });
    figures.peakMiB = bench::PeakMiB();
    return figures;
}

Figures RunWhole(TFireConnection& connection, std::size_t size) {
    bench::ResetPeak();
    Figures figures;
    // The reply is held whole in `bytes`, so this path's peak includes the file's full size. A
    // reply of the wrong length counts as a failure, and this is the only check made on its
    // content.
    figures.seconds = bench::BestOf(1, [&] {
        std::string bytes;
        std::string error;
        if (!connection.DownloadFile(bytes, error, "bench", "large.bin") || bytes.size() != size) {
            std::fprintf(stderr, "DownloadFile failed: %s\n", error.c_str());
            std::exit(1);
        }
    });
    figures.peakMiB = bench::PeakMiB();
    return figures;
}

// Compares the files in 1 MiB blocks. They count as equal when every pair of reads yields the same
// count and bytes, and both streams stop in the same pass.
bool SameFiles(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::string x(1 << 20, '\0');
    std::string y(1 << 20, '\0');
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount() ||
            x.compare(0, static_cast<std::size_t>(left.gcount()), y, 0,
                      static_cast<std::size_t>(right.gcount())) != 0) {
            return false;
        }
    }
    return !left && !right;
}

void Print(const char* name, const Figures& figures, const Figures& curl, std::size_t size) {
    // Throughput is size / 2^20 / seconds, so 256 MiB in 0.5 s gives 512 MiB/s. The ratio is time
    // over curl's time, so below 1 is faster than curl, and curl's own row shows 1.00x.
    std::printf("%-36s %8.3f s %8.1f MiB/s %6.2fx curl  peak RSS %7.1f MiB\n", name,
                figures.seconds, static_cast<double>(size) / (1 << 20) / figures.seconds,
                figures.seconds / curl.seconds, figures.peakMiB);
}

}  // namespace
}  // namespace tessaro

int main() {
    using namespace tessaro;
    // As in the programs whose parts run here.
    platform::KeepFreedMemoryForReuse();
    // 256 MiB in a full run and 2 MiB in smoke mode, shifted into bytes.
    const std::size_t size = std::size_t(bench::Scaled(256, 2)) << 20;
    const fs::path folder =
        fs::temp_directory_path() / ("tessaro-file-bench-" + std::to_string(getpid()));
    bench::WriteFilled(folder / "store" / "large.bin", size, 7);

    dataserver::ServerSettings settings;
    settings.port = 0;
    settings.databasePath = ":memory:";
    settings.logRequests = false;
    settings.secretKey = dataserver::RandomHex32();
    settings.fileStores["bench"] = (folder / "store").string();
    auto server = std::make_unique<dataserver::DataServer>(settings);
    server->Start();
    TFireConnection connection("FireConnection1");
    connection.SetServerPort(server->Port());
    connection.SetConnectSecretkey(settings.secretKey);
    // One MiB of room above the file's size, so that DownloadFile's single reply holding the whole
    // file is accepted.
    connection.SetMaxReplySize(size + (std::size_t{1} << 20));
    if (!connection.DoConnect()) {
        std::fprintf(stderr, "connect failed: %s\n", connection.ErrMsg().c_str());
        return 1;
    }

    const Figures curl = RunCurl(connection, folder, folder / "curl.bin");
    const Figures chunked = RunChunked(connection, folder / "chunked.bin");
    const Figures whole = RunWhole(connection, size);
    const fs::path original = folder / "store" / "large.bin";
    const bool same =
        SameFiles(original, folder / "curl.bin") && SameFiles(original, folder / "chunked.bin");
    std::printf("%zu MiB from the file store (same bytes: %s)\n", size >> 20, same ? "yes" : "no");
    Print("curl (whole download path)", curl, curl, size);
    Print("DownloadChunkFile (1 MiB chunks)", chunked, curl, size);
    Print("DownloadFile", whole, curl, size);
    // For example, peaks of 40 MiB chunked and 300 MiB whole print 13.3%.
    std::printf("the chunked path's peak is %.1f%% of the whole path's\n",
                100.0 * chunked.peakMiB / whole.peakMiB);
    server->Stop();
    // The error_code overload keeps a failed cleanup from throwing before the exit status is
    // returned.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return same ? 0 : 1;
}
