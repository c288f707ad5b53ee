// The remote query dataset: its refusals, its own parameter syntax, its
// transactions and paging, the scroll events around opening, and its local
// operations; against scripted servers and the reference data server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dataserver/ServerDatabase.h"
#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "helpers/CommonHelpers.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Sign-in reply for the connect path. ResultOut is itself JSON text carrying a token, so any
// connection built by ConnectionTo can sign in without the recorder counting that request.
constexpr const char* kSignIn = R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})";

// A scripted server that signs in, records every other request's path and
// body, and answers with `reply(path)`.
class RecordingServer {
  public:
    // The default reply is an empty body for every path. FServer is declared last, so it is
    // constructed after FReply, FLock and FRequests exist and destroyed before them. Its handler
    // captures this and uses all three.
    explicit RecordingServer(std::function<std::string(const std::string&)> reply =
                                 [](const std::string&) { return std::string(); })
        : FReply(std::move(reply)),
          FServer([this](const httplib::Request& r, httplib::Response& res) {
              // Sign-in is answered here and never recorded. Requests() therefore holds only the
              // dataset's own calls, which lets the refusal test expect it to be empty.
              if (r.path == "/fire/author/Connect") {
                  res.set_content(kSignIn, "text/plain");
                  return;
              }
              // Compressed bodies are inflated with a 1 MiB output cap (1 << 20) and converted
              // from UTF-16LE. Tests then compare UTF-8 text whichever encoding the client sent.
              const std::string body = r.get_header_value("Content-Encoding") == "zlib"
                                           ? Utf16LEToUtf8(ZDecompress(r.body, 1 << 20))
                                           : r.body;
              // The handler runs on the server's side while the test thread calls Requests() or
              // LastBody(), so both sides take FLock.
              std::lock_guard<std::mutex> lock(FLock);
              FRequests.emplace_back(r.path, body);
              // The reply is chosen by path only; tests that change it between calls do so through
              // state captured by reference in the reply function.
              res.set_content(FReply(r.path), "text/plain");
          }) {}

    int Port() const { return FServer.Port(); }
    // Returns a copy taken under the lock, so callers can inspect it after the lock is released
    // while new requests keep arriving.
    std::vector<std::pair<std::string, std::string>> Requests() {
        std::lock_guard<std::mutex> lock(FLock);
        return FRequests;
    }
    // Empty text when nothing has been recorded yet, rather than reading past an empty vector.
    std::string LastBody() {
        std::lock_guard<std::mutex> lock(FLock);
        return FRequests.empty() ? std::string() : FRequests.back().second;
    }

  private:
    std::function<std::string(const std::string&)> FReply;
    std::mutex FLock;
    std::vector<std::pair<std::string, std::string>> FRequests;
    testing::ScriptedServer FServer;
};

// Builds an unsigned-in connection to a local port with a secret key and main database code. Tests
// that need an active session call DoConnect themselves; the refusal test relies on it staying
// inactive.
std::unique_ptr<TFireConnection> ConnectionTo(int port) {
    auto c = std::make_unique<TFireConnection>("FireConnection1");
    c->SetServerPort(port);
    c->SetConnectSecretkey("K");
    c->SetMainDatabaseCode("Main");
    return c;
}

// Wraps a payload as a successful reply. The payload goes into ResultOut as a JSON string, not a
// nested object: Envelope("TRAN-7") makes ResultOut the text TRAN-7.
std::string Envelope(const std::string& out) {
    Json j;
    j["ResultBool"] = true;
    j["ResultOut"] = out;
    return JsonDump(j);
}

// A small local table: ID, Name, Price; three unchanged rows.
void FillLocal(TFireQuery& q) {
    q.FieldDefs() = {{.Name = "ID", .DataType = TFieldType::ftInteger},
                     {.Name = "Name", .DataType = TFieldType::ftString, .Size = 20},
                     {.Name = "Price", .DataType = TFieldType::ftFloat}};
    // Open on the definitions alone creates an empty table for the appended rows.
    q.Open();
    q.AppendRecord({1, "张三", 1.5});
    q.AppendRecord({2, "李四 abc", 2.5});
    q.AppendRecord({3, "Ｘ中文", 3.5});
    // Committing makes the three rows count as unchanged, so later tests can compare ChangeCount
    // and change states against zero.
    q.CommitUpdates();
    // The qualified call binds to TFireMemTable's own First even if TFireQuery hides or overrides
    // the name.
    q.TFireMemTable::First();
}

// ---- refusals ----

struct RefusalCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Whether the shared connection is attached before arrange runs; refusals that test the
    // connection check set it false.
    bool withConnection;
    // Puts the descriptor into the state the refusal needs, e.g. SQL present so only the paging
    // check can fail.
    std::function<void(TFireQuery&)> arrange;
    std::function<bool(TFireQuery&)> act;
    // Exact ErrMsg expected after the refusal.
    std::string text;
};

// Leaves the fresh dataset's defaults: no SQL, no stored procedure name, no transaction id.
void NoSetup(TFireQuery&) {}

void WithSql(TFireQuery& q) {
    q.DataInfo().SetSQLText("select * from ZtddDB");
}

// Sets SQL as well as paging values, so in the paging cases only the page index or size can be the
// reason for refusal.
void WithPageSize(TFireQuery& q, int index, int size) {
    WithSql(q);
    q.DataInfo().PageIndex = index;
    q.DataInfo().PageSize = size;
}

TEST(QueryRefusalTest, EveryRefusalFailsWithItsTextAndSendsNothing) {
    // One case per refusal. "OpenData() after CloseAll" shows CloseAll empties the SQL, so the SQL
    // check fires. TranCommit refuses an empty TranID whichever auto-clear flag it gets.
    // OpenDataLocate always refuses with the class's own constant.
    const std::vector<RefusalCase> cases = {
        {"OpenData blank SQL", true, NoSetup,
         [](TFireQuery& q) { return q.OpenData(" \t\r\n", "a,1"); }, "SQL 语句不可为空"},
        {"OpenData SQL without connection", false, NoSetup,
         [](TFireQuery& q) { return q.OpenData("select 1", ""); }, "FireConnect 未设置！"},
        {"OpenData() without connection", false, WithSql,
         [](TFireQuery& q) { return q.OpenData(); }, "数据集Connection=nil"},
        {"OpenData() without SQL", true, NoSetup, [](TFireQuery& q) { return q.OpenData(); },
         "数据集MyDataInfo.SQL=空"},
        {"OpenData() after CloseAll", true,
         [](TFireQuery& q) {
             WithSql(q);
             q.CloseAll();
         },
         [](TFireQuery& q) { return q.OpenData(); }, "数据集MyDataInfo.SQL=空"},
        {"REOpenData without connection", false, WithSql,
         [](TFireQuery& q) { return q.REOpenData(true); }, "数据集Connection=nil"},
        {"OpenDataAPI blank module", true, NoSetup,
         [](TFireQuery& q) { return q.OpenDataAPI("  ", "grid,1"); },
         "ModuleCode 模板代码不可为空"},
        {"OpenDataAPI without connection", false, NoSetup,
         [](TFireQuery& q) { return q.OpenDataAPI("10032", ""); }, "FireConnection 不可为空"},
        {"ExecDataAPI blank module", true, NoSetup,
         [](TFireQuery& q) { return q.ExecDataAPI("", "grid,1"); }, "ModuleCode 模板代码不可为空"},
        {"ExecDataAPI without connection", false, NoSetup,
         [](TFireQuery& q) { return q.ExecDataAPI("10032", ""); }, "FireConnection 不可为空"},
        {"ExecStored(name) without connection", false, NoSetup,
         [](TFireQuery& q) { return q.ExecStored("p", ""); }, "数据集Connection=nil"},
        {"ExecStored() without connection", false, NoSetup,
         [](TFireQuery& q) { return q.ExecStored(); }, "数据集Connection=nil"},
        {"ExecStored() without name", true, NoSetup, [](TFireQuery& q) { return q.ExecStored(); },
         "数据集DataInfo.SPName存储过程名称为空"},
        {"OpenStored(name) without connection", false, NoSetup,
         [](TFireQuery& q) { return q.OpenStored("p", ""); }, "数据集Connection=nil"},
        {"OpenStored() without connection", false, NoSetup,
         [](TFireQuery& q) { return q.OpenStored(); }, "数据集Connection=nil"},
        {"OpenStored() without name", true, NoSetup, [](TFireQuery& q) { return q.OpenStored(); },
         "数据集DataInfo.SPName存储过程名称为空"},
        {"OpenDataByPage index -1", true, WithSql,
         [](TFireQuery& q) { return q.OpenDataByPage(-1, 20); }, "分页参数不正确"},
        {"OpenDataByPage size 0", true, WithSql,
         [](TFireQuery& q) { return q.OpenDataByPage(1, 0); }, "分页参数不正确"},
        {"OpenDataByPage(index) index -1", true, [](TFireQuery& q) { WithPageSize(q, 1, 20); },
         [](TFireQuery& q) { return q.OpenDataByPage(-1); }, "分页参数不正确"},
        {"OpenDataByPage(index) no paging", true, WithSql,
         [](TFireQuery& q) { return q.OpenDataByPage(1); }, "分页参数不正确"},
        {"NextPage no paging", true, WithSql, [](TFireQuery& q) { return q.NextPage(); },
         "分页参数不正确"},
        {"NextPage index -1", true, [](TFireQuery& q) { WithPageSize(q, -1, 20); },
         [](TFireQuery& q) { return q.NextPage(); }, "分页参数不正确"},
        {"PriorPage on page 0", true, [](TFireQuery& q) { WithPageSize(q, 0, 20); },
         [](TFireQuery& q) { return q.PriorPage(); }, "分页参数不正确"},
        {"PriorPage no paging", true, [](TFireQuery& q) { WithPageSize(q, 2, -1); },
         [](TFireQuery& q) { return q.PriorPage(); }, "分页参数不正确"},
        {"SaveData without connection", false, NoSetup, [](TFireQuery& q) { return q.SaveData(); },
         "数据集Connection=nil"},
        {"ExecQuerySQL without connection", false, WithSql,
         [](TFireQuery& q) { return q.ExecQuerySQL(); }, "数据集Connection=nil"},
        {"ExecQuerySQL without SQL", true, NoSetup, [](TFireQuery& q) { return q.ExecQuerySQL(); },
         "数据集DataInfo.SQL执行语句为空"},
        {"ExecDML without connection", false, WithSql, [](TFireQuery& q) { return q.ExecDML(); },
         "数据集Connection=nil"},
        {"ExecDML without SQL", true, NoSetup, [](TFireQuery& q) { return q.ExecDML(); },
         "数据集MyDataInfo.SQL执行语句为空"},
        {"ExecSciprt without connection", false, WithSql,
         [](TFireQuery& q) { return q.ExecSciprt(); }, "数据集Connection=nil"},
        {"ExecSciprt without SQL", true, NoSetup, [](TFireQuery& q) { return q.ExecSciprt(); },
         "数据集MyDataInfo.SQL执行语句为空"},
        {"CacheExpire without connection", false, NoSetup,
         [](TFireQuery& q) { return q.CacheExpire("1001_xzlist"); }, "Connection 未设置"},
        {"NoticeWs without connection", false, NoSetup,
         [](TFireQuery& q) { return q.NoticeWs("u1", "hi"); }, "Connection 未设置"},
        {"TranStar without connection", false, NoSetup, [](TFireQuery& q) { return q.TranStar(); },
         "数据集Connection=nil"},
        {"TranCommit without connection", false, NoSetup,
         [](TFireQuery& q) { return q.TranCommit(true); }, "数据集Connection=nil"},
        {"TranCommit without id, auto-clear on", true, NoSetup,
         [](TFireQuery& q) { return q.TranCommit(true); }, "数据集事务TranID为空"},
        {"TranCommit without id, auto-clear off", true, NoSetup,
         [](TFireQuery& q) { return q.TranCommit(false); }, "数据集事务TranID为空"},
        {"TranRollback without connection", false, NoSetup,
         [](TFireQuery& q) { return q.TranRollback(false); }, "数据集Connection=nil"},
        {"TranRollback without id", true, NoSetup,
         [](TFireQuery& q) { return q.TranRollback(true); }, "数据集事务TranID为空"},
        {"OpenDataLocate", true, WithSql, [](TFireQuery& q) { return q.OpenDataLocate(); },
         TFireQuery::kLocateUnsupported},
    };
    // One server and one connection serve every case. The connection is never signed in, so any
    // case that got past its check would show up as a request or an active connection.
    RecordingServer server;
    auto connection = ConnectionTo(server.Port());
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh dataset per case, so no descriptor state carries from one refusal into the next.
        TFireQuery q("FireQuery1");
        if (c.withConnection) {
            q.SetConnection(connection.get());
        }
        c.arrange(q);
        // A preset text makes the equality below prove that the refusal wrote its own message
        // instead of leaving an older one.
        q.DataInfo().ErrMsg = "older text";
        EXPECT_FALSE(c.act(q));
        EXPECT_EQ(q.DataInfo().ErrMsg, c.text);
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(connection->Active());  // not even a sign-in was tried
}

TEST(QueryRefusalTest, OpenDataFailsWhenTheConnectionCannotSignIn) {
    TFireConnection nowhere;
    nowhere.SetServerPort(1);  // nothing listens there
    TFireQuery q;
    q.SetConnection(&nowhere);
    WithSql(q);
    // The failed sign-in becomes the query's own ErrMsg, not only the connection's.
    EXPECT_FALSE(q.OpenData());
    EXPECT_EQ(q.DataInfo().ErrMsg, "Connection未能连接！");
}

TEST(QueryRefusalTest, RefusalsChangeOnlyWhatPrecedesTheirCheck) {
    TFireQuery q;
    // A local table makes Active observable without any server: the two refusals differ only in
    // whether they close first.
    FillLocal(q);
    EXPECT_FALSE(q.OpenData("  ", ""));
    EXPECT_TRUE(q.Active()) << "a refused OpenData leaves the rows alone";
    EXPECT_FALSE(q.OpenDataAPI(" ", ""));
    EXPECT_FALSE(q.Active()) << "OpenDataAPI closes before its checks";
}

// Without a main-thread dispatcher no completion could run: the request is
// refused before anything is sent, to the callback only.
TEST(QueryRefusalTest, AsynchronousOpeningWithoutDispatcherIsRefused) {
    RecordingServer server;
    auto connection = ConnectionTo(server.Port());
    // Signed in, so a request would go out at once if the asynchronous form were allowed to
    // proceed.
    ASSERT_TRUE(connection->DoConnect());
    TFireQuery q;
    q.SetConnection(connection.get());
    WithSql(q);

    // With AsynMode set, plain OpenData takes the asynchronous route. It fails because no
    // dispatcher exists and writes nothing to ErrMsg.
    q.DataInfo().AsynMode = true;
    EXPECT_FALSE(q.OpenData());
    EXPECT_EQ(q.DataInfo().ErrMsg, "") << "this form reports to nobody";

    std::vector<std::pair<bool, std::string>> calls;
    const auto record = [&](bool ok, const std::string& msg) { calls.emplace_back(ok, msg); };
    // The callback form reports its unavailability to the callback only, which produces the first
    // entry in calls.
    q.OpenDataAsyn(record);
    EXPECT_EQ(q.DataInfo().ErrMsg, "");

    TFireQuery unconnected;
    WithSql(unconnected);
    // With no connection the connection check fires instead of the dispatcher check. It writes
    // both ErrMsg and the callback, so that check runs before the dispatcher one.
    unconnected.OpenDataAsyn(record);
    EXPECT_EQ(unconnected.DataInfo().ErrMsg, "数据集Connection=nil");
    TFireQuery noSql;
    noSql.SetConnection(connection.get());
    // Likewise the SQL check precedes the dispatcher check: a connected dataset without SQL
    // reports the SQL text, not kAsynUnavailable.
    noSql.OpenDataAsyn(record);
    noSql.OpenDataAsyn(nullptr);  // no callback: the descriptor alone reports
    EXPECT_EQ(noSql.DataInfo().ErrMsg, "数据集MyDataInfo.SQL=空");

    // Three entries for four calls: the nullptr call left only ErrMsg. The order follows the calls
    // at 262, 267 and 271.
    EXPECT_THAT(calls, ElementsAre(Pair(false, TFireQuery::kAsynUnavailable),
                                   Pair(false, "数据集Connection=nil"),
                                   Pair(false, "数据集MyDataInfo.SQL=空")));
    EXPECT_TRUE(server.Requests().empty());
}

// ---- ExecSQL's own parameter text ----

// Name and value of every parameter of the statement request's entries.
std::vector<std::pair<std::string, std::string>> SentParams(const std::string& body) {
    // Parses the request body and walks every entry of Datas and each entry's Params in order. It
    // flattens name/value pairs across entries, so a request with two statements yields both
    // statements' parameters in one list.
    std::vector<std::pair<std::string, std::string>> params;
    const Json request = ParseJsonObject(body);
    for (const Json& entry : request.at("Datas")) {
        for (const Json& param : entry.at("Params")) {
            params.emplace_back(JsonText(param, "ParamName"), JsonText(param, "ParamValue"));
        }
    }
    return params;
}

TEST(ExecSQLTest, ParameterTextTakesCommaOrEqualsAndSkipsItemsWithoutName) {
    using Params = std::vector<std::pair<std::string, std::string>>;
    // Worked parameter texts. An item splits at its first comma or equals sign, and a further
    // comma in the value comes out as '=' ("note,x,y" gives x=y). Items without a separator or
    // with an empty name are dropped, but an empty value is kept. Empty items between semicolons
    // vanish. Unquoted blanks end an item. A quoted item keeps blanks and semicolons, and a
    // doubled quote inside it is one literal quote.
    const struct {
        const char* param;
        Params expected;
    } cases[] = {
        {"a,1;b,2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"note,x,y", {{"note", "x=y"}}},
        {"x;a,1", {{"a", "1"}}},
        {",1;=2;a,", {{"a", ""}}},
        {";;a,1;;", {{"a", "1"}}},
        {"a,1 b,2", {{"a", "1"}, {"b", "2"}}},  // a blank ends an item
        {"a , 1", {}},                          // so "a", "=" and "1" stand alone
        {"\"n,hello world; more\";m,2", {{"n", "hello world; more"}, {"m", "2"}}},
        {"\"q,say \"\"hi\"\"\"", {{"q", "say \"hi\""}}},
        {"Grid,中文;YWZT,8", {{"Grid", "中文"}, {"YWZT", "8"}}},
        {"  \t ", {}},
    };
    // Every reply reports one affected row, so each ExecSQL succeeds and the only question is what
    // it sent.
    RecordingServer server(
        [](const std::string&) { return Envelope(R"({"Datas":[{"RowsAffected":1}]})"); });
    auto connection = ConnectionTo(server.Port());
    TFireQuery q;
    q.SetConnection(connection.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        // Counting before and after proves exactly one request per call, even when the parameter
        // text yields no parameters at all.
        const auto before = server.Requests().size();
        q.ExecSQL("update t set a = 1", c.param);
        ASSERT_EQ(server.Requests().size(), before + 1);
        EXPECT_EQ(SentParams(server.LastBody()), c.expected);
    }
}

TEST(ExecSQLTest, RunsInTheDatasetsDatabaseAndTransactionAndLeavesItsDescriptor) {
    RecordingServer server(
        [](const std::string&) { return Envelope(R"({"Datas":[{"RowsAffected":1}]})"); });
    auto connection = ConnectionTo(server.Port());
    TFireQuery q;
    q.SetConnection(connection.get());
    q.DataInfo().DatabaseCode = "02";
    q.DataInfo().TranID = "TRAN-1";
    WithSql(q);
    q.DataInfo().ErrMsg = "older text";

    // ExecSQL takes its statement and parameters as arguments, but ZTCode and TranID come from the
    // dataset's descriptor.
    EXPECT_TRUE(q.ExecSQL("update ZtddDB set ywzt = 1 where GRID = :grid", "grid,G1"));
    const Json entry = ParseJsonObject(server.LastBody()).at("Datas").at(0);
    EXPECT_EQ(JsonText(entry, "ZTCode"), "02");
    EXPECT_EQ(JsonText(entry, "TranID"), "TRAN-1");
    // The descriptor's SQL set at 336 is untouched; SetSQLText stores the text followed by a CRLF.
    EXPECT_EQ(q.DataInfo().SQLText(), "select * from ZtddDB\r\n");
    EXPECT_EQ(q.DataInfo().ErrMsg, "older text");

    const auto sent = server.Requests().size();
    // Blank SQL is refused without a request, and unlike the OpenData refusals it leaves ErrMsg as
    // it was.
    EXPECT_FALSE(q.ExecSQL(" \r\n ", "a,1"));
    EXPECT_EQ(server.Requests().size(), sent);
    EXPECT_EQ(q.DataInfo().ErrMsg, "older text");

    TFireQuery unconnected;
    unconnected.DataInfo().ErrMsg = "older text";
    // A missing connection is also refused silently: ErrMsg keeps the older text.
    EXPECT_FALSE(unconnected.ExecSQL("update t set a = 1"));
    EXPECT_EQ(unconnected.DataInfo().ErrMsg, "older text");
}

// ---- module command ----

TEST(ExecDataAPITest, SendsTheModuleRequestAndReadsResult) {
    std::string reply;
    // The reply is captured by reference, so each case only assigns reply before calling.
    RecordingServer server([&](const std::string&) { return reply; });
    auto connection = ConnectionTo(server.Port());
    TFireQuery q;
    q.SetConnection(connection.get());
    const struct {
        std::string reply;
        bool result;
        std::string errMsg;
    } cases[] = {
        {R"({"result":0,"msg":"ok"})", true, "older text"},
        {R"({"result":3})", true, "older text"},
        {R"({"msg":"no result member"})", true, "older text"},
        {R"({"result":-1,"msg":"模块失败"})", false, "模块失败"},
        {"", false, "未能获取正确的数据！"},
        {"<html>bad gateway</html>", false, "未能获取正确的数据！"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        reply = c.reply;
        q.DataInfo().ErrMsg = "older text";
        EXPECT_EQ(q.ExecDataAPI("10032", "grid,G1;ywzt,7;cache,1001_xzlist"), c.result);
        EXPECT_EQ(q.DataInfo().ErrMsg, c.errMsg);
    }
    // The connection's own parameter object, then the module and the format.
    Json expected = connection->ParamToJson("grid,G1;ywzt,7;cache,1001_xzlist");
    expected["ModuleCode"] = "10032";
    expected["DataFormat"] = "stream";
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    // The module request goes to its own path, and the body must match byte for byte.
    EXPECT_EQ(requests.back().first, "/data/api");
    EXPECT_EQ(requests.back().second, JsonDump(expected));
}

// A report the server refused because it no longer knows the session (it
// restarted) is to be sent again; one the module refused is not.
TEST(ExecDataAPITest, ASessionTheServerNoLongerKnowsLeavesTheCallUndelivered) {
    std::string reply;
    RecordingServer server([&](const std::string&) { return reply; });
    auto connection = ConnectionTo(server.Port());
    TFireQuery q;
    q.SetConnection(connection.get());
    using Outcome = TFireQuery::TApiOutcome;
    const struct {
        std::string reply;
        Outcome outcome;
    } cases[] = {
        {R"({"result":-1,"msg":"token无效或已断开, 请重新连接","dasl":0,"Datas":[]})",
         Outcome::Undelivered},
        {R"({"result":-1,"msg":"模块10032执行失败: token"})", Outcome::Refused},
        {R"({"result":0,"msg":"token无效或已断开, 请重新连接"})", Outcome::Done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        reply = c.reply;
        EXPECT_EQ(q.CallDataAPI("10032", "grid,G1;ywzt,8"), c.outcome);
    }
}

TEST(ExecDataAPITest, TransportFailureCopiesTheConnectionsText) {
    // Held by pointer so the server can be destroyed after sign-in, leaving an active connection
    // with nothing behind it.
    auto server = std::make_unique<RecordingServer>();
    auto connection = ConnectionTo(server->Port());
    ASSERT_TRUE(connection->DoConnect());
    server.reset();  // gone while the connection is active
    TFireQuery q;
    q.SetConnection(connection.get());
    EXPECT_FALSE(q.ExecDataAPI("10032", "grid,G1"));
    EXPECT_FALSE(q.DataInfo().ErrMsg.empty());
    // ErrMsg is the connection's text copied over, not a message of the dataset's own.
    EXPECT_EQ(q.DataInfo().ErrMsg, connection->ErrMsg());
}

// ---- transactions ----

TEST(QueryTransactionTest, CommitAndRollbackClearTheIdOnlyWhenAskedAndSuccessful) {
    bool endFails = false;
    // endFails switches every reply to a failure. Otherwise start, commit and rollback all receive
    // the id TRAN-7.
    RecordingServer server([&](const std::string&) {
        return endFails ? std::string(R"({"ResultBool":false,"ResultMsg":"no such transaction"})")
                        : Envelope("TRAN-7");
    });
    auto connection = ConnectionTo(server.Port());
    ASSERT_TRUE(connection->DoConnect());
    TFireQuery q;
    q.SetConnection(connection.get());
    q.DataInfo().DatabaseCode = "02";

    using End = bool (TFireQuery::*)(bool);
    // The same sequence runs for commit and for rollback through a member pointer: start, end
    // keeping the id, failed end, end clearing the id.
    for (const End end : {&TFireQuery::TranCommit, &TFireQuery::TranRollback}) {
        // A stale id before starting shows that TranStar replaces it and does not send it.
        q.DataInfo().TranID = "stale";
        q.DataInfo().ErrMsg = "older text";
        ASSERT_TRUE(q.TranStar());
        EXPECT_EQ(q.DataInfo().TranID, "TRAN-7");
        EXPECT_EQ(q.DataInfo().ErrMsg, "");
        const Json start = ParseJsonObject(server.LastBody());
        EXPECT_EQ(JsonText(start, "TranID"), "") << "a new transaction never names an old one";
        EXPECT_EQ(JsonText(start, "ZTCode"), "02");

        q.DataInfo().ErrMsg = "older text";
        // With auto-clear off, a successful end keeps TRAN-7. ErrMsg is overwritten with the
        // connection's text for the call, which is empty here.
        EXPECT_TRUE((q.*end)(false));
        EXPECT_EQ(q.DataInfo().TranID, "TRAN-7");
        EXPECT_EQ(q.DataInfo().ErrMsg, "") << "the connection's text of this call, empty";
        EXPECT_EQ(JsonText(ParseJsonObject(server.LastBody()), "TranID"), "TRAN-7");

        endFails = true;
        // Auto-clear on but the server refuses: the id survives, and ErrMsg receives the
        // connection's text, which carries a prefix before the server's ResultMsg.
        EXPECT_FALSE((q.*end)(true));
        EXPECT_EQ(q.DataInfo().TranID, "TRAN-7") << "a failed end keeps the id";
        EXPECT_EQ(q.DataInfo().ErrMsg, "错误:no such transaction");

        endFails = false;
        // Only auto-clear on together with success empties the id.
        EXPECT_TRUE((q.*end)(true));
        EXPECT_EQ(q.DataInfo().TranID, "");
    }
}

TEST(QueryTransactionTest, FailedStartLeavesNoIdAndTheConnectionsText) {
    RecordingServer server([](const std::string&) {
        return std::string(R"({"ResultBool":false,"ResultMsg":"busy"})");
    });
    auto connection = ConnectionTo(server.Port());
    ASSERT_TRUE(connection->DoConnect());
    TFireQuery q;
    q.SetConnection(connection.get());
    // The stale id must be gone after a failed start, so a later commit cannot name a transaction
    // that was never started.
    q.DataInfo().TranID = "stale";
    EXPECT_FALSE(q.TranStar());
    EXPECT_EQ(q.DataInfo().TranID, "");
    EXPECT_EQ(q.DataInfo().ErrMsg, "错误:busy");
}

TEST(QueryTransactionTest, AThrownConnectionFailureBecomesTheResult) {
    // A non-JSON reply with a 200 status. The dataset turns the connection's failure into a false
    // result instead of letting it escape.
    RecordingServer server([](const std::string&) { return std::string("<html>proxy</html>"); });
    auto connection = ConnectionTo(server.Port());
    ASSERT_TRUE(connection->DoConnect());
    TFireQuery q;
    q.SetConnection(connection.get());
    EXPECT_FALSE(q.TranStar());
    EXPECT_EQ(q.DataInfo().TranID, "");
    EXPECT_FALSE(q.DataInfo().ErrMsg.empty());
    // A failed commit keeps the id it was given, matching the ResultBool failure case above.
    q.DataInfo().TranID = "TRAN-1";
    q.DataInfo().ErrMsg.clear();
    EXPECT_FALSE(q.TranCommit(true));
    EXPECT_EQ(q.DataInfo().TranID, "TRAN-1");
    EXPECT_FALSE(q.DataInfo().ErrMsg.empty());
}

// ---- local operations ----

std::vector<std::string> Column(TFireQuery& q, const std::string& field) {
    // Walks from the first record to Eof using the base table's First and Next, collecting each
    // value as text. The cursor ends at Eof, so callers locate again before editing.
    std::vector<std::string> values;
    for (q.TFireMemTable::First(); !q.Eof(); q.TFireMemTable::Next()) {
        values.push_back(q.FieldByName(field).AsText());
    }
    return values;
}

TEST(QueryColumnsTest, AddFieldKeepsEveryRowAndPendingChange) {
    TFireQuery q;
    FillLocal(q);
    // The ReadOnly flag is set on the open table's definitions; AddField must clear it, unlike
    // AddPYM at 594.
    q.FieldDefs()[0].ReadOnly = true;  // set on the open table's definitions
    // Pending changes of every kind: row 2 edited, row 3 deleted, row 4 appended. The deleted row
    // stays hidden, so the columns read IDs 1, 2 and 4.
    q.Locate(2);
    q.Edit();
    q.SetFieldByName("Price", 9.0);
    q.Post();
    q.Locate(3);
    q.Delete();
    q.AppendRecord({4, "王五", 4.5});
    const auto changesBefore = q.Changes();

    // An empty text adds the PYM column: a string of size 50 appended after the existing fields.
    q.AddField("");
    ASSERT_EQ(q.FieldCount(), 4);
    EXPECT_EQ(q.FieldDefs()[3],
              (TFireFieldDef{.Name = "PYM", .DataType = TFieldType::ftString, .Size = 50}));
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(Column(q, "ID"), (std::vector<std::string>{"1", "2", "4"}));
    // The edited price 9.0 reads back as "9", so the rebuilt table kept the posted edit, not the
    // committed 2.5.
    EXPECT_EQ(Column(q, "Price"), (std::vector<std::string>{"1.5", "9", "4.5"}));
    EXPECT_EQ(Column(q, "PYM"), (std::vector<std::string>{"", "", ""}));
    const auto changes = q.Changes();
    // Change states are compared row by row, so rebuilding the table must keep each row's edited,
    // deleted or inserted state.
    ASSERT_EQ(changes.size(), changesBefore.size()) << "rows keep their change state";
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].State, changesBefore[i].State);
    }
    for (const TFireFieldDef& def : q.FieldDefs()) {
        EXPECT_FALSE(def.ReadOnly) << def.Name;
    }
}

TEST(QueryColumnsTest, AddFieldAddsOnlyForItsExactTexts) {
    const struct {
        const char* fields;
        std::vector<std::string> added;
    } cases[] = {
        {"", {"PYM"}},      {"pym", {"PYM"}}, {"PYM", {}},
        {"sel,b", {"sel"}}, {"sel", {}},      {"other", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        TFireQuery q;
        FillLocal(q);
        q.AddField(c.fields);
        std::vector<std::string> added;
        for (std::size_t i = 3; i < q.FieldDefs().size(); ++i) {
            added.push_back(q.FieldDefs()[i].Name);
        }
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(q.RecordCount(), 3);
    }
    TFireQuery q;
    FillLocal(q);
    // The ",b" suffix gives a boolean column.
    q.AddField("sel,b");
    EXPECT_EQ(q.FieldDefs()[3].DataType, TFieldType::ftBoolean);
    q.AddField("");
    q.AddField("pym");
    // Three original fields, sel and one PYM make 5: a second PYM request finds the column already
    // there.
    EXPECT_EQ(q.FieldCount(), 5) << "one PYM column however often it is asked for";
}

TEST(QueryColumnsTest, AddFieldOnAClosedTableCreatesItEmpty) {
    TFireQuery q;
    q.FieldDefs() = {{.Name = "Name", .DataType = TFieldType::ftString, .Size = 20}};
    // On a closed table with definitions, AddField opens a table that has the new column and no
    // rows, so HasCount is false.
    q.AddField("");
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(q.FieldCount(), 2);
    EXPECT_FALSE(q.HasCount());

    TFireQuery bare;
    // No definitions and a text that adds nothing: there is nothing to build a table from, so it
    // stays closed.
    bare.AddField("other");  // nothing to create a table from
    EXPECT_FALSE(bare.Active());
}

TEST(QueryColumnsTest, AddPYMFillsInitialsAsLocalChangesAndKeepsRows) {
    TFireQuery q;
    FillLocal(q);
    q.FieldDefs()[0].ReadOnly = true;
    // Starting on record 2 shows that AddPYM walks the whole table and leaves the cursor on record
    // 1 rather than restoring it.
    q.Locate(2);
    q.AddPYM("Name");
    EXPECT_EQ(q.RecNo(), 1) << "the walk ends on the first record";
    ASSERT_EQ(q.FieldCount(), 4);
    EXPECT_TRUE(q.FieldDefs()[0].ReadOnly) << "AddPYM leaves the flags alone";
    EXPECT_EQ(Column(q, "ID"), (std::vector<std::string>{"1", "2", "3"}));
    // Full-width letters have no initial and drop out.
    EXPECT_EQ(Column(q, "PYM"), (std::vector<std::string>{"ZS", "LS abc", "ZW"}));
    // Each of the three rows gets initials written into a new column, so each becomes a local
    // change.
    EXPECT_EQ(q.ChangeCount(), 3);

    // With PYM present the column is only refilled: rows and flags stay.
    q.CommitUpdates();
    q.Locate(1);
    q.Edit();
    q.SetFieldByName("Name", "钱七");
    q.Post();
    q.AddPYM("Name");
    EXPECT_EQ(q.FieldCount(), 4);
    EXPECT_EQ(Column(q, "PYM"), (std::vector<std::string>{"QQ", "LS abc", "ZW"}));
    // Row 1 carries both the name edit and the new initials but counts once.
    EXPECT_EQ(q.ChangeCount(), 1) << "unchanged initials record nothing";
}

TEST(QueryColumnsTest, AddPYMRefusesAnUnknownFieldBeforeChangingAnything) {
    TFireQuery q;
    FillLocal(q);
    // The unknown field is rejected before the column is added or any row is touched.
    EXPECT_THROW(q.AddPYM("Missing"), TFireDataError);
    EXPECT_EQ(q.FieldCount(), 3);
    EXPECT_EQ(q.ChangeCount(), 0);
}

TEST(QueryLocalTest, CopyToNewRecordSkipsReadOnlyAndNamedFields) {
    TFireQuery q;
    q.FieldDefs() = {{.Name = "ID", .DataType = TFieldType::ftInteger},
                     {.Name = "Name", .DataType = TFieldType::ftString, .Size = 20},
                     {.Name = "Price", .DataType = TFieldType::ftFloat},
                     {.Name = "Stamp", .DataType = TFieldType::ftString, .Size = 20}};
    q.Open();
    q.AppendRecord({7, "张三", 1.5, "s"});
    q.CommitUpdates();
    // The flag is set after the row was committed, so the source row keeps "s" while copies leave
    // Stamp blank.
    q.FieldDefs()[3].ReadOnly = true;

    const struct {
        const char* unfields;
        std::vector<std::string> copy;  // ID, Name, Price, Stamp of the new row
    } cases[] = {
        {"", {"7", "张三", "1.5", ""}},
        {"userid", {"", "张三", "1.5", ""}},  // "id" occurs inside "userid"
        {"NAME;price", {"7", "", "", ""}},
        {"pricename", {"7", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unfields);
        // Each copy starts from record 1, the original row with ID 7, not from the previous copy.
        q.TFireMemTable::First();
        const int rows = q.RecordCount();
        q.CopyToNewRecord(c.unfields);
        ASSERT_EQ(q.RecordCount(), rows + 1);
        // The copy is posted: the dataset is back in browse state and the new row is recorded as
        // inserted.
        EXPECT_EQ(q.State(), TDataSetState::dsBrowse);
        std::vector<std::string> copy;
        for (int i = 0; i < q.FieldCount(); ++i) {
            copy.push_back(q.Value(i).AsText());
        }
        EXPECT_EQ(copy, c.copy);
        EXPECT_EQ(q.Changes().back().State, TRowState::rsInserted);
    }
}

TEST(QueryLocalTest, CopyToNewRecordAndHasCountOnClosedOrEmptyTables) {
    TFireQuery q;
    q.FieldDefs() = {{.Name = "ID", .DataType = TFieldType::ftInteger}};
    // On a closed table the copy does nothing and does not open it.
    q.CopyToNewRecord("");
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(q.HasCount());
    q.Open();
    // An open empty table has no row to copy from, so no record is added.
    q.CopyToNewRecord("");
    EXPECT_EQ(q.RecordCount(), 0);
    EXPECT_FALSE(q.HasCount());
    q.AppendRecord({1});
    EXPECT_TRUE(q.HasCount());
    q.Close();
    EXPECT_FALSE(q.HasCount()) << "closed, whatever it held";
}

TEST(QueryLocalTest, CopyThatCannotBePostedIsNotLeftInInsertState) {
    TFireQuery q;
    // The required flag makes the copy unpostable once "id" skips that field.
    q.FieldDefs() = {{.Name = "ID", .DataType = TFieldType::ftInteger, .Required = true}};
    q.Open();
    q.AppendRecord({1});
    // The failed post must cancel the insert: browse state again and still one record.
    EXPECT_THROW(q.CopyToNewRecord("id"), TFireDataError);
    EXPECT_EQ(q.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(q.RecordCount(), 1);
}

TEST(QueryLocalTest, GetPYWalksCodePage936BytePairs) {
    const struct {
        std::string value;
        std::string initials;
    } cases[] = {
        {"", ""},
        {"a", "a"},
        {"\xB0", "\xB0"},  // one byte is copied whatever it is
        {"abc 12", "abc 12"},
        {"\xD6\xD0\xCE\xC4", "ZW"},      // 中文
        {"\xB2\xCE\xB2\xCD", "SC"},      // 参 gives S, its neighbour C
        {"\xA3\xC1x", "x"},              // full-width A drops out
        {"x\xD6\xD0\xCE", "xZ\xCE"},     // a final lone lead byte stays
        {"\xE2\xBB\xD8\xA1", " C"},      // a blank cell of level 2
        {"\xB0\x41\xB1\x41", "B"},       // bad trail: nothing in a row with a start
        {"\x81\x40\xD6\xD0", "\x81@Z"},  // bytes below A0 are copied one by one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(TFireQuery::GetPY(c.value, 1), c.initials);
    }
}

TEST(QueryLocalTest, GetPYAgreesWithTheHelperForEveryBytePair) {
    // Every lead byte from 0x80 to 0xFF with every trail byte, 32,768 pairs, so the byte walk
    // never diverges from the helper. The trailing 'z' means the pair is never the final bytes of
    // the text.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int trail = 0x00; trail <= 0xFF; ++trail) {
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail), 'z'};
            // ASSERT stops at the first mismatch, and the two bytes are printed as numbers.
            ASSERT_EQ(TFireQuery::GetPY(pair), CommonHelpers::GetPY(pair)) << lead << " " << trail;
        }
    }
}

// ---- against the reference server ----

dataserver::ServerSettings DemoSettings() {
    dataserver::ServerSettings settings;
    // Demo data supplies the ZtddDB rows, such as DEMO-0001, that the tests below open and update.
    settings.demoData = true;
    return settings;
}

class QueryServerTest : public ::testing::Test {
  protected:
    // Each test gets a fresh server and a signed-in connection on database Tess2. It also gets an
    // Items table with IDs 1 to 41 named item1 to item41, and the query attached. 41 rows give
    // pages of 20, 20 and 1.
    QueryServerTest() : server(DemoSettings()) {
        connection = server.NewConnection();
        connection->SetMainDatabaseCode("Tess2");
        EXPECT_TRUE(connection->DoConnect()) << connection->ErrMsg();
        Sql("CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name TEXT)");
        for (int i = 1; i <= 41; ++i) {
            Sql("INSERT INTO Items VALUES (" + std::to_string(i) + ", 'item" + std::to_string(i) +
                "')");
        }
        query.SetConnection(connection.get());
    }
    // Runs straight on the server, bypassing the connection, so setup and checks never pass
    // through the code under test.
    void Sql(const std::string& sql) { server.Exec(sql); }
    std::string ScalarText(const std::string& sql) { return server.ScalarText(sql); }
    std::vector<std::string> Ids() { return Column(query, "ID"); }

    testing::TestDataServer server;
    std::unique_ptr<TFireConnection> connection;
    TFireQuery query{"FireQuery1"};
};

TEST_F(QueryServerTest, OpenDataWithSqlReplacesTheRequestAndLoadsRows) {
    // A leftover parameter that the new request must replace.
    query.DataInfo().AddParams("old,1");
    const std::string sql = "  select GRID, ywzt from ZtddDB where ComID = :ComID order by GRID";
    ASSERT_TRUE(query.OpenData(sql, "ComID,1001;cache,1001_xzlist"))
        << query.DataInfo().ErrMsg << connection->ErrMsg();
    // The leading blanks survive; only a CRLF is appended.
    EXPECT_EQ(query.DataInfo().SQLText(), sql + "\r\n") << "the text is kept untrimmed";
    // The cache parameter does not stay a parameter: it becomes CacheKey, leaving ComID alone.
    ASSERT_EQ(query.DataInfo().Params().Count(), 1);
    EXPECT_EQ(query.DataInfo().Params()[0].Name, "ComID");
    EXPECT_EQ(query.DataInfo().CacheKey, "1001_xzlist");
    EXPECT_EQ(query.RecordCount(), 2);
    EXPECT_EQ(query.RecNo(), 1);
    EXPECT_EQ(query.ChangeCount(), 0);
    EXPECT_EQ(query.FieldByName("GRID"), TFireValue("DEMO-0001"));

    // A new request drops the old cache key: the cached rows of the last one
    // are never handed out for another statement. A failed open closes and
    // reports through the connection.
    EXPECT_FALSE(query.OpenData("select * from NoSuchTable", ""));
    EXPECT_EQ(query.DataInfo().CacheKey, "");
    EXPECT_FALSE(query.Active());
    EXPECT_THAT(connection->ErrMsg(), StartsWith("错误:"));
}

TEST_F(QueryServerTest, REOpenDataReturnsToTheRememberedRecordWhenAsked) {
    ASSERT_TRUE(query.OpenData("select ID from Items where ID <= 5 order by ID", ""));
    query.Locate(4);
    Sql("DELETE FROM Items WHERE ID = 1");
    // After deleting ID 1 the rows are 2, 3, 4 and 5. Returning to record number 4 lands on ID 5,
    // so the position is kept by number, not by key.
    ASSERT_TRUE(query.REOpenData(true));
    EXPECT_EQ(query.RecordCount(), 4);
    EXPECT_EQ(query.RecNo(), 4);
    EXPECT_EQ(query.FieldByName("ID"), TFireValue(5));
    // Without the flag the reopened table starts on its first record.
    ASSERT_TRUE(query.REOpenData(false));
    EXPECT_EQ(query.RecNo(), 1);
}

TEST_F(QueryServerTest, PagingMovesTheIndexAndFetchesThatPage) {
    query.DataInfo().SetSQLText("select ID from Items order by ID");
    // 41 rows at 20 per page: 20 rows here, and PageTotal 3 as 41 / 20 rounded up.
    ASSERT_TRUE(query.OpenDataByPage(1, 20)) << connection->ErrMsg();
    EXPECT_EQ(query.RecordCount(), 20);
    EXPECT_EQ(query.DataInfo().PageTotal, 3);
    EXPECT_EQ(query.DataInfo().PageTotalCount, 41);

    // Each NextPage raises PageIndex by one and fetches; page 3 holds only ID 41.
    ASSERT_TRUE(query.NextPage());
    EXPECT_EQ(query.DataInfo().PageIndex, 2);
    EXPECT_EQ(Ids().front(), "21");
    ASSERT_TRUE(query.NextPage());
    EXPECT_EQ(Ids(), std::vector<std::string>{"41"});
    // The single-argument form reuses the stored page size 20, so page 2 ends at ID 40.
    ASSERT_TRUE(query.OpenDataByPage(2));
    EXPECT_EQ(Ids().back(), "40");
    ASSERT_TRUE(query.PriorPage());
    EXPECT_EQ(query.DataInfo().PageIndex, 1);
    EXPECT_EQ(Ids().front(), "1");
    EXPECT_EQ(query.DataInfo().PageTotal, 3);

    // Page 0 is accepted and sent as it is; below it nothing goes.
    EXPECT_TRUE(query.PriorPage()) << connection->ErrMsg();
    EXPECT_EQ(query.DataInfo().PageIndex, 0);
    query.DataInfo().ErrMsg.clear();
    // From page 0 PriorPage would send -1. It is refused with the paging text and the index stays
    // 0.
    EXPECT_FALSE(query.PriorPage());
    EXPECT_EQ(query.DataInfo().ErrMsg, "分页参数不正确");
    EXPECT_EQ(query.DataInfo().PageIndex, 0);
    EXPECT_TRUE(query.OpenDataByPage(0, 20)) << connection->ErrMsg();
}

TEST_F(QueryServerTest, ScrollHandlersAreParkedWhileOpeningAndSeeOneMoveToTheFirstRecord) {
    std::vector<std::string> events;
    query.BeforeOpen = [&](TFireQuery& q) {
        events.push_back("BeforeOpen");
        // Checked inside BeforeOpen: the scroll handlers are already parked when the open begins.
        EXPECT_FALSE(q.BeforeScroll) << "parked before the open runs";
    };
    query.AfterOpen = [&](TFireQuery& q) {
        events.push_back("AfterOpen");
        q.Next();  // a move inside the open raises no scroll event
    };
    query.BeforeScroll = [&](TFireQuery&) { events.push_back("BeforeScroll"); };
    query.AfterScroll = [&](TFireQuery& q) {
        events.push_back("AfterScroll " + std::to_string(q.RecNo()));
    };
    ASSERT_TRUE(query.OpenData("select ID from Items order by ID", ""));
    // After the open the handlers see one move, ending on record 1 even though AfterOpen had moved
    // to record 2.
    EXPECT_THAT(events, ElementsAre("BeforeOpen", "AfterOpen", "BeforeScroll", "AfterScroll 1"));

    events.clear();
    query.Next();
    query.Locate(99);  // no such record: no AfterScroll
    // Locate(99) fires BeforeScroll, finds nothing and raises no AfterScroll.
    EXPECT_THAT(events, ElementsAre("BeforeScroll", "AfterScroll 2", "BeforeScroll"));

    // A failed open gives the handlers back without an AfterOpen.
    events.clear();
    EXPECT_FALSE(query.OpenData("select * from NoSuchTable", ""));
    EXPECT_THAT(events, ElementsAre("BeforeOpen"));
    // Both handlers are restored even though the open failed after parking them.
    EXPECT_TRUE(query.BeforeScroll);
    EXPECT_TRUE(query.AfterScroll);
}

TEST_F(QueryServerTest, CloseAllEmptiesTheRequestButKeepsTheConnection) {
    // Cache and notice parameters alongside a normal one, so CloseAll must clear all of them.
    ASSERT_TRUE(query.OpenData("select ID from Items", "cache,k;notice,n;a,1"))
        << connection->ErrMsg();
    query.DataInfo().TranID = "T1";
    query.DataInfo().PageSize = 20;
    query.CloseAll();
    EXPECT_FALSE(query.Active());
    EXPECT_EQ(query.DataInfo().SQLText(), "");
    EXPECT_TRUE(query.DataInfo().Params().Empty());
    EXPECT_EQ(query.DataInfo().TranID, "");
    EXPECT_EQ(query.DataInfo().CacheKey, "");
    // PageSize returns to -1, the value the paging checks treat as no paging.
    EXPECT_EQ(query.DataInfo().PageSize, -1);
    EXPECT_EQ(query.Connection(), connection.get());
}

TEST_F(QueryServerTest, ExecSQLChangesRowsWithTextParameters) {
    ASSERT_TRUE(query.ExecSQL("update ZtddDB set ywzt = :ywzt, CName = :name where GRID = :grid",
                              "ywzt,1;name=王,五;grid,DEMO-0001"))
        << connection->ErrMsg();
    EXPECT_EQ(ScalarText("select ywzt || '|' || CName from ZtddDB where GRID = 'DEMO-0001'"),
              "1|王=五");
    // An unknown table makes the statement fail.
    EXPECT_FALSE(query.ExecSQL("update NoSuchTable set a = 1"));
}

TEST_F(QueryServerTest, ExecDataAPIReportsTheOrderStatus) {
    // Module 10032 on demo data sets the status column of the named order.
    ASSERT_TRUE(query.ExecDataAPI("10032", "grid,DEMO-0002;ywzt,7")) << query.DataInfo().ErrMsg;
    EXPECT_EQ(ScalarText("select ywzt from ZtddDB where GRID = 'DEMO-0002'"), "7");
    // An unknown module code makes the call fail.
    EXPECT_FALSE(query.ExecDataAPI("99999", "a,1"));
}

TEST_F(QueryServerTest, CacheExpireMakesTheNextOpenRunTheSqlAgain) {
    // Items was made after the server started: the first reply only has the
    // server keep the table's versions, the second is cached.
    for (int open = 0; open < 2; ++open) {
        ASSERT_TRUE(query.OpenData("select Name from Items where ID = 1", "cache,1001_xzlist"));
    }
    // The key, not the SQL, names the cached reply.
    const std::string other = "select Name from Items where ID = 2";
    ASSERT_TRUE(query.OpenData(other, "cache,1001_xzlist"));
    // Same key, different SQL: the cached reply for ID 1 is returned.
    EXPECT_EQ(query.FieldByName("Name"), TFireValue("item1")) << "served from the cache";
    // Expiring the key makes the next open with it run its own SQL.
    EXPECT_TRUE(query.CacheExpire("1001_xzlist")) << connection->ErrMsg();
    ASSERT_TRUE(query.OpenData(other, "cache,1001_xzlist"));
    EXPECT_EQ(query.FieldByName("Name"), TFireValue("item2"));
}

TEST_F(QueryServerTest, StatementFrontsHandTheDescriptorToTheConnection) {
    query.DataInfo().SetSQLText("update Items set Name = :name where ID <= :id");
    // ParamByName on a fresh descriptor gives parameters whose values are set here before the
    // statement runs.
    query.DataInfo().Params().ParamByName("name").Value = "x";
    query.DataInfo().Params().ParamByName("id").Value = 2;
    ASSERT_TRUE(query.ExecDML()) << query.DataInfo().ErrMsg;
    // IDs 1 and 2 match ID <= 2, so two rows are affected.
    EXPECT_EQ(query.DataInfo().RowsAffected, 2);

    query.DataInfo().SetSQLText(
        "update Items set Name = 'y' where ID = 3;\nupdate Items set Name = 'z' where ID = 4;");
    // Two statements separated by a semicolon and a newline run in one call.
    ASSERT_TRUE(query.ExecSciprt()) << query.DataInfo().ErrMsg;
    EXPECT_EQ(ScalarText("select group_concat(Name) from Items where ID <= 4"), "x,x,y,z");

    query.DataInfo().SetSQLText("select ID from Items where ID > 39 order by ID");
    ASSERT_TRUE(query.ExecQuerySQL()) << query.DataInfo().ErrMsg;
    EXPECT_EQ(Ids(), (std::vector<std::string>{"40", "41"}));

    ASSERT_TRUE(query.OpenData("select ID, Name from Items where ID = 5", ""));
    // SaveData needs the table name and primary key to write the edited row back.
    query.DataInfo().TableName = "Items";
    query.DataInfo().PrimaryKey = "ID";
    query.Edit();
    query.SetFieldByName("Name", "saved");
    query.Post();
    ASSERT_TRUE(query.SaveData()) << query.DataInfo().ErrMsg;
    EXPECT_EQ(ScalarText("select Name from Items where ID = 5"), "saved");

    EXPECT_TRUE(query.NoticeWs("u1", "hello")) << connection->ErrMsg();
}

TEST_F(QueryServerTest, StoredProceduresAndModulesLoadThisDataset) {
    Sql("INSERT INTO ServerProcedures (Name, SqlText) VALUES "
        "('ItemsUpTo', 'select ID from Items where ID <= :n order by ID'), "
        "('Rename', 'update Items set Name = :name where ID = 1')");
    Sql("INSERT INTO ServerModules (Code, SqlText) VALUES "
        "('T1', 'select ID from Items where ID > 40 order by ID')");
    int opened = 0;
    query.AfterOpen = [&](TFireQuery&) { ++opened; };

    // A leftover parameter that OpenStored with a name must drop.
    query.DataInfo().AddParams("stale,1");
    ASSERT_TRUE(query.OpenStored("ItemsUpTo", "n,3")) << connection->ErrMsg();
    EXPECT_TRUE(query.DataInfo().StoredProcReturnDataSet);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_EQ(query.DataInfo().Params().Count(), 1) << "the old parameters are gone";
    EXPECT_EQ(query.DataInfo().Params()[0].Name, "n");

    query.DataInfo().StoredProcName = "ItemsUpTo";
    // The second form uses the descriptor's procedure name and parameters; the value is given as
    // text.
    query.DataInfo().Params()[0].Value = "2";
    ASSERT_TRUE(query.OpenStored()) << query.DataInfo().ErrMsg << connection->ErrMsg();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"1", "2"}));

    TFireQuery runner;
    runner.SetConnection(connection.get());
    // A separate dataset runs the update, which returns no rows, so it is never opened.
    EXPECT_TRUE(runner.ExecStored("Rename", "name,renamed")) << connection->ErrMsg();
    EXPECT_EQ(ScalarText("select Name from Items where ID = 1"), "renamed");
    EXPECT_FALSE(runner.Active());

    ASSERT_TRUE(query.OpenDataAPI("T1", "")) << connection->ErrMsg();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"41"}));
    // Two OpenStored calls and one OpenDataAPI each fire AfterOpen; the runner's ExecStored had no
    // handler.
    EXPECT_EQ(opened, 3);
}

TEST_F(QueryServerTest, RolledBackTransactionLeavesNoRowsCommittedOneKeepsThem) {
    ASSERT_TRUE(query.TranStar()) << query.DataInfo().ErrMsg;
    // The insert carries the transaction id from TranStar, so the rollback undoes it.
    ASSERT_TRUE(query.ExecSQL("insert into Items (ID, Name) values (:id, :name)", "id,100;name,x"))
        << connection->ErrMsg();
    ASSERT_TRUE(query.TranRollback(true)) << query.DataInfo().ErrMsg;
    EXPECT_EQ(query.DataInfo().TranID, "");
    EXPECT_EQ(ScalarText("select count(*) from Items where ID = 100"), "0");

    ASSERT_TRUE(query.TranStar()) << query.DataInfo().ErrMsg;
    ASSERT_TRUE(query.ExecSQL("insert into Items (ID, Name) values (:id, :name)", "id,101;name,y"));
    // Commit without auto-clear: the row persists and the id is kept.
    ASSERT_TRUE(query.TranCommit(false)) << query.DataInfo().ErrMsg;
    EXPECT_FALSE(query.DataInfo().TranID.empty());
    EXPECT_EQ(ScalarText("select Name from Items where ID = 101"), "y");
}

}  // namespace
}  // namespace tessaro
