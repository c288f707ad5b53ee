// The connection's commands, transactions, module API, cache and small
// services as the wire sees them: bodies, paths and the reading of replies.
// A scripted server plays the data server, so every reply shape is reachable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireDataSet.h"
#include "fire/FireStreamString.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using ::testing::HasSubstr;

// One request as FakeDataServer saw it, with a zlib body already turned back into UTF-8 text.
struct Request {
    std::string path;
    std::string body;
};

// Answers each path with a reply of the test's; records every request.
class FakeDataServer {
  public:
    // The connect route answers from the start with token T and private key P, so the fixture can
    // sign in within its own constructor.
    FakeDataServer()
        : FServer([this](const httplib::Request& r, httplib::Response& res) { Serve(r, res); }) {
        Reply("/fire/author/Connect",
              R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\",\"PrivateKey\":\"P\"}"})");
    }
    // Sets or replaces the reply for one path. Tests swap replies between calls, and the lock
    // keeps this apart from a request being served.
    void Reply(const std::string& path, const std::string& text, int status = 200) {
        std::lock_guard guard(FLock);
        FReplies[path] = {status, text};
    }
    // Copies the requests to path in arrival order, so a test can count them or read the latest.
    std::vector<Request> Requests(const std::string& path) {
        std::lock_guard guard(FLock);
        std::vector<Request> found;
        for (const Request& r : FRequests) {
            if (r.path == path)
                found.push_back(r);
        }
        return found;
    }
    std::string LastBody(const std::string& path) {
        const auto found = Requests(path);
        return found.empty() ? "<none>" : found.back().body;
    }
    int Port() const { return FServer.Port(); }

  private:
    // Records the request before choosing the reply. Paths without a reply are still recorded, and
    // they are answered 404 with no body.
    void Serve(const httplib::Request& r, httplib::Response& res) {
        std::lock_guard guard(FLock);
        // Only bodies marked zlib are inflated, capped at 1 << 24 bytes, and converted from
        // UTF-16LE. This matches how the connection packs long bodies.
        const std::string body = r.get_header_value("Content-Encoding") == "zlib"
                                     ? Utf16LEToUtf8(ZDecompress(r.body, 1 << 24))
                                     : r.body;
        FRequests.push_back({r.path, body});
        const auto reply = FReplies.find(r.path);
        if (reply == FReplies.end()) {
            res.status = 404;
            return;
        }
        res.status = reply->second.first;
        res.set_content(reply->second.second, "text/plain");
    }

    std::mutex FLock;
    // Maps each path to its status and reply text.
    std::map<std::string, std::pair<int, std::string>> FReplies;
    std::vector<Request> FRequests;
    // Declared last, so the lock and maps its handler uses are built before it and destroyed after
    // it.
    testing::ScriptedServer FServer;
};

// Builds the ResultBool, ResultOut and ResultMsg envelope the fire routes answer with. ok defaults
// to true and msg to empty.
std::string Envelope(const std::string& out, bool ok = true, const std::string& msg = "") {
    Json j;
    j["ResultBool"] = ok;
    j["ResultOut"] = out;
    j["ResultMsg"] = msg;
    return JsonDump(j);
}

// A one-row snapshot as the server would send it.
std::string OneRowSnapshot(const std::string& value) {
    // A single-field wide-string table with one committed row, saved as a snapshot and
    // Base64-encoded. This is the form dataset replies carry in their data entries.
    TFireMemTable table;
    table.FieldDefs() = {{"V", TFieldType::ftWideString, 20}};
    table.Open();
    table.AppendRecord({TFireValue(value)});
    table.CommitUpdates();
    return Base64Encode(table.SaveToSnapshot(), true);
}

class CommandsTest : public ::testing::Test {
  protected:
    // Each test starts signed in to a fresh FakeDataServer, with main database code Main. Commands
    // fall back to Main when given no other code.
    CommandsTest() {
        connection.SetServerPort(server.Port());
        connection.SetConnectSecretkey("K");
        connection.SetMainDatabaseCode("Main");
        EXPECT_TRUE(connection.DoConnect());
    }
    // Declared before the connection, so the server is destroyed after it.
    FakeDataServer server;
    TFireConnection connection{"FireConnection1"};
};

TEST_F(CommandsTest, ExecDMLsEncodesQueriesAndSendsRawStatementsAsTheyAre) {
    server.Reply("/fire/datahelp/execdml",
                 Envelope(R"({"Datas":[{"RowsAffected":3,"AutoIDResult":"77"}]})"));
    TFireQuery query("Q");
    query.DataInfo().SetSQLText("delete from t where id=:id");
    query.DataInfo().Params()[0].Value = 5;
    query.DataInfo().ReturnData = true;
    query.DataInfo().TableName = "t";
    std::string error;
    ASSERT_TRUE(connection.ExecDMLs(std::vector<TFireQuery*>{&query}, error)) << error;
    // A TFireQuery goes out with its SQL encoded and CRLF appended, and with MaxCount -1. AutoID
    // and AutoTableName come from ReturnData and TableName, and each parameter carries field and
    // param types.
    EXPECT_EQ(
        server.LastBody("/fire/datahelp/execdml"),
        R"({"Datas":[{"TranID":"","ZTCode":"Main","RawSQL":")" +
            EncodeSQL("delete from t where id=:id\r\n") +
            R"(","MaxCount":-1,"MustOne":false,"AutoID":true,"AutoTableName":"t","Params":[{"ParamName":"id","ParamFieldType":0,"ParamValue":5,"ParamType":0}]}]})");
    EXPECT_EQ(query.DataInfo().RowsAffected, 3);
    EXPECT_EQ(query.DataInfo().ReturnAutoID, "77");

    // Raw statements go out as written, with no encoding or CRLF, and empty TranID and ZTCode fall
    // back to "" and Main. Their params carry only name and value, and an empty param list drops
    // the Params member.
    TDataParam id{"id", TFireValue(5)};
    std::vector<pDataParam> params{&id};
    TOneRawSQL withParams{"", "", "delete from t where id=:id", &params};
    std::vector<pDataParam> none;
    TOneRawSQL emptyList{"tr", "Other", "select 1", &none};
    ASSERT_TRUE(connection.ExecDMLs(std::vector<pOneRawSQL>{&withParams, &emptyList}, error));
    EXPECT_EQ(
        server.LastBody("/fire/datahelp/execdml"),
        R"({"Datas":[{"TranID":"","ZTCode":"Main","RawSQL":"delete from t where id=:id","MaxCount":-1,"MustOne":false,"Params":[{"ParamName":"id","ParamValue":5}]},)"
        R"({"TranID":"tr","ZTCode":"Other","RawSQL":"select 1","MaxCount":-1,"MustOne":false}]})");
    // The single reply record's counts go to the first statement. The second has no record and
    // stays 0.
    EXPECT_EQ(withParams.FRowsAffected, 3);
    EXPECT_EQ(emptyList.FRowsAffected, 0);

    // Every record starts from 0, so a failed request leaves 0 behind.
    server.Reply("/fire/datahelp/execdml", Envelope("", false, "拒绝"));
    EXPECT_FALSE(connection.ExecDMLs(std::vector<pOneRawSQL>{&withParams}, error));
    EXPECT_EQ(error, "错误:拒绝");
    EXPECT_EQ(withParams.FRowsAffected, 0);

    // A null query fails with a connection-level ErrMsg, while a query's own failure lands in its
    // DataInfo().ErrMsg.
    EXPECT_FALSE(connection.ExecDML(nullptr));
    EXPECT_EQ(connection.ErrMsg(), "非FireQuery不可用");
    EXPECT_FALSE(connection.ExecDML(&query));
    EXPECT_EQ(query.DataInfo().ErrMsg, "错误:拒绝");
    server.Reply("/fire/datahelp/execdml", "", 500);
    EXPECT_FALSE(connection.ExecDMLs(std::vector<TFireQuery*>{&query}, error));
    // An HTTP 500 yields the generic connection-error text rather than any envelope message.
    EXPECT_EQ(error, "与服务器连接异常");
}

TEST_F(CommandsTest, TransactionsSendTheirModesAndCheckIdentifiers) {
    server.Reply("/fire/datahelp/Tran", Envelope("TR-1"));
    std::string tranId = "stale";
    std::string error;
    // TranStar overwrites the incoming tranId and sends the main code, an empty TranID and mode
    // Start. Commit and rollback send only the id and mode.
    ASSERT_TRUE(connection.TranStar(tranId, error, ""));
    EXPECT_EQ(tranId, "TR-1");
    EXPECT_EQ(server.LastBody("/fire/datahelp/Tran"),
              R"({"ZTCode":"Main","TranID":"","TranMode":"Start"})");
    ASSERT_TRUE(connection.TranCommit(tranId, error));
    EXPECT_EQ(server.LastBody("/fire/datahelp/Tran"), R"({"TranID":"TR-1","TranMode":"Commit"})");
    ASSERT_TRUE(connection.TranRollback(tranId, error));
    EXPECT_EQ(server.LastBody("/fire/datahelp/Tran"), R"({"TranID":"TR-1","TranMode":"Rollback"})");

    const std::size_t sent = server.Requests("/fire/datahelp/Tran").size();
    // An empty id is refused locally, before any request, as the unchanged request count shows.
    EXPECT_FALSE(connection.TranCommit("", error));
    EXPECT_EQ(error, "TranID事务ID为空");
    EXPECT_EQ(server.Requests("/fire/datahelp/Tran").size(), sent);

    // A success envelope with an empty ResultOut is still a failure for start and rollback, and
    // TranStar clears tranId in that case.
    server.Reply("/fire/datahelp/Tran", Envelope(""));
    EXPECT_FALSE(connection.TranStar(tranId, error, "T2"));
    EXPECT_EQ(error, "错误:返回的事务ID为空;");
    EXPECT_EQ(tranId, "");
    EXPECT_FALSE(connection.TranRollback("TR-1", error));
    EXPECT_EQ(error, "错误:返回的事务ID为空;");
}

TEST_F(CommandsTest, ModuleApiRepliesAndTheirTexts) {
    TFireQuery query("Q");
    // The module endpoint does not use the fire envelope: dasl counts data sets and result with
    // msg reports errors. A reply with dasl 0 fails, and an empty data0 succeeds without loading
    // the query. An empty reply fails with the no-data text.
    const struct {
        std::string reply;
        bool ok;
        std::string errMsg;
        bool loaded;
    } cases[] = {
        {R"({"dasl":2,"Datas":[{"data0":")" + OneRowSnapshot("first") + R"("},{"data0":")" +
             OneRowSnapshot("second") + R"("}]})",
         true, "", true},
        {R"({"result":-1,"msg":"模块不存在"})", false, "模块不存在", false},
        {R"({"result":0,"dasl":0})", false, "需要填充的数据集太多了", false},
        {R"({"dasl":1,"Datas":[{"data0":""}]})", true, "返回的数据->", false},
        {"", false, "未能获取到相关数据！", false},
    };
    for (const auto& k : cases) {
        server.Reply("/data/api", k.reply);
        // Closing the query and clearing ErrMsg on each pass lets Active and ErrMsg reflect only
        // the current reply.
        query.Close();
        connection.SetErrMsg("");
        EXPECT_EQ(connection.ExecAPI(std::vector<TFireQuery*>{&query}, "10032", "grid,G1;ywzt,7"),
                  k.ok);
        EXPECT_EQ(connection.ErrMsg(), k.errMsg);
        EXPECT_EQ(query.Active(), k.loaded);
        if (k.loaded) {
            query.First();
            EXPECT_EQ(query.FieldByName("V"), TFireValue("first"));  // entry 0; entry 1 ignored
        }
    }
    // The parameter string splits on ; into pairs and on , into name and value. The last value
    // arrives as "7 ", with a trailing space.
    EXPECT_EQ(
        server.Requests("/data/api").back().body,
        R"({"ModuleParam":{"grid":"G1","ywzt":"7 "},"ModuleCode":"10032","DataFormat":"stream"})");

    std::string raw;
    server.Reply("/data/api", R"({"result":1})");
    // The string overloads send the body as given and return the raw reply text.
    ASSERT_TRUE(connection.ExecAPI(raw, R"({"ModuleCode":"9503"})"));
    EXPECT_EQ(raw, R"({"result":1})");
    ASSERT_TRUE(connection.ExecApiDML(raw, "{}"));
}

TEST_F(CommandsTest, StoredProceduresQueryStatementsAndScripts) {
    TFireQuery first("A");
    TFireQuery second("B");
    server.Reply("/fire/datahelp/execstored", Envelope(R"({"Datas":[{"DataCount":0}]})"));
    // A DataCount of 0 succeeds without opening the query.
    EXPECT_TRUE(connection.ExecStored(std::vector<TFireQuery*>{&first}, "sp_list", "id,1"));
    EXPECT_FALSE(first.Active());
    const Json stored = Json::parse(server.LastBody("/fire/datahelp/execstored"));
    EXPECT_EQ(stored["Datas"][0]["SPName"], "sp_list");
    EXPECT_EQ(stored["Datas"][0]["ZTCode"], "Main");

    server.Reply("/fire/datahelp/execstored",
                 Envelope(R"({"Datas":[{"DataCount":2,"data0":")" + OneRowSnapshot("a") +
                          R"(","data1":")" + OneRowSnapshot("b") + R"("}]})"));
    // With DataCount 2, data0 and data1 fill the queries in order, so the second query holds "b".
    EXPECT_TRUE(connection.ExecStored(std::vector<TFireQuery*>{&first, &second}, "sp", ""));
    second.First();
    EXPECT_EQ(second.FieldByName("V"), TFireValue("b"));
    server.Reply("/fire/datahelp/execstored", Envelope("", false, "无此过程"));
    // The single-query overload reports failure in that query's DataInfo().ErrMsg.
    EXPECT_FALSE(connection.ExecStored(&first));
    EXPECT_EQ(first.DataInfo().ErrMsg, "错误:无此过程");

    TFireQuery statement("S");
    statement.DataInfo().SetSQLText("select :a, :b");
    statement.DataInfo().Params()[0].Value = 1;
    server.Reply("/fire/datahelp/execquerysql",
                 Envelope(R"({"Datas":[{"datacount":1,"data0":")" + OneRowSnapshot("row") +
                          R"(","Params":[{"ParamValue":10},{"ParamValue":"out"}]}]})"));
    ASSERT_TRUE(connection.ExecQuerySQL(&statement)) << statement.DataInfo().ErrMsg;
    // The reply's Params are written back to the query's parameters by position, so the second
    // parameter becomes "out".
    EXPECT_EQ(statement.DataInfo().Params()[1].Value, TFireValue("out"));
    EXPECT_EQ(statement.RecordCount(), 1);
    const Json query = Json::parse(server.LastBody("/fire/datahelp/execquerysql"));
    EXPECT_EQ(query["Datas"][0]["Params"][1]["ParamValue"], "0");  // null travels as "0"

    TFireQuery script("Script");
    // An empty script fails locally with its own text.
    EXPECT_FALSE(connection.ExecSciprt(&script));
    EXPECT_EQ(script.DataInfo().ErrMsg, "执行脚本为空");
    server.Reply("/fire/datahelp/execscript", Envelope(""));
    script.DataInfo().SetSQLText("create table x(a);\ninsert into x values (1);");
    ASSERT_TRUE(connection.ExecSciprt(&script));
    // Script lines are joined with CRLF and the last one also ends with CRLF.
    EXPECT_EQ(Json::parse(server.LastBody("/fire/datahelp/execscript"))["Datas"][0]["RawSQL"],
              "create table x(a);\r\ninsert into x values (1);\r\n");
    EXPECT_FALSE(connection.ExecSciprt(nullptr));
    // A null script fails with a connection-level ErrMsg.
    EXPECT_EQ(connection.ErrMsg(), "只支持TFireDataset");
}

TEST_F(CommandsTest, CacheFamilyErrMsgRules) {
    const std::string path = "/Data/CacheData";
    server.Reply(path, R"({"result":1,"msg":"ok","val":"v1","times":7})");
    connection.SetErrMsg("before");
    // A successful read returns the reply's val field.
    EXPECT_EQ(connection.CacheData("k"), "v1");
    EXPECT_TRUE(connection.CacheData("k", "systime()"));
    EXPECT_EQ(connection.ErrMsg(), "");  // add clears it on success
    EXPECT_EQ(server.LastBody(path), R"x({"Cache":"Add","Key":"k","Val":"systime()"})x");
    // CacheTimes returns the reply's times field.
    EXPECT_EQ(connection.CacheTimes("k"), 7);

    server.Reply(path, R"({"result":0,"msg":"拒绝"})");
    connection.SetErrMsg("before");
    EXPECT_FALSE(connection.CacheData("k", "v"));
    EXPECT_EQ(connection.ErrMsg(), "before");  // a refused add keeps it
    EXPECT_EQ(connection.CacheTimes("k"), -1);
    EXPECT_EQ(connection.ErrMsg(), "");  // a refused count clears it
    EXPECT_EQ(connection.CacheData("k"), "");
    EXPECT_EQ(connection.ErrMsg(), "拒绝");  // a refused read passes the message on

    server.Reply("/Data/CacheExpire", R"({"result":1,"msg":"已过期"})");
    // CacheExpire and NoticeWs return true on result 1 and copy msg into ErrMsg even on success.
    EXPECT_TRUE(connection.CacheExpire("1001_xzlist"));
    EXPECT_EQ(connection.ErrMsg(), "已过期");
    EXPECT_EQ(server.LastBody("/Data/CacheExpire"), R"({"Cache":"1001_xzlist"})");
    server.Reply("/Data/NoticeWs", R"({"result":1,"msg":"已发送"})");
    EXPECT_TRUE(connection.NoticeWs("u1,u2", "hi"));
    EXPECT_EQ(server.LastBody("/Data/NoticeWs"), R"({"Notice":"u1,u2","NoticeMsg":"hi"})");

    // No data, and replies that are no JSON, fail without throwing.
    server.Reply("/Data/CacheExpire", "", 503);
    EXPECT_FALSE(connection.CacheExpire("k"));
    EXPECT_EQ(connection.ErrMsg(), "未能获取到相关数据！");
    server.Reply("/Data/CacheExpire", "<html>");
    EXPECT_FALSE(connection.CacheExpire("k"));
    EXPECT_THAT(connection.ErrMsg(), HasSubstr("not valid JSON"));
}

TEST_F(CommandsTest, MessagingAndSmallServices) {
    std::string error;
    server.Reply("/fire/wechat/sendusermsg", Envelope("", true, "已发送"));
    // The message type selects the route: FrMsg posts to sendusermsg and FrTemplateMsg to
    // sendtemplatemsg. The envelope's ResultMsg comes back through error either way.
    EXPECT_TRUE(connection.WeChatSendMsg("{}", error, TWechatMsgType::FrMsg));
    EXPECT_EQ(error, "已发送");
    server.Reply("/fire/wechat/sendtemplatemsg", Envelope("", false, "模板无效"));
    EXPECT_FALSE(connection.WeChatSendMsg("{}", error, TWechatMsgType::FrTemplateMsg));
    EXPECT_EQ(error, "模板无效");
    server.Reply("/fire/wechat/getmenuiist", R"({"menu":[]})");
    // The menu route sends the body as given and returns the raw reply.
    EXPECT_EQ(connection.GetMenuList(R"({"a":1})", error), R"({"menu":[]})");
    EXPECT_EQ(server.LastBody("/fire/wechat/getmenuiist"), R"({"a":1})");
    EXPECT_EQ(connection.GetTemplateList("{}", error), "{}");  // 404: the request failed
    // A failed request leaves a JSON error object in error.
    EXPECT_EQ(error, R"({"ErrorCode":-1,"ErrorMsg":"请求错误"})");

    const struct {
        std::string out;
        bool ok;
        std::int64_t value;
    } numbers[] = {{"1234567890123", true, 1234567890123}, {"12x", true, 0}, {"5", false, 0}};
    for (const auto& n : numbers) {
        server.Reply("/fire/func/getint64", Envelope(n.out, n.ok));
        EXPECT_EQ(connection.GetInt64(), n.value) << n.out;
    }
    server.Reply("/fire/func/getguid", Envelope("{G}"));
    EXPECT_EQ(connection.GetGUID(), "{G}");
    server.Reply("/api/ztlist", R"([{"ZTCode":"Main"}])");
    EXPECT_EQ(connection.GetZtlist(), R"([{"ZTCode":"Main"}])");

    server.Reply("/fire/func/getservertime", Envelope("2030-01-02 03:04:05"));
    const auto before = server.Requests("/fire/func/getservertime").size();
    const auto serverTime = connection.ServerTime();
    connection.ServerTime();
    // ServerTime sends a request on every read.
    EXPECT_EQ(server.Requests("/fire/func/getservertime").size(), before + 2);  // one per read
    EXPECT_EQ(FormatLocalDateTime(serverTime), "2030-01-02 03:04:05");
    server.Reply("/fire/func/getservertime", Envelope("not a date"));
    // GetServerTime keeps the last time it parsed and returns it when ResultOut is not a date.
    EXPECT_EQ(connection.GetServerTime(), serverTime);  // the last known one

    TFireConnection idle;
    // With no server answering, GetServerTime falls back to the local clock, here within a minute
    // of now.
    const auto local = idle.GetServerTime();
    EXPECT_LT(std::chrono::abs(local - std::chrono::system_clock::now()), std::chrono::minutes(1));
}

TEST(GetSnowID, LayoutAndSequence) {
    TFireConnection c;
    c.SetSnowWorkerId(5);
    // The worker id occupies 10 bits, so 1024 is out of range.
    EXPECT_THROW(c.SetSnowWorkerId(1024), std::out_of_range);
    // Two calls in one second differ in the sequence only; retry across a
    // second boundary.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const long long a = std::stoll(c.GetSnowID());
        const long long b = std::stoll(c.GetSnowID());
        // A different time part means the two calls straddled a tick, so the attempt is retried.
        if ((a >> 22) != (b >> 22)) {
            continue;
        }
        // Bits 12 to 21 hold the worker id, and the low bits hold a sequence that steps by one
        // within a tick.
        EXPECT_EQ((a >> 12) & 1023, 5);
        EXPECT_EQ(b - a, 1);
        // Shifting out 22 bits leaves the time count, and adding the constant gives milliseconds.
        // These are compared with the local civil clock, allowing 5 seconds.
        const long long ms = (a >> 22) + 1539615188000LL;
        EXPECT_EQ(ms % 1000, 0);  // the clock counts whole seconds
        EXPECT_NEAR(static_cast<double>(ms / 1000),
                    static_cast<double>(LocalCivilSeconds(std::chrono::system_clock::now())), 5);
        return;
    }
    FAIL() << "no two identifiers within one second";
}

TEST(GetSnowID, ManyThreadsNeverRepeatAnIdentifier) {
    TFireConnection c;
    std::mutex lock;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    // 8 threads of 300 calls make 2400 identifiers. The set reaches that size only if no two calls
    // on the shared connection returned the same identifier.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const std::string id = c.GetSnowID();
                std::lock_guard guard(lock);
                seen.insert(id);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(seen.size(), 2400u);
}

}  // namespace
}  // namespace tessaro
