/*
 * Tests the platform HTTP client against loopback servers. EncodeUrlForTransport is checked on its
 * own. HttpSend is then driven through plain requests, transport failures, connection reuse over
 * sequential and concurrent calls, a server restart, throwing body sinks, piece sizes, cookies and
 * TLS trust. CountingServer answers on a background thread and records each distinct client port,
 * so Connections() counts the TCP connections HttpSend opened; several tests rely on HttpSend
 * keeping connections between separate calls. HttpsTrust makes two self-signed certificates once
 * per suite and hands an SSLServer to CountingServer.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestServer.h"

namespace tessaro::platform {
namespace {

// Only characters a URL cannot carry are escaped. A space becomes %20, while an existing %20 and
// the reserved / ? & = : stay as they are. A non-ASCII character becomes its UTF-8 bytes, each
// percent-escaped. Quotes, angle brackets, the bar and braces are escaped too.
TEST(EncodeUrlForTransport, EscapesOnlyWhatCannotStandInAUrl) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"http://h:1/p?time=2026-12-14 05:06:07&sign=AB",
         "http://h:1/p?time=2026-12-14%2005:06:07&sign=AB"},
        {"http://h/a%20b?x=1&y=a/b", "http://h/a%20b?x=1&y=a/b"},
        {"http://h/中", "http://h/%E4%B8%AD"},
        {"http://h/?q=\"<x>\"|{}", "http://h/?q=%22%3Cx%3E%22%7C%7B%7D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeUrlForTransport(c.in), c.out);
    }
}

TEST(HttpSend, ReturnsStatusReasonHeadersAndBody) {
    // The handler echoes X-In back as X-Echo and answers with the method and the body, so the test
    // can see which method HttpSend chose; the path /missing gets 404.
    testing::ScriptedServer server([](const httplib::Request& r, httplib::Response& res) {
        res.status = r.path == "/missing" ? 404 : 200;
        res.set_header("X-Echo", r.get_header_value("X-In"));
        res.set_content(r.method + ":" + r.body, "text/plain");
    });
    HttpRequest request;
    request.url = server.BaseUrl() + "/p";
    request.headers = {{"X-In", "v"}, {"Content-Type", "text/plain"}};
    // No method is set here, so the "POST:" prefix in the echo shows the method HttpSend uses by
    // default; the 100000-byte body must arrive whole.
    request.body = std::string(100000, 'z');
    const HttpResponse response = HttpSend(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    // Header lookup ignores case, since the server sent X-Echo.
    EXPECT_EQ(response.Header("x-echo"), "v");
    EXPECT_EQ(response.body, "POST:" + request.body);

    request.url = server.BaseUrl() + "/missing";
    // Only the method and URL change; the reason phrase must follow the status, as "Not Found" for
    // 404.
    request.method = "GET";
    const HttpResponse missing = HttpSend(request);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
}

TEST(HttpSend, TransportFailuresThrowWithoutTheQuery) {
    HttpRequest request;
    // Nothing is expected to listen on port 1 of loopback, so the connection fails; the HttpError
    // text must not include the query string, which here carries a token.
    request.url = "http://127.0.0.1:1/p?token=SECRET";
    try {
        HttpSend(request);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
    // A failing https connection must also surface as HttpError and not as another exception type.
    request.url = "https://127.0.0.1:1/";
    EXPECT_THROW(HttpSend(request), HttpError);
}

// A loopback server answering every POST with its body and GET with the
// request's Cookie header. It counts the TCP connections its requests arrived
// on: each has a client port of its own.
class CountingServer {
  public:
    // `port` 0 picks a free one; a stopped server's port may be taken again.
    explicit CountingServer(int port = 0, std::unique_ptr<httplib::Server> server = nullptr)
        : FServer(server ? std::move(server) : std::make_unique<httplib::Server>()) {
        // A high per-connection request limit keeps the server from closing a kept connection
        // during the loops below, so Connections() reflects only the client's reuse.
        FServer->set_keep_alive_max_count(100000);
        // Stopping waits for idle kept connections up to this time-out.
        FServer->set_keep_alive_timeout(1);
        FServer->Post(".*", [this](const httplib::Request& r, httplib::Response& res) {
            Count(r);
            res.set_content(r.body, "text/plain");
        });
        FServer->Get(".*", [this](const httplib::Request& r, httplib::Response& res) {
            Count(r);
            res.set_header("Set-Cookie", "session=abc");
            res.set_content(r.get_header_value("Cookie"), "text/plain");
        });
        // With port 0, bind_to_any_port returns the chosen port or -1; with a given port, a failed
        // bind_to_port maps to -1, so both failures reach the throw.
        FPort = port == 0 ? FServer->bind_to_any_port("127.0.0.1")
                          : (FServer->bind_to_port("127.0.0.1", port) ? port : -1);
        if (FPort <= 0) {
            throw std::runtime_error("test server could not bind");
        }
        // listen_after_bind blocks, so it runs on its own thread; the loop below waits until it
        // serves, so a test's first request does not race the start.
        FThread = std::thread([this] { FServer->listen_after_bind(); });
        while (!FServer->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // stop() makes listen_after_bind return, so the join cannot hang, and the port is then free
    // for a later CountingServer.
    ~CountingServer() {
        FServer->stop();
        FThread.join();
    }
    int Port() const { return FPort; }
    std::string Url(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(FPort) + "/p";
    }
    std::size_t Connections() const {
        std::lock_guard guard(FLock);
        return FClientPorts.size();
    }

  private:
    // Each connection has its own client port, so a set of ports counts connections rather than
    // requests.
    void Count(const httplib::Request& r) {
        std::lock_guard guard(FLock);
        FClientPorts.insert(r.remote_port);
    }

    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    int FPort = 0;
    mutable std::mutex FLock;
    // Guarded by FLock because handlers run on server threads while the test thread calls
    // Connections().
    std::set<int> FClientPorts;
};

// Sets no method, so HttpSend's default applies, which the first HttpSend test shows to be POST
// for a request with a body.
HttpRequest EchoPost(const std::string& url, std::string body) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Content-Type", "text/plain"}};
    request.body = std::move(body);
    return request;
}

TEST(HttpSendConnections, SequentialRequestsTravelOverOneConnection) {
    CountingServer server;
    for (int i = 0; i < 40; ++i) {
        // Small and large bodies alike.
        const std::string body = std::string(i % 2 ? 100 * 1024 : 200, 'a') + std::to_string(i);
        const HttpResponse response = HttpSend(EchoPost(server.Url(), body));
        ASSERT_EQ(response.status, 200);
        ASSERT_EQ(response.body, body);
    }
    // One connection for 40 separate calls shows HttpSend keeps the connection and reuses it
    // between calls.
    EXPECT_EQ(server.Connections(), 1u);
}

// Eight threads post 25 times each. A connection carries one request at a time, so at most
// kThreads connections are ever needed, and no more may be opened.
TEST(HttpSendConnections, ConcurrentRequestsOpenNoMoreConnectionsThanRunAtOnce) {
    CountingServer server;
    constexpr int kThreads = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string body = std::to_string(t) + ":" + std::to_string(i);
                const HttpResponse response = HttpSend(EchoPost(server.Url(), body));
                // Failures are counted atomically instead of asserted inside the worker threads.
                if (response.status != 200 || response.body != body) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(server.Connections(), static_cast<std::size_t>(kThreads));
}

// The kept connection of the first server is dead when the second one
// answers on the same port: the post must go out again on a new connection,
// body and all.
TEST(HttpSendConnections, APostAfterTheServerClosedTheKeptConnectionSucceeds) {
    int port = 0;
    {
        // Destroying this server at the end of the scope closes its side of the connection
        // HttpSend has kept.
        CountingServer first;
        port = first.Port();
        ASSERT_EQ(HttpSend(EchoPost(first.Url(), "before")).body, "before");
    }
    // Binding the same port makes HttpSend's kept connection for this host and port stale.
    CountingServer second(port);
    const std::string body(100 * 1024, 'z');
    const HttpResponse response = HttpSend(EchoPost(second.Url(), body));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body);
    // The stale connection was opened to the first server, so the second server sees only the new
    // one.
    EXPECT_EQ(second.Connections(), 1u);
}

// A sink that throws (a full disk, a folder without write access) ends only
// its own request: the exception reaches the caller, and the pooled handle
// and connection serve the next requests as usual.
TEST(HttpSendConnections, ASinkThatThrowsEndsOnlyItsOwnRequest) {
    CountingServer server;
    HttpRequest failing = EchoPost(server.Url(), std::string(300 * 1024, 'b'));
    failing.onBody = [](const HttpBodyPiece&) -> bool {
        throw std::runtime_error("cannot write the file");
    };
    // The inner catch checks that the sink's message arrives unchanged and rethrows, so
    // EXPECT_THROW still sees a std::runtime_error.
    EXPECT_THROW(
        {
            try {
                HttpSend(failing);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "cannot write the file");
                throw;
            }
        },
        std::runtime_error);
    // The same server must keep answering correctly after the throw.
    for (int i = 0; i < 3; ++i) {
        const HttpResponse response = HttpSend(EchoPost(server.Url(), "after" + std::to_string(i)));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "after" + std::to_string(i));
    }
}

TEST(HttpSendConnections, ASinkGetsPiecesNoLargerThanItAsks) {
    CountingServer server;
    const std::string body(1 << 20, 'p');
    // The values 0, 100 and 4096 cover the default, a size below the floor and one above it.
    for (const std::size_t asked : {std::size_t{0}, std::size_t{100}, std::size_t{4096}}) {
        HttpRequest request = EchoPost(server.Url(), body);
        request.bodyPieceBytes = asked;
        std::size_t largest = 0;
        std::size_t total = 0;
        request.onBody = [&](const HttpBodyPiece& piece) {
            largest = std::max(largest, piece.bytes.size());
            total += piece.bytes.size();
            return true;
        };
        HttpSend(request);
        // The pieces must add up to the whole 1 MiB echo; with 4096, 1048576 bytes need at least
        // 256 pieces.
        EXPECT_EQ(total, body.size()) << asked;
        // 0 is the default of 512 KiB; below 1 KiB is taken as 1 KiB.
        EXPECT_LE(largest, asked == 0 ? std::size_t{512} << 10 : std::max<std::size_t>(asked, 1024))
            << asked;
    }
}

// The GET handler sets session=abc and echoes any Cookie header back, so a non-empty body on the
// second pass would mean the first response's cookie was kept.
TEST(HttpSendConnections, CookiesLiveForOneRequestOnly) {
    CountingServer server;
    HttpRequest request;
    request.method = "GET";
    request.url = server.Url();
    // Cookies are allowed, yet they must not outlive the call.
    request.allowCookies = true;
    for (int i = 0; i < 2; ++i) {
        const HttpResponse response = HttpSend(request);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "") << "a cookie of an earlier request was sent";
    }
}

// A self-signed certificate for 127.0.0.1 made with the openssl tool, one set
// per test suite.
class HttpsTrust : public ::testing::Test {
  protected:
    // Each certificate is made once per suite, since every openssl run generates a new RSA key.
    static void SetUpTestSuite() {
        FTrusted = MakeCertificate("tessaro-test-trusted");
        FStranger = MakeCertificate("tessaro-test-stranger");
    }

    struct Certificate {
        std::string cert, key;
    };

    static Certificate MakeCertificate(const std::string& name) {
        const std::string base = ::testing::TempDir() + "/" + name;
        Certificate made{base + "-cert.pem", base + "-key.pem"};
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            made.key + " -out " + made.cert + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("openssl could not make a test certificate");
        }
        return made;
    }

    static std::unique_ptr<httplib::Server> TlsServer(const Certificate& c) {
        return std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
    }

    // A refusal must come as an HttpError whose text mentions the certificate, so a failure for
    // another reason does not count as a refusal.
    static void ExpectCertificateRefused(const HttpRequest& request) {
        try {
            HttpSend(request);
            ADD_FAILURE() << "an untrusted certificate was accepted";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
        }
    }

    static inline Certificate FTrusted;
    static inline Certificate FStranger;
};

TEST_F(HttpsTrust, TheSystemStoreRefusesASelfSignedCertificate) {
    CountingServer server(0, TlsServer(FTrusted));
    // No caFile is given, so only the system trust store decides.
    ExpectCertificateRefused(EchoPost(server.Url("https"), "x"));
}

TEST_F(HttpsTrust, AGivenAuthorityIsTrustedAndOnlyForRequestsThatNameIt) {
    CountingServer server(0, TlsServer(FTrusted));
    HttpRequest request = EchoPost(server.Url("https"), "over tls");
    request.caFile = FTrusted.cert;
    for (int i = 0; i < 3; ++i) {
        const HttpResponse response = HttpSend(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "over tls");
    }
    // Three requests over one connection show that the verified connection is kept and reused.
    EXPECT_EQ(server.Connections(), 1u);

    // The verified connection just kept must not carry requests that do not
    // trust this authority.
    request.caFile.clear();
    // Without caFile, the connection verified against FTrusted must not be reused, and a fresh
    // check against the system store refuses the server.
    ExpectCertificateRefused(request);
    request.caFile = FStranger.cert;
    // A CA file from an unrelated certificate is refused as well.
    ExpectCertificateRefused(request);
}

}  // namespace
}  // namespace tessaro::platform
