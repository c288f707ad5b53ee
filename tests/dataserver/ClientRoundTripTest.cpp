// The client library's own requests against the reference data server: the
// two sides agree on paths, signatures and reply forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "dataserver/ServerDatabase.h"
#include "dataserver/SqliteTable.h"
#include "fire/FireClientConnect.h"
#include "fire/FireJson.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;

// Each test gets a fresh demo-data server and one connection already signed in to it.
class ClientRoundTripTest : public ::testing::Test {
  protected:
    ClientRoundTripTest() {
        connection->SetMainDatabaseCode("Tess2");
        // A constructor cannot use ASSERT, so a failed connect is only recorded, and the test body
        // then fails on its own calls.
        EXPECT_TRUE(connection->DoConnect());
    }

    // Reads one value straight from the server's database, bypassing the client, to check what a
    // request left behind.
    std::string Text(const std::string& sql) { return server.ScalarText(sql); }

    static ServerSettings Demo() {
        ServerSettings settings;
        settings.demoData = true;
        return settings;
    }

    // Declared before the connection, so it is built first; the connection is made from it.
    TestDataServer server{Demo()};
    std::unique_ptr<TFireConnection> connection = server.NewConnection();
};

TEST_F(ClientRoundTripTest, ModuleApiThroughTheSignedQuery) {
    std::string reply;
    // Module 10032 writes the ywzt of the given grid. The value sent with a trailing space must be
    // stored as "8".
    ASSERT_TRUE(connection->ExecAPI(
        reply, R"({"ModuleParam":{"grid":"DEMO-0001","ywzt":"8 "},"ModuleCode":"10032",)"
               R"("DataFormat":"stream"})"));
    EXPECT_EQ(ParseJsonObject(reply)["result"], 1) << reply;
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0001'"), "8");
}

TEST_F(ClientRoundTripTest, CacheFamily) {
    // A stored value reads back, and CacheTimes reports 1. After CacheExpire both reads miss:
    // CacheData gives an empty string and CacheTimes gives -1, each leaving its own message.
    EXPECT_TRUE(connection->CacheData("k", "v"));
    EXPECT_EQ(connection->CacheData("k"), "v");
    EXPECT_EQ(connection->CacheTimes("k"), 1);
    EXPECT_TRUE(connection->CacheExpire("k"));
    EXPECT_THAT(connection->ErrMsg(), HasSubstr("缓存已过期: k"));
    EXPECT_EQ(connection->CacheData("k"), "");
    EXPECT_THAT(connection->ErrMsg(), HasSubstr("缓存中没有: k"));
    EXPECT_EQ(connection->CacheTimes("k"), -1);
    // Two comma-separated recipients make two rows in Notices.
    EXPECT_TRUE(connection->NoticeWs("u1,u2", "hello"));
    EXPECT_EQ(Text("SELECT COUNT(*) FROM Notices"), "2");
}

TEST_F(ClientRoundTripTest, SmallServicesAndMessaging) {
    // Consecutive GetInt64 calls must return rising positive numbers.
    const std::int64_t first = connection->GetInt64();
    EXPECT_GT(first, 0);
    EXPECT_GT(connection->GetInt64(), first);
    // 36 characters is the length of the hyphenated GUID text form.
    EXPECT_EQ(connection->GetGUID().size(), 36u);
    const auto skew = connection->GetServerTime() - std::chrono::system_clock::now();
    // An hour of slack checks that the server's time is returned, not how exact it is.
    EXPECT_LT(std::chrono::abs(skew), std::chrono::hours(1));
    EXPECT_THAT(connection->GetZtlist(), HasSubstr("Tess2"));

    std::string errMsg;
    // The reply message only says the request was recorded. The recorded request paths are
    // compared below, in call order.
    EXPECT_TRUE(
        connection->WeChatSendMsg(R"({"touser":"o1"})", errMsg, TWechatMsgType::FrTemplateMsg));
    EXPECT_THAT(errMsg, HasSubstr("已记录"));
    EXPECT_THAT(connection->GetMenuList("{}", errMsg), HasSubstr("ResultBool"));
    EXPECT_EQ(Text("SELECT group_concat(Path, ' ') FROM WeChatRequests"),
              "fire/wechat/sendtemplatemsg fire/wechat/getmenuiist");
}

TEST_F(ClientRoundTripTest, RawStatementsInsideATransaction) {
    std::string tranId;
    std::string errMsg;
    ASSERT_TRUE(connection->TranStar(tranId, errMsg, "")) << errMsg;
    // ExecDMLs is handed pointers to these locals, the parameter list and the statement, so they
    // must live until it returns. It writes FRowsAffected back into the statement.
    TDataParam grid{"grid", TFireValue("DEMO-0002")};
    std::vector<pDataParam> params{&grid};
    TOneRawSQL statement;
    statement.FTranID = tranId;
    statement.FRawSQL = "UPDATE ZtddDB SET ywzt = 3 WHERE GRID = :grid";
    statement.FParams = &params;
    // FMustOne makes the update fail unless exactly one row changes.
    statement.FMustOne = true;
    ASSERT_TRUE(connection->ExecDMLs(std::vector<pOneRawSQL>{&statement}, errMsg)) << errMsg;
    EXPECT_EQ(statement.FRowsAffected, 1);
    // Text reads outside the transaction, so the demo row keeps its old value until commit.
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0002'"), "6");  // not yet
    ASSERT_TRUE(connection->TranCommit(tranId, errMsg)) << errMsg;
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0002'"), "3");
    // Once committed, the id is gone, so a rollback on it fails with the message below.
    EXPECT_FALSE(connection->TranRollback(tranId, errMsg));
    EXPECT_THAT(errMsg, HasSubstr("事务不存在或已结束"));
}

}  // namespace
}  // namespace tessaro::dataserver
