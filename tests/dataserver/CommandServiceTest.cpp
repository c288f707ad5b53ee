// The commands and server transactions of the reference data server, driven
// with hand-built signed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "dataserver/ServerDatabase.h"
#include "dataserver/SqlScript.h"
#include "dataserver/SqliteTable.h"
#include "tests/dataserver/SignedClient.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;
using ::testing::HasSubstr;
using testing::SignedClient;
using testing::Snapshot;

// Builds one request parameter. ParamType defaults to 1; the ExecQuerySql test sends 2 for a
// parameter whose value the reply fills in.
Json Param(const std::string& name, const Json& value, int paramType = 1) {
    return Json{{"ParamName", name},
                {"ParamFieldType", 0},
                {"ParamValue", value},
                {"ParamType", paramType}};
}

// A query's "execdml" entry: the statement transport-encoded.
Json QueryDml(const std::string& sql, Json params = Json::array(), long long maxCount = -1,
              bool mustOne = false, const std::string& tranId = "") {
    // MaxCount -1 sets no row limit, MustOne requires exactly one changed row, and an empty TranID
    // runs outside any transaction. The SQL goes in EncodeSQL's transport form, which the server
    // turns back into text.
    Json entry{{"TranID", tranId},     {"ZTCode", "Tess2"},          {"RawSQL", EncodeSQL(sql)},
               {"MaxCount", maxCount}, {"MustOne", mustOne},         {"AutoID", false},
               {"AutoTableName", ""},  {"Params", std::move(params)}};
    return entry;
}

// Every request body wraps its entries in a Datas array, and replies answer entry by entry in the
// same order.
Json Datas(Json entries) {
    return Json{{"Datas", std::move(entries)}};
}

class CommandServiceTest : public ::testing::Test {
  protected:
    // Each test starts from three Items rows: a, b and c with Qty 1, 2 and 3 and IDs 1 to 3. Codes
    // and Notes start empty.
    CommandServiceTest() {
        Exec(
            "CREATE TABLE Items (ID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT, Qty INTEGER);"
            "CREATE TABLE Codes (Code TEXT PRIMARY KEY, Label TEXT);"
            "CREATE TABLE Notes (Body TEXT);"
            "INSERT INTO Items (Name, Qty) VALUES ('a', 1), ('b', 2), ('c', 3);");
    }

    void Exec(const std::string& sql) {
        // Runs straight on the server's database, outside the request path, for setup and resets.
        server.Server().Database().Run([&](sqlite3* db) { ExecSql(db, sql); });
    }

    // Counts Items rows matching a raw WHERE text, read directly from the database. Outside any
    // request transaction, it sees only committed rows.
    long long Count(const std::string& where = "1") {
        long long count = 0;
        server.Server().Database().Run([&](sqlite3* db) {
            Statement select = Prepare(db, "SELECT COUNT(*) FROM Items WHERE " + where);
            sqlite3_step(select.get());
            count = sqlite3_column_int64(select.get(), 0);
        });
        return count;
    }

    // Rows of Items an "opendatas" sees, inside `tranId` when given.
    int OpenCount(const std::string& tranId = "") {
        // PageSize and PageIndex of -1 ask for every row; OutCount reports how many came back.
        const Json out =
            client.Ok("fire/datahelp/opendatas",
                      Datas(Json::array({Json{{"TranID", tranId},
                                              {"ZTCode", "Tess2"},
                                              {"OpenSQL", EncodeSQL("SELECT * FROM Items")},
                                              {"PageSize", -1},
                                              {"PageIndex", -1}}})));
        return static_cast<int>(JsonInt(out["Datas"][0], "OutCount"));
    }

    TestDataServer server;
    SignedClient client{server};
};

TEST_F(CommandServiceTest, ExecDmlReportsRowsPerStatementAndBindsValuesVerbatim) {
    const std::string hostile = "x'); DROP TABLE Items; --";
    // Three entries in one request: the update matches Qty 2 and 3, the insert adds one row, and
    // the select changes none.
    const Json out = client.Ok(
        "fire/datahelp/execdml",
        Datas(Json::array(
            {QueryDml("UPDATE Items SET Qty = Qty + 1 WHERE Qty >= :q",
                      Json::array({Param("q", 2)})),
             QueryDml("INSERT INTO Items (Name) VALUES (:n)", Json::array({Param("n", hostile)})),
             QueryDml("SELECT * FROM Items")})));
    ASSERT_EQ(out["Datas"].size(), 3u);
    EXPECT_EQ(out["Datas"][0]["RowsAffected"], 2);
    EXPECT_EQ(out["Datas"][1]["RowsAffected"], 1);
    EXPECT_EQ(out["Datas"][2]["RowsAffected"], 0);  // a query touches nothing
    EXPECT_FALSE(out["Datas"][0].contains("AutoIDResult"));
    // The hostile text is bound as one literal value, so the table survives and holds exactly that
    // name.
    EXPECT_EQ(Count("Name = 'x''); DROP TABLE Items; --'"), 1);
}

TEST_F(CommandServiceTest, ABrokenLimitRollsBackTheWholeRequest) {
    // MaxCount caps the rows a statement may change, so 3 updated rows break a cap of 2 and a
    // single delete breaks a cap of 0. MustOne breaks on 0 rows and on 3.
    const struct {
        std::string what, sql;
        long long maxCount;
        bool mustOne;
        std::string message;
    } cases[] = {
        {"over MaxCount", "UPDATE Items SET Qty = 0", 2, false, "超过上限2"},
        {"MustOne with none", "UPDATE Items SET Qty = 0 WHERE Name = 'zz'", -1, true,
         "必须恰好一行"},
        {"MustOne with three", "DELETE FROM Items", -1, true, "必须恰好一行"},
        {"MaxCount 0", "DELETE FROM Items WHERE Name = 'a'", 0, false, "超过上限0"},
    };
    // Every case puts a good insert before the breaking statement. The insert must be undone with
    // it, leaving 3 rows and none with Qty 0.
    for (const auto& c : cases) {
        const std::string message = client.Refused(
            "fire/datahelp/execdml",
            Datas(Json::array({QueryDml("INSERT INTO Items (Name) VALUES ('first')"),
                               QueryDml(c.sql, Json::array(), c.maxCount, c.mustOne)})));
        EXPECT_THAT(message, HasSubstr(c.message)) << c.what;
        EXPECT_EQ(Count(), 3) << c.what;
        EXPECT_EQ(Count("Qty = 0"), 0) << c.what;
    }
    // Within its limits the same statement lands.
    const Json out = client.Ok(
        "fire/datahelp/execdml",
        Datas(Json::array({QueryDml("UPDATE Items SET Qty = 0 WHERE Name = 'a'", {}, 1, true)})));
    EXPECT_EQ(out["Datas"][0]["RowsAffected"], 1);
}

TEST_F(CommandServiceTest, AutoIdResultIsTheNewRowsKey) {
    // Turns on AutoID for an entry, naming the table whose key is wanted.
    const auto insert = [&](const std::string& sql, const std::string& table) {
        Json entry = QueryDml(sql);
        entry["AutoID"] = true;
        entry["AutoTableName"] = table;
        return entry;
    };
    const Json out =
        client.Ok("fire/datahelp/execdml",
                  Datas(Json::array({insert("INSERT INTO Items (Name) VALUES ('d')", "items"),
                                     insert("INSERT INTO Codes (Code) VALUES ('K-7')", "Codes"),
                                     insert("INSERT INTO Items (Name) VALUES ('e')", ""),
                                     insert("UPDATE Items SET Qty = 9 WHERE Name = 'a'", "Items"),
                                     insert("INSERT INTO Notes (Body) VALUES ('n')", "Notes")})));
    // 'd' gets ID 4 after the three seed rows, and the lower-case table name still finds Items.
    EXPECT_EQ(out["Datas"][0]["AutoIDResult"], "4");
    EXPECT_EQ(out["Datas"][1]["AutoIDResult"], "K-7");  // the text key, not the row id
    // With no table name, the reply still gives the new row's ID, 5.
    EXPECT_EQ(out["Datas"][2]["AutoIDResult"], "5");
    EXPECT_EQ(out["Datas"][3]["AutoIDResult"], "");   // nothing inserted
    EXPECT_EQ(out["Datas"][4]["AutoIDResult"], "1");  // no declared key: the row id

    // A table name with quote and comment characters refuses the whole request, so its insert is
    // not kept.
    const std::string message = client.Refused(
        "fire/datahelp/execdml",
        Datas(Json::array({insert("INSERT INTO Items (Name) VALUES ('f')", "Items\"; --")})));
    EXPECT_THAT(message, HasSubstr("AutoTableName"));
    EXPECT_EQ(Count("Name = 'f'"), 0);
}

TEST_F(CommandServiceTest, RawStatementsAndEncodedQueriesBothRun) {
    const std::string sql = "UPDATE Items SET Qty = :q WHERE Name = 'a'";
    // The same text is sent once encoded and once plain, and both must run. Qty is reset after
    // each pass, so the second count again expects one match.
    for (const std::string& rawSql : {EncodeSQL(sql), sql}) {
        // Raw statement records send name and value only.
        const Json entry{{"TranID", ""},
                         {"ZTCode", "Tess2"},
                         {"RawSQL", rawSql},
                         {"MaxCount", -1},
                         {"MustOne", false},
                         {"Params", Json::array({Json{{"ParamName", "q"}, {"ParamValue", 42}}})}};
        const Json out = client.Ok("fire/datahelp/execdml", Datas(Json::array({entry})));
        EXPECT_EQ(out["Datas"][0]["RowsAffected"], 1) << rawSql;
        EXPECT_EQ(Count("Qty = 42"), 1) << rawSql;
        Exec("UPDATE Items SET Qty = 1 WHERE Name = 'a'");
    }
}

TEST_F(CommandServiceTest, SaveDataAllRunsEachStatementOnce) {
    // A single insert with MaxCount 1 and MustOne; the count checks that it ran exactly once.
    client.Ok(
        "fire/datahelp/savedataall",
        Datas(Json::array({Json{{"TranID", ""},
                                {"RawSQL", EncodeSQL("INSERT INTO Items (Name) VALUES ('once')")},
                                {"MaxCount", 1},
                                {"MustOne", true},
                                {"SaveMode", "sql"}}})));
    EXPECT_EQ(Count("Name = 'once'"), 1);
}

TEST(RequestStatementText, TellsEncodedFromRawText) {
    // An in-memory database gives RequestStatementText a connection to try statements on; no case
    // needs a table.
    ServerDatabase database(":memory:");
    const struct {
        std::string sent, expected;
    } cases[] = {
        {EncodeSQL("SELECT 1"), "SELECT 1"},
        {"SELECT 1", "SELECT 1"},
        {EncodeSQL("SELECT '中文'"), "SELECT '中文'"},
        {"ROLLBACK", "ROLLBACK"},                     // Base64 characters only, but prepares
        {"////", "////"},                             // decodes to no UTF-8 text
        {EncodeSQL("SELEC broken"), "SELEC broken"},  // decoded, so its own error shows
        {EncodeSQL("SELECT GETDATE()"), "SELECT datetime('now','localtime')"},
    };
    database.Run([&](sqlite3* db) {
        for (const auto& c : cases) {
            EXPECT_EQ(RequestStatementText(db, c.sent), c.expected) << c.sent;
        }
    });
}

TEST_F(CommandServiceTest, ClientSqlCannotControlTransactionsOrAttachFiles) {
    // Builders for a query entry and for an unencoded statement entry, both outside any
    // transaction.
    const auto open = [](const std::string& sql) {
        return Datas(Json::array({Json{
            {"TranID", ""}, {"OpenSQL", EncodeSQL(sql)}, {"PageSize", -1}, {"PageIndex", -1}}}));
    };
    const auto raw = [](const std::string& sql) {
        return Datas(Json::array({Json{{"TranID", ""}, {"RawSQL", sql}, {"MaxCount", -1}}}));
    };
    // The file the ATTACH cases would create; it must not exist when they are done.
    const std::string file = ::testing::TempDir() + "/attached.db";
    const struct {
        std::string path;
        Json body;
        std::string message;
    } cases[] = {
        {"fire/datahelp/opendatas", open("BEGIN"), "not authorized"},
        {"fire/datahelp/opendatas", open("ATTACH DATABASE '" + file + "' AS x"), "不返回任何列"},
        {"fire/datahelp/execdml", raw("ATTACH DATABASE '" + file + "' AS x"),
         "too many attached databases"},
        {"fire/datahelp/execdml", raw("COMMIT"), "not authorized"},
        {"fire/datahelp/execdml", raw("SAVEPOINT s"), "not authorized"},
        {"fire/datahelp/execscript", raw("DELETE FROM Items; END; DELETE FROM Codes"),
         "not authorized"},
    };
    // Each case must be refused, and its message must contain the expected text, whichever path
    // carries the statement.
    for (const auto& c : cases) {
        EXPECT_THAT(client.Refused(c.path, c.body), HasSubstr(c.message)) << c.body.dump();
    }
    // None of the refused ATTACH statements created the file.
    EXPECT_FALSE(std::filesystem::exists(file));
    // The shared connection was left in no transaction: the next write lands.
    client.Ok("fire/datahelp/execdml", raw("DELETE FROM Items WHERE Name = 'a'"));
    EXPECT_EQ(Count(), 2);
}

// A pragma in client SQL, and the one its refusal names.
struct HostilePragma {
    std::string sql, pragma;
};

const HostilePragma kPragmas[] = {
    {"PRAGMA query_only = 1", "query_only"},
    {"PRAGMA main.query_only=ON", "query_only"},
    {"pragma writable_schema = 1", "writable_schema"},
    {"PRAGMA synchronous = OFF", "synchronous"},
    {"PRAGMA busy_timeout = 1", "busy_timeout"},
    {"PRAGMA journal_mode = OFF", "journal_mode"},
    {"PRAGMA query_only", "query_only"},
    {"SELECT * FROM pragma_query_only", "query_only"},
    {"SELECT * FROM main.pragma_journal_mode", "journal_mode"},
};

// Client SQL through one path that runs it, as a builder of the request.
struct ClientPath {
    std::string what, path;
    // Builds the request body for one path from a piece of client SQL.
    std::function<Json(const std::string& sql)> body;
};

Json Entry(Json fields) {
    return Datas(Json::array({std::move(fields)}));
}

class ClientPragmaTest : public CommandServiceTest {
  protected:
    void ExpectRefused(const ClientPath& path) {
        for (const auto& pragma : kPragmas) {
            EXPECT_THAT(client.Refused(path.path, path.body(pragma.sql)),
                        HasSubstr("客户端SQL不能使用PRAGMA: " + pragma.pragma))
                << path.what << ": " << pragma.sql;
        }
    }

    // A query entry with no TranID and no paging.
    Json Open(const std::string& sql) {
        return Entry({{"OpenSQL", EncodeSQL(sql)}, {"PageSize", -1}, {"PageIndex", -1}});
    }
};

TEST_F(ClientPragmaTest, EveryPathRefusesSettingsAndStillWritesAfterwards) {
    const ClientPath paths[] = {
        {"open", "fire/datahelp/opendatas", [&](const std::string& sql) { return Open(sql); }},
        {"execdml", "fire/datahelp/execdml",
         [](const std::string& sql) {
             return Entry({{"RawSQL", sql}, {"MaxCount", -1}});
         }},
        {"execquerysql", "fire/datahelp/execquerysql",
         [](const std::string& sql) {
             return Entry({{"OpenSQL", EncodeSQL(sql)}});
         }},
        {"execscript", "fire/datahelp/execscript",
         [](const std::string& sql) {
             return Entry({{"RawSQL", "SELECT 1; " + sql}});
         }},
        {"savedataall", "fire/datahelp/savedataall",
         [](const std::string& sql) {
             return Entry({{"RawSQL", EncodeSQL(sql)}, {"SaveMode", "sql"}});
         }},
        {"execstored", "fire/datahelp/execstored",
         [&](const std::string& sql) {
             Exec("INSERT OR REPLACE INTO ServerProcedures (Name, SqlText) VALUES ('Hostile', '" +
                  sql + "')");
             return Entry({{"SPName", "Hostile"}, {"SPIsDataOut", true}});
         }},
    };
    for (const auto& path : paths) {
        ExpectRefused(path);
    }
    // Module SQL kept in ServerModules is checked as well. data/api answers with result -1 and the
    // refusal in msg.
    for (const auto& pragma : kPragmas) {
        const std::string code = "hostile " + pragma.sql;
        Exec("INSERT INTO ServerModules (Code, SqlText) VALUES ('" + code + "', '" + pragma.sql +
             "')");
        const Json reply = client.Post(
            "data/api?v=2", JsonDump(Json{{"ModuleParam", Json::object()}, {"ModuleCode", code}}));
        EXPECT_EQ(reply["result"], -1) << pragma.sql;
        EXPECT_THAT(JsonText(reply, "msg"), HasSubstr("不能使用PRAGMA: " + pragma.pragma))
            << pragma.sql;
    }
    client.Ok("fire/datahelp/execdml", paths[1].body("INSERT INTO Items (Name) VALUES ('after')"));
    EXPECT_EQ(Count("Name = 'after'"), 1);
}

TEST_F(ClientPragmaTest, InsideATransactionToo) {
    // Starting a transaction answers with its id as the whole result.
    const std::string tranId =
        client.Ok("fire/datahelp/Tran", Json{{"TranMode", "Start"}}).get<std::string>();
    const ClientPath paths[] = {
        {"open", "fire/datahelp/opendatas",
         [&](const std::string& sql) {
             return Entry({{"TranID", tranId}, {"OpenSQL", EncodeSQL(sql)}});
         }},
        {"execdml", "fire/datahelp/execdml",
         [&](const std::string& sql) {
             return Entry({{"TranID", tranId}, {"RawSQL", sql}});
         }},
    };
    for (const auto& path : paths) {
        ExpectRefused(path);
    }
    // A write inside the same transaction still lands after all the refusals, and commit answers
    // with the id.
    client.Ok("fire/datahelp/execdml", paths[1].body("INSERT INTO Items (Name) VALUES ('inside')"));
    EXPECT_EQ(client.Ok("fire/datahelp/Tran", Json{{"TranMode", "Commit"}, {"TranID", tranId}}),
              tranId);
    EXPECT_EQ(Count("Name = 'inside'"), 1);
}

TEST_F(ClientPragmaTest, ReadingATablesColumnsIsAllowed) {
    // Both the statement form and the table-valued form of table_info are accepted. Items has
    // three columns, so three rows come back.
    for (const std::string& sql : {std::string("PRAGMA table_info(Items)"),
                                   std::string("SELECT name FROM pragma_table_info('Items')")}) {
        const Json out = client.Ok("fire/datahelp/opendatas", Open(sql));
        EXPECT_EQ(JsonInt(out["Datas"][0], "OutCount"), 3) << sql;
    }
}

TEST_F(CommandServiceTest, ExecQuerySqlReturnsRowsAndOutputParameters) {
    Exec(
        "CREATE TABLE Counter (ID INTEGER PRIMARY KEY, N INTEGER); INSERT INTO Counter VALUES (1, "
        "10)");
    const auto query = [&](const std::string& sql, Json params) {
        return client.Ok("fire/datahelp/execquerysql",
                         Datas(Json::array({Json{{"TranID", ""},
                                                 {"ZTCode", "Tess2"},
                                                 {"OpenSQL", EncodeSQL(sql)},
                                                 {"SPName", ""},
                                                 {"SPIsDataOut", false},
                                                 {"Params", std::move(params)}}})));
    };
    // N goes from 10 to 15, and RETURNING yields the columns total and note. The output parameter
    // total takes 15 from the column of the same name.
    const Json out =
        query("UPDATE Counter SET N = N + :step WHERE ID = 1 RETURNING N AS total, :note AS note",
              Json::array({Param("step", 5), Param("total", "0", 2), Param("note", "n", 1)}));
    ASSERT_EQ(out["Datas"].size(), 1u);
    const Json& entry = out["Datas"][0];
    EXPECT_EQ(entry["datacount"], 1);
    EXPECT_EQ(Snapshot(entry["data0"]).RecordCount(), 1);
    ASSERT_EQ(entry["Params"].size(), 3u);  // every parameter, in request order
    // Each returned parameter carries only its name and value.
    EXPECT_EQ(entry["Params"][0], (Json{{"ParamName", "step"}, {"ParamValue", 5}}));
    EXPECT_EQ(entry["Params"][1], (Json{{"ParamName", "total"}, {"ParamValue", 15}}));
    EXPECT_EQ(entry["Params"][2]["ParamValue"], "n");  // an input keeps its value

    // A statement with no result rows gives datacount 0 and no data0 key, and its delete still
    // lands.
    const Json plain = query("DELETE FROM Items WHERE Name = :n", Json::array({Param("n", "a")}));
    EXPECT_EQ(plain["Datas"][0]["datacount"], 0);
    EXPECT_FALSE(plain["Datas"][0].contains("data0"));
    EXPECT_EQ(Count(), 2);
}

class StoredProcedureTest : public CommandServiceTest {
  protected:
    // AddItem inserts a row, then counts rows and takes the highest ID, then selects the new row
    // by :newid. OutParams names the two values handed back.
    StoredProcedureTest() {
        Exec(
            "INSERT INTO ServerProcedures (Name, SqlText, OutParams) VALUES ('AddItem', "
            "'INSERT INTO Items (Name, Qty) VALUES (:name, :qty);"
            " SELECT COUNT(*) AS total, MAX(ID) AS newid FROM Items;"
            " SELECT * FROM Items WHERE ID = :newid', 'total, newid')");
    }

    Json Call(const std::string& name, bool dataOut) {
        return client.Ok(
            "fire/datahelp/execstored",
            Json{{"Datas", Json::array({Json{{"TranID", ""},
                                             {"ZTCode", "Tess2"},
                                             {"SPName", name},
                                             {"SPIsDataOut", dataOut},
                                             {"Params", Json::array({Param("name", "p"),
                                                                     Param("qty", "0")})}}})}});
    }
};

TEST_F(StoredProcedureTest, RunsTheScriptWithResultSetsAndOutputs) {
    // The lower-case name still finds AddItem. The INSERT makes no result set, so two sets come
    // back; with three seed rows, total and newid are both 4.
    const Json out = Call("additem", true);
    const Json& entry = out["Datas"][0];
    ASSERT_EQ(entry["DataCount"], 2);
    // The entry must begin with DataCount.
    EXPECT_EQ(entry.begin().key(), "DataCount");
    TFireMemTable counted = Snapshot(entry["data0"]);
    EXPECT_EQ(counted.FieldByName("total").As<std::int64_t>(), 4);
    TFireMemTable added = Snapshot(entry["data1"]);  // bound with the output of the first set
    ASSERT_EQ(added.RecordCount(), 1);
    EXPECT_EQ(added.FieldByName("Name").As<std::string>(), "p");
    EXPECT_EQ(entry["Params"], Json::array({Json{{"ParamName", "total"}, {"ParamValue", 4}},
                                            Json{{"ParamName", "newid"}, {"ParamValue", 4}}}));
}

TEST_F(StoredProcedureTest, WithoutDataOutNoResultSetIsSent) {
    // Without data out, the output parameters are still filled and the insert still lands.
    const Json entry = Call("AddItem", false)["Datas"][0];
    EXPECT_EQ(entry["DataCount"], 0);
    EXPECT_FALSE(entry.contains("data0"));
    EXPECT_EQ(entry["Params"][0]["ParamValue"], 4);
    EXPECT_EQ(Count(), 4);
}

TEST_F(StoredProcedureTest, UnknownOrFailingProceduresChangeNothing) {
    // Broken inserts a row and then writes to a missing table, so its insert must be undone.
    Exec(
        "INSERT INTO ServerProcedures (Name, SqlText) VALUES ('Broken', "
        "'INSERT INTO Items (Name) VALUES (:name); INSERT INTO Nowhere VALUES (1)')");
    const Json body{{"Datas", Json::array({Json{{"TranID", ""},
                                                {"SPName", "Broken"},
                                                {"SPIsDataOut", true},
                                                {"Params", Json::array({Param("name", "x")})}}})}};
    EXPECT_THAT(client.Refused("fire/datahelp/execstored", body), HasSubstr("Nowhere"));
    Json unknown = body;
    unknown["Datas"][0]["SPName"] = "Missing";
    EXPECT_THAT(client.Refused("fire/datahelp/execstored", unknown),
                HasSubstr("存储过程不存在: Missing"));
    // Neither the failing nor the unknown procedure left a row.
    EXPECT_EQ(Count(), 3);
}

TEST_F(CommandServiceTest, ExecScriptRunsAllStatementsOrNone) {
    const auto script = [](const std::string& sql) {
        return Datas(Json::array(
            {Json{{"ZTCode", "Tess2"}, {"RawSQL", sql}, {"MaxCount", -1}, {"MustOne", false}}}));
    };
    // One inserted row plus two updated rows ('s1' and 'a') gives 3 rows affected for the whole
    // script.
    const Json out = client.Ok("fire/datahelp/execscript",
                               script("INSERT INTO Items (Name) VALUES ('s1');\n"
                                      "UPDATE Items SET Qty = 7 WHERE Name IN ('s1', 'a');"));
    EXPECT_EQ(out["RowsAffected"], 3);
    EXPECT_EQ(Count("Qty = 7"), 2);

    // The delete before the failing insert is undone, leaving the 4 rows from above.
    EXPECT_THAT(client.Refused("fire/datahelp/execscript",
                               script("DELETE FROM Items; INSERT INTO Nowhere VALUES (1)")),
                HasSubstr("Nowhere"));
    EXPECT_EQ(Count(), 4);
}

class TransactionTest : public CommandServiceTest {
  protected:
    // A new transaction's id is 32 characters.
    std::string Start() {
        const Json out = client.Ok(
            "fire/datahelp/Tran", Json{{"ZTCode", "Tess2"}, {"TranID", ""}, {"TranMode", "Start"}});
        EXPECT_EQ(out.get<std::string>().size(), 32u);
        return out.get<std::string>();
    }
    // Posted without Ok or Refused, so the reply can be checked whether the end succeeded or not.
    Json End(const std::string& id, const std::string& mode) {
        return client.Post("fire/datahelp/Tran",
                           JsonDump(Json{{"TranID", id}, {"TranMode", mode}}));
    }
    // Inserts one named row inside the given transaction.
    void Insert(const std::string& tranId, const std::string& name) {
        client.Ok(
            "fire/datahelp/execdml",
            Datas(Json::array({QueryDml("INSERT INTO Items (Name) VALUES (:n)",
                                        Json::array({Param("n", name)}), -1, false, tranId)})));
    }
};

TEST_F(TransactionTest, UncommittedRowsStayInsideAndRollbackRemovesThem) {
    const std::string id = Start();
    Insert(id, "inside");
    // Inside the transaction, the new row is visible as a fourth.
    EXPECT_EQ(OpenCount(id), 4);
    EXPECT_EQ(OpenCount(), 3);  // another connection does not see the row
    EXPECT_EQ(Count("Name = 'inside'"), 0);

    // Rollback answers with ResultBool true and the id in ResultOut.
    const Json rolledBack = End(id, "Rollback");
    EXPECT_EQ(rolledBack["ResultBool"], true);
    EXPECT_EQ(rolledBack["ResultOut"], id);
    EXPECT_EQ(Count(), 3);
    // The ended id is refused, and its delete does nothing.
    EXPECT_THAT(
        client.Refused("fire/datahelp/execdml",
                       Datas(Json::array({QueryDml("DELETE FROM Items", {}, -1, false, id)}))),
        HasSubstr("事务不存在或已结束"));
    EXPECT_EQ(Count(), 3);
}

TEST_F(TransactionTest, CommitPublishesEveryRequestsWork) {
    const std::string id = Start();
    Insert(id, "one");
    const Json query =
        client.Ok("fire/datahelp/execquerysql",
                  Datas(Json::array({Json{{"TranID", id},
                                          {"OpenSQL", EncodeSQL("SELECT COUNT(*) AS n FROM Items")},
                                          {"Params", Json::array()}}})));
    // The query inside the transaction sees 'one' as a fourth row.
    EXPECT_EQ(Snapshot(query["Datas"][0]["data0"]).FieldByName("n").As<std::int64_t>(), 4);
    // A failing request undoes only itself; the transaction goes on.
    client.Refused("fire/datahelp/execdml",
                   Datas(Json::array({QueryDml("INSERT INTO Items (Name) VALUES ('two')"),
                                      QueryDml("DELETE FROM Items", {}, 0, false, id)})));
    // Here both entries are inside the transaction. The cap of 0 breaks on the delete, so the
    // 'two' insert is undone with it, while 'one' stays.
    client.Refused(
        "fire/datahelp/execdml",
        Datas(Json::array({QueryDml("INSERT INTO Items (Name) VALUES ('two')", {}, -1, false, id),
                           QueryDml("DELETE FROM Items", {}, 0, false, id)})));
    // After commit, only 'one' has been added, and no transaction is left open.
    EXPECT_EQ(End(id, "Commit")["ResultOut"], id);
    EXPECT_EQ(Count(), 4);
    EXPECT_EQ(Count("Name = 'one'"), 1);
    EXPECT_EQ(server.Server().Transactions().OpenCount(), 0u);
}

TEST_F(TransactionTest, SavesAndProceduresRunInsideToo) {
    Exec(
        "INSERT INTO ServerProcedures (Name, SqlText) VALUES ('CountItems', "
        "'SELECT COUNT(*) AS n FROM Items')");
    const std::string id = Start();
    // The save deletes 'a' inside the transaction. The procedure run in it then counts 2 rows,
    // while outside 3 remain.
    client.Ok("fire/datahelp/savedataall",
              Datas(Json::array({Json{{"TranID", id},
                                      {"ZTCode", "Tess2"},
                                      {"RawSQL", EncodeSQL("DELETE FROM Items WHERE Name = :n")},
                                      {"MaxCount", 1},
                                      {"MustOne", true},
                                      {"SaveMode", "sql"},
                                      {"Params", Json::array({Param("n", "a")})}}})));
    const Json stored = client.Ok(
        "fire/datahelp/execstored",
        Datas(
            Json::array({Json{{"TranID", id}, {"SPName", "CountItems"}, {"SPIsDataOut", true}}})));
    EXPECT_EQ(Snapshot(stored["Datas"][0]["data0"]).FieldByName("n").As<std::int64_t>(), 2);
    EXPECT_EQ(Count(), 3);
    // Rolling back brings 'a' back.
    End(id, "Rollback");
    EXPECT_EQ(Count("Name = 'a'"), 1);
}

TEST_F(TransactionTest, RefusesUnknownIdentifiersAndModes) {
    const struct {
        std::string id, mode, message;
    } cases[] = {
        {"", "Commit", "TranID为空"},
        {"0123", "Commit", "事务不存在或已结束: 0123"},
        {"0123", "Rollback", "事务不存在或已结束"},
        {"0123", "Pause", "未知的TranMode"},
    };
    // Each end request gets a reply with ResultBool false and a message naming the problem.
    for (const auto& c : cases) {
        const Json reply = End(c.id, c.mode);
        EXPECT_EQ(reply["ResultBool"], false) << c.mode;
        EXPECT_THAT(JsonText(reply, "ResultMsg"), HasSubstr(c.message)) << c.mode;
    }
    // Entries with different TranIDs in one request are refused before either delete runs.
    const std::string message =
        client.Refused("fire/datahelp/execdml",
                       Datas(Json::array({QueryDml("DELETE FROM Items", {}, -1, false, "A"),
                                          QueryDml("DELETE FROM Items", {}, -1, false, "B")})));
    EXPECT_THAT(message, HasSubstr("TranID不一致"));
    EXPECT_EQ(Count(), 3);
}

TEST_F(TransactionTest, StatementsCannotEndTheTransaction) {
    const std::string id = Start();
    Insert(id, "kept");
    // COMMIT sent as client SQL inside the open transaction.
    const Json entry{{"TranID", id}, {"RawSQL", "COMMIT"}, {"MaxCount", -1}};
    EXPECT_THAT(client.Refused("fire/datahelp/execdml", Datas(Json::array({entry}))),
                HasSubstr("not authorized"));
    // After the refusal, the transaction is still open with its row.
    EXPECT_EQ(OpenCount(id), 4);
    EXPECT_EQ(End(id, "Rollback")["ResultOut"], id);
    EXPECT_EQ(Count(), 3);
}

TEST(ServerTransactions, IdleTransactionsAreRolledBackAfterTheTimeOut) {
    ServerSettings settings;
    // A 60-second idle limit. RollBackIdle takes the time to judge by, so the test moves time
    // forward without waiting.
    settings.tranTimeoutSeconds = 60;
    TestDataServer server(settings);
    SignedClient client(server);
    server.Server().Database().Run(
        [](sqlite3* db) { ExecSql(db, "CREATE TABLE T (ID INTEGER PRIMARY KEY)"); });
    ServerTransactions& transactions = server.Server().Transactions();
    const std::string idle = transactions.Start();
    transactions.Run(idle, [](sqlite3* db) { ExecSql(db, "INSERT INTO T VALUES (1)"); });
    const auto now = ServerTransactions::Clock::now();
    // Nothing has been idle for 60 seconds yet. 61 seconds later, the one open transaction is
    // rolled back and counted.
    EXPECT_EQ(transactions.RollBackIdle(now), 0u);
    EXPECT_EQ(transactions.RollBackIdle(now + std::chrono::seconds(61)), 1u);
    EXPECT_EQ(transactions.OpenCount(), 0u);
    // The rolled-back id is no longer known, so running in it throws.
    EXPECT_THROW(transactions.Run(idle, [](sqlite3*) {}), std::runtime_error);
    // The rolled-back row is gone and the write lock is free again.
    const std::string next = transactions.Start();
    transactions.Run(next, [](sqlite3* db) {
        Statement count = Prepare(db, "SELECT COUNT(*) FROM T");
        sqlite3_step(count.get());
        EXPECT_EQ(sqlite3_column_int(count.get(), 0), 0);
    });
    // Rollback of an open transaction returns true.
    EXPECT_TRUE(transactions.Rollback(next));
}

}  // namespace
}  // namespace tessaro::dataserver
