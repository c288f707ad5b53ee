// Post round trips of TFireConnection on loopback, beside the same requests
// (same URL, headers and body bytes) sent with plain libcurl on one easy handle
// per thread that keeps its connection open: the floor that the connection's
// own work sits on. Against the reference data server, over HTTP and over
// HTTPS with a self-signed certificate made at start.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/SessionStore.h"
#include "fire/FireClientConnect.h"

namespace {

using namespace tessaro;

constexpr const char* kPath = "/fire/bench/ok";

// One server with a signed-in connection to it, and what plain libcurl needs
// to send the same signed requests.
struct Target {
    std::unique_ptr<TFireConnection> connection;
    std::string url;  // of the bench route
    std::string token, privateKey, secret;
    std::string caFile;  // HTTPS only
};

std::vector<std::unique_ptr<dataserver::DataServer>> gServers;
Target gTargets[2];  // HTTP, HTTPS

std::string BenchBody(std::size_t bytes) {
    std::string body = R"({"SQL":")";
    while (body.size() + 2 < bytes) {
        body += "select 1 ";
    }
    body.resize(bytes - 2);
    return body + "\"}";
}

const Target& TargetOf(const benchmark::State& state) {
    return gTargets[state.range(1)];
}

void BM_FirePost(benchmark::State& state) {
    const Target& target = TargetOf(state);
    const std::string body = BenchBody(static_cast<std::size_t>(state.range(0)));
    std::string reply;
    for (auto _ : state) {
        if (!target.connection->Post(reply, target.url, body)) {
            state.SkipWithError(target.connection->ErrMsg().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The same request as Post sends, built by hand for every call with OpenSSL,
// zlib and libcurl directly: sign the URL, widen and deflate a long body.
// The benchmark bodies are ASCII, so widening is a byte copy.
std::string PlainSignedUrl(const Target& target, const std::string& text) {
    char time[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(time, sizeof time, "%Y-%m-%d%%20%H:%M:%S", &local);
    std::string plainTime = time;
    plainTime.replace(10, 3, " ");
    const std::string signed_ = target.token + plainTime + text + target.privateKey + target.secret;
    unsigned char digest[16];
    EVP_Digest(signed_.data(), signed_.size(), digest, nullptr, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    return target.url + "?token=" + target.token + "&time=" + time + "&sign=" + hex;
}

std::string PlainDeflatedUtf16(const std::string& text) {
    std::string wide(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        wide[2 * i] = text[i];
    }
    uLongf size = compressBound(static_cast<uLong>(wide.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(wide.data()), static_cast<uLong>(wide.size()),
              Z_DEFAULT_COMPRESSION);
    packed.resize(size);
    return packed;
}

curl_slist* PlainHeaders(bool compressed) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept-Charset: utf-8");
    headers = curl_slist_append(headers, "Accept-Encoding: zlib");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, compressed ? "Content-Type: text/plain; charset=unicode"
                                                    : "Content-Type: text/plain; charset=utf-8");
    if (compressed) {
        headers = curl_slist_append(headers, "Content-Encoding: zlib");
    }
    return headers;
}

// One easy handle per benchmark thread, kept for all its requests: libcurl
// reuses the open connection (keep-alive) as long as the server keeps it.
void BM_PlainCurlPost(benchmark::State& state) {
    const Target& target = TargetOf(state);
    const std::string text = BenchBody(static_cast<std::size_t>(state.range(0)));
    const bool compressed = text.size() > TFireConnection::kPlainBodyLimit;
    CURL* curl = curl_easy_init();
    std::string reply;
    for (auto _ : state) {
        const std::string url = PlainSignedUrl(target, text);
        const std::string body = compressed ? PlainDeflatedUtf16(text) : text;
        curl_slist* headers = PlainHeaders(compressed);
        reply.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        if (!target.caFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, target.caFile.c_str());
        }
        const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                        reply.find("\"ResultBool\":true") != std::string::npos;
        curl_slist_free_all(headers);
        if (!ok) {
            state.SkipWithError("plain libcurl request failed");
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
}

void Cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "https"});
    for (const int https : {0, 1}) {
        for (const int bytes : {200, 100 * 1024}) {
            b->Args({bytes, https});
        }
    }
    b->Threads(1)->Threads(8)->UseRealTime();
    if (!bench::SmokeMode()) {
        b->MinTime(1.0);
    }
}

BENCHMARK(BM_PlainCurlPost)->Apply(Cases);
BENCHMARK(BM_FirePost)->Apply(Cases);

// Keeps every run's request rate and prints ours/plain per case at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            // Time per request of all threads together: its inverse is the rate.
            FRates[name.substr(slash)][name.substr(0, slash)] = 1.0 / run.GetAdjustedRealTime();
        }
    }
    void PrintRatios() const {
        std::printf("\nrequests per second, TFireConnection::Post / plain libcurl keep-alive:\n");
        for (const auto& [params, rates] : FRates) {
            const auto ours = rates.find("BM_FirePost");
            const auto plain = rates.find("BM_PlainCurlPost");
            if (ours != rates.end() && plain != rates.end()) {
                std::printf("  %-45s ratio %.2f (target >= 0.90)\n", params.c_str(),
                            ours->second / plain->second);
            }
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> FRates;
};

// The reference data server answering the bench route, over HTTP or, with
// a certificate, over HTTPS, and a connection signed in to it.
void StartTarget(Target& target, const std::string& certFile, const std::string& keyFile) {
    dataserver::ServerSettings settings;
    settings.port = 0;
    settings.databasePath = ":memory:";
    settings.logRequests = false;
    settings.secretKey = dataserver::RandomHex32();
    settings.tlsCertFile = certFile;
    settings.tlsKeyFile = keyFile;
    auto& server = gServers.emplace_back(std::make_unique<dataserver::DataServer>(settings));
    server->AddFireRoute("fire/bench/ok", [](const dataserver::FireRequest&) {
        return dataserver::FireReply::Ok("ok");
    });
    server->Start();
    target.caFile = certFile;
    target.connection = std::make_unique<TFireConnection>("FireConnection1");
    target.connection->SetIsHttps(!certFile.empty());
    target.connection->SetCaFile(certFile);
    target.connection->SetServerPort(server->Port());
    target.connection->SetConnectSecretkey(settings.secretKey);
    if (!target.connection->DoConnect()) {
        throw std::runtime_error("connect failed: " + target.connection->ErrMsg());
    }
    target.url = target.connection->Url() + kPath;
    target.token = target.connection->Token();
    target.privateKey = server->Sessions().Find(target.token)->privateKey;
    target.secret = settings.secretKey;
}

// A self-signed certificate for 127.0.0.1, made for this run.
void MakeCertificate(const std::string& cert, const std::string& key) {
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
        throw std::runtime_error("openssl could not make the test certificate");
    }
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char folder[] = "/tmp/tessaro-connection-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        const std::string cert = std::string(folder) + "/cert.pem";
        const std::string key = std::string(folder) + "/key.pem";
        StartTarget(gTargets[0], "", "");
        MakeCertificate(cert, key);
        StartTarget(gTargets[1], cert, key);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    bench::BenchArguments args(argc, argv);
    benchmark::Initialize(&args.Count(), args.Values());
    if (benchmark::ReportUnrecognizedArguments(args.Count(), args.Values())) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    for (auto& server : gServers) {
        server->Stop();
    }
    std::filesystem::remove_all(folder);
    return 0;
}
