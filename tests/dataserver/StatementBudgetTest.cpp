// Statements that never end: the time budget interrupts them with a clear
// text, a slow read holds up neither sign-ins nor writes, and stopping the
// server interrupts whatever still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "dataserver/ServerDatabase.h"
#include "tests/dataserver/SignedClient.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;
using testing::SignedClient;

// Counts for ever and returns no row.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x < 0";

constexpr const char* kStoppingText = "服务器正在停止, 语句已中断";

// Long enough that only an interruption, never the budget, ends a statement.
constexpr int kNoTimeOut = 600;
// How long the test waits for something that must happen at once; only a
// hang exceeds it.
constexpr auto kHang = std::chrono::seconds(60);

ServerSettings WithStatementTimeout(int seconds) {
    ServerSettings settings;
    settings.statementTimeoutSeconds = seconds;
    return settings;
}

Json Datas(Json entry) {
    return Json{{"Datas", Json::array({std::move(entry)})}};
}

Json OpenBody(const std::string& sql, const std::string& tranId = "") {
    return Datas(
        Json{{"TranID", tranId}, {"OpenSQL", EncodeSQL(sql)}, {"PageSize", -1}, {"PageIndex", -1}});
}

Json RawBody(const std::string& sql) {
    return Datas(Json{{"TranID", ""}, {"RawSQL", sql}, {"MaxCount", -1}});
}

TEST(StatementBudget, EndlessStatementsAreInterruptedWithAClearTextOnEveryPath) {
    TestDataServer server(WithStatementTimeout(1));
    SignedClient client(server);
    server.Exec("CREATE TABLE T (ID INTEGER PRIMARY KEY AUTOINCREMENT)");
    server.Exec("INSERT INTO ServerModules (Code, SqlText) VALUES ('endless', '" +
                std::string(kEndless) + "')");
    const std::string text = "语句执行超时(1秒), 已中断";
    const struct {
        std::string path;
        Json body;
    } cases[] = {
        {"fire/datahelp/opendatas", OpenBody(kEndless)},
        {"fire/datahelp/execdml", RawBody(kEndless)},
        {"fire/datahelp/execscript", RawBody(std::string("DELETE FROM T; ") + kEndless)},
        {"fire/datahelp/execquerysql",
         Datas(Json{{"TranID", ""}, {"OpenSQL", EncodeSQL(kEndless)}})},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(client.Refused(c.path, c.body), HasSubstr(text)) << c.body.dump();
    }
    const Json module = client.Post("data/api?v=2", R"({"ModuleParam":{},"ModuleCode":"endless"})");
    EXPECT_EQ(module["result"], -1);
    EXPECT_THAT(JsonText(module, "msg"), HasSubstr(text));

    // A server transaction holds the write lock, so it comes last.
    const std::string tranId = client.Ok("fire/datahelp/Tran", Json{{"TranMode", "Start"}});
    EXPECT_THAT(client.Refused("fire/datahelp/opendatas", OpenBody(kEndless, tranId)),
                HasSubstr(text));
    client.Ok("fire/datahelp/Tran", Json{{"TranMode", "Rollback"}, {"TranID", tranId}});

    // Each interrupted request left its connection fit for the next one.
    client.Ok("fire/datahelp/execdml", RawBody("INSERT INTO T DEFAULT VALUES"));
    const Json read = client.Ok("fire/datahelp/opendatas", OpenBody("SELECT * FROM T"));
    EXPECT_EQ(JsonInt(read["Datas"][0], "OutCount"), 1);
}

// True once another connection reads inside a read transaction: the frames
// written after it began cannot be copied from the write-ahead log into the
// database while it reads. Writes a row each time it looks.
bool AReadIsUnderWay(TestDataServer& server) {
    return server.Server().Database().Run([](sqlite3* db) {
        ExecSql(db, "INSERT INTO Scratch DEFAULT VALUES");
        int logged = 0;
        int copied = 0;
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
        return copied < logged;
    });
}

TEST(StatementBudget, ASlowOpenHoldsUpNeitherSignInsNorWritesAndStopEndsIt) {
    TestDataServer server(WithStatementTimeout(kNoTimeOut));
    server.Exec("CREATE TABLE Scratch (ID INTEGER PRIMARY KEY AUTOINCREMENT)");
    SignedClient slowClient(server);
    SignedClient client(server);

    // Reading a table first, the endless open holds a read transaction.
    const std::string body = JsonDump(OpenBody(
        "WITH RECURSIVE c(x) AS (SELECT COUNT(*) FROM Scratch UNION ALL SELECT x + 1 FROM c) "
        "SELECT x FROM c WHERE x < 0"));
    auto slowOpen = std::async(std::launch::async, [&] {
        httplib::Client http("127.0.0.1", server.Port());
        http.set_read_timeout(std::chrono::seconds(kNoTimeOut));
        const auto reply = http.Post(("/fire/datahelp/opendatas?" + slowClient.Query(body)).c_str(),
                                     body, "text/plain");
        return reply ? reply->body : std::string("no reply");
    });
    const auto giveUp = std::chrono::steady_clock::now() + kHang;
    while (!AReadIsUnderWay(server) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
        server.Server().Stop();
        FAIL() << "the endless open never started: " << slowOpen.get();
    }

    const int signInsBefore = server.Server().Database().SignInCount();
    EXPECT_TRUE(server.NewConnection()->DoConnect());
    EXPECT_EQ(server.Server().Database().SignInCount(), signInsBefore + 1);
    client.Ok("fire/datahelp/execdml", RawBody("INSERT INTO Scratch DEFAULT VALUES"));
    client.Ok("fire/datahelp/opendatas", OpenBody("SELECT * FROM Scratch"));
    EXPECT_EQ(slowOpen.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    auto stopped = std::async(std::launch::async, [&] { server.Server().Stop(); });
    ASSERT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(slowOpen.wait_for(kHang), std::future_status::ready);
    EXPECT_THAT(slowOpen.get(), HasSubstr(kStoppingText));
}

// Signals from inside a running statement: the endless query calls it for
// its first row.
void SignalStarted(sqlite3_context* context, int, sqlite3_value**) {
    static_cast<std::promise<void>*>(sqlite3_user_data(context))->set_value();
    sqlite3_result_int(context, 1);
}

TEST(StatementBudget, StopInterruptsStatementsOnEveryKindOfConnection) {
    using Runner = std::function<void(DataServer&, const std::function<void(sqlite3*)>&)>;
    const struct {
        std::string what;
        Runner run;
    } cases[] = {
        {"read-only", [](DataServer& s, const auto& work) { s.Database().Read(work); }},
        {"shared", [](DataServer& s, const auto& work) { s.Database().Run(work); }},
        {"transaction",
         [](DataServer& s, const auto& work) {
             s.Transactions().Run(s.Transactions().Start(), work);
         }},
    };
    for (const auto& c : cases) {
        TestDataServer server(WithStatementTimeout(kNoTimeOut));
        std::promise<void> started;
        auto endless = std::async(std::launch::async, [&] {
            try {
                c.run(server.Server(), [&](sqlite3* db) {
                    sqlite3_create_function(db, "signal_started", 0, SQLITE_UTF8, &started,
                                            SignalStarted, nullptr, nullptr);
                    ExecSql(db,
                            "WITH RECURSIVE c(x) AS (SELECT signal_started() UNION ALL "
                            "SELECT x + 1 FROM c) SELECT x FROM c WHERE x < 0");
                });
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string("not interrupted");
        });
        ASSERT_EQ(started.get_future().wait_for(kHang), std::future_status::ready) << c.what;

        auto stopped = std::async(std::launch::async, [&] { server.Server().Stop(); });
        ASSERT_EQ(stopped.wait_for(kHang), std::future_status::ready) << c.what;
        ASSERT_EQ(endless.wait_for(kHang), std::future_status::ready) << c.what;
        EXPECT_EQ(endless.get(), kStoppingText) << c.what;
    }
}

}  // namespace
}  // namespace tessaro::dataserver
