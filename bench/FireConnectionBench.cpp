// Post round trips of TFireConnection on loopback, beside the same requests
// (same URL, headers and body bytes) sent with plain libcurl on one easy handle
// per thread that keeps its connection open: the floor that the connection's
// own work sits on. Over HTTP against the reference data server, over HTTPS
// against a TLS server with a self-signed certificate made at start.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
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

#include "BenchSmoke.h"
#include "dataserver/DataServer.h"
#include "dataserver/SessionStore.h"
#include "fire/FireClientConnect.h"

namespace {

using namespace tessaro;

constexpr const char* kPath = "/fire/bench/ok";
constexpr const char* kOkReply = R"({"ResultBool":true,"ResultOut":"ok"})";

// One server with a signed-in connection to it, and what plain libcurl needs
// to send the same signed requests.
struct Target {
    std::unique_ptr<TFireConnection> connection;
    std::string url;  // of the bench route
    std::string token, privateKey, secret;
    std::string caFile;  // HTTPS only
};

std::unique_ptr<dataserver::DataServer> gServer;
std::unique_ptr<httplib::SSLServer> gTlsServer;
std::thread gTlsThread;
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

void StartHttpTarget() {
    dataserver::ServerSettings settings;
    settings.port = 0;
    settings.databasePath = ":memory:";
    settings.logRequests = false;
    settings.secretKey = dataserver::RandomHex32();
    gServer = std::make_unique<dataserver::DataServer>(settings);
    gServer->AddFireRoute("fire/bench/ok", [](const dataserver::FireRequest&) {
        return dataserver::FireReply::Ok("ok");
    });
    gServer->Start();
    Target& target = gTargets[0];
    target.connection = std::make_unique<TFireConnection>("FireConnection1");
    target.connection->SetServerPort(gServer->Port());
    target.connection->SetConnectSecretkey(settings.secretKey);
    if (!target.connection->DoConnect()) {
        throw std::runtime_error("connect failed: " + target.connection->ErrMsg());
    }
    target.url = target.connection->Url() + kPath;
    target.token = target.connection->Token();
    target.privateKey = gServer->Sessions().Find(target.token)->privateKey;
    target.secret = settings.secretKey;
}

// A TLS server answering the bench route as the reference server does (it
// checks no signature), with a certificate for 127.0.0.1 made for this run.
void StartHttpsTarget(const std::string& folder) {
    const std::string cert = folder + "/cert.pem";
    const std::string key = folder + "/key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
        throw std::runtime_error("openssl could not make the test certificate");
    }
    gTlsServer = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // Replies go out at once instead of waiting for the peer's delayed
    // acknowledgement of the head (Nagle), which would hide the client's costs.
    gTlsServer->set_tcp_nodelay(true);
    gTlsServer->set_keep_alive_max_count(100000);
    gTlsServer->Post(kPath, [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kOkReply, "text/plain; charset=utf-8");
    });
    const int port = gTlsServer->bind_to_any_port("127.0.0.1");
    gTlsThread = std::thread([] { gTlsServer->listen_after_bind(); });
    while (!gTlsServer->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Target& target = gTargets[1];
    target.connection = std::make_unique<TFireConnection>("FireConnection1");
    target.connection->SetIsHttps(true);
    target.connection->SetServerPort(port);
    target.connection->SetCaFile(cert);
    target.connection->SetToken("BENCHTOKEN");
    target.connection->SetConnectSecretkey(gTargets[0].secret);
    target.url = "https://127.0.0.1:" + std::to_string(port) + kPath;
    target.token = "BENCHTOKEN";
    target.secret = gTargets[0].secret;
    target.caFile = cert;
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
        StartHttpTarget();
        StartHttpsTarget(folder);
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
    gTlsServer->stop();
    gTlsThread.join();
    gServer->Stop();
    std::filesystem::remove_all(folder);
    return 0;
}
