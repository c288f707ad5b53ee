// The account verification and the cloud-disk token against the reference
// server (and a scripted token endpoint for the replies it never gives).
#include <httplib.h>

#include <mutex>

#include "app/MainFixture.h"
#include "dataserver/CloudTokens.h"
#include "update/UDownu.h"

namespace tessaro {
namespace {

class MainLoginTest : public testing::MainFixture {
  protected:
    // The boxes are set before verifying because the check is expected to take its values from the
    // boxes.
    bool Verify(const std::string& dwbh, const std::string& key) {
        FState->SetAccountBoxes({dwbh, key});
        return FMain->LoginConfig();
    }
};

TEST_F(MainLoginTest, VerifiesTheAccountInTheBoxes) {
    FRealLogin = true;
    // FRealLogin is set before CreateMain so the start runs the real check. With empty boxes it
    // fails without any query.
    CreateMain();  // empty boxes at start
    EXPECT_FALSE(FState->Logined());
    EXPECT_EQ(FState->Label(TStateLabel::CompanyName), "()");
    EXPECT_EQ(FState->Label(TStateLabel::Label8), "已停止");
    EXPECT_EQ(FMaindb->CurCompany.Get().ComID, "") << "no query without both values";

    struct Case {
        std::string dwbh, key;
        bool verified;
        std::string comId, companyName, label8;
    };
    // An empty customer number fails but keeps the earlier company. A wrong key, a key with quotes
    // or a lower-case key resets the ID to 0. Only a pass restarts downloads once and keeps
    // Label9; a failure sets the heading and clears Label9.
    const Case cases[] = {
        {"10001", "DEMOKEY", true, "1001", "(演示公司)", "正在运行"},
        {"", "DEMOKEY", false, "1001", "(演示公司)", "已停止"},  // the earlier name stays
        {"10001", "WRONG", false, "0", "(校验未通过)", "已停止"},
        {"10001", "DEMOKEY' OR '1'='1", false, "0", "(校验未通过)", "已停止"},
        {"10001", "demokey", false, "0", "(校验未通过)", "已停止"},  // the boxes upper-case it
    };
    for (const Case& c : cases) {
        FHeading.clear();
        FState->SetLabel(TStateLabel::Label9, "something");
        const int restarts = FRestartCalls;
        EXPECT_EQ(Verify(c.dwbh, c.key), c.verified) << c.key;
        const TCompany company = FMaindb->CurCompany.Get();
        EXPECT_EQ(company.ComID, c.comId) << c.key;
        EXPECT_EQ(company.ComBH, c.dwbh);
        EXPECT_EQ(company.Key, c.key);
        EXPECT_EQ(FState->Label(TStateLabel::CompanyName), c.companyName) << c.key;
        EXPECT_EQ(FState->Label(TStateLabel::Label8), c.label8) << c.key;
        EXPECT_EQ(FRestartCalls - restarts, c.verified ? 1 : 0) << c.key;
        EXPECT_EQ(FHeading, c.verified ? "" : "客户号及密钥KEY设置错误，已停止运行") << c.key;
        EXPECT_EQ(FState->Label(TStateLabel::Label9), c.verified ? "something" : "") << c.key;
    }
    // DWLX reads 0 after the failing cases and 1 once the account passes again.
    EXPECT_EQ(FMaindb->CurCompany.Get().DWLX, 0);
    EXPECT_TRUE(Verify("10001", "DEMOKEY"));
    EXPECT_EQ(FMaindb->CurCompany.Get().DWLX, 1);
}

TEST_F(MainLoginTest, AnUnreachableServerFailsTheVerification) {
    FRealLogin = true;
    CreateMain();
    ASSERT_TRUE(Verify("10001", "DEMOKEY"));
    // With the server gone and the connection closed, the next check cannot reach it and must fail
    // like a wrong key.
    FServer.reset();
    FMaindb->FireConnection1.DisConnect();
    EXPECT_FALSE(Verify("10001", "DEMOKEY"));
    EXPECT_EQ(FMaindb->CurCompany.Get().ComID, "0");
    EXPECT_EQ(FState->Label(TStateLabel::CompanyName), "(校验未通过)");
}

TEST_F(MainLoginTest, VerificationsFromManyThreadsNeverMixTheRecord) {
    FRealLogin = true;
    CreateMain();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int k = 0; k < 5; ++k) {
                // The boxes change under the verifications' feet.
                FState->SetAccountBoxes({"10001", t % 2 == 0 ? "DEMOKEY" : "WRONG"});
                FMain->LoginConfig();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The record must match one single verification: DEMOKEY goes with ID 1001 and its name, WRONG
    // with 0.
    const TCompany company = FMaindb->CurCompany.Get();
    const bool right = company.Key == "DEMOKEY";
    EXPECT_EQ(company.ComID, right ? "1001" : "0");
    EXPECT_EQ(company.CName, right ? "演示公司" : "校验未通过");
}

// The scripted endpoint answers what the case needs.
TEST_F(MainLoginTest, TheTokenIsStoredMaskedAndBadBodiesAreRefused) {
    int status = 200;
    std::string body;
    std::mutex lock;
    // The handler runs on the server's thread, so status and body are read under the same lock the
    // loop writes them with.
    testing::ScriptedServer endpoint([&](const httplib::Request& request, httplib::Response& r) {
        std::lock_guard guard(lock);
        EXPECT_EQ(request.path, "/xz/baidu.ashx");
        EXPECT_EQ(request.get_param_value("o"), "token");
        r.status = status;
        r.set_content(body, "text/plain");
    });
    FRealToken = true;
    FTokenUrl = endpoint.BaseUrl() + "/";
    auto down = std::make_shared<TUDown>();
    FGetData = [down](const std::string& url) { return down->GetData(url); };
    CreateMain();
    ListenToLog();

    const std::string good = "21.0123456789abcdef.2592000.1700000000.1234-5678";
    struct Case {
        int status;
        std::string body;
        std::string stored;  // BaiduToken afterwards
        std::string logged;
    };
    // Logs show the first four characters, then *** and the length in bytes. The good token is 48
    // bytes, and the ten three-byte characters of the Chinese body make 30.
    const Case cases[] = {
        {200, good, good, "获取百度Token=21.0***(48)"},
        {200, "<html><body>502</body></html>", good,
         "获取百度Token被拒绝，保留原Token: <htm***(29)"},
        {200, "", good, "获取百度Token被拒绝，保留原Token: ***(0)"},
        {200, "错误：令牌服务不可用", good, "获取百度Token被拒绝，保留原Token: ***(30)"},
        // The component's error text for a failed request is no token either.
        {500, "oops", good, "获取百度Token被拒绝，保留原Token: {\"re***(54)"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard guard(lock);
            status = c.status;
            body = c.body;
        }
        FMain->GetBaiduToken();
        EXPECT_EQ(FState->BaiduToken(), c.stored) << c.body;
        ASSERT_FALSE(CaptureLog().empty());
        EXPECT_EQ(CaptureLog().back(), c.logged) << c.body;
    }
    // No log line may contain the token's middle section.
    for (const std::string& line : CaptureLog()) {
        EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    }

    // The last fetch was refused: the next list fetches again, and only
    // until a token is taken.
    {
        std::lock_guard guard(lock);
        status = 200;
        body = good + "2";
    }
    FState->SetLogined(true);
    const int calls = FTokenCalls;
    // The last fetch was refused, so the list tick at 30 fetches again. Once the token is taken,
    // the tick at 90 must not fetch again.
    TickTo(30);
    EXPECT_EQ(FTokenCalls, calls + 1);
    EXPECT_EQ(FState->BaiduToken(), good + "2");
    TickTo(90);
    EXPECT_EQ(FTokenCalls, calls + 1);
}

TEST_F(MainLoginTest, TheReferenceEndpointHandsOutTokensTheServerAccepts) {
    FRealToken = true;
    FTokenUrl = FServer->BaseUrl();
    auto down = std::make_shared<TUDown>();
    FGetData = [down](const std::string& url) { return down->GetData(url); };
    CreateMain();
    const std::string token = FState->BaiduToken();
    ASSERT_TRUE(token.starts_with("21.")) << token;
    // A fresh token is valid now, invalid 31 hours later, and invalid once altered.
    EXPECT_TRUE(dataserver::CloudTokenValid(FServer->Server(), token));
    EXPECT_FALSE(dataserver::CloudTokenValid(
        FServer->Server(), token, std::chrono::system_clock::now() + std::chrono::hours(31)))
        << "expired after the token lifetime";
    EXPECT_FALSE(dataserver::CloudTokenValid(FServer->Server(), token + "x"));
}

}  // namespace
}  // namespace tessaro
