// A captured request sent again: refused, except the twins one client sends
// at once, which carry the same signature because the client signs to the
// second.
#include "dataserver/ReplayGuard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "dataserver/DataServer.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"
#include "tests/dataserver/SignInBody.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using testing::SignInBody;

TEST(ReplayGuard, TwinsPassOnlyTogetherAndAsOftenAsAllowed) {
    ReplayGuard guard(ReplayPolicy{300, 10, 100});
    const long long t = 1000;
    const struct {
        const char* what;
        std::string key;
        long long now;
        std::size_t maxUses;
        ReplayVerdict verdict;
    } steps[] = {
        {"first use", "a", t, ReplayGuard::kUnlimited, ReplayVerdict::First},
        {"twin at once", "a", t, ReplayGuard::kUnlimited, ReplayVerdict::Twin},
        {"twin at the end of its window", "a", t + 10, ReplayGuard::kUnlimited,
         ReplayVerdict::Twin},
        {"another key", "b", t + 10, 2, ReplayVerdict::First},
        {"its one allowed twin", "b", t + 10, 2, ReplayVerdict::Twin},
        {"one use too many", "b", t + 10, 2, ReplayVerdict::Replay},
        {"after the twin window", "a", t + 11, ReplayGuard::kUnlimited, ReplayVerdict::Replay},
        {"at the end of the tolerance", "a", t + 300, ReplayGuard::kUnlimited,
         ReplayVerdict::Replay},
        {"forgotten beyond the tolerance", "a", t + 301, ReplayGuard::kUnlimited,
         ReplayVerdict::First},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(guard.Use(step.key, t, step.now, step.maxUses), step.verdict) << step.what;
    }
    EXPECT_EQ(guard.Size(), 1u);  // "b" fell out of the window with the old "a"
}

TEST(ReplayGuard, WhenFullTheNearestToExpiringMakesRoom) {
    ReplayGuard guard(ReplayPolicy{300, 0, 2});
    EXPECT_EQ(guard.Use("late", 1010, 1000), ReplayVerdict::First);
    EXPECT_EQ(guard.Use("early", 990, 1000), ReplayVerdict::First);
    EXPECT_EQ(guard.Use("new", 1000, 1000), ReplayVerdict::First);
    EXPECT_EQ(guard.Size(), 2u);
    EXPECT_EQ(guard.Use("late", 1010, 1001), ReplayVerdict::Replay);
    EXPECT_EQ(guard.Use("early", 990, 1001), ReplayVerdict::First);
}

class ReplayedRequests : public ::testing::Test {
  protected:
    Json Post(const std::string& path, const std::string& query, const std::string& body) {
        const auto reply = http.Post(("/" + path + query).c_str(), body, "text/plain");
        EXPECT_TRUE(reply);
        return reply ? ParseJsonObject(reply->body) : Json::object();
    }
    std::string SignedQuery(const std::string& body) {
        const std::string time = NowText();
        return "?token=" + session.token + "&time=" + platform::EncodeUrlForTransport(time) +
               "&sign=" +
               StrToMD5(session.token + time + body + session.privateKey + server.Secret(), true);
    }

    TestDataServer server;
    Session session = server.Server().Sessions().Open("u");
    httplib::Client http = tessaro::testing::LoopbackClient(server.Port());
};

// The twin window is ten seconds after the first use; the test waits it out.
TEST_F(ReplayedRequests, RequestsAndSignInsAreRefusedAfterTheTwinWindow) {
    const std::string body = R"({"Token":"x"})";
    const std::string query = SignedQuery(body);
    const std::string signIn = SignInBody(server.Secret(), "admin");
    ASSERT_EQ(Post("fire/func/getservertime", query, body)["ResultBool"], true);
    ASSERT_EQ(Post("fire/author/Connect", "", signIn)["ResultBool"], true);
    // Twins within the window, on any path: the client signs alike what it
    // sends alike in one second, whatever the path.
    EXPECT_EQ(Post("fire/func/getservertime", query, body)["ResultBool"], true);
    EXPECT_EQ(Post("fire/func/getguid", query, body)["ResultBool"], true);

    std::this_thread::sleep_for(std::chrono::seconds(ReplayPolicy{}.twinSeconds + 1));
    for (const std::string path : {"fire/func/getservertime", "fire/wechat/sendusermsg"}) {
        const Json replayed = Post(path, query, body);
        EXPECT_EQ(replayed["ResultBool"], false) << path;
        EXPECT_EQ(replayed["ResultMsg"], "请求重复: 同一签名已用过, 请重新签名后再发") << path;
    }
    const Json signInAgain = Post("fire/author/Connect", "", signIn);
    EXPECT_EQ(signInAgain["ResultBool"], false);
    EXPECT_EQ(signInAgain["ResultMsg"], "连接请求重复: 同一签名已用过, 请重新连接");
    EXPECT_EQ(server.Server().Sessions().Size(), 2u);  // the fixture's and the one sign-in
}

// Sign-ins within one second send the same body: each of a few gets a
// session of its own, a flood of repeats opens no more.
TEST_F(ReplayedRequests, ARepeatedSignInOpensAtMostSixteenSessions) {
    const std::string body = SignInBody(server.Secret(), "admin");
    std::set<std::string> tokens;
    int refused = 0;
    for (int i = 0; i < 50; ++i) {
        const Json reply = Post("fire/author/Connect", "", body);
        if (reply["ResultBool"] == true) {
            tokens.insert(
                JsonText(ParseJsonObject(reply["ResultOut"].get<std::string>()), "Token"));
        } else {
            EXPECT_EQ(reply["ResultMsg"], "连接请求重复: 同一签名已用过, 请重新连接");
            ++refused;
        }
    }
    EXPECT_EQ(tokens.size(), 16u);
    EXPECT_EQ(refused, 34);
    EXPECT_EQ(server.Server().Sessions().Size(), 17u);  // the fixture's and these
    EXPECT_EQ(server.Server().Database().SignInCount(), 16);
}

// A disconnect and a reconnect within one second send the same sign-in body;
// the closed session is not handed out again, the reconnect gets its own.
TEST_F(ReplayedRequests, ATwinOfAClosedSignInGetsASessionOfItsOwn) {
    const std::string body = SignInBody(server.Secret(), "admin");
    const auto tokenOf = [](const Json& reply) {
        return JsonText(ParseJsonObject(reply["ResultOut"].get<std::string>()), "Token");
    };
    const Json first = Post("fire/author/Connect", "", body);
    ASSERT_EQ(first["ResultBool"], true) << first.dump();
    ASSERT_TRUE(server.Server().Sessions().Close(tokenOf(first)));
    const Json again = Post("fire/author/Connect", "", body);
    ASSERT_EQ(again["ResultBool"], true) << again.dump();
    EXPECT_NE(tokenOf(again), tokenOf(first));
    EXPECT_TRUE(server.Server().Sessions().Find(tokenOf(again)).has_value());
}

// Clients of different user codes signing in within the same second send
// bodies that differ in the user code only: each gets its own session.
TEST_F(ReplayedRequests, SignInsOfOtherUsersInOneSecondGetTheirOwnSessions) {
    const std::string time = NowText();
    const Json admin = Post("fire/author/Connect", "", SignInBody(server.Secret(), "admin", time));
    const Json boss = Post("fire/author/Connect", "", SignInBody(server.Secret(), "boss", time));
    ASSERT_EQ(admin["ResultBool"], true) << admin.dump();
    ASSERT_EQ(boss["ResultBool"], true) << boss.dump();
    EXPECT_NE(admin["ResultOut"], boss["ResultOut"]);
}

// Runs `work` on `count` threads released together.
void RunTogether(int count, const std::function<void()>& work) {
    std::latch start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            work();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// One client's threads reconnecting together, and posting the same body in
// the same second, are all served.
TEST(ReplayedRequestsOfOneClient, ConcurrentTwinsAreServed) {
    TestDataServer server;
    const auto connection = server.NewConnection();
    std::atomic<int> connected{0};
    RunTogether(6, [&] { connected += connection->DoConnect() ? 1 : 0; });
    EXPECT_EQ(connected, 6);
    ASSERT_TRUE(connection->Active());

    std::atomic<int> served{0};
    RunTogether(6, [&] {
        std::string reply;
        if (connection->Post(reply, server.BaseUrl() + "/fire/func/getservertime", "{}") &&
            ParseJsonObject(reply).value("ResultBool", false)) {
            ++served;
        }
    });
    EXPECT_EQ(served, 6);
}

}  // namespace
}  // namespace tessaro::dataserver
