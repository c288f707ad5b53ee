/*
 * Exercises TFireConnection end to end against local HTTP servers. The reference TestDataServer,
 * with an echo route added, provides real sign-in and round trips. ScriptedServer instances return
 * whatever reply a case needs, while Seen captures the request as it arrived. The tests pin the
 * URL and signature formats, the connect and disconnect protocol and its failure texts, and the
 * 1024-unit threshold between plain and compressed bodies. They also cover how replies are decoded
 * and size-limited, how a token refusal ends a sign-in, proxy use, and which thread runs the error
 * handler.
 */
#include "fire/FireClientConnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "fire/FireStreamString.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedServer;
using ::testing::StartsWith;
using testing::TestDataServer;

// The reference server with an extra route that answers with the request text.
class EchoServer : public TestDataServer {
  public:
    // The route wraps the received body unchanged in an Ok envelope, so any posted body can be
    // compared with what comes back after the server has decoded it.
    EchoServer() {
        Server().AddFireRoute("fire/datahelp/echo", [](const dataserver::FireRequest& r) {
            return dataserver::FireReply::Ok(r.body);
        });
    }
};

// Takes ResultOut from the echo route's envelope. That field is the request body as the server
// decoded it, so comparing it with the sent text checks the whole encode and decode path.
std::string Echoed(const std::string& reply) {
    return JsonText(ParseJsonObject(reply), "ResultOut");
}

// What a scripted server saw of one request.
struct Seen {
    // Held by Record while it writes. The handler that calls Record runs on the scripted server's
    // side of the connection.
    std::mutex lock;
    // Header values and query parameters of the latest request only. Each Record overwrites them,
    // so a test reads them right after the request it checks.
    std::string path, body, contentType, contentEncoding, token, time, sign, accept, agent;
    std::string proxyAuthorization;
    // Counts every recorded request, which lets a test prove that no request was sent at all.
    int count = 0;
    // Replaces every captured value. A header or parameter the request lacks comes back from
    // httplib's getters as an empty string, so an absent value reads as "".
    void Record(const httplib::Request& r) {
        std::lock_guard guard(lock);
        ++count;
        path = r.path;
        body = r.body;
        contentType = r.get_header_value("Content-Type");
        contentEncoding = r.get_header_value("Content-Encoding");
        token = r.get_param_value("token");
        time = r.get_param_value("time");
        sign = r.get_param_value("sign");
        accept = r.get_header_value("Accept");
        agent = r.get_header_value("User-Agent");
        proxyAuthorization = r.get_header_value("Proxy-Authorization");
    }
};

TEST(FireConnection, DefaultsAndUrl) {
    TFireConnection c("FireConnection1");
    EXPECT_FALSE(c.IsHttps());
    EXPECT_EQ(c.ServerHost(), "127.0.0.1");
    EXPECT_EQ(c.ServerPort(), 9090);
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.Url(), "");
    EXPECT_EQ(c.Token(), "");

    const struct {
        bool https;
        std::string host;
        int port;
        std::string url;
    } cases[] = {
        {false, "", 9090, "http://127.0.0.1:9090"},
        {true, "data.example", 443, "https://data.example:443"},
        {false, "h", 0, "http://h"},
        {false, "h", -5, "http://h"},
    };
    // One connection is reused across all cases, so each pass also shows that earlier settings do
    // not leak into the next Url.
    for (const auto& k : cases) {
        c.SetIsHttps(k.https);
        c.SetServerHost(k.host);
        c.SetServerPort(k.port);
        c.DoConnect();  // no secret: builds Url, then refuses without a request
        EXPECT_EQ(c.Url(), k.url);
        EXPECT_EQ(c.ErrMsg(), "链接秘钥未设置");
    }
}

TEST(FireConnection, SignUrlAndTokenUrl) {
    TFireConnection c;
    c.SetConnectSecretkey("S");
    const std::string empty = c.SignUrl("http://h/p", "body");
    EXPECT_THAT(empty, StartsWith("http://h/p?token=&time="));
    // The time is the 19 characters after "&time=". It is read back from the URL itself so the
    // expected signature uses the same second as SignUrl did.
    const std::string time = empty.substr(empty.find("&time=") + 6, 19);
    // With an empty token and no private key, the signed text is time, body and secret
    // concatenated. For time t, body "body" and secret "S" it is t + "bodyS".
    EXPECT_EQ(empty, "http://h/p?token=&time=" + time + "&sign=" + StrToMD5(time + "bodyS", true));

    c.SetToken("T");
    // An existing query string makes SignUrl join with & instead of ?.
    EXPECT_THAT(c.SignUrl("http://h/p?x=1", ""), StartsWith("http://h/p?x=1&token=T&time="));
    // TokenUrl adds token and time but never a signature.
    const std::string tokenUrl = c.TokenUrl("http://h/f");
    EXPECT_THAT(tokenUrl, StartsWith("http://h/f?token=T&time="));
    EXPECT_THAT(tokenUrl, Not(HasSubstr("sign=")));
}

TEST(FireConnection, ConnectPostDisconnectAgainstReferenceServer) {
    EchoServer server;
    auto c = server.NewConnection();
    ASSERT_TRUE(c->DoConnect()) << c->ErrMsg();
    EXPECT_TRUE(c->Active());
    // The reference server issues 32-character tokens.
    EXPECT_EQ(c->Token().size(), 32u);
    const std::string token = c->Token();

    std::string reply;
    // The body mixes ASCII and Chinese text, so the echo checks the UTF-8 round trip.
    ASSERT_TRUE(c->Post(reply, c->Url() + "/fire/datahelp/echo", "hello 中文"));
    EXPECT_EQ(Echoed(reply), "hello 中文");

    // A second connect replaces the token; the server forgets the old one.
    ASSERT_TRUE(c->DoConnect());
    EXPECT_NE(c->Token(), token);
    // The server's session table no longer holds the replaced token, so one connection keeps at
    // most one session.
    EXPECT_FALSE(server.Server().Sessions().Find(token).has_value());

    c->DisConnect();
    EXPECT_FALSE(c->Active());
    EXPECT_EQ(c->Token(), "");
    // Disconnect empties both the local token and the server's session table, which held only this
    // connection's session.
    EXPECT_EQ(server.Server().Sessions().Size(), 0u);

    // After the disconnect the server refuses the old sign-in.
    ASSERT_TRUE(c->Post(reply, c->Url() + "/fire/datahelp/echo", "x"));
    EXPECT_EQ(JsonText(ParseJsonObject(reply), "ResultBool"), "false");
}

// The limit counts UTF-16 units, not bytes. 600 Chinese characters are 1800 UTF-8 bytes but only
// 600 units, so they go plain, while 1025 ASCII characters go compressed.
TEST(FireConnection, BodiesUpTo1024UnitsGoPlainLongerOnesCompressed) {
    EchoServer server;
    auto c = server.NewConnection();
    ASSERT_TRUE(c->DoConnect());
    const std::string chinese600 = [] {
        std::string s;
        for (int i = 0; i < 600; ++i)
            s += "中";
        return s;
    }();
    for (const std::string& body :
         {std::string(1024, 'a'), std::string(1025, 'b'), chinese600, std::string(300000, 'c')}) {
        std::string reply;
        ASSERT_TRUE(c->Post(reply, c->Url() + "/fire/datahelp/echo", body)) << c->ErrMsg();
        EXPECT_EQ(Echoed(reply), body) << body.size();
    }

    Seen seen;
    // This second server only records what arrives, so the exact wire form of each body can be
    // checked.
    ScriptedServer capture([&](const httplib::Request& r, httplib::Response& res) {
        seen.Record(r);
        res.set_content("{}", "text/plain");
    });
    const struct {
        std::string body;
        bool compressed;
    } cases[] = {
        {std::string(1024, 'a'), false}, {std::string(1025, 'a'), true}, {chinese600, false}};
    for (const auto& k : cases) {
        std::string reply;
        ASSERT_TRUE(c->Post(reply, capture.BaseUrl() + "/fire/x", k.body));
        // Compressed bodies are the zlib-packed UTF-16LE form of the text, marked by
        // Content-Encoding zlib and the unicode charset. Plain bodies are sent as the UTF-8 text
        // itself.
        if (k.compressed) {
            EXPECT_EQ(seen.contentEncoding, "zlib");
            EXPECT_EQ(seen.contentType, "text/plain; charset=unicode");
            EXPECT_EQ(seen.body, ZCompress(Utf8ToUtf16LE(k.body)));
        } else {
            EXPECT_EQ(seen.contentEncoding, "");
            EXPECT_EQ(seen.contentType, "text/plain; charset=utf-8");
            EXPECT_EQ(seen.body, k.body);
        }
        // The time's space and colons travel encoded and arrive as sent.
        EXPECT_EQ(seen.time.size(), 19u);
        EXPECT_EQ(seen.time[10], ' ');
    }
}

TEST(FireConnection, ReplyDecodingFollowsContentEncodingExactly) {
    const std::string text = "回复 reply";
    const std::string packed = ZCompress(Utf8ToUtf16LE(text));
    std::string encoding;
    std::string payload;
    // The handler reads encoding and payload by reference, so each case just assigns them before
    // posting.
    ScriptedServer server([&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", encoding);
        res.set_content(payload, "text/plain");
    });
    TFireConnection c;
    // Only the exact value "zlib" triggers inflating and UTF-16LE decoding; any other value reads
    // the payload as UTF-8. The failing cases cover a truncated stream, data that is not zlib, and
    // a two-byte unit decoded as an unpaired surrogate. They also cover "abc", whose three bytes
    // are an odd count for UTF-16, and UTF-8 with an invalid byte.
    const struct {
        std::string encoding;
        std::string payload;
        bool ok;
        std::string expected;
    } cases[] = {
        {"zlib", packed, true, text},
        {"gzip", text, true, text},  // not inflated: read as UTF-8
        {"ZLIB", text, true, text},  // the match is case-sensitive
        {"", text, true, text},
        {"zlib", packed.substr(0, packed.size() - 3), false, "truncated"},
        {"zlib", "garbage", false, "corrupt"},
        {"zlib", ZCompress(std::string("\x3D\xD8", 2)), false, "surrogate"},
        {"zlib", ZCompress("abc"), false, "odd number of bytes"},
        {"", "bad \xFF utf-8", false, "not valid UTF-8"},
    };
    for (const auto& k : cases) {
        encoding = k.encoding;
        payload = k.payload;
        // The reply starts non-empty so each case shows it is overwritten: by the text on success,
        // or by ErrMsg on failure.
        std::string reply = "before";
        const bool ok = c.Post(reply, server.BaseUrl() + "/fire/x", "{}");
        EXPECT_EQ(ok, k.ok) << k.encoding << " " << k.expected;
        if (k.ok) {
            EXPECT_EQ(reply, k.expected);
        } else {
            EXPECT_THAT(c.ErrMsg(), HasSubstr(k.expected));
            EXPECT_EQ(reply, c.ErrMsg());  // the failure text also lands in the result
        }
    }
}

TEST(FireConnection, OversizedRepliesFailWithoutExhaustingMemory) {
    // 8 << 20 zero bytes compress to a small payload, so the 1 << 20 limit must be enforced while
    // inflating rather than on the received size.
    const std::string bomb = ZCompress(std::string(8 << 20, '\0'));
    // A 2 << 20 uncompressed reply trips the received-size check instead. The two checks are told
    // apart by "more than" versus "larger than" in ErrMsg.
    const std::string big(2 << 20, 'x');
    bool sendBomb = true;
    ScriptedServer server([&](const httplib::Request&, httplib::Response& res) {
        if (sendBomb) {
            res.set_header("Content-Encoding", "zlib");
            res.set_content(bomb, "text/plain");
        } else {
            res.set_content(big, "text/plain");
        }
    });
    TFireConnection c;
    c.SetMaxReplySize(1 << 20);
    std::string reply;
    EXPECT_FALSE(c.Post(reply, server.BaseUrl() + "/fire/x", "{}"));
    EXPECT_THAT(c.ErrMsg(), HasSubstr("more than 1048576 bytes"));
    sendBomb = false;
    EXPECT_FALSE(c.Post(reply, server.BaseUrl() + "/fire/x", "{}"));
    EXPECT_THAT(c.ErrMsg(), HasSubstr("larger than 1048576 bytes"));
}

TEST(FireConnection, HttpFailuresSetErrMsgAndKeepOrReplaceResult) {
    ScriptedServer server([](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    TFireConnection c;
    std::string reply = "unchanged";
    EXPECT_FALSE(c.Post(reply, server.BaseUrl() + "/fire/x", "{}"));
    // A failing status becomes "code->reason" in ErrMsg, while the result keeps its previous
    // value. This differs from the transport failure below.
    EXPECT_EQ(c.ErrMsg(), "503->Service Unavailable");
    EXPECT_EQ(reply, "unchanged");

    // No server: the transport's message goes to both ErrMsg and the result.
    c.SetToken("SECRET-TOKEN");
    c.SetConnectSecretkey("SECRET-KEY");
    // Nothing is expected to listen on port 1, so the transport itself fails before any HTTP
    // status exists.
    EXPECT_FALSE(c.Post(reply, "http://127.0.0.1:1/fire/x", "{}"));
    EXPECT_FALSE(c.ErrMsg().empty());
    EXPECT_EQ(reply, c.ErrMsg());
    // The token and secret were set so this check can show the transport message does not carry
    // them.
    EXPECT_THAT(c.ErrMsg(), Not(HasSubstr("SECRET")));
}

TEST(FireConnection, ConnectFailureTexts) {
    std::string replyBody;
    ScriptedServer server([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(replyBody, "text/plain");
    });
    // A refusal gives the error prefix plus ResultMsg. An envelope without ResultBool gives the
    // prefix plus the whole reply, and an empty ResultOut reports an empty token. A non-JSON reply
    // or ResultOut reports its byte count: 17 for the HTML text, 8 for "not json". Only a
    // ResultOut holding a JSON object succeeds.
    const struct {
        std::string reply;
        bool ok;
        std::string errMsg;
    } cases[] = {
        {R"({"ResultBool":false,"ResultMsg":"拒绝"})", false, "错误:拒绝"},
        {R"({"Other":1})", false, R"(错误:{"Other":1})"},
        {R"({"ResultBool":true,"ResultOut":""})", false, "服务端返回token为空,返回:"},
        {"<html>oops</html>", false, "the reply is not valid JSON (17 bytes)"},
        {R"({"ResultBool":true,"ResultOut":"not json"})", false,
         "the reply is not valid JSON (8 bytes)"},
        {R"({"ResultBool":true,"ResultOut":"{\"PrivateKey\":\"K\"}"})", true, ""},
    };
    for (const auto& k : cases) {
        TFireConnection c;
        c.SetServerPort(server.Port());
        c.SetConnectSecretkey("0123456789ABCDEF0123456789ABCDEF");
        // Planting OLD lets each case show whether DoConnect replaced the token.
        c.SetToken("OLD");
        replyBody = k.reply;
        EXPECT_EQ(c.DoConnect(), k.ok) << k.reply;
        EXPECT_EQ(c.Active(), k.ok);
        if (k.ok) {
            EXPECT_EQ(c.Token(), "");  // a reply without "Token" leaves an empty token
        } else {
            EXPECT_EQ(c.ErrMsg(), k.errMsg);
            EXPECT_EQ(c.Token(), "OLD");  // a failed connect keeps the previous sign-in
        }
    }
}

TEST(FireConnection, ConnectBodyAndSignatures) {
    Seen seen;
    ScriptedServer server([&](const httplib::Request& r, httplib::Response& res) {
        seen.Record(r);
        res.set_content(
            R"({"ResultBool":true,"ResultOut":"{\"Token\":\"NEW\",\"PrivateKey\":\"PK\"}"})",
            "text/plain");
    });
    TFireConnection c;
    c.SetServerPort(server.Port());
    c.SetConnectSecretkey("SECRET");
    c.SetUserCode("u1");
    ASSERT_TRUE(c.DoConnect());
    EXPECT_EQ(seen.path, "/fire/author/Connect");
    // The connect body has exactly four members, with Token first and empty before sign-in. Its
    // own Sign is the MD5 of Time plus secret, while the URL's sign covers the URL time, the whole
    // body and the secret.
    const Json body = ParseJsonObject(seen.body);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body.begin().key(), "Token");
    EXPECT_EQ(JsonText(body, "Token"), "");
    EXPECT_EQ(JsonText(body, "UserCode"), "u1");
    const std::string time = JsonText(body, "Time");
    EXPECT_EQ(JsonText(body, "Sign"), StrToMD5(time + "SECRET", true));
    EXPECT_EQ(seen.sign, StrToMD5(seen.time + seen.body + "SECRET", true));
    EXPECT_EQ(seen.token, "");

    // The next request signs with the new token and private key.
    std::string reply;
    ASSERT_TRUE(c.Post(reply, c.Url() + "/fire/y", "B"));
    EXPECT_EQ(seen.token, "NEW");
    // After sign-in the signed text grows to token, time, body, private key and secret, in that
    // order. For body "B" it is "NEW" + time + "B" + "PK" + "SECRET".
    EXPECT_EQ(seen.sign, StrToMD5("NEW" + seen.time + "B" + "PK" + "SECRET", true));
}

TEST(FireConnection, DisconnectOnlyWhenActiveAndConfirmed) {
    std::string replyBody =
        R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\",\"PrivateKey\":\"P\"}"})";
    Seen seen;
    ScriptedServer server([&](const httplib::Request& r, httplib::Response& res) {
        seen.Record(r);
        res.set_content(replyBody, "text/plain");
    });
    TFireConnection c;
    c.SetServerPort(server.Port());
    c.SetConnectSecretkey("K");
    c.DisConnect();  // inactive: nothing is sent
    EXPECT_EQ(seen.count, 0);

    ASSERT_TRUE(c.DoConnect());
    // Neither a refusal envelope nor a non-JSON reply counts as confirmation, so after each one
    // the connection stays active with its token.
    for (const std::string refusal : {R"({"ResultBool":false,"ResultMsg":"no"})", "not json"}) {
        replyBody = refusal;
        c.DisConnect();
        EXPECT_EQ(seen.path, "/fire/author/DisConnect");
        // The DisConnect body carries only the token.
        EXPECT_EQ(seen.body, R"({"Token":"T"})");
        EXPECT_TRUE(c.Active());
        EXPECT_EQ(c.Token(), "T");
    }
    // A ResultBool given as the string "true" is accepted as confirmation, and only then are
    // Active and the token cleared.
    replyBody = R"({"ResultBool":"true"})";
    c.DisConnect();
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.Token(), "");
}

TEST(FireConnection, CheckConnectAndErrMsgEvents) {
    EchoServer server;
    auto c = server.NewConnection("FireConnection1");
    std::vector<std::string> events;
    std::thread::id eventThread;
    c->SetOnErrMsg([&](const std::string& text) {
        events.push_back(text);
        eventThread = std::this_thread::get_id();
    });
    // With the right secret CheckConnect signs in and raises no error event.
    EXPECT_TRUE(c->CheckConnect());
    EXPECT_TRUE(c->Active());
    EXPECT_TRUE(events.empty());

    auto wrong = server.NewConnection("FireConnection1");
    wrong->SetConnectSecretkey("WRONG");
    wrong->SetOnErrMsg([&](const std::string& text) { events.push_back(text); });
    // The failing check runs on another thread, and join makes its events visible here. The
    // server's refusal comes first, then the not-connected text built from the component name.
    std::thread worker([&] { EXPECT_FALSE(wrong->CheckConnect()); });
    worker.join();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "错误:连接签名错误");
    EXPECT_EQ(events[1], "FireConnection1未与服务器连接");
    EXPECT_EQ(wrong->ErrMsg(), "FireConnection1未与服务器连接");

    // Handlers run on the assigning thread.
    std::thread::id assigning;
    std::thread t([&] {
        assigning = std::this_thread::get_id();
        c->SetErrMsg("x");
    });
    t.join();
    // eventThread was recorded by the handler set on c, so equality shows that SetErrMsg on thread
    // t called it directly on t.
    EXPECT_EQ(eventThread, assigning);
}

TEST(FireConnection, StaleTokenAfterServerRestartStillReconnects) {
    const std::string secret = testing::TestSecret();
    dataserver::ServerSettings settings;
    settings.secretKey = secret;
    auto first = std::make_unique<TestDataServer>(settings);
    auto c = first->NewConnection();
    ASSERT_TRUE(c->DoConnect());
    first.reset();  // the server forgets every sign-in

    TestDataServer second(settings);
    c->SetServerPort(second.Port());
    // The connection still holds the first server's token, which the connect body sends along.
    // DoConnect must succeed anyway, so a stale token does not block a new sign-in.
    ASSERT_TRUE(c->DoConnect()) << c->ErrMsg();
    EXPECT_TRUE(c->Active());
}

// A restart under a running connection: the new server knows no sign-in.
// The refused request reaches the caller as before, the component turns
// inactive, and signing in again makes it work.
TEST(FireConnection, ARestartedServerMakesTheConnectionSignInAgain) {
    // The DataServer is built by hand so it can be stopped and started again from the same
    // settings, with the echo route added each time.
    dataserver::ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.port = 0;
    settings.databasePath = ":memory:";
    settings.logRequests = false;
    settings.secretKey = testing::TestSecret();
    const auto startServer = [&settings] {
        auto server = std::make_unique<dataserver::DataServer>(settings);
        server->AddFireRoute("fire/datahelp/echo", [](const dataserver::FireRequest& r) {
            return dataserver::FireReply::Ok(r.body);
        });
        server->Start();
        return server;
    };
    auto server = startServer();
    settings.port = server->Port();  // the restarted server listens where the first did
    TFireConnection c("FireConnection1");
    c.SetServerPort(settings.port);
    c.SetConnectSecretkey(settings.secretKey);
    ASSERT_TRUE(c.DoConnect()) << c.ErrMsg();
    std::string reply;
    ASSERT_TRUE(c.Post(reply, c.Url() + "/fire/datahelp/echo", "before"));
    EXPECT_EQ(Echoed(reply), "before");

    server.reset();
    server = startServer();
    std::string tranId, tranError;
    // TranStar is the first request after the restart. It reports the refusal through tranError
    // and returns false.
    EXPECT_FALSE(c.TranStar(tranId, tranError, ""));
    EXPECT_EQ(tranError, "错误:" + std::string(kTokenRefusedText));
    EXPECT_FALSE(c.Active());

    ASSERT_TRUE(c.DoConnect()) << c.ErrMsg();
    ASSERT_TRUE(c.Post(reply, c.Url() + "/fire/datahelp/echo", "after"));
    EXPECT_EQ(Echoed(reply), "after");
    EXPECT_TRUE(c.Active());
}

// Only an envelope on a "fire/" path that refuses the token ends the sign-in.
TEST(FireConnection, OnlyATokenRefusalEndsTheSignIn) {
    const std::string refusal = R"({"ResultBool":false,"ResultOut":"","ResultMsg":")" +
                                std::string(kTokenRefusedText) + R"("})";
    // Only the first two cases end the sign-in: a false ResultBool, boolean or the string "false",
    // whose ResultMsg is the refusal text alone or followed by ": 3". A different message, a true
    // ResultBool, a bare text reply, or the refusal on a non-fire path all leave the connection
    // active.
    const struct {
        std::string path, reply;
        bool staysActive;
    } cases[] = {
        {"fire/test/x", refusal, false},
        {"fire/test/x",
         R"({"ResultBool":"false","ResultMsg":")" + std::string(kTokenRefusedText) + R"(: 3"})",
         false},
        {"fire/test/x", R"({"ResultBool":false,"ResultMsg":"签名错误"})", true},
        {"fire/test/x",
         R"({"ResultBool":true,"ResultOut":")" + std::string(kTokenRefusedText) + R"("})", true},
        {"fire/test/x", std::string(kTokenRefusedText), true},
        {"Data/CacheData", refusal, true},
    };
    for (const auto& c : cases) {
        // A fresh scripted server per case answers the connect path with token T and every other
        // path with the case's reply.
        ScriptedServer server([&](const httplib::Request& r, httplib::Response& res) {
            res.set_content(r.path == "/fire/author/Connect"
                                ? R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})"
                                : c.reply,
                            "text/plain");
        });
        TFireConnection connection;
        connection.SetServerPort(server.Port());
        connection.SetConnectSecretkey("K");
        ASSERT_TRUE(connection.DoConnect()) << connection.ErrMsg();
        std::string reply;
        // Post succeeds and passes the reply through unchanged, and ErrMsg stays empty. Ending the
        // sign-in therefore shows only in Active.
        ASSERT_TRUE(connection.Post(reply, connection.Url() + "/" + c.path, "{}"));
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(connection.Active(), c.staysActive) << c.path << " " << c.reply;
        EXPECT_EQ(connection.ErrMsg(), "");
    }
}

TEST(FireConnection, GetSendsThePlainRequest) {
    Seen seen;
    ScriptedServer server([&](const httplib::Request& r, httplib::Response& res) {
        seen.Record(r);
        res.set_content("页面", "text/html");
    });
    TFireConnection c;
    c.SetToken("T");
    std::string reply;
    // Get sends the URL as given, without token, time or sign parameters, even though a token is
    // set.
    ASSERT_TRUE(c.Get(reply, server.BaseUrl() + "/page?a=1"));
    EXPECT_EQ(reply, "页面");
    EXPECT_EQ(seen.path, "/page");
    EXPECT_EQ(seen.token, "");  // no token, time or sign
    // Get uses fixed browser-style User-Agent and Accept headers.
    EXPECT_EQ(seen.agent, "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(seen.accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
}

TEST(FireConnection, PostCustJoinsRootAndMethod) {
    Seen seen;
    ScriptedServer server([&](const httplib::Request& r, httplib::Response& res) {
        seen.Record(r);
        res.set_content("{}", "text/plain");
    });
    TFireConnection c;
    c.SetServerPort(server.Port());
    c.DoConnect();  // builds Url (no secret: no request)
    // Backslashes in the root become slashes, and leading and trailing slashes are dropped before
    // it is joined with the method under Url. For example, "\\x\\" gives /x/m.
    const struct {
        std::string root, method, path;
    } cases[] = {
        {"api\\v1", "m", "/api/v1/m"},
        {"/api/", "m", "/api/m"},
        {"api", "m", "/api/m"},
        {"\\x\\", "m", "/x/m"},
    };
    for (const auto& k : cases) {
        std::string reply;
        ASSERT_TRUE(c.PostCust(reply, "{}", k.root, k.method));
        EXPECT_EQ(seen.path, k.path) << k.root;
    }
}

TEST(FireConnection, ProxySettings) {
    const struct {
        std::string url, host;
        int port;
        bool has;
    } cases[] = {
        {"http://u:p@proxy:3128", "ignored", 1, true},
        {"", "proxy", 3128, true},
        {"", "proxy", 0, false},
        {"", "", 3128, false},
    };
    for (const auto& k : cases) {
        TFireConnection c;
        c.SetProxyUrl(k.url);
        c.SetProxyHost(k.host);
        c.SetProxyPort(k.port);
        c.SetProxyUser("user");
        c.SetProxyPass("pass");
        platform::HttpRequest request;
        c.SetProxy(request);
        EXPECT_EQ(request.hasProxy, k.has);
        if (k.has && k.url.empty()) {
            EXPECT_EQ(request.proxy.host, "proxy");
            EXPECT_EQ(request.proxy.port, 3128);
            EXPECT_EQ(request.proxy.user, "user");
            EXPECT_EQ(request.proxy.password, "pass");
        }
        if (k.has && !k.url.empty()) {
            EXPECT_EQ(request.proxy.url, k.url);
        }
    }

    // Requests really travel through the proxy, with its credentials.
    Seen seen;
    ScriptedServer proxy([&](const httplib::Request& r, httplib::Response& res) {
        seen.Record(r);
        res.set_content("via proxy", "text/plain");
    });
    TFireConnection c;
    c.SetProxyHost("127.0.0.1");
    c.SetProxyPort(proxy.Port());
    c.SetProxyUser("user");
    c.SetProxyPass("pass");
    std::string reply;
    // data.invalid is a reserved name, so the reply can only come from the scripted server acting
    // as the proxy.
    ASSERT_TRUE(c.Post(reply, "http://data.invalid/fire/x", "{}")) << c.ErrMsg();
    EXPECT_EQ(reply, "via proxy");
    // The proxy user and password arrive as a Basic Proxy-Authorization header.
    EXPECT_EQ(seen.proxyAuthorization, "Basic dXNlcjpwYXNz");
}

}  // namespace
}  // namespace tessaro
