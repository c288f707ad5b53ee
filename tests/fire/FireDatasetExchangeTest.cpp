// Opening and saving datasets through the connection, against the
// reference data server (and a scripted server for replies it never gives).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dataserver/ServerDatabase.h"
#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireDataSet.h"
#include "fire/FireStreamString.h"
#include "platform/ZipArchive.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fileRowsAbove setting is the row count beyond which the server sends a result as a
// downloadable archive; FileResultTest lowers it to 5.
dataserver::ServerSettings DemoSettings(std::size_t fileRowsAbove = 10000) {
    dataserver::ServerSettings settings;
    settings.demoData = true;
    settings.fileRowsAbove = fileRowsAbove;
    return settings;
}

class ExchangeTest : public ::testing::Test {
  protected:
    // Each test starts on a fresh demo server that has 41 Items rows. Row i is named itemi, its
    // price is i.5, and all rows share one timestamp.
    explicit ExchangeTest(std::size_t fileRowsAbove = 10000) : server(DemoSettings(fileRowsAbove)) {
        connection = server.NewConnection();
        connection->SetMainDatabaseCode("Tess2");
        EXPECT_TRUE(connection->DoConnect()) << connection->ErrMsg();
        Sql("CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name TEXT, Price REAL, Added DATETIME)");
        for (int i = 1; i <= 41; ++i) {
            Sql("INSERT INTO Items VALUES (" + std::to_string(i) + ", 'item" + std::to_string(i) +
                "', " + std::to_string(i) + ".5, '2026-01-02 03:04:05')");
        }
    }
    void Sql(const std::string& sql) { server.Exec(sql); }
    std::string ScalarText(const std::string& sql) { return server.ScalarText(sql); }
    // The query is returned unopened and bound to this fixture's connection, so the caller still
    // sets paging, parameters or table names before the open.
    TFireQuery Query(const std::string& name, const std::string& sql) {
        TFireQuery q(name);
        q.SetConnection(connection.get());
        q.DataInfo().SetSQLText(sql);
        return q;
    }

    testing::TestDataServer server;
    std::unique_ptr<TFireConnection> connection;
};

// Two queries go out in one OpenDatas call and are filled in order. The named parameter is set by
// name on one and by index on the other.
TEST_F(ExchangeTest, OpensSeveralQueriesWithBoundParametersInOneRequest) {
    TFireQuery orders =
        Query("Orders",
              "select GRID, ywzt, OprRQ, CONVERT(varchar(8),GETDATE(), 112) as TDAY "
              "from ZtddDB where ComID = :ComID and ywzt in (3, 6) order by GRID");
    orders.DataInfo().Params().ParamByName("ComID").Value = "1001";
    TFireQuery items = Query("Items", "select * from Items where Name = :name");
    // The quote-laden value is bound as data, so it matches no Name, and the open still succeeds
    // with zero rows and an active dataset.
    items.DataInfo().Params()[0].Value = "x' OR '1'='1";  // a value, never SQL
    ASSERT_TRUE(connection->OpenDatas({&orders, &items})) << connection->ErrMsg();

    EXPECT_EQ(orders.DataInfo().DatabaseCode, "Tess2");  // filled from the connection, kept
    ASSERT_EQ(orders.RecordCount(), 2);
    EXPECT_EQ(orders.ChangeCount(), 0);
    orders.First();
    EXPECT_EQ(orders.FieldByName("GRID"), TFireValue("DEMO-0001"));
    EXPECT_EQ(orders.FieldByName("ywzt"), TFireValue(6));
    EXPECT_TRUE(orders.FieldByName("OprRQ").Is<TFireDateTime>());
    EXPECT_EQ(orders.FieldByName("TDAY").AsText().size(), 8u);
    EXPECT_EQ(orders.DataInfo().PageTotalCount, 2);  // no paging: OutCount
    EXPECT_EQ(items.RecordCount(), 0);
    EXPECT_TRUE(items.Active());
}

// With 20 rows per page, the 41 rows make 3 pages, and page 3 holds only ID 41. The totals from
// page one persist on later pages. Setting PageSize to -1 turns paging off, which zeroes PageTotal
// and keeps the total count.
TEST_F(ExchangeTest, PagingTotalsComeWithPageOneAndStay) {
    TFireQuery q = Query("Q", "select * from Items order by ID");
    q.DataInfo().PageSize = 20;
    q.DataInfo().PageIndex = 1;
    ASSERT_TRUE(connection->OpenDatas({&q})) << connection->ErrMsg();
    EXPECT_EQ(q.RecordCount(), 20);
    EXPECT_EQ(q.DataInfo().PageTotalCount, 41);
    EXPECT_EQ(q.DataInfo().PageTotal, 3);

    q.DataInfo().PageIndex = 3;
    ASSERT_TRUE(connection->OpenDatas({&q}));
    EXPECT_EQ(q.RecordCount(), 1);
    q.First();
    EXPECT_EQ(q.FieldByName("ID"), TFireValue(41));
    EXPECT_EQ(q.DataInfo().PageTotalCount, 41);
    EXPECT_EQ(q.DataInfo().PageTotal, 3);

    q.DataInfo().PageSize = -1;
    ASSERT_TRUE(connection->OpenDatas({&q}));
    EXPECT_EQ(q.DataInfo().PageTotalCount, 41);
    EXPECT_EQ(q.DataInfo().PageTotal, 0);
}

// The cache parameter pairs the word cache with a key, and that key decides which stored reply is
// served.
TEST_F(ExchangeTest, ServerCacheServesUntilExpired) {
    TFireQuery q = Query("Q", "select Name from Items where ID = 1");
    q.DataInfo().AddParams("cache,1001_xzlist");
    // Items was made after the server started: the first reply only has the
    // server keep the table's versions, the second is cached.
    ASSERT_TRUE(connection->OpenDatas({&q}));
    ASSERT_TRUE(connection->OpenDatas({&q}));
    // The key, not the SQL, names the cached reply.
    TFireQuery other = Query("Q", "select Name from Items where ID = 2");
    other.DataInfo().AddParams("cache,1001_xzlist");
    // Different SQL under the same key still returns item1 from the cached reply until the key is
    // expired on the server.
    ASSERT_TRUE(connection->OpenDatas({&other}));
    other.First();
    EXPECT_EQ(other.FieldByName("Name"), TFireValue("item1"));
    server.Server().Cache().Expire("1001_xzlist");
    ASSERT_TRUE(connection->OpenDatas({&other}));
    other.First();
    EXPECT_EQ(other.FieldByName("Name"), TFireValue("item2"));
}

// What the database holds arrives as it is, whatever the column's declared
// type; a date that does not exist fails the open and names row and field.
TEST_F(ExchangeTest, StoredValuesArriveAsTheyAreAndAnImpossibleDateFailsTheOpen) {
    // SQLite stores whatever it is given, so text sits in numeric columns and a number in a REAL
    // column arrives as a double, such as 7.0.
    Sql("CREATE TABLE Mixed (ID INTEGER PRIMARY KEY, Qty INTEGER, Price REAL, Added DATETIME)");
    Sql("INSERT INTO Mixed VALUES (1, 'n/a', 'free', '2024-01-02T03:04:05+08:00'),"
        "(2, 3.75, 7, '')");
    TFireQuery q = Query("Q", "select * from Mixed order by ID");
    ASSERT_TRUE(connection->OpenDatas({&q})) << connection->ErrMsg();
    q.First();
    EXPECT_EQ(q.FieldByName("Qty"), TFireValue("n/a"));
    EXPECT_EQ(q.FieldByName("Price"), TFireValue("free"));
    // The +08:00 offset is applied, so the stored value is eight hours below the same wall-clock
    // time read as UTC. An empty DATETIME arrives as an empty string, not as null.
    EXPECT_EQ(q.FieldByName("Added"), TFireValue(TFireDateTime{1704135845000}));
    q.Next();
    EXPECT_EQ(q.FieldByName("Qty"), TFireValue(3.75));
    EXPECT_EQ(q.FieldByName("Price"), TFireValue(7.0));
    EXPECT_EQ(q.FieldByName("Added"), TFireValue(""));

    // A calendar-impossible day fails the whole open, and the message names row 3 and the field
    // Added.
    Sql("INSERT INTO Mixed VALUES (3, 1, 1.0, '2024-02-30')");
    EXPECT_FALSE(connection->OpenDatas({&q}));
    EXPECT_THAT(connection->ErrMsg(),
                HasSubstr("第3行字段Added的值无法按其类型保存: 日期时间不存在: 2024-02-30"));
}

// The query's own definitions, which include the 40-wide Name and an internal calculated Label,
// survive the open. Label has no source column, so it stays null.
TEST_F(ExchangeTest, MergePathKeepsTheQuerysFieldDefinitions) {
    TFireQuery q = Query("Q", "select ID, Name from Items where ID <= 2");
    q.FieldDefs() = {{"ID", TFieldType::ftInteger},
                     {"Name", TFieldType::ftString, 40},
                     {"Label", TFieldType::ftString, 20, false, false, TFieldKind::fkInternalCalc}};
    ASSERT_TRUE(connection->OpenDatas({&q})) << connection->ErrMsg();
    ASSERT_EQ(q.FieldCount(), 3);
    EXPECT_EQ(q.FieldDefs()[1].Size, 40);
    EXPECT_EQ(q.RecordCount(), 2);
    q.First();
    EXPECT_EQ(q.FieldByName("Name"), TFireValue("item1"));
    EXPECT_TRUE(q.FieldByName("Label").IsNull());

    TFireQuery plain = Query("P", "select ID, Name from Items where ID <= 2");
    plain.FieldDefs() = {{"Other", TFieldType::ftString}};
    ASSERT_TRUE(connection->OpenDatas({&plain}));
    // Definitions that match no result column are dropped in favour of those from the snapshot.
    EXPECT_EQ(plain.FieldCount(), 2);  // the snapshot's definitions replace its own
}

TEST_F(ExchangeTest, RefusalsAndTheirTexts) {
    const struct {
        std::string sql;
        std::string text;
    } cases[] = {
        {"update Items set Name = 'x'", "打开数据只能执行查询语句"},
        {"select * from Items where ID = :missing_param", "missing parameter"},
        {"select * from NoSuchTable", "no such table"},
        {"select 1; delete from Items", "more than one statement"},
    };
    // Parameters are cleared first, so the missing_param case fails on the server and not in the
    // client's own parameter check.
    for (const auto& c : cases) {
        TFireQuery q = Query("Q", c.sql);
        q.DataInfo().Params().Clear();
        EXPECT_FALSE(connection->OpenDatas({&q}));
        EXPECT_THAT(connection->ErrMsg(), StartsWith("错误:"));
        EXPECT_THAT(connection->ErrMsg(), HasSubstr(c.text));
        EXPECT_FALSE(q.Active());  // closed before the request, stays closed
    }
    // The refused update and delete leave the table unchanged.
    EXPECT_EQ(ScalarText("select Name from Items where ID = 1"), "item1");
    // An empty list is refused, and so is a list holding a null pointer, which gets its own
    // message.
    EXPECT_FALSE(connection->OpenDatas({}));
    TFireQuery q = Query("Q", "select 1");
    EXPECT_FALSE(connection->OpenDatas({&q, nullptr}));
    EXPECT_EQ(connection->ErrMsg(), "非FireQuery不可使用");
}

// One save carries an edit, a delete and an append, all matched to rows by the ID primary key.
// Success empties the change log and resets StoreItems to kStoreAll.
TEST_F(ExchangeTest, SavesChangeLogsByPrimaryKey) {
    TFireQuery q = Query("Q", "select * from Items where ID <= 3 order by ID");
    q.DataInfo().TableName = "Items";
    q.DataInfo().PrimaryKey = "ID";
    ASSERT_TRUE(connection->OpenDatas({&q}));
    q.Locate(1);
    q.Edit();
    q.SetFieldByName("Name", "renamed");
    q.Post();
    q.Locate(2);
    q.Delete();
    q.AppendRecord({100, "new", 9.25, TFireDateTime{0}});
    ASSERT_EQ(q.ChangeCount(), 3);

    std::string error;
    ASSERT_TRUE(connection->SaveDatas({&q}, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(q.ChangeCount(), 0);
    EXPECT_EQ(q.StoreItems(), kStoreAll);
    EXPECT_EQ(ScalarText("select Name from Items where ID = 1"), "renamed");
    EXPECT_EQ(ScalarText("select count(*) from Items where ID = 2"), "0");
    // TFireDateTime{0} is stored as the epoch in the server's text form.
    EXPECT_EQ(ScalarText("select Name || '/' || Price || '/' || Added from Items where ID = 100"),
              "new/9.25/1970-01-01 00:00:00");

    // With ReturnData the rows come back as the server has them.
    Sql("UPDATE Items SET Price = 77 WHERE ID = 3");
    // With ReturnData set, the save reloads the rows, so the Price that was changed outside the
    // dataset shows up in it.
    q.DataInfo().ReturnData = true;
    q.Locate(1);
    q.Edit();
    q.SetFieldByName("Name", "again");
    q.Post();
    ASSERT_TRUE(connection->SaveData(&q)) << q.DataInfo().ErrMsg;
    EXPECT_EQ(q.DataInfo().ErrMsg, "");
    EXPECT_EQ(q.RecordCount(), 3);
    ASSERT_TRUE(q.Locate(2));
    EXPECT_EQ(q.FieldByName("Price"), TFireValue(77.0));
}

// The update finds no row with the old key and fails. The change log stays intact, so the same
// save succeeds once the row is back.
TEST_F(ExchangeTest, FailedSaveKeepsTheChangeLogForARetry) {
    TFireQuery q = Query("Q", "select * from Items where ID = 5");
    q.DataInfo().TableName = "Items";
    q.DataInfo().PrimaryKey = "ID";
    ASSERT_TRUE(connection->OpenDatas({&q}));
    q.First();
    q.Edit();
    q.SetFieldByName("Name", "mine");
    q.Post();
    Sql("UPDATE Items SET ID = 500 WHERE ID = 5");  // someone else moved the row
    std::string error;
    EXPECT_FALSE(connection->SaveDatas({&q}, error));
    EXPECT_THAT(error, StartsWith("错误:"));
    EXPECT_THAT(error, HasSubstr("记录不存在或已被他人修改"));
    EXPECT_EQ(q.ChangeCount(), 1);
    EXPECT_EQ(q.StoreItems(), kStoreAll);
    Sql("UPDATE Items SET ID = 5 WHERE ID = 500");
    ASSERT_TRUE(connection->SaveDatas({&q}, error)) << error;
    EXPECT_EQ(ScalarText("select Name from Items where ID = 5"), "mine");
}

// Each case fails on a client-side check, and the error text names the first offending dataset by
// its Description, falling back to its name.
TEST_F(ExchangeTest, SaveChecksStopBeforeAnythingIsSent) {
    TFireQuery good = Query("Good", "select * from Items where ID = 1");
    good.DataInfo().TableName = "Items";
    good.DataInfo().PrimaryKey = "ID";
    ASSERT_TRUE(connection->OpenDatas({&good}));
    TFireQuery second = Query("Second", "select * from Items where ID = 2");
    second.DataInfo().Description = "第二个";
    second.DataInfo().TableName = "Items";
    ASSERT_TRUE(connection->OpenDatas({&second}));
    TFireQuery closed = Query("Closed", "select 1");
    TFireQuery noTable = Query("NoTable", "select 1");
    ASSERT_TRUE(connection->OpenDatas({&noTable}));

    const struct {
        std::vector<TFireQuery*> queries;
        std::string error;
    } cases[] = {
        {{&good, &second}, "第二个数据集主键为空,不可参与保存"},
        {{&closed}, "Closed数据集未打开数据,不可参与保存"},
        {{&noTable}, "NoTable数据集表名为空,不可参与保存"},
        {{&good, nullptr}, "非OneDataSet不可使用"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(connection->SaveDatas(c.queries, error));
        EXPECT_EQ(error, c.error);
    }
    // SaveDataAll accepts closed queries but checks open ones the same way.
    std::string error;
    // A closed query is skipped here, but the open one still lacks a primary key.
    EXPECT_FALSE(connection->SaveDataAll({&closed, &second}, error));
    EXPECT_EQ(error, "第二个数据集主键为空,不可参与保存");

    // Once disconnected, both save calls fail with the same text, which is also set as the
    // connection's ErrMsg.
    connection->DisConnect();
    EXPECT_FALSE(connection->SaveDatas({&good}, error));
    EXPECT_EQ(error, "ZodOrevadEderira未连接");
    EXPECT_EQ(connection->ErrMsg(), "ZodOrevadEderira未连接");
    EXPECT_FALSE(connection->SaveDataAll({&good}, error));
    EXPECT_EQ(error, "ZodOrevadEderira未连接");
}

// IDs 1 to 3 are updated, which is three rows and exceeds AffectMaxCount 2. The server rolls back,
// so ID 1 keeps its original price of 1.5.
TEST_F(ExchangeTest, SaveDataAllRunsStatementsWithLimitsThenChangeLogs) {
    TFireQuery statement = Query("S", "update Items set Price = :price where ID <= :upTo");
    statement.DataInfo().Params()[0].Value = 1.0;
    statement.DataInfo().Params()[1].Value = 3;
    statement.DataInfo().AffectMaxCount = 2;
    std::string error;
    EXPECT_FALSE(connection->SaveDataAll({&statement}, error));
    EXPECT_THAT(error, HasSubstr("超过上限2"));
    EXPECT_EQ(ScalarText("select Price from Items where ID = 1"), "1.5");  // rolled back

    // With the limit lifted, the statement and a change log go out together in one call, and both
    // take effect.
    statement.DataInfo().AffectMaxCount = -1;
    TFireQuery edited = Query("E", "select * from Items where ID = 10");
    edited.DataInfo().TableName = "Items";
    edited.DataInfo().PrimaryKey = "ID";
    ASSERT_TRUE(connection->OpenDatas({&edited}));
    edited.First();
    edited.Edit();
    edited.SetFieldByName("Name", "saved-all");
    edited.Post();
    ASSERT_TRUE(connection->SaveDataAll({&statement, &edited}, error)) << error;
    EXPECT_EQ(ScalarText("select count(*) from Items where Price = 1.0"), "3");
    EXPECT_EQ(ScalarText("select Name from Items where ID = 10"), "saved-all");
    EXPECT_EQ(edited.ChangeCount(), 0);

    // AffectMustOne refuses the same three-row update.
    statement.DataInfo().AffectMustOne = true;
    EXPECT_FALSE(connection->SaveDataAll({&statement}, error));
    EXPECT_THAT(error, HasSubstr("必须恰好一行"));

    // A stream-typed parameter without a stream is refused before sending. Once set, its two
    // bytes, one of them a NUL, are stored whole.
    TFireQuery stream = Query("St", "update Items set Name = :blob where ID = 1");
    stream.DataInfo().Params()[0].DataType = TFieldType::ftStream;
    EXPECT_FALSE(connection->SaveDataAll({&stream}, error));
    EXPECT_EQ(error, "St参数blob没有数据流,不可参与保存");
    stream.DataInfo().Params()[0].Stream = std::string("\x00\x01", 2);
    ASSERT_TRUE(connection->SaveDataAll({&stream}, error)) << error;
    EXPECT_EQ(ScalarText("select length(Name) from Items where ID = 1"), "2");
}

// The capture server accepts either a zlib-compressed UTF-16LE body or a plain one, and compares
// the text. The closed query is sent as SQL with parameters only: CRLF is added to the SQL before
// EncodeSQL, MaxCount defaults to -1 and MustOne to false.
TEST(ExchangeBodies, SaveDataAllSendsClosedQueriesWithoutTheirSnapshot) {
    std::string body;
    testing::ScriptedServer capture([&](const httplib::Request& r, httplib::Response& res) {
        if (r.path == "/fire/author/Connect") {
            res.set_content(R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})", "text/plain");
            return;
        }
        body = r.get_header_value("Content-Encoding") == "zlib"
                   ? Utf16LEToUtf8(ZDecompress(r.body, 1 << 20))
                   : r.body;
        res.set_content(R"({"ResultBool":true,"ResultOut":""})", "text/plain");
    });
    TFireConnection c;
    c.SetServerPort(capture.Port());
    c.SetConnectSecretkey("K");
    c.SetMainDatabaseCode("Main");
    ASSERT_TRUE(c.DoConnect());
    TFireQuery closed("Closed");
    closed.DataInfo().SetSQLText("delete from t where id = :id");
    closed.DataInfo().Params()[0].Value = 4;
    std::string error;
    ASSERT_TRUE(c.SaveDataAll({&closed}, error)) << error;
    EXPECT_EQ(
        body,
        R"({"Datas":[{"TranID":"","ZTCode":"Main","RawSQL":")" +
            EncodeSQL("delete from t where id = :id\r\n") +
            R"(","MaxCount":-1,"MustOne":false,"Params":[{"ParamName":"id","ParamFieldType":0,"ParamValue":4,"ParamType":0}]}]})");
}

// Paths under /firedata/ answer 404, so every filestream reply fails at its download. All other
// paths, after the connect, return whatever reply the current case sets.
TEST(ExchangeReplies, EntryCountAndMissingDataTexts) {
    std::string reply;
    testing::ScriptedServer fake([&](const httplib::Request& r, httplib::Response& res) {
        if (r.path == "/fire/author/Connect") {
            res.set_content(R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})", "text/plain");
        } else if (r.path.rfind("/firedata/", 0) == 0) {
            res.status = 404;
        } else {
            res.set_content(reply, "text/plain");
        }
    });
    TFireConnection c;
    c.SetServerPort(fake.Port());
    c.SetConnectSecretkey("K");
    ASSERT_TRUE(c.DoConnect());
    // The inner reply is placed as a string in ResultOut, the way the envelope carries it.
    const auto envelope = [](const std::string& out) {
        Json j;
        j["ResultBool"] = true;
        j["ResultOut"] = out;
        return JsonDump(j);
    };
    const struct {
        std::string reply;
        std::string error;
    } cases[] = {
        {envelope(R"({"Datas":[{},{}]})"), "返回数据结果集为:2实际结果集为:1"},
        {envelope(R"({"Other":1})"), "返回数据结果集为:0实际结果集为:1"},
        {envelope(R"({"Datas":[{"OutMode":"other"}]})"), "加载Q1数据集失败"},
        {envelope(R"({"Datas":[{"OutMode":"stream","data0":""}]})"), "加载Q1数据集失败"},
        {envelope(R"({"Datas":[{"OutMode":"filestream","OutFileGuid":"ABC"}]})"),
         "加载Q1数据集失败"},
        {envelope(R"({"Datas":[{"OutMode":"filestream","OutFileGuid":"../../x"}]})"),
         "unusable result file"},
        {envelope(R"({"Datas":[{"OutMode":"stream","data0":"AAAA"}]})"), ""},  // a corrupt snapshot
        {R"({"ResultBool":false,"ResultMsg":"no"})", "错误:no"},
        {"not json", "the reply is not valid JSON"},
    };
    // The corrupt-snapshot case expects an empty substring, which always matches, so that case
    // relies only on the check that ErrMsg is non-empty.
    for (const auto& k : cases) {
        reply = k.reply;
        TFireQuery q("Q1");
        q.DataInfo().SetSQLText("select 1");
        EXPECT_FALSE(c.OpenDatas({&q})) << k.reply;
        EXPECT_THAT(c.ErrMsg(), HasSubstr(k.error)) << k.reply;
        EXPECT_FALSE(c.ErrMsg().empty());
    }
}

TEST(ExchangeReplies, AFailedPostGivesItsOwnText) {
    auto fake = std::make_unique<testing::ScriptedServer>(
        [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})", "text/plain");
        });
    TFireConnection c;
    c.SetServerPort(fake->Port());
    c.SetConnectSecretkey("K");
    ASSERT_TRUE(c.DoConnect());
    // Destroying the server after the connect makes the next request fail at the transport layer.
    // The message must carry some detail after its prefix.
    fake.reset();  // the server goes away while the connection is active
    TFireQuery q("Q1");
    q.DataInfo().SetSQLText("select 1");
    EXPECT_FALSE(c.OpenDatas({&q}));
    EXPECT_THAT(c.ErrMsg(), StartsWith("与服务器连接异常,请求失败->"));
    EXPECT_GT(c.ErrMsg().size(), std::string("与服务器连接异常,请求失败->").size());
}

class FileResultTest : public ExchangeTest {
  protected:
    FileResultTest() : ExchangeTest(5) {}
};

// At five rows, the 41-row result is sent as an archive and downloaded, yet the dataset opens the
// same way.
TEST_F(FileResultTest, LargeResultsArriveAsArchivesFetchedOnce) {
    TFireQuery q = Query("Big", "select * from Items order by ID");
    ASSERT_TRUE(connection->OpenDatas({&q})) << connection->ErrMsg();
    EXPECT_EQ(q.RecordCount(), 41);
    q.Locate(41);
    EXPECT_EQ(q.FieldByName("Name"), TFireValue("item41"));

    // The archive is gone after its download.
    const std::string guid = server.Server().PublishResultFile("snapshot");
    std::string stream;
    EXPECT_TRUE(connection->DownloadFireData(stream, guid));
    // A second download of the same guid fails and leaves the output string empty.
    EXPECT_FALSE(connection->DownloadFireData(stream, guid));
    EXPECT_EQ(stream, "");
}

// The archive must hold exactly guid plus .data at its root. A parent-relative or subfolder entry,
// an entry larger than SetMaxReplySize, or a body that is not a zip all throw.
TEST(DownloadFireData, OnlyTheExpectedEntryWithinItsBound) {
    const platform::TempFolder folder("tessaro-test");
    std::string archive;
    testing::ScriptedServer files([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(archive, "application/zip");
    });
    TFireConnection c;
    c.SetServerPort(files.Port());
    c.DoConnect();  // no secret: just builds Url
    // Each call rewrites the zip file, and the server then serves its bytes on the next request.
    const auto make = [&](const std::string& entry, const std::string& data) {
        platform::WriteZipEntry(folder.Path() / "a.zip", entry, data);
        std::ifstream in(folder.Path() / "a.zip", std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string stream;
    make("G1.data", "rows");
    ASSERT_TRUE(c.DownloadFireData(stream, "G1"));
    EXPECT_EQ(stream, "rows");
    make("../G1.data", "rows");
    EXPECT_THROW(c.DownloadFireData(stream, "G1"), std::runtime_error);
    make("sub/G1.data", "rows");
    EXPECT_THROW(c.DownloadFireData(stream, "G1"), std::runtime_error);
    make("G1.data", std::string(2 << 20, 'z'));
    c.SetMaxReplySize(1 << 20);
    EXPECT_THROW(c.DownloadFireData(stream, "G1"), std::runtime_error);
    archive = "not a zip";
    EXPECT_THROW(c.DownloadFireData(stream, "G1"), std::runtime_error);
    // After the last throw the output string is empty, so a failed download leaves no partial data
    // behind.
    EXPECT_EQ(stream, "");
}

}  // namespace
}  // namespace tessaro
