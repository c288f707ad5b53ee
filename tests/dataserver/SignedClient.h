// Signed requests to the reference data server, built by hand the way a
// client of any make would: the "fire/" envelope routes and the routes with
// replies of their own form.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireMemTable.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

namespace tessaro::dataserver::testing {

class SignedClient {
  public:
    explicit SignedClient(tessaro::testing::TestDataServer& server)
        : FSecret(server.Secret()),
          FSession(server.Server().Sessions().Open("tester")),
          FHttp(tessaro::testing::LoopbackClient(server.Port())) {}

    // The signed query for a body: "token", "time", "sign" (a wrong private
    // key when `forged`).
    std::string Query(const std::string& body, bool forged = false) const {
        const std::string time = NowText();
        const std::string sign = StrToMD5(
            FSession.token + time + body + (forged ? "X" : FSession.privateKey) + FSecret, true);
        return "token=" + FSession.token + "&time=" + platform::EncodeUrlForTransport(time) +
               "&sign=" + sign;
    }

    // POSTs to "/" + url (which may carry a query of its own) and parses the
    // reply as a JSON object.
    Json Post(const std::string& url, const std::string& body, bool signedUrl = true,
              bool forged = false) {
        std::string target = "/" + url;
        if (signedUrl) {
            target += (url.find('?') == std::string::npos ? "?" : "&") + Query(body, forged);
        }
        const auto result = FHttp.Post(target.c_str(), body, "text/plain; charset=utf-8");
        EXPECT_TRUE(result);
        if (!result) {
            return Json::object();
        }
        EXPECT_EQ(result->status, 200);
        return ParseJsonObject(result->body);
    }

    // A "fire/" request that must succeed; its "ResultOut" parsed when it is
    // a JSON object, else as a JSON string.
    Json Ok(const std::string& path, const Json& body) {
        const Json reply = Post(path, JsonDump(body));
        EXPECT_EQ(reply.value("ResultBool", false), true) << path << ": " << reply.dump();
        const std::string out = JsonText(reply, "ResultOut");
        return !out.empty() && out[0] == '{' ? ParseJsonObject(out) : Json(out);
    }

    // A "fire/" request that must fail; its "ResultMsg".
    std::string Refused(const std::string& path, const Json& body) {
        const Json reply = Post(path, JsonDump(body));
        EXPECT_EQ(reply.value("ResultBool", true), false) << path << ": " << reply.dump();
        return JsonText(reply, "ResultMsg");
    }

    const Session& SignedIn() const { return FSession; }

  private:
    std::string FSecret;
    Session FSession;
    httplib::Client FHttp;
};

inline TFireMemTable Snapshot(const Json& base64) {
    TFireMemTable table;
    table.LoadFromSnapshot(Base64Decode(base64.get<std::string>()));
    return table;
}

}  // namespace tessaro::dataserver::testing
