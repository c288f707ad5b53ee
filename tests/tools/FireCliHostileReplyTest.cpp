// fire-cli against a server whose replies are nested without end or made of
// countless values: it ends with an error text and status 1, not a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <string>
#include <vector>

#include "fire/FireJson.h"
#include "support/HostileJson.h"
#include "support/TestServer.h"
#include "tools/FireCli.h"

namespace tessaro::tools {
namespace {

using tessaro::testing::Repeated;
using ::testing::HasSubstr;

// Wraps text as the ResultOut of a reply whose ResultBool is true, so only the inner text is
// hostile.
std::string Envelope(const std::string& out) {
    Json reply;
    reply["ResultBool"] = true;
    reply["ResultOut"] = out;
    return JsonDump(reply);
}

TEST(FireCliHostileReplies, EndWithAnErrorText) {
    const std::string goodConnect = Envelope(R"({"Token":"T","PrivateKey":"K"})");
    // A million "[" followed by a million "]", far past the bound of 512 levels.
    const std::string deep = Repeated("[", 1000000) + Repeated("]", 1000000);
    // Each case makes a different part hostile: the outer reply, the text inside ResultOut, a flat
    // array of two million values that is not deep at all, or the rows that follow a good sign-in.
    // The "open" case needs goodConnect so that the deep reply comes in the second request.
    const struct {
        const char* name;
        std::vector<std::string> command;
        std::string connectReply, otherReply;
        std::string error;
    } cases[] = {
        {"deep sign-in reply",
         {"connect"},
         R"({"ResultBool":)" + deep + "}",
         "",
         "the reply is nested deeper than 512 levels"},
        {"deep sign-in token",
         {"connect"},
         Envelope(R"({"Token":)" + deep + "}"),
         "",
         "the reply is nested deeper than 512 levels"},
        {"countless values",
         {"connect"},
         R"({"a":[)" + Repeated("0,", 2000000) + "0]}",
         "",
         "JSON values"},
        {"deep rows",
         {"open", "select 1"},
         goodConnect,
         Envelope(R"({"Datas":)" + deep + "}"),
         "the reply is nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case. The request path decides whether the sign-in reply or the other
        // reply is sent.
        testing::ScriptedServer server(
            [&](const httplib::Request& request, httplib::Response& response) {
                response.set_content(
                    request.path == "/fire/author/Connect" ? c.connectReply : c.otherReply,
                    "application/json");
            });
        // A fixed secret is enough, since the scripted handler checks nothing in the request.
        std::vector<std::string> args = {"--port", std::to_string(server.Port()), "--secret",
                                         "0123456789ABCDEF0123456789ABCDEF"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(RunFireCli(args, in, out, err), 1);
        EXPECT_THAT(err.str(), HasSubstr(c.error));
        // Standard output stays empty, so nothing read before the failure was printed.
        EXPECT_EQ(out.str(), "");
    }
}

}  // namespace
}  // namespace tessaro::tools
