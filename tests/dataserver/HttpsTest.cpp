// The server over HTTPS with a certificate made for the test.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/DataServer.h"
#include "fire/FireJson.h"
#include "platform/HttpClient.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"
#include "tests/dataserver/SignInBody.h"
#include "tests/dataserver/SignedClient.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;
using testing::SignInBody;

// Holds the paths of the two PEM files MakeCertificate writes, not their contents. Because the
// certificate is self-signed, its path also serves as the CA file a client trusts.
struct PemFiles {
    std::string cert;
    std::string key;
};

// Opens `path` for writing, passes the FILE to `write` and throws unless `write` returns 1, the
// success value of OpenSSL's PEM_write_* functions. The unique_ptr closes the file on every exit,
// the throw included.
void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), std::fclose);
    if (!file || write(file.get()) != 1) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A self-signed certificate for 127.0.0.1, valid for a day.
PemFiles MakeCertificate(const std::string& name) {
    // A 2048-bit RSA key. The EVP_PKEY_free deleter frees it even when a throw below leaves the
    // function early.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
    // Version value 2 encodes X.509 v3, the version that carries the subjectAltName extension
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity starts 60 seconds in the past, so the certificate is already valid when the server
    // loads it a moment later.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    // Validity ends 24 * 3600 = 86400 seconds from now, one day.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // A length of -1 tells OpenSSL to take the length of the NUL-terminated string.
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed, so trusting this one file is
    // enough to verify the server.
    X509_set_issuer_name(cert.get(), subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names this certificate as both issuer and subject. X509V3_EXT_conf_nid needs it
    // to build the extension.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, void (*)(X509_EXTENSION*)> altName(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1"),
        X509_EXTENSION_free);
    X509_add_ext(cert.get(), altName.get(), -1);
    // X509_sign returns 0 on failure. The certificate is signed with its own key over SHA-256.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the test certificate");
    }
    const std::string dir = ::testing::TempDir();
    // The caller's `name` keeps the files of different tests apart in gtest's shared TempDir.
    PemFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    WritePem(files.cert, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    WritePem(files.key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

// libcurl write callback that appends size * count bytes to the std::string given as
// CURLOPT_WRITEDATA. Returning any other count would make libcurl abort the transfer with a write
// error.
size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The transfer's CURLcode and the collected response body. The HTTP status is not kept, so callers
// judge success by the code and the body's text.
struct Posted {
    CURLcode code = CURLE_OK;
    std::string body;
};

// A plain libcurl POST that trusts only `caFile` (the system's CAs when empty).
Posted PostTo(const std::string& url, const std::string& body, const std::string& caFile) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    Posted posted;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // CURLOPT_POSTFIELDS turns the request into a POST and uses `body`'s buffer in place. The
    // reference parameter stays alive until curl_easy_perform returns.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    // Bounds the whole transfer to 20 seconds, so a server that never answers fails the test
    // instead of hanging it.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &posted.body);
    // With an empty caFile, libcurl keeps its default CA store, which lacks the self-signed test
    // certificate. That is how the untrusted case below comes to fail verification.
    if (!caFile.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
    }
    posted.code = curl_easy_perform(curl.get());
    return posted;
}

TEST(Https, AClientTrustingTheCertificateSignsIn) {
    const PemFiles pem = MakeCertificate("https-server");
    ServerSettings settings;
    // Setting both files makes the test server listen with TLS.
    settings.tlsCertFile = pem.cert;
    settings.tlsKeyFile = pem.key;
    TestDataServer server(settings);
    const std::string https = "https://127.0.0.1:" + std::to_string(server.Port());

    const Posted trusted =
        PostTo(https + "/fire/author/Connect", SignInBody(server.Secret()), pem.cert);
    // ASSERT stops the test here with libcurl's text for the code, because the body checks below
    // are meaningless without a transfer.
    ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
    EXPECT_EQ(ParseJsonObject(trusted.body)["ResultBool"], true);

    const Posted untrusted =
        PostTo(https + "/fire/author/Connect", SignInBody(server.Secret()), "");
    // Without the test certificate in the trust store, verifying the server's certificate must
    // fail with exactly this code.
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
    const Posted plain =
        PostTo(server.BaseUrl() + "/fire/author/Connect", SignInBody(server.Secret()), "");
    EXPECT_NE(plain.code, CURLE_OK);
}

// Clients that keep their connection open and post signed requests, several
// at once and connecting anew each round: every request is answered (kept
// connections yield their worker only while every worker is busy).
TEST(Https, KeptConnectionsOfConcurrentClientsStayServed) {
    const PemFiles pem = MakeCertificate("https-kept");
    ServerSettings settings;
    settings.tlsCertFile = pem.cert;
    settings.tlsKeyFile = pem.key;
    TestDataServer server(settings);
    const std::string base =
        "https://127.0.0.1:" + std::to_string(server.Port()) + "/fire/func/getservertime";
    // Each call to signedUrl signs anew, so every request carries its own signed query for the
    // body "{}".
    const testing::SignedClient signer(server);
    const auto signedUrl = [&] { return base + "?" + signer.Query("{}"); };
    // 8 clients × 40 rounds make 320 connections. With 4 posts on each, that is 1280 requests, all
    // of which must succeed.
    constexpr int kClients = 8;
    constexpr int kRounds = 40;  // each round's clients connect anew
    constexpr int kPosts = 4;
    // Atomic because all client threads of a round bump it at the same time.
    std::atomic<int> failed{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // Captures by reference. Every referenced object outlives the threads, because each
            // round joins its threads before the loop moves on.
            clients.emplace_back([&] {
                std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
                std::string reply;
                curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "{}");
                curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
                curl_easy_setopt(curl.get(), CURLOPT_CAINFO, pem.cert.c_str());
                curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
                curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
                // Reusing one easy handle for all four posts lets libcurl keep the TLS connection
                // open between them.
                for (int i = 0; i < kPosts; ++i) {
                    reply.clear();
                    const std::string url = signedUrl();
                    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
                    // Counts both transport errors and replies lacking the exact text
                    // "ResultBool":true. The check is textual, so it needs that spelling with no
                    // space.
                    if (curl_easy_perform(curl.get()) != CURLE_OK ||
                        reply.find("\"ResultBool\":true") == std::string::npos) {
                        ++failed;
                    }
                }
            });
        }
        // Joining before the next round means rounds never overlap, and every round opens fresh
        // connections.
        for (auto& client : clients) {
            client.join();
        }
    }
    EXPECT_EQ(failed.load(), 0);
}

// Range reaches the file answers over TLS as over plain HTTP, and never the
// HTTP library, which would refuse a Range it cannot parse.
TEST(Https, FileAnswersTakeTheirRangesThemselves) {
    const PemFiles pem = MakeCertificate("https-files");
    const tessaro::testing::TempFolder files("tessaro-https-files");
    // A 10-byte file keeps the expected ranges easy to write out.
    tessaro::testing::WriteFile(files / "f.bin", "0123456789");
    ServerSettings settings;
    settings.tlsCertFile = pem.cert;
    settings.tlsKeyFile = pem.key;
    settings.filesFolder = files.Path();
    TestDataServer server(settings);
    platform::HttpRequest request;
    request.method = "GET";
    request.url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/files/f.bin";
    request.caFile = pem.cert;

    // An inclusive range: bytes 2 to 4 are the 3 bytes "234", reported as bytes 2-4/10.
    request.headers = {{"Range", "bytes=2-4"}};
    const platform::HttpResponse part = platform::HttpSend(request);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.Header("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(part.body, "234");

    // An unparseable Range is ignored, and the whole file comes back with status 200.
    request.headers = {{"Range", "bytes=abc"}};
    const platform::HttpResponse whole = platform::HttpSend(request);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
}

TEST(Https, ServerRefusesToStartWithoutAUsableCertificateAndKey) {
    const PemFiles pem = MakeCertificate("https-refused");
    // A second certificate whose key does not match the first, for the mismatched-pair case.
    const PemFiles other = MakeCertificate("https-other");
    const struct {
        std::string what, cert, key, message;
    } cases[] = {
        {"certificate only", pem.cert, "", "both --tls-cert and --tls-key"},
        {"key only", "", pem.key, "both --tls-cert and --tls-key"},
        {"missing file", pem.cert + ".none", pem.key, "cannot load the TLS certificate"},
        {"key of another certificate", pem.cert, other.key, "cannot load the TLS certificate"},
    };
    for (const auto& c : cases) {
        ServerSettings settings;
        // A secret and an in-memory database are filled in, so the TLS files are the only setting
        // that varies between cases.
        settings.secretKey = "K";
        settings.databasePath = ":memory:";
        settings.tlsCertFile = c.cert;
        settings.tlsKeyFile = c.key;
        try {
            // DataServer is built directly. If construction does not throw, ADD_FAILURE records
            // the case by name.
            DataServer server(settings);
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
    }
}

}  // namespace
}  // namespace tessaro::dataserver
