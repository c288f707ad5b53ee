// What a peer may cost the server before its request is routed: slow or
// endless heads, too many connections from one address, bodies refused from
// their head alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "dataserver/DataServer.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "platform/HttpClient.h"
#include "support/TestServer.h"
#include "tests/dataserver/RawSocket.h"
#include "tests/dataserver/SignInBody.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;
using testing::RawSocket;
using testing::SignInBody;
using namespace std::chrono_literals;

// Signs in with a client that gives up after ten seconds.
bool SignsIn(TestDataServer& server) {
    httplib::Client client("127.0.0.1", server.Port());
    client.set_read_timeout(10s);
    const auto reply = client.Post("/fire/author/Connect", SignInBody(server.Secret()),
                                   "text/plain; charset=utf-8");
    return reply && reply->status == 200 && ParseJsonObject(reply->body).value("ResultBool", false);
}

TEST(HttpFront, SlowPeersAreCutOffWhileASignInIsAnswered) {
    ServerSettings settings;
    settings.workers = 4;
    settings.headerTimeoutSeconds = 1;
    settings.maxConnectionsPerPeer = 64;
    TestDataServer server(settings);

    // Twice as many peers as workers, each sending a byte of its head every
    // 200 ms for up to 20 s unless the server closes it first.
    constexpr int kSlowPeers = 8;
    std::vector<std::unique_ptr<RawSocket>> peers;
    for (int i = 0; i < kSlowPeers; ++i) {
        peers.push_back(std::make_unique<RawSocket>(server.Port()));
    }
    std::atomic<int> cutOff{0};
    std::thread trickle([&] {
        const std::string head = "POST /fire/author/Connect HTTP/1.1\r\nHost: slow\r\n";
        std::vector<bool> open(kSlowPeers, true);
        for (int step = 0; step < 100 && cutOff < kSlowPeers; ++step) {
            for (int i = 0; i < kSlowPeers; ++i) {
                if (open[i] &&
                    (peers[i]->Closed() || !peers[i]->Send(head.substr(step % head.size(), 1)))) {
                    open[i] = false;
                    ++cutOff;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_TRUE(SignsIn(server));
    trickle.join();
    EXPECT_EQ(cutOff, kSlowPeers);
}

TEST(HttpFront, AHeadWithoutEndIsCutOff) {
    TestDataServer server;
    RawSocket peer(server.Port());
    peer.Send("POST /fire/author/Connect HTTP/1.1\r\n");
    const std::string header = "X-Filler: " + std::string(4000, 'x') + "\r\n";
    for (int i = 0; i < 40 && peer.Send(header); ++i) {
    }
    EXPECT_TRUE(peer.ReadUntilClosed(5s));
}

TEST(HttpFront, ABurstOfSignInsIsAnswered) {
    ServerSettings settings;
    settings.workers = 4;
    settings.maxConnectionsPerPeer = 128;
    TestDataServer server(settings);
    constexpr int kSignIns = 64;
    std::atomic<int> connected{0};
    std::atomic<int> repeated{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kSignIns; ++i) {
        clients.emplace_back([&] {
            const auto connection = server.NewConnection();
            if (connection->DoConnect()) {
                ++connected;
            } else if (connection->ErrMsg().find("连接请求重复") != std::string::npos) {
                ++repeated;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    // Every one is answered. Clients that sign in within one second send the
    // same body: sixteen of them get sessions, the rest are told to sign in
    // again.
    EXPECT_EQ(connected + repeated, kSignIns);
    EXPECT_GE(connected, 16);
}

TEST(HttpFront, APeerBeyondItsConnectionsIsClosedAtOnce) {
    ServerSettings settings;
    settings.maxConnectionsPerPeer = 2;
    settings.headerTimeoutSeconds = 30;
    TestDataServer server(settings);
    {
        // Three idle connections from one address: two wait for their heads,
        // the third is closed at once (which one depends on the workers).
        std::vector<std::unique_ptr<RawSocket>> crowd;
        for (int i = 0; i < 3; ++i) {
            crowd.push_back(std::make_unique<RawSocket>(server.Port(), "127.0.0.2"));
        }
        int closed = 0;
        for (auto& peer : crowd) {
            closed += peer->ReadUntilClosed(2s) ? 1 : 0;
        }
        EXPECT_EQ(closed, 1);
        // Another address is served meanwhile.
        EXPECT_TRUE(SignsIn(server));
    }
    // Once its connections are gone the address is served again.
    std::string reply;
    for (int attempt = 0; attempt < 50 && reply.find("404") == std::string::npos; ++attempt) {
        RawSocket again(server.Port(), "127.0.0.2");
        again.Send(
            "GET /firedata/00000000000000000000000000000000.zip HTTP/1.1\r\nHost: a\r\n"
            "Connection: close\r\n\r\n");
        reply.clear();
        again.ReadUntilClosed(5s, &reply);
        std::this_thread::sleep_for(20ms);  // the server may not have seen the others go yet
    }
    EXPECT_THAT(reply, HasSubstr("404"));
}

TEST(HttpFront, BodiesAreRefusedFromTheirHead) {
    TestDataServer server;
    const std::string time = platform::EncodeUrlForTransport(NowText());
    const std::string unknownToken = "?token=0000&time=" + time + "&sign=X";
    const struct {
        std::string what, target, headers, reply;
    } cases[] = {
        {"sign-in too large", "/fire/author/Connect", "Content-Length: 300000\r\n",
         "请求正文过大: 300000字节, 上限4096字节"},
        {"sign-in in chunks", "/fire/author/Connect", "Transfer-Encoding: chunked\r\n",
         "请求正文须带Content-Length"},
        {"small service too large", "/fire/func/getservertime" + unknownToken,
         "Content-Length: 70000\r\n", "请求正文过大: 70000字节, 上限65536字节"},
        {"cache too large", "/Data/CacheData" + unknownToken, "Content-Length: 1000000\r\n",
         R"({"result":-1,"msg":"请求正文过大: 1000000字节, 上限65536字节"})"},
        {"data unsigned", "/fire/datahelp/opendatas", "Content-Length: 100000000\r\n",
         "请求未签名"},
        {"data of an unknown token", "/fire/datahelp/opendatas" + unknownToken,
         "Content-Length: 100000000\r\n", std::string(kTokenRefusedText)},
        {"module API unsigned", "/data/api?v=2", "Content-Length: 100000000\r\n",
         R"("result":-1,"msg":"请求正文过大: 100000000字节, 上限65536字节)"},
    };
    for (const auto& c : cases) {
        RawSocket peer(server.Port());
        peer.Send("POST " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n");
        std::string reply;
        // The body never comes: the answer cannot wait for it.
        EXPECT_TRUE(peer.ReadUntilClosed(5s, &reply)) << c.what;
        EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << c.what;
        EXPECT_THAT(reply, HasSubstr(c.reply)) << c.what;
    }
}

}  // namespace
}  // namespace tessaro::dataserver
