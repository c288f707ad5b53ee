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
#include "support/TestServer.h"
#include "tests/dataserver/SignInBody.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using testing::SignInBody;

TEST(ReplayGuard, TwinsPassOnlyTogetherAndOnTheirOwnScope) {
    ReplayGuard guard(ReplayPolicy{300, 10, 100});
    const long long t = 1000;
    const struct {
        const char* what;
        std::string key, scope;
        long long now;
        ReplayVerdict verdict;
    } steps[] = {
        {"first use", "a", "u", t, ReplayVerdict::First},
        {"twin at once", "a", "u", t, ReplayVerdict::Twin},
        {"twin at the end of its window", "a", "u", t + 10, ReplayVerdict::Twin},
        {"another key", "b", "u", t + 10, ReplayVerdict::First},
        {"on another scope", "b", "v", t + 10, ReplayVerdict::Replay},
        {"after the twin window", "a", "u", t + 11, ReplayVerdict::Replay},
        {"at the end of the tolerance", "a", "u", t + 300, ReplayVerdict::Replay},
        {"forgotten beyond the tolerance", "a", "u", t + 301, ReplayVerdict::First},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(guard.Use(step.key, step.scope, t, step.now), step.verdict) << step.what;
    }
    EXPECT_EQ(guard.Size(), 1u);  // "b" fell out of the window with the old "a"
}

TEST(ReplayGuard, WhenFullTheNearestToExpiringMakesRoom) {
    ReplayGuard guard(ReplayPolicy{300, 0, 2});
    EXPECT_EQ(guard.Use("late", "", 1010, 1000), ReplayVerdict::First);
    EXPECT_EQ(guard.Use("early", "", 990, 1000), ReplayVerdict::First);
    EXPECT_EQ(guard.Use("new", "", 1000, 1000), ReplayVerdict::First);
    EXPECT_EQ(guard.Size(), 2u);
    EXPECT_EQ(guard.Use("late", "", 1010, 1001), ReplayVerdict::Replay);
    EXPECT_EQ(guard.Use("early", "", 990, 1001), ReplayVerdict::First);
}

TEST(ReplayGuard, TwinsGetTheValueOfTheFirstUse) {
    ReplayGuard guard(ReplayPolicy{});
    guard.Use("k", "p", 1000, 1000);
    guard.SetValue("k", "session");
    EXPECT_EQ(guard.ValueOf("k"), "session");
    EXPECT_EQ(guard.ValueOf("other"), "");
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
    httplib::Client http{"127.0.0.1", server.Port()};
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

TEST_F(ReplayedRequests, AReplayedSignInOpensNoMoreSessions) {
    const std::string body = SignInBody(server.Secret(), "admin");
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
        const Json reply = Post("fire/author/Connect", "", body);
        ASSERT_EQ(reply["ResultBool"], true) << reply.dump();
        tokens.insert(JsonText(ParseJsonObject(reply["ResultOut"].get<std::string>()), "Token"));
    }
    EXPECT_EQ(tokens.size(), 1u);                      // the twins share the first one's session
    EXPECT_EQ(server.Server().Sessions().Size(), 2u);  // the fixture's and this one
    EXPECT_EQ(server.Server().Database().SignInCount(), 1);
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

TEST_F(ReplayedRequests, ASignInSignatureIsRefusedForAnotherUser) {
    const std::string time = NowText();
    ASSERT_EQ(
        Post("fire/author/Connect", "", SignInBody(server.Secret(), "admin", time))["ResultBool"],
        true);
    const Json other = Post("fire/author/Connect", "", SignInBody(server.Secret(), "boss", time));
    EXPECT_EQ(other["ResultBool"], false);
    EXPECT_THAT(other["ResultMsg"].get<std::string>(), ::testing::HasSubstr("连接请求重复"));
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
