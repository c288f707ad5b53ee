/*
 * Tests the data server over real HTTP. RawClient signs and posts requests by hand, and Envelope
 * unwraps the JSON reply. Each test sends one good request and then broken variants, checking
 * ResultBool and a substring of ResultMsg. Refusals arrive as HTTP 200 with ResultBool false, so
 * good and bad replies are checked through the same path. The fixture registers an echo route and
 * opens a session straight in the store, skipping Connect. Further tests drive SessionStore
 * eviction, request logging and startup failures.
 */
#include "dataserver/DataServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <vector>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

using ::testing::HasSubstr;
using testing::TestDataServer;

// Builds requests by hand, the way a client of any make would.
class RawClient {
  public:
    // Holds a reference to the server, so the server must outlive the client.
    explicit RawClient(TestDataServer& server)
        : FServer(server), FHttp(tessaro::testing::LoopbackClient(server.Port())) {}

    httplib::Result Post(const std::string& path, const std::string& query, const std::string& body,
                         const httplib::Headers& headers = {}) {
        // The query is appended as given, so it must be empty or start with "?". The content type
        // stays text/plain even when the body is zlib data.
        return FHttp.Post(("/" + path + query).c_str(), headers, body, "text/plain; charset=utf-8");
    }
    // The signed query string for a body, as the client computes it.
    std::string SignedQuery(const Session& s, const std::string& body,
                            const std::string& time = NowText(), const std::string& secret = "") {
        // The signature is MD5 over token, time, body, private key and secret, joined in that
        // order. An empty secret argument falls back to the server's secret, so an empty secret is
        // never signed. The time is signed raw but URL-encoded in the query.
        const std::string sign = StrToMD5(
            s.token + time + body + s.privateKey + (secret.empty() ? FServer.Secret() : secret),
            true);
        return "?token=" + s.token + "&time=" + platform::EncodeUrlForTransport(time) +
               "&sign=" + sign;
    }

  private:
    TestDataServer& FServer;
    httplib::Client FHttp;
};

Json Envelope(const httplib::Result& result) {
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    return ParseJsonObject(result->body);
}

class DataServerTest : public ::testing::Test {
  protected:
    DataServerTest() {
        // Echo returns the body as ResultOut, so a test can compare what the server decoded with
        // what was signed.
        server.Server().AddFireRoute("fire/test/echo",
                                     [](const FireRequest& r) { return FireReply::Ok(r.body); });
        session = server.Server().Sessions().Open("u");
    }
    // Members are built in declaration order, so server exists before client takes its port.
    TestDataServer server;
    RawClient client{server};
    Session session;
};

TEST_F(DataServerTest, SignedRequestsPassAndEveryBrokenSignatureIsRefused) {
    const std::string body = R"({"a":"中"})";
    Json ok = Envelope(client.Post("fire/test/echo", client.SignedQuery(session, body), body));
    EXPECT_EQ(ok["ResultBool"], true);
    EXPECT_EQ(ok["ResultOut"], body);
    EXPECT_EQ(ok["ResultMsg"], "");
    // The reply's first key must be ResultBool, so field order is checked, not only values.
    ASSERT_EQ(ok.begin().key(), "ResultBool");

    // One hour old, outside the accepted window.
    const std::string stale =
        FormatLocalDateTime(std::chrono::system_clock::now() - std::chrono::hours(1));
    Session stranger = session;
    stranger.token = "0000";
    Session wrongKey = session;
    wrongKey.privateKey = "X";
    const struct {
        std::string what, path, query, body, message;
    } cases[] = {
        {"unsigned", "fire/test/echo", "", body, "请求未签名"},
        {"stale time", "fire/test/echo", client.SignedQuery(session, body, stale), body,
         "请求时间超出允许范围"},
        {"bad time", "fire/test/echo", client.SignedQuery(session, body, "yesterday"), body,
         "请求时间超出允许范围"},
        {"unknown token", "fire/test/echo", client.SignedQuery(stranger, body), body,
         std::string(kTokenRefusedText)},
        {"wrong private key", "fire/test/echo", client.SignedQuery(wrongKey, body), body,
         "签名错误"},
        {"wrong secret", "fire/test/echo", client.SignedQuery(session, body, NowText(), "S"), body,
         "签名错误"},
        {"body changed", "fire/test/echo", client.SignedQuery(session, body), body + " ",
         "签名错误"},
        {"unknown path", "fire/nothing", client.SignedQuery(session, "{}"), "{}",
         "未知的请求路径: fire/nothing"},
        {"bad utf-8", "fire/test/echo", client.SignedQuery(session, "\xFF"), "\xFF",
         "not valid UTF-8"},
    };
    // Every case posts a body whose signature, time, token, path or encoding is wrong. "unsigned"
    // sends no query at all, and "body changed" signs body but sends body + " ".
    for (const auto& c : cases) {
        const Json refused = Envelope(client.Post(c.path, c.query, c.body));
        EXPECT_EQ(refused["ResultBool"], false) << c.what;
        EXPECT_THAT(refused["ResultMsg"].get<std::string>(), HasSubstr(c.message)) << c.what;
    }
}

TEST_F(DataServerTest, CompressedBodiesBothWays) {
    const std::string body(3000, 'q');
    // The wire body is zlib over UTF-16LE, while the signature covers the UTF-8 text. The server
    // must inflate and convert the body before checking the signature.
    const std::string packed = ZCompress(Utf8ToUtf16LE(body));
    const httplib::Headers zlibIn = {{"Content-Encoding", "zlib"}, {"Accept-Encoding", "zlib"}};
    const auto result =
        client.Post("fire/test/echo", client.SignedQuery(session, body), packed, zlibIn);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Content-Encoding"), "zlib");
    // The reply comes back in the same zlib/UTF-16LE form, inflated here with a bound of 1 << 20 =
    // 1048576 bytes.
    const Json reply = ParseJsonObject(Utf16LEToUtf8(ZDecompress(result->body, 1 << 20)));
    EXPECT_EQ(reply["ResultOut"], body);

    // Without "zlib" in Accept-Encoding the reply stays plain UTF-8.
    const auto plain = client.Post("fire/test/echo", client.SignedQuery(session, body), packed,
                                   {{"Content-Encoding", "zlib"}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(ParseJsonObject(plain->body)["ResultOut"], body);

    // Short replies are never compressed.
    const auto shortReply = client.Post("fire/test/echo", client.SignedQuery(session, "s"), "s",
                                        {{"Accept-Encoding", "zlib"}});
    EXPECT_EQ(shortReply->get_header_value("Content-Encoding"), "");

    // Three broken bodies: a stream truncated to 20 bytes, bytes that are not zlib, and a valid
    // stream that inflates to 3 bytes, an odd count that is not whole UTF-16LE units.
    for (const std::string& broken :
         {packed.substr(0, 20), std::string("junk"), ZCompress("odd")}) {
        const Json refused =
            Envelope(client.Post("fire/test/echo", client.SignedQuery(session, body), broken,
                                 {{"Content-Encoding", "zlib"}}));
        EXPECT_EQ(refused["ResultBool"], false);
        EXPECT_THAT(refused["ResultMsg"].get<std::string>(), HasSubstr("请求无法处理"));
    }
}

TEST_F(DataServerTest, ConnectChecksItsBodySignatureAndTime) {
    const auto connectBody = [&](const std::string& token, const std::string& time,
                                 const std::string& secret) {
        Json body;
        body["Token"] = token;
        body["Time"] = time;
        // The Connect signature covers token, time and secret only, with no body or private key.
        body["Sign"] = StrToMD5(token + time + secret, true);
        body["UserCode"] = "admin";
        return JsonDump(body);
    };
    const std::string now = NowText();
    // The query holds placeholder values, and success shows Connect ignores them and checks only
    // its body.
    const Json good = Envelope(client.Post("fire/author/Connect", "?token=&time=x&sign=y",
                                           connectBody("", now, server.Secret())));
    ASSERT_EQ(good["ResultBool"], true);
    const Json out = ParseJsonObject(good["ResultOut"].get<std::string>());
    // A fresh session yields a 32-character token and a 32-character private key.
    EXPECT_EQ(JsonText(out, "Token").size(), 32u);
    EXPECT_EQ(JsonText(out, "PrivateKey").size(), 32u);
    EXPECT_EQ(server.Server().Database().SignInCount(), 1);

    // Ten minutes old is already refused for Connect.
    const std::string stale =
        FormatLocalDateTime(std::chrono::system_clock::now() - std::chrono::minutes(10));
    const struct {
        std::string body, message;
    } cases[] = {
        {connectBody("", now, "WRONG"), "连接签名错误"},
        {connectBody("", stale, server.Secret()), "连接时间超出允许范围"},
        {"not json", "请求无法处理"},
    };
    for (const auto& c : cases) {
        const Json refused = Envelope(client.Post("fire/author/Connect", "", c.body));
        EXPECT_EQ(refused["ResultBool"], false);
        EXPECT_THAT(refused["ResultMsg"].get<std::string>(), HasSubstr(c.message));
    }
    // Still 1: refused sign-ins leave the count unchanged.
    EXPECT_EQ(server.Server().Database().SignInCount(), 1);
}

TEST_F(DataServerTest, DisconnectOnlyItsOwnToken) {
    const Session other = server.Server().Sessions().Open("v");
    // Names another user's session but is signed with this session's own token and key.
    const std::string foreign = R"({"Token":")" + other.token + R"("})";
    const Json refused = Envelope(
        client.Post("fire/author/DisConnect", client.SignedQuery(session, foreign), foreign));
    EXPECT_EQ(refused["ResultBool"], false);
    // The foreign session survives the refused disconnect.
    EXPECT_TRUE(server.Server().Sessions().Find(other.token));

    const std::string own = R"({"Token":")" + session.token + R"("})";
    const Json ok =
        Envelope(client.Post("fire/author/DisConnect", client.SignedQuery(session, own), own));
    EXPECT_EQ(ok["ResultBool"], true);
    EXPECT_FALSE(server.Server().Sessions().Find(session.token));
}

TEST_F(DataServerTest, AnUnknownTokenIsRefusedWithTheFixedText) {
    // The token was valid once, then closed. The reply must equal kTokenRefusedText exactly, not
    // just contain it.
    Session forgotten = server.Server().Sessions().Open("u");
    server.Server().Sessions().Close(forgotten.token);
    const std::string body = "{}";
    const Json refused =
        Envelope(client.Post("fire/test/echo", client.SignedQuery(forgotten, body), body));
    EXPECT_EQ(refused["ResultBool"], false);
    EXPECT_EQ(refused["ResultMsg"], std::string(kTokenRefusedText));
}

TEST_F(DataServerTest, InflationStopsAtThePathsBound) {
    // Small raw bodies that inflate beyond the bound of their path.
    const std::string connectBomb = ZCompress(Utf8ToUtf16LE(std::string(9000, ' ')));
    // 140000 spaces become 280000 bytes, over the service bound of 262144. The data path accepts
    // that size and fails later, because the query signs "x".
    const std::string serviceBomb = ZCompress(Utf8ToUtf16LE(std::string(140000, ' ')));
    const std::string dataBody = ZCompress(Utf8ToUtf16LE(std::string(140000, ' ')));
    const httplib::Headers zlib = {{"Content-Encoding", "zlib"}};
    const struct {
        std::string what, path, query, body, message;
    } cases[] = {
        {"sign-in", "fire/author/Connect", "", connectBomb, "inflates to more than 16384 bytes"},
        {"small service", "fire/test/echo", client.SignedQuery(session, "x"), serviceBomb,
         "inflates to more than 262144 bytes"},
        // The data paths take large bodies: this one gets as far as its signature.
        {"data path", "fire/datahelp/execdml", client.SignedQuery(session, "x"), dataBody,
         "签名错误"},
    };
    for (const auto& c : cases) {
        // Each raw body stays under 4096 bytes, so only the inflated size can trip the bound.
        ASSERT_LT(c.body.size(), 4096u) << c.what;
        const Json refused = Envelope(client.Post(c.path, c.query, c.body, zlib));
        EXPECT_EQ(refused["ResultBool"], false) << c.what;
        EXPECT_THAT(refused["ResultMsg"].get<std::string>(), HasSubstr(c.message)) << c.what;
    }
}

TEST(SessionStore, DropsTheLeastRecentlyUsedBeyondCapacity) {
    // As these tests show, the first argument is the total capacity and the second the per-user
    // limit.
    SessionStore store(2, 2);
    const Session a = store.Open("a");
    const Session b = store.Open("b");
    // Find refreshes recency, so b becomes the least recently used.
    ASSERT_TRUE(store.Find(a.token));  // a is now the most recent
    const Session c = store.Open("c");
    EXPECT_TRUE(store.Find(a.token));
    EXPECT_FALSE(store.Find(b.token));
    EXPECT_TRUE(store.Find(c.token));
    // Token and private key are generated separately.
    EXPECT_NE(a.token, a.privateKey);
    // Close reports false for a token that was already evicted.
    EXPECT_FALSE(store.Close(b.token));
    EXPECT_TRUE(store.Close(a.token));
    EXPECT_EQ(store.Size(), 1u);
}

TEST(SessionStore, AUserMakesRoomFromItsOwnSessionsFirst) {
    SessionStore store(4, 2);
    const Session a1 = store.Open("a");
    const Session b1 = store.Open("b");
    const Session a2 = store.Open("a");
    // Opening a third session for a exceeds its limit of 2, so a's oldest session is dropped.
    const Session a3 = store.Open("a");  // beyond a's two: a1 goes
    EXPECT_FALSE(store.Find(a1.token));
    const Session c1 = store.Open("c");
    ASSERT_EQ(store.Size(), 4u);
    // At the global capacity, b's sign-in pushes out b's own oldest...
    ASSERT_TRUE(store.Find(a2.token));
    const Session b2 = store.Open("b");
    EXPECT_FALSE(store.Find(b1.token));
    // ...and a user without sign-ins the least recently used of anybody's.
    ASSERT_TRUE(store.Find(a3.token));
    ASSERT_TRUE(store.Find(b2.token));
    ASSERT_TRUE(store.Find(a2.token));
    const Session d1 = store.Open("d");
    EXPECT_FALSE(store.Find(c1.token));
    for (const Session* kept : {&a2, &a3, &b2, &d1}) {
        EXPECT_TRUE(store.Find(kept->token)) << kept->userCode;
    }
    EXPECT_EQ(store.Size(), 4u);
}

TEST(DataServer, LogsRequestsWithoutSecrets) {
    ServerSettings settings;
    settings.secretKey = testing::TestSecret();
    settings.logRequests = true;
    // Port 0 lets the server pick a free port, and Port() reports the one bound.
    settings.port = 0;
    settings.databasePath = ":memory:";
    DataServer server(settings);
    std::vector<std::string> lines;
    // The sink is set before Start so the Connect line is captured too.
    server.SetLogSink([&](const std::string& line) { lines.push_back(line); });
    server.Start();
    TFireConnection c;
    c.SetServerPort(server.Port());
    c.SetConnectSecretkey(settings.secretKey);
    ASSERT_TRUE(c.DoConnect());
    c.DisConnect();
    server.Stop();
    // Exactly one line each for Connect and DisConnect.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("POST /fire/author/Connect ok"));
    for (const auto& line : lines) {
        // No line may contain the secret or the token query parameter.
        EXPECT_EQ(line.find(settings.secretKey), std::string::npos);
        EXPECT_EQ(line.find("token="), std::string::npos);
    }
}

TEST(DataServer, RefusesToStartWithoutSecretOrOnABusyPort) {
    ServerSettings settings;
    settings.databasePath = ":memory:";
    // Constructing without a secret key throws.
    EXPECT_THROW(DataServer{settings}, std::runtime_error);

    TestDataServer running;
    settings.secretKey = "K";
    settings.port = running.Port();
    // Construction succeeds on a busy port, and only Bind throws.
    DataServer second(settings);
    EXPECT_THROW(second.Bind(), std::runtime_error);
}

}  // namespace
}  // namespace tessaro::dataserver
