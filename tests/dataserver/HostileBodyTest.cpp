// Request bodies a hostile client could send the reference server: nested
// without end, made of countless tiny values, or compressed to inflate far
// beyond what was sent. Each is refused with a clear text, and the server
// goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "SignedClient.h"
#include "fire/FireCrypto.h"
#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "support/HostileJson.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::DeepArrays;
using tessaro::testing::Repeated;
using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;

// 32 × 2^20 = 33554432 bytes. The server runs with this limit, and the last case inflates to more
// than it.
constexpr std::size_t kMaxRequestBytes = std::size_t{32} << 20;

struct Body {
    // The signature is computed over this UTF-8 text, even when what is sent is compressed.
    std::string text;   // what the signature covers
    std::string bytes;  // what is sent
    bool zlib = false;
};

Body Plain(std::string text) {
    Body body{std::move(text), {}, false};
    // Uncompressed, the bytes sent are the text itself.
    body.bytes = body.text;
    return body;
}

Body Compressed(std::string text) {
    Body body{std::move(text), {}, true};
    // Sent as zlib-compressed UTF-16LE, matching the "charset=unicode" Content-Type used for zlib
    // bodies in Send.
    body.bytes = ZCompress(Utf8ToUtf16LE(body.text));
    return body;
}

class HostileBodyTest : public ::testing::Test {
  protected:
    HostileBodyTest()
        : server([] {
              ServerSettings settings;
              settings.maxRequestBytes = kMaxRequestBytes;
              return settings;
          }()),
          client(server),
          http(tessaro::testing::LoopbackClient(server.Port())) {}

    // The reply text of a body posted to `path`, signed unless `path` is the
    // sign-in.
    std::string Send(const std::string& path, const Body& body) {
        std::string target = "/" + path;
        // The sign-in goes unsigned; other paths get the signing query, joined with & when the
        // path already has one, as data/api?v=2 does.
        if (path != "fire/author/Connect") {
            target += (path.find('?') == std::string::npos ? "?" : "&") + client.Query(body.text);
        }
        httplib::Headers headers;
        if (body.zlib) {
            headers.emplace("Content-Encoding", "zlib");
        }
        const auto result =
            http.Post(target.c_str(), headers, body.bytes,
                      body.zlib ? "text/plain; charset=unicode" : "text/plain; charset=utf-8");
        // A failed request yields an empty text, so the refusal check fails as well.
        EXPECT_TRUE(result) << path;
        return result ? result->body : std::string();
    }

    // The server still signs in and answers a query.
    void ExpectServing() {
        // Signs in afresh and runs a trivial query, so a server that has stopped answering fails
        // here.
        auto connection = server.NewConnection();
        ASSERT_TRUE(connection->DoConnect()) << connection->ErrMsg();
        TFireQuery query("Q1");
        query.DataInfo().SetSQLText("select 1 as One");
        ASSERT_TRUE(connection->OpenDatas({&query})) << connection->ErrMsg();
        EXPECT_EQ(query.Value(0).AsText(), "1");
    }

    TestDataServer server;
    testing::SignedClient client;
    httplib::Client http;
};

std::string DeeperThanAllowed(const std::string& text) {
    // Reports the size of the uncompressed text even for compressed bodies, which is why both
    // forms of a case share one expected text.
    return "the request body is nested deeper than 512 levels (" + std::to_string(text.size()) +
           " bytes)";
}

TEST_F(HostileBodyTest, RefusedAndTheServerGoesOnServing) {
    const std::string deepConnect = R"({"Token":)" + DeepArrays(1000) + "}";
    const std::string deepQuery = R"({"Datas":)" + DeepArrays(1000000) + "}";
    const std::string deepModule = R"({"ModuleCode":"1","ModuleParam":)" + DeepArrays(600) + "}";
    const std::string manyValues = R"({"Datas":[)" + Repeated("0,", 4000000) + "0]}";
    const std::string compressedValues = R"({"Datas":[)" + Repeated("{},", 150000) + "{}]}";
    const struct {
        const char* name;
        std::string path;
        Body body;
        std::string refusal;  // part of the reply
    } cases[] = {
        {"deep sign-in", "fire/author/Connect", Plain(deepConnect), DeeperThanAllowed(deepConnect)},
        {"deep compressed sign-in", "fire/author/Connect", Compressed(deepConnect),
         DeeperThanAllowed(deepConnect)},
        {"far too deep compressed sign-in", "fire/author/Connect",
         Compressed(R"({"Token":)" + DeepArrays(70000) + "}"), "zlib stream inflates to more than"},
        {"deep query", "fire/datahelp/opendatas", Plain(deepQuery), DeeperThanAllowed(deepQuery)},
        {"deep compressed query", "fire/datahelp/opendatas", Compressed(deepQuery),
         DeeperThanAllowed(deepQuery)},
        {"deep module parameters", "data/api?v=2", Plain(deepModule),
         DeeperThanAllowed(deepModule)},
        {"countless values", "fire/datahelp/opendatas", Plain(manyValues),
         "the request body holds more than " + std::to_string(JsonValueLimit(manyValues.size())) +
             " JSON values"},
        {"countless compressed values", "fire/datahelp/execdml", Compressed(compressedValues),
         "the request body holds more than " +
             std::to_string(JsonValueLimit(compressedValues.size())) + " JSON values"},
        {"inflating beyond the limit", "fire/datahelp/opendatas",
         Compressed(R"({"Datas":")" + std::string(kMaxRequestBytes, 'A') + R"("})"),
         "zlib stream inflates to more than " + std::to_string(kMaxRequestBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server must still answer after each refusal, so a failure points at the case that
        // broke it.
        EXPECT_THAT(Send(c.path, c.body), HasSubstr(c.refusal));
        ExpectServing();
    }
}

}  // namespace
}  // namespace tessaro::dataserver
