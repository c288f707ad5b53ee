// Post round trips of TFireConnection against the reference data server on
// loopback, beside the same requests (same URL, headers and body bytes) sent
// with plain libcurl: the floor that the connection's own work sits on.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "dataserver/DataServer.h"
#include "dataserver/SessionStore.h"
#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"

namespace {

using namespace tessaro;

std::unique_ptr<dataserver::DataServer> gServer;
std::unique_ptr<TFireConnection> gConnection;
std::string gSecret;
std::string gPrivateKey;

std::string BenchBody(std::size_t bytes) {
    std::string body = R"({"SQL":")";
    while (body.size() + 2 < bytes) {
        body += "select 1 ";
    }
    body.resize(bytes - 2);
    return body + "\"}";
}

std::string EchoUrl() {
    return gConnection->Url() + "/fire/bench/ok";
}

void BM_FirePost(benchmark::State& state) {
    const std::string body = BenchBody(static_cast<std::size_t>(state.range(0)));
    std::string reply;
    for (auto _ : state) {
        if (!gConnection->Post(reply, EchoUrl(), body)) {
            state.SkipWithError(gConnection->ErrMsg().c_str());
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
std::string PlainSignedUrl(const std::string& base, const std::string& token,
                           const std::string& text) {
    char time[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(time, sizeof time, "%Y-%m-%d%%20%H:%M:%S", &local);
    std::string plainTime = time;
    plainTime.replace(10, 3, " ");
    const std::string signed_ = token + plainTime + text + gPrivateKey + gSecret;
    unsigned char digest[16];
    EVP_Digest(signed_.data(), signed_.size(), digest, nullptr, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    return base + "?token=" + token + "&time=" + time + "&sign=" + hex;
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

void BM_PlainCurlPost(benchmark::State& state) {
    const std::string text = BenchBody(static_cast<std::size_t>(state.range(0)));
    const bool compressed = text.size() > TFireConnection::kPlainBodyLimit;
    const std::string token = gConnection->Token();
    std::string reply;
    for (auto _ : state) {
        const std::string url = PlainSignedUrl(EchoUrl(), token, text);
        const std::string body = compressed ? PlainDeflatedUtf16(text) : text;
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Accept-Charset: utf-8");
        headers = curl_slist_append(headers, "Accept-Encoding: zlib");
        headers = curl_slist_append(headers, "Expect:");
        headers =
            curl_slist_append(headers, compressed ? "Content-Type: text/plain; charset=unicode"
                                                  : "Content-Type: text/plain; charset=utf-8");
        if (compressed) {
            headers = curl_slist_append(headers, "Content-Encoding: zlib");
        }
        CURL* curl = curl_easy_init();
        reply.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        if (curl_easy_perform(curl) != CURLE_OK ||
            reply.find("\"ResultBool\":true") == std::string::npos) {
            state.SkipWithError("plain libcurl request failed");
        }
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    state.SetItemsProcessed(state.iterations());
}

void Cases(benchmark::internal::Benchmark* b) {
    for (const int bytes : {200, 100 * 1024}) {
        b->Arg(bytes);
    }
    b->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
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
            const double rate = run.iterations / run.GetAdjustedRealTime();
            const auto slash = name.find('/');
            FRates[name.substr(slash)][name.substr(0, slash)] = rate;
        }
    }
    void PrintRatios() const {
        std::printf("\nrequests per second, ours (TFireConnection::Post) / plain libcurl:\n");
        for (const auto& [params, rates] : FRates) {
            const auto ours = rates.find("BM_FirePost");
            const auto plain = rates.find("BM_PlainCurlPost");
            if (ours != rates.end() && plain != rates.end()) {
                std::printf("  %-40s ratio %.2f (target >= 0.90)\n", params.c_str(),
                            ours->second / plain->second);
            }
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> FRates;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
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
    gConnection = std::make_unique<TFireConnection>("FireConnection1");
    gConnection->SetServerPort(gServer->Port());
    gConnection->SetConnectSecretkey(settings.secretKey);
    if (!gConnection->DoConnect()) {
        std::fprintf(stderr, "connect failed: %s\n", gConnection->ErrMsg().c_str());
        return 1;
    }
    gSecret = settings.secretKey;
    gPrivateKey = gServer->Sessions().Find(gConnection->Token())->privateKey;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    gServer->Stop();
    return 0;
}
