// The module API, the cache, notices and small services of the reference
// data server, driven with hand-built signed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "dataserver/ServerCache.h"
#include "dataserver/ServerDatabase.h"
#include "dataserver/ServerSettings.h"
#include "dataserver/SqliteTable.h"
#include "tests/dataserver/SignedClient.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;
using testing::SignedClient;
using testing::Snapshot;

// Settings with demo data on, which gives the tests company 1001, orders DEMO-0001 and DEMO-0002,
// and account set Tess2.
ServerSettings DemoSettings() {
    ServerSettings settings;
    settings.demoData = true;
    return settings;
}

// Each test gets its own server and a SignedClient bound to it. server is declared before client
// so that it is built first. Subclasses pass other settings through the constructor.
class ServicesTest : public ::testing::Test {
  protected:
    explicit ServicesTest(ServerSettings settings = DemoSettings()) : server(std::move(settings)) {}

    // Exec and Text run SQL directly on the server's database, without going through HTTP.
    void Exec(const std::string& sql) { server.Exec(sql); }

    std::string Text(const std::string& sql) { return server.ScalarText(sql); }

    // The module request the client builds: its parameter object, then the
    // module code and the data format.
    Json Module(const std::string& code, Json moduleParam) {
        // Posts the module request to data/api?v=2, with the parameters under ModuleParam and
        // "stream" as the data format.
        return client.Post("data/api?v=2", JsonDump(Json{{"ModuleParam", std::move(moduleParam)},
                                                         {"ModuleCode", code},
                                                         {"DataFormat", "stream"}}));
    }

    // "ResultOut" of a successful "fire/" request with an empty body.
    std::string Out(const std::string& path) {
        // Fails the test unless ResultBool is true, then returns ResultOut as text.
        const Json reply = client.Post(path, "");
        EXPECT_EQ(reply["ResultBool"], true) << path;
        return JsonText(reply, "ResultOut");
    }

    // Posts a cache operation, given as JSON, to Data/CacheData.
    Json Cache(const Json& body) { return client.Post("Data/CacheData", JsonDump(body)); }

    TestDataServer server;
    SignedClient client{server};
};

TEST_F(ServicesTest, DemoModulesSetTheOrderStatusAndRecordTheVersion) {
    // The client's parameter reader leaves a blank after the last value.
    const Json status = Module("10032", Json{{"grid", "DEMO-0002"}, {"ywzt", "7 "}});
    EXPECT_EQ(status, (Json{{"result", 1}, {"msg", ""}, {"dasl", 0}, {"Datas", Json::array()}}));
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0002'"), "7");
    // DEMO-0001 keeps its status 6, so only the given grid was changed.
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0001'"), "6");

    // Module 9503 records the company and the trimmed app version in VersionReports.
    EXPECT_EQ(Module("9503", Json{{"comid", "1001"}, {"appver", "2.1.7 "}})["result"], 1);
    EXPECT_EQ(Text("SELECT ComID || '/' || AppVer FROM VersionReports"), "1001/2.1.7");
}

TEST_F(ServicesTest, ModulesAnswerOneEntryPerResultSet) {
    // The script holds two SELECTs and one UPDATE. dasl counts only the result sets, so it is 2,
    // and Datas holds one entry for each SELECT.
    Exec(
        "INSERT INTO ServerModules (Code, SqlText) VALUES ('orders', "
        "'SELECT GRID FROM ZtddDB WHERE ComID = :comid ORDER BY GRID;"
        " UPDATE ZtddDB SET FCount = 9 WHERE GRID = ''DEMO-0001'';"
        " SELECT COUNT(*) AS n FROM ZtddDB WHERE FCount = 9')");
    const Json reply = Module("orders", Json{{"comid", "1001"}});
    ASSERT_EQ(reply["result"], 1);
    // "result" must come first among the reply's keys.
    EXPECT_EQ(reply.begin().key(), "result");
    ASSERT_EQ(reply["dasl"], 2);
    // Company 1001 has two orders, sorted by GRID, so the first record is DEMO-0001.
    TFireMemTable orders = Snapshot(reply["Datas"][0]["data0"]);
    EXPECT_EQ(orders.RecordCount(), 2);
    EXPECT_EQ(orders.FieldByName("GRID").As<std::string>(), "DEMO-0001");
    // The second SELECT sees the UPDATE run earlier in the same script: one row has FCount 9.
    EXPECT_EQ(Snapshot(reply["Datas"][1]["data0"]).FieldByName("n").As<std::int64_t>(), 1);
}

TEST_F(ServicesTest, FailingModulesReplyMinusOneAndChangeNothing) {
    // The UPDATE succeeds, then the INSERT into a missing table fails. The count at the end of the
    // test shows the UPDATE was undone.
    Exec(
        "INSERT INTO ServerModules (Code, SqlText) VALUES ('broken', "
        "'UPDATE ZtddDB SET ywzt = 1; INSERT INTO Nowhere VALUES (1)')");
    const struct {
        std::string what, body, message;
    } cases[] = {
        {"unknown module", R"({"ModuleParam":{},"ModuleCode":"404","DataFormat":"stream"})",
         "模块不存在: 404"},
        {"failing script", R"({"ModuleParam":{},"ModuleCode":"broken","DataFormat":"stream"})",
         "Nowhere"},
        {"missing parameter",
         R"({"ModuleParam":{"grid":"DEMO-0001"},"ModuleCode":"10032","DataFormat":"stream"})",
         "missing parameter ywzt"},
        {"no module code", R"({"ModuleParam":{}})", "缺少ModuleCode"},
        {"not json", "grid,1", "请求无法处理"},
    };
    // Each failure replies with result -1, a message naming the cause, and dasl 0.
    for (const auto& c : cases) {
        const Json reply = client.Post("data/api?v=2", c.body);
        EXPECT_EQ(reply["result"], -1) << c.what;
        EXPECT_THAT(JsonText(reply, "msg"), HasSubstr(c.message)) << c.what;
        EXPECT_EQ(reply["dasl"], 0) << c.what;
    }
    EXPECT_EQ(Text("SELECT COUNT(*) FROM ZtddDB WHERE ywzt = 1"), "0");
}

TEST_F(ServicesTest, NewPathsRefuseUnsignedAndForgedRequests) {
    for (const std::string url :
         {"data/api?v=2", "Data/CacheData", "Data/CacheExpire", "Data/NoticeWs", "api/ztlist"}) {
        // If this body ran as module 10032 it would set DEMO-0001 to status 1, so the count after
        // the loop shows that no refused request reached the database.
        const std::string body =
            R"({"Cache":"Get","Key":"k","ModuleCode":"10032","ModuleParam":{"grid":"DEMO-0001","ywzt":1}})";
        const Json unsigned_ = client.Post(url, body, false);
        EXPECT_EQ(unsigned_["result"], -1) << url;
        EXPECT_THAT(JsonText(unsigned_, "msg"), HasSubstr("请求未签名")) << url;
        const Json forged = client.Post(url, body, true, true);
        EXPECT_EQ(forged["result"], -1) << url;
        EXPECT_THAT(JsonText(forged, "msg"), HasSubstr("签名错误")) << url;
    }
    EXPECT_EQ(Text("SELECT COUNT(*) FROM ZtddDB WHERE ywzt = 1"), "0");
}

TEST_F(ServicesTest, CacheAddGetTimesAndExpire) {
    // Times counts the Gets since the last Add: two Gets give 2, and a new Add resets the count to
    // 0.
    EXPECT_EQ(Cache({{"Cache", "Add"}, {"Key", "k"}, {"Val", "v1"}})["result"], 1);
    for (int i = 0; i < 2; ++i) {
        const Json read = Cache({{"Cache", "Get"}, {"Key", "k"}});
        EXPECT_EQ(read, (Json{{"result", 1}, {"msg", ""}, {"val", "v1"}}));
    }
    EXPECT_EQ(Cache({{"Cache", "Times"}, {"Key", "k"}})["times"], 2);
    Cache({{"Cache", "Add"}, {"Key", "k"}, {"Val", "v2"}});
    EXPECT_EQ(Cache({{"Cache", "Times"}, {"Key", "k"}})["times"], 0);  // counted afresh

    // Expiring is repeatable: the second expire of the key, which is now absent, still replies 1.
    const Json expired = client.Post("Data/CacheExpire", R"({"Cache":"k"})");
    EXPECT_EQ(expired["result"], 1);
    EXPECT_THAT(JsonText(expired, "msg"), HasSubstr("缓存已过期: k"));
    EXPECT_EQ(client.Post("Data/CacheExpire", R"({"Cache":"k"})")["result"], 1);

    // Cache refusals reply result 0, unlike the -1 of a failed module.
    const struct {
        Json body;
        std::string message;
    } refusals[] = {
        {{{"Cache", "Get"}, {"Key", "k"}}, "缓存中没有: k"},
        {{{"Cache", "Times"}, {"Key", "k"}}, "缓存中没有: k"},
        {{{"Cache", "Get"}, {"Key", ""}}, "缓存键为空"},
        {{{"Cache", "Drop"}, {"Key", "k"}}, "未知的缓存操作: Drop"},
    };
    for (const auto& c : refusals) {
        const Json reply = Cache(c.body);
        EXPECT_EQ(reply["result"], 0) << c.body.dump();
        EXPECT_THAT(JsonText(reply, "msg"), HasSubstr(c.message)) << c.body.dump();
    }
}

TEST_F(ServicesTest, SystimeStoresTheServersTime) {
    // The stored value "systime()" comes back from Get as a timestamp in "YYYY-MM-DD hh:mm:ss"
    // form, not as the literal text.
    Cache({{"Cache", "Add"}, {"Key", "1001"}, {"Val", "systime()"}});
    const std::string value = JsonText(Cache({{"Cache", "Get"}, {"Key", "1001"}}), "val");
    EXPECT_TRUE(std::regex_match(value, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << value;
}

class ServerCacheCoherenceTest : public ServicesTest {
  protected:
    // Rows of `sql` through an open kept in the cache under `key`.
    long long Open(const std::string& key, const std::string& sql) {
        // Opens one query through fire/datahelp/opendatas under the cache key, with the SQL passed
        // through EncodeSQL, and returns the OutCount of the first entry.
        const Json out = client.Ok("fire/datahelp/opendatas",
                                   Json{{"Cache", key},
                                        {"Datas", Json::array({Json{{"TranID", ""},
                                                                    {"ZTCode", "Tess2"},
                                                                    {"OpenSQL", EncodeSQL(sql)},
                                                                    {"PageSize", -1},
                                                                    {"PageIndex", -1}}})}});
        return JsonInt(out["Datas"][0], "OutCount");
    }

    long long Times(const std::string& key) {
        return JsonInt(Cache({{"Cache", "Times"}, {"Key", key}}), "times");
    }

    // Another program writing the database file on its own connection, as an
    // operator's tool or "--add-order" does.
    void ExecElsewhere(const std::string& sql) {
        // Opens the server's database file on a separate SQLite connection. The 10-second busy
        // timeout makes it wait for the server's locks instead of failing at once with
        // SQLITE_BUSY.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(server.Server().Database().FileName().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        // sqlite3_exec sets error only when it fails; sqlite3_free accepts the null pointer it
        // otherwise leaves.
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
};

TEST_F(ServerCacheCoherenceTest, AnOpenIsServedFromTheCacheUntilATableItReadChanges) {
    const std::string orders = "SELECT * FROM ZtddDB WHERE ComID = '1001'";
    const std::string addOrder =
        "INSERT INTO ZtddDB (GRID, ComID) VALUES ('NEW-' || (SELECT COUNT(*) FROM ZtddDB), '1001')";
    struct Case {
        const char* what;
        std::function<void()> write;
        long long rowsAdded;
        bool readAgain;  // false: the cached reply is served
    };
    // Writes to other tables, or to ZtddStatusLog alone, leave the cached reply in use. Any write
    // to ZtddDB, made by the server or by another connection, forces the query to run again.
    const std::vector<Case> cases = {
        {"another table, through the server",
         [&] { Exec("INSERT INTO Notices (Receivers, Message, Sender) VALUES ('u', 'm', 's')"); },
         0, false},
        {"another table, by another program",
         [&] { ExecElsewhere("INSERT INTO AccountSets VALUES ('Z9', 'n')"); }, 0, false},
        {"the status log alone", [&] { Exec("INSERT INTO ZtddStatusLog (GRID) VALUES ('x')"); }, 0,
         false},
        {"an order added through the server", [&] { Exec(addOrder); }, 1, true},
        {"an order added by another program", [&] { ExecElsewhere(addOrder); }, 1, true},
        {"a status set by another program",
         [&] { ExecElsewhere("UPDATE ZtddDB SET ywzt = 3 WHERE GRID = 'DEMO-0001'"); }, 0, true},
    };
    long long rows = Open("1001_xzlist", orders);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const long long timesBefore = Times("1001_xzlist");
        c.write();
        // Worked through: the two demo orders of 1001 become 3 after the server's insert and 4
        // after the outside insert, and the status update leaves 4.
        rows += c.rowsAdded;
        EXPECT_EQ(Open("1001_xzlist", orders), rows);
        // Read again, a reply is cached afresh with no reads counted.
        EXPECT_EQ(Times("1001_xzlist"), c.readAgain ? 0 : timesBefore + 1);
    }
}

TEST_F(ServerCacheCoherenceTest, ATableMadeAfterTheStartIsKeptCurrentToo) {
    // The table is created on another connection after the server has started.
    ExecElsewhere("CREATE TABLE Later (A TEXT); INSERT INTO Later VALUES ('a')");
    EXPECT_EQ(Open("later", "SELECT * FROM Later"), 1);
    EXPECT_EQ(Open("later", "SELECT * FROM Later"), 1);
    // The second open still ran the query and cached its reply afresh. The insert below then
    // invalidates the entry.
    EXPECT_EQ(Times("later"), 0);  // first kept once its versions are tracked
    ExecElsewhere("INSERT INTO Later VALUES ('b')");
    EXPECT_EQ(Open("later", "SELECT * FROM Later"), 2);
    EXPECT_EQ(Times("later"), 0);
}

TEST_F(ServerCacheCoherenceTest, ExpiringAnOpensCacheKeyRunsItsSqlAgain) {
    EXPECT_EQ(Open("1001_xzlist", "SELECT * FROM ZtddDB"), 2);
    // The entry is found by cache key alone, not by SQL, so the reply of the earlier query comes
    // back with 2 rows.
    EXPECT_EQ(Open("1001_xzlist", "SELECT * FROM ZtddDB WHERE 0"), 2);  // served from the cache
    EXPECT_EQ(client.Post("Data/CacheExpire", R"({"Cache":"1001_xzlist"})")["result"], 1);
    // After the expire, the new SQL really runs and finds no row.
    EXPECT_EQ(Open("1001_xzlist", "SELECT * FROM ZtddDB WHERE 0"), 0);
}

TEST(ServerCache, DropsTheLeastRecentlyUsedKeysToStayWithinItsBound) {
    // Room for three entries of a one-byte key and a 100-byte value.
    const std::size_t entry = ServerCache::EntryBytes("a", std::string(100, 'v'));
    // The bound holds exactly three entries of this size.
    ServerCache cache(3 * entry);
    for (const std::string key : {"a", "b", "c"}) {
        ASSERT_TRUE(cache.Put(key, std::string(100, key[0])));
    }
    // Get makes "a" the most recently used, so the order from oldest is b, c, a, and adding d
    // evicts b.
    ASSERT_TRUE(cache.Get("a"));  // now b is the least recently used
    ASSERT_TRUE(cache.Put("d", std::string(100, 'd')));
    EXPECT_FALSE(cache.Hits("b"));
    EXPECT_EQ(cache.Get("a"), std::string(100, 'a'));

    // A bigger value makes room for itself, oldest first: c, then d.
    ASSERT_TRUE(cache.Put("e", std::string(2 * entry - 100, 'e')));
    EXPECT_FALSE(cache.Hits("c"));
    EXPECT_FALSE(cache.Hits("d"));
    EXPECT_TRUE(cache.Hits("a"));

    // Replacing or expiring a key gives its bytes back.
    ASSERT_TRUE(cache.Put("e", "small"));
    ASSERT_TRUE(cache.Expire("a"));
    ASSERT_TRUE(cache.Put("f", std::string(100, 'f')));
    ASSERT_TRUE(cache.Put("g", std::string(100, 'g')));
    for (const std::string key : {"e", "f", "g"}) {
        EXPECT_TRUE(cache.Hits(key)) << key;
    }
}

TEST(ServerCache, RefusesAValueLargerThanTheWholeBoundAndKeepsWhatItHas) {
    ServerCache cache(1000);
    ASSERT_TRUE(cache.Put("k", "old"));
    ASSERT_TRUE(cache.Put("other", "kept"));
    // fits is the largest value that key "k" can take in a 1000-byte bound. One byte more is
    // refused, and both "k" and "other" keep what they had.
    const std::size_t fits = 1000 - ServerCache::EntryBytes("k", "");
    EXPECT_FALSE(cache.Put("k", std::string(fits + 1, 'x')));
    EXPECT_EQ(cache.Get("k"), "old");
    EXPECT_EQ(cache.Get("other"), "kept");
    // A value of exactly fits fills the whole bound, so "other" is evicted.
    EXPECT_TRUE(cache.Put("k", std::string(fits, 'x')));  // exactly the bound: alone in the cache
    EXPECT_FALSE(cache.Hits("other"));
}

ServerSettings SmallCacheSettings() {
    ServerSettings settings = DemoSettings();
    // A bound of 2000 bytes for this fixture's server.
    settings.cacheBytes = 2000;
    return settings;
}

class SmallCacheTest : public ServicesTest {
  protected:
    SmallCacheTest() : ServicesTest(SmallCacheSettings()) {}
};

TEST_F(SmallCacheTest, CacheDataAddRefusesAValueAboveTheBound) {
    EXPECT_EQ(Cache({{"Cache", "Add"}, {"Key", "k"}, {"Val", "small"}})["result"], 1);
    // A 2000-byte value plus its key's overhead exceeds the 2000-byte bound. It is refused, the
    // message names the key and the bound, and the old value stays.
    const Json refused = Cache({{"Cache", "Add"}, {"Key", "k"}, {"Val", std::string(2000, 'x')}});
    EXPECT_EQ(refused["result"], 0);
    EXPECT_THAT(JsonText(refused, "msg"), HasSubstr("缓存值过大: k"));
    EXPECT_THAT(JsonText(refused, "msg"), HasSubstr("上限2000字节"));
    EXPECT_EQ(JsonText(Cache({{"Cache", "Get"}, {"Key", "k"}}), "val"), "small");

    // Within the bound, adding evicts the least recently used keys.
    for (const std::string key : {"a", "b", "c"}) {
        EXPECT_EQ(Cache({{"Cache", "Add"}, {"Key", key}, {"Val", std::string(600, 'v')}})["result"],
                  1);
    }
    EXPECT_EQ(Cache({{"Cache", "Get"}, {"Key", "k"}})["result"], 0);
    EXPECT_EQ(Cache({{"Cache", "Get"}, {"Key", "c"}})["result"], 1);
}

TEST_F(SmallCacheTest, AnOpenTooBigToCacheIsAnsweredButNotCached) {
    // Adds 30 clients, each with a name of 100 hex digits (hex of 50 zero bytes). Together with
    // demo client 10001 that makes 31 rows, too large a reply for a 2000-byte cache.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
        "INSERT INTO ClientDB (DWBH, BOSSPW, CName) SELECT 'B' || i, 'K', hex(zeroblob(50)) "
        "FROM n");
    const auto open = [&](const std::string& key, const std::string& sql) {
        const Json out = client.Ok(
            "fire/datahelp/opendatas",
            Json{{"Cache", key},
                 {"Datas", Json::array({Json{{"OpenSQL", EncodeSQL(sql)}, {"PageSize", -1}}})}});
        return JsonInt(out["Datas"][0], "OutCount");
    };
    EXPECT_EQ(open("big", "SELECT * FROM ClientDB"), 31);
    // The query was answered, but Times finds no entry under "big" and replies result 0.
    EXPECT_EQ(Cache({{"Cache", "Times"}, {"Key", "big"}})["result"], 0);
    EXPECT_EQ(open("small", "SELECT DWBH FROM ClientDB WHERE DWBH = '10001'"), 1);
    // The one-row reply fits, so it was cached, and Times replies result 1.
    EXPECT_EQ(Cache({{"Cache", "Times"}, {"Key", "small"}})["result"], 1);
}

TEST(ServerSettings, StatementTimeoutAndCacheBytesFromFlags) {
    const ServerSettings defaults = ParseServerArguments({});
    EXPECT_EQ(defaults.statementTimeoutSeconds, 30);
    // The defaults are a 30-second statement timeout and a 64 MiB (64 << 20 bytes) cache.
    EXPECT_EQ(defaults.cacheBytes, std::size_t{64} << 20);
    const ServerSettings set =
        ParseServerArguments({"--statement-timeout", "5", "--cache-bytes", "4096"});
    EXPECT_EQ(set.statementTimeoutSeconds, 5);
    EXPECT_EQ(set.cacheBytes, 4096u);
    // A zero value, a non-number and a negative number are all refused.
    for (const auto& bad : {std::vector<std::string>{"--statement-timeout", "0"},
                            std::vector<std::string>{"--statement-timeout", "x"},
                            std::vector<std::string>{"--cache-bytes", "0"},
                            std::vector<std::string>{"--cache-bytes", "-1"}}) {
        EXPECT_THROW(ParseServerArguments(bad), std::runtime_error) << bad[0] << " " << bad[1];
    }
}

TEST_F(ServicesTest, NoticesAreRecordedPerReceiver) {
    // Receivers are split at commas and semicolons and trimmed: one Notices row per receiver, each
    // with the client's user "tester" as sender.
    const Json sent = client.Post("Data/NoticeWs",
                                  JsonDump(Json{{"Notice", "u1, u2;u3"}, {"NoticeMsg", "新订单"}}));
    EXPECT_EQ(sent["result"], 1);
    EXPECT_THAT(JsonText(sent, "msg"), HasSubstr("3个接收者"));
    EXPECT_EQ(Text("SELECT group_concat(Receivers || ':' || Message || ':' || Sender, ',') "
                   "FROM Notices"),
              "u1:新订单:tester,u2:新订单:tester,u3:新订单:tester");

    // A list of only separators and blanks leaves no receiver, and the reply is result 0.
    const Json none = client.Post("Data/NoticeWs", R"({"Notice":" ; ","NoticeMsg":"x"})");
    EXPECT_EQ(none["result"], 0);
    EXPECT_THAT(JsonText(none, "msg"), HasSubstr("通知接收者为空"));
}

TEST_F(ServicesTest, ServerMadeValues) {
    // Each getint64 call returns a larger number than the one before.
    const long long first = std::stoll(Out("fire/func/getint64"));
    const long long second = std::stoll(Out("fire/func/getint64"));
    EXPECT_GT(second, first);

    const std::string guid = Out("fire/func/getguid");
    // Upper-case hex in version-4 form, with the variant digit 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(
        guid, std::regex(R"([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})")))
        << guid;
    EXPECT_NE(Out("fire/func/getguid"), guid);

    const std::string now = Out("fire/func/getservertime");
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << now;

    // The demo data has a single account set, Tess2.
    const Json list = client.Post("api/ztlist", "");
    EXPECT_EQ(list,
              (Json{{"result", 1},
                    {"msg", ""},
                    {"Datas", Json::array({Json{{"ZTCode", "Tess2"}, {"ZTName", "演示账套"}}})}}));
}

// Each WeChat path records the request body and replies ResultBool true: send paths with an empty
// ResultOut, get paths with "{}".
TEST_F(ServicesTest, WeChatRequestsAreRecordedAndAnswered) {
    const struct {
        std::string path, out;
    } cases[] = {
        {"fire/wechat/sendtemplatemsg", ""},   {"fire/wechat/sendusermsg", ""},
        {"fire/wechat/gettemplatelist", "{}"}, {"fire/wechat/getuserinfo", "{}"},
        {"fire/wechat/getuserlist", "{}"},     {"fire/wechat/getmenuiist", "{}"},
    };
    for (const auto& c : cases) {
        const std::string body = JsonDump(Json{{"touser", "o1"}, {"path", c.path}});
        const Json reply = client.Post(c.path, body);
        EXPECT_EQ(reply["ResultBool"], true) << c.path;
        EXPECT_EQ(reply["ResultOut"], c.out) << c.path;
        EXPECT_THAT(JsonText(reply, "ResultMsg"), HasSubstr("已记录")) << c.path;
        // The recorded body is the exact text that was posted.
        EXPECT_EQ(Text("SELECT Body FROM WeChatRequests WHERE Path = '" + c.path + "'"), body);
    }
    // A body that is not JSON is refused and not recorded, so only the six bodies from the loop
    // are stored.
    const Json refused = client.Post("fire/wechat/sendusermsg", "not json");
    EXPECT_EQ(refused["ResultBool"], false);
    EXPECT_THAT(JsonText(refused, "ResultMsg"), HasSubstr("请求无法处理"));
    EXPECT_EQ(Text("SELECT COUNT(*) FROM WeChatRequests"), "6");
}

}  // namespace
}  // namespace tessaro::dataserver
