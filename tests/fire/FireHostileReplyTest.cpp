// Replies a hostile or broken server could send: nested without end, made of
// countless tiny values, or compressed to inflate far beyond what was sent.
// The connection refuses each with a clear text and keeps working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>

#include "FireTableTestSupport.h"
#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "support/HostileJson.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using tessaro::testing::DeepArrays;
using tessaro::testing::Repeated;
using ::testing::HasSubstr;
using testing::ScriptedServer;

constexpr const char* kGoodConnect =
    R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\",\"PrivateKey\":\"K\"}"})";

// A JSON text as a JSON string (the form of "ResultOut").
std::string Quoted(const std::string& text) {
    return JsonDump(Json(text));
}

struct Reply {
    std::string body;
    bool zlib = false;  // sent as zlib-compressed UTF-16LE
};

// Answers "fire/author/Connect" with one reply and every other path with
// another, each settable while the server runs.
class TwoReplyServer {
  public:
    TwoReplyServer()
        : FServer([this](const httplib::Request& request, httplib::Response& response) {
              std::lock_guard guard(FLock);
              const Reply& reply =
                  request.path == "/fire/author/Connect" ? FConnectReply : FOtherReply;
              if (reply.zlib) {
                  response.set_header("Content-Encoding", "zlib");
              }
              response.set_content(reply.body, "text/plain");
          }) {}

    void SetConnectReply(Reply reply) {
        std::lock_guard guard(FLock);
        FConnectReply = std::move(reply);
    }
    void SetOtherReply(Reply reply) {
        std::lock_guard guard(FLock);
        FOtherReply = std::move(reply);
    }
    void Configure(TFireConnection& connection) {
        connection.SetServerPort(FServer.Port());
        connection.SetConnectSecretkey("0123456789ABCDEF0123456789ABCDEF");
    }

  private:
    std::mutex FLock;
    Reply FConnectReply{kGoodConnect};
    Reply FOtherReply;
    ScriptedServer FServer;
};

Reply Compressed(const std::string& text) {
    return {ZCompress(Utf8ToUtf16LE(text)), true};
}

struct HostileCase {
    const char* name;
    Reply reply;
    std::string error;  // what ErrMsg holds
};

std::string DeeperThanAllowed(std::size_t bytes) {
    return "the reply is nested deeper than 512 levels (" + std::to_string(bytes) + " bytes)";
}

std::string MoreValuesThanAllowed(std::size_t bytes) {
    return "the reply holds more than " + std::to_string(JsonValueLimit(bytes)) + " JSON values (" +
           std::to_string(bytes) + " bytes)";
}

// Compressed cases stay within what a compressed reply may inflate to, so
// that the text itself is what gets refused.
std::vector<HostileCase> HostileConnectReplies() {
    const std::string deep = DeepArrays(1000000);
    const std::string deepMember = R"({"ResultBool":)" + deep + "}";
    const std::string smallDeepMember = R"({"ResultBool":)" + DeepArrays(200000) + "}";
    const std::string deepOut = R"({"ResultBool":true,"ResultOut":)" +
                                Quoted(R"({"Token":)" + DeepArrays(70000) + "}") + "}";
    // Two bytes per value, far more values than the text may carry.
    const auto zeros = [](std::size_t count) {
        return R"({"a":[)" + Repeated("0,", count) + "0]}";
    };
    const std::string manyZeros = zeros(4000000);
    const std::string someZeros = zeros(200000);
    return {
        {"deep reply", {deep}, "the reply is not a JSON object (2000000 bytes)"},
        {"deep member", {deepMember}, DeeperThanAllowed(deepMember.size())},
        {"deep compressed member", Compressed(smallDeepMember),
         DeeperThanAllowed(smallDeepMember.size())},
        {"deep ResultOut", {deepOut}, DeeperThanAllowed(140010)},
        {"countless values", {manyZeros}, MoreValuesThanAllowed(manyZeros.size())},
        {"countless compressed values", Compressed(someZeros),
         MoreValuesThanAllowed(someZeros.size())},
    };
}

TEST(HostileReplies, ConnectRefusesThemAndConnectsAfterwards) {
    TwoReplyServer server;
    TFireConnection connection;
    server.Configure(connection);
    for (HostileCase& c : HostileConnectReplies()) {
        SCOPED_TRACE(c.name);
        server.SetConnectReply(std::move(c.reply));
        EXPECT_FALSE(connection.DoConnect());
        EXPECT_EQ(connection.ErrMsg(), c.error);
        EXPECT_FALSE(connection.Active());
    }
    server.SetConnectReply({kGoodConnect});
    EXPECT_TRUE(connection.DoConnect()) << connection.ErrMsg();
    EXPECT_EQ(connection.Token(), "T");
}

// A compressed reply may inflate to a fixed allowance and then in proportion
// to what was received: a few kilobytes of zeros that would inflate to many
// megabytes are refused, however high the reply limit.
TEST(HostileReplies, CompressedRepliesInflateOnlyInProportion) {
    TwoReplyServer server;
    TFireConnection connection;
    server.Configure(connection);
    const std::string zeros(std::size_t{16} << 20, '\0');
    server.SetConnectReply({ZCompress(zeros), true});
    EXPECT_FALSE(connection.DoConnect());
    EXPECT_THAT(connection.ErrMsg(), HasSubstr("zlib stream inflates to more than"));

    // The same amount, made of text that does not compress as well, arrives.
    std::string varied = R"({"ResultBool":true,"ResultOut":)";
    std::string out = R"({"Token":")";
    for (std::size_t i = 0; out.size() < (std::size_t{4} << 20); ++i) {
        out += std::to_string(i * 2654435761u % 1000003u);
    }
    out += R"(","PrivateKey":"K"})";
    varied += Quoted(out) + "}";
    server.SetConnectReply(Compressed(varied));
    EXPECT_TRUE(connection.DoConnect()) << connection.ErrMsg();
    EXPECT_EQ(connection.Token().size(),
              out.size() - 29);  // all but {"Token":"...","PrivateKey":"K"}
}

TEST(HostileReplies, OpenDatasRefusesThemAndOpensAfterwards) {
    TwoReplyServer server;
    TFireConnection connection;
    server.Configure(connection);
    ASSERT_TRUE(connection.DoConnect()) << connection.ErrMsg();
    const std::string deepDatas =
        R"({"ResultBool":true,"ResultOut":)" + Quoted(R"({"Datas":)" + DeepArrays(600) + "}") + "}";
    const std::string manyDatas = R"({"ResultBool":true,"ResultOut":)" +
                                  Quoted(R"({"Datas":[)" + Repeated("{},", 200000) + "{}]}") + "}";
    const struct {
        const char* name;
        std::string reply;
        std::string error;
    } cases[] = {
        {"deep", deepDatas, "the reply is nested deeper than 512 levels"},
        {"many", manyDatas, "the reply holds more than"},
        {"deep envelope", R"({"ResultOut":)" + DeepArrays(100000) + "}",
         "the reply is nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetOtherReply({c.reply});
        TFireQuery query("Q1");
        query.DataInfo().SetSQLText("select 1");
        EXPECT_FALSE(connection.OpenDatas({&query}));
        EXPECT_THAT(connection.ErrMsg(), HasSubstr(c.error));
    }
    TFireMemTable rows = testing::PeopleTable({{std::int64_t{7}, std::string("a"), 1.5}});
    Json out;
    out["Datas"] = Json::array(
        {Json{{"OutMode", "stream"}, {"data0", Base64Encode(rows.SaveToSnapshot(), true)}}});
    Json reply;
    reply["ResultBool"] = true;
    reply["ResultOut"] = JsonDump(out);
    server.SetOtherReply({JsonDump(reply)});
    TFireQuery query("Q1");
    query.DataInfo().SetSQLText("select 1");
    ASSERT_TRUE(connection.OpenDatas({&query})) << connection.ErrMsg();
    EXPECT_EQ(query.Value(0).AsText(), "7");
}

}  // namespace
}  // namespace tessaro
