// Hult's local database functions against real database files in the
// program's folder (where DBConnect looks), one fresh name per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "helpers/Hultu.h"
#include "support/TempFolder.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A database name of this test in the program's folder; every file the
// helpers may make from it is removed at the end.
class DatabaseName {
  public:
    // The process id, a counter and the test name keep names apart across parallel processes and
    // across several objects in one test. Characters that are not letters or digits become '-'.
    DatabaseName() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        static int made = 0;
        FName = "hult-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" +
                test->name();
        for (char& c : FName) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        }
    }
    ~DatabaseName() {
        // Each file the helpers may create is removed, including the compaction's "x.db";
        // fs::remove does not treat a missing file as an error.
        for (const char* suffix : {".mdb", ".db", "x.db"}) {
            fs::remove(File(suffix));
        }
    }
    const std::string& Name() const { return FName; }
    std::string File(const std::string& suffix) const {
        // Files sit in the program's folder given by ExeFilePath, where DBConnect looks.
        return Hult::ExeFilePath() + "/" + FName + suffix;
    }

  private:
    std::string FName;
};

class LocalDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file must exist first, because DBConnect ends the program when it finds no database
        // file.
        testing::WriteFile(FDatabase.File(".db"), "");  // an empty file is an empty database
        std::string dataFile;
        ASSERT_TRUE(Hult::DBConnect(FDatabase.Name(), "", FConn, dataFile));
    }
    void Exec(const std::string& sql) {
        // An ASSERT in a void helper returns only from the helper, and the message carries the
        // connection's last error.
        ASSERT_NE(Hult::ExecSQL(FConn, sql), -1) << sql << ": " << FConn.LastError();
    }
    std::string Rows(const std::string& sql) {
        // The whole result with no field filter, as JSON text, so tests compare entire row sets as
        // strings.
        return Hult::toJsonDB(*Hult::OpenQuery(FConn, sql), "");
    }

    DatabaseName FDatabase;
    TLocalConnection FConn;
};

TEST(DBConnectTest, FindsMdbBeforeDbAndEndsTheProgramWithoutEither) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;
    };
    // When both files exist the .mdb wins, and the path found is also the one the connection
    // opens.
    const Case cases[] = {{{".mdb", ".db"}, ".mdb"}, {{".db"}, ".db"}, {{".mdb"}, ".mdb"}};
    for (const Case& c : cases) {
        DatabaseName database;
        for (const std::string& suffix : c.files) {
            testing::WriteFile(database.File(suffix), "");
        }
        TLocalConnection conn;
        std::string dataFile;
        EXPECT_TRUE(Hult::DBConnect(database.Name(), "", conn, dataFile));
        EXPECT_EQ(dataFile, database.File(c.expected));
        EXPECT_EQ(conn.Path(), dataFile);
    }
    // A .mdb whose content is not a database makes DBConnect return false, but it still reports
    // the path and leaves the connection closed.
    DatabaseName foreign;
    testing::WriteFile(foreign.File(".mdb"),
                       std::string("Standard Jet DB") + std::string(2048, '\0'));
    TLocalConnection jet;
    std::string jetFile;
    EXPECT_FALSE(Hult::DBConnect(foreign.Name(), "", jet, jetFile));
    EXPECT_EQ(jetFile, foreign.File(".mdb"));
    EXPECT_NE(jet.LastError().find("not a database"), std::string::npos) << jet.LastError();
    EXPECT_FALSE(jet.Connected());

    DatabaseName missing;
    TLocalConnection conn;
    std::string dataFile;
    // EXPECT_EXIT runs the call in a child process; with neither file present it must exit with
    // code 0 after writing the warning line.
    EXPECT_EXIT(Hult::DBConnect(missing.Name(), "", conn, dataFile), ::testing::ExitedWithCode(0),
                std::string("WARNING\t警告\t") + Hult::kMissingDatabaseText);
}

TEST_F(LocalDatabaseTest, CompactionKeepsEveryRowAndShrinksTheFile) {
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, pad BLOB)");
    // A recursive CTE inserts 2000 rows of 500 random bytes. Deleting all but 100 frees about 95%
    // of the pages, so compaction should bring the file below a quarter of its size.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT i, randomblob(500) FROM n");
    Exec("DELETE FROM t WHERE id > 100");
    const std::string before = Rows("SELECT id, hex(pad) AS pad FROM t");
    // Closed before measuring and compacting, so the helper works on a file no connection holds.
    FConn.Close();
    const auto sizeBefore = fs::file_size(FDatabase.File(".db"));

    ASSERT_TRUE(Hult::DBCompact(FDatabase.Name(), ""));

    EXPECT_LT(fs::file_size(FDatabase.File(".db")), sizeBefore / 4);
    // No "x.db" file remains after compaction, and the reopened data must be byte-identical.
    EXPECT_FALSE(fs::exists(FDatabase.File("x.db")));
    FConn.Open(FDatabase.File(".db"));
    EXPECT_EQ(Rows("SELECT id, hex(pad) AS pad FROM t"), before);
    EXPECT_FALSE(Hult::DBCompact(FDatabase.Name() + "-none", ""));
}

TEST_F(LocalDatabaseTest, QueryHelpersAnswerWithTheirFailureValuesAndKeepTheReason) {
    Exec("CREATE TABLE t (k TEXT, v INTEGER)");
    Exec("INSERT INTO t VALUES ('a', 1), ('b', NULL), ('c', 3)");
    struct Case {
        std::string sql;
        std::string scalar;
        int count;
        bool fails;
    };
    // ExecScalar gives the first cell as text, empty for no row or NULL; RecordCount gives that
    // cell as an integer, 0 otherwise. A failed call leaves LastError set and a successful one
    // leaves it empty, so the flag is checked after both calls.
    const Case cases[] = {
        {"SELECT v FROM t WHERE k = 'c'", "3", 3, false},
        {"SELECT v FROM t WHERE k = 'none'", "", 0, false},
        {"SELECT v FROM t WHERE k = 'b'", "", 0, false},
        {"SELECT k FROM t WHERE k = 'a'", "a", 0, true},  // not an integer
        {"SELECT v FROM missing", "", 0, true},
        {"SELECT 1; DELETE FROM t", "", 0, true},  // one statement only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hult::ExecScalar(FConn, c.sql), c.scalar) << c.sql;
        EXPECT_EQ(Hult::RecordCount(FConn, c.sql), c.count) << c.sql;
        EXPECT_EQ(FConn.LastError().empty(), !c.fails) << c.sql << ": " << FConn.LastError();
    }
    // ExecSQL returns the number of changed rows, here 2, and -1 for multiple statements or a
    // query that returns rows.
    EXPECT_EQ(Hult::ExecSQL(FConn, "UPDATE t SET v = 7 WHERE k <> 'a'"), 2);
    EXPECT_EQ(Hult::ExecSQL(FConn, "UPDATE t SET v = 0; DROP TABLE t"), -1);
    EXPECT_EQ(Hult::ExecSQL(FConn, "SELECT * FROM t"), -1);
    EXPECT_EQ(Hult::RecordCount(FConn, "SELECT count(*) FROM t WHERE v = 7"), 2);

    // OpenQuery returns null on failure. The query itself serves as a connection for the other
    // helpers, and reopening it replaces its rows, while its errors are kept by FConn.
    auto query = Hult::OpenQuery(FConn, "SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->RecordCount(), 3);
    EXPECT_EQ(Hult::ExecScalar(*query, "SELECT max(v) FROM t"), "7");
    EXPECT_EQ(Hult::ExecSQL(*query, "DELETE FROM t WHERE k = 'c'"), 1);
    EXPECT_TRUE(Hult::OpenQuery(*query, "SELECT k FROM t"));
    EXPECT_EQ(query->RecordCount(), 2);
    EXPECT_FALSE(Hult::OpenQuery(*query, "SELECT nothing FROM t"));
    EXPECT_NE(FConn.LastError().find("nothing"), std::string::npos) << FConn.LastError();
    EXPECT_EQ(Hult::OpenQuery(FConn, "SELEC"), nullptr);
}

TEST_F(LocalDatabaseTest, ListsOfItemsAndKeyValueLines) {
    Exec("CREATE TABLE t (name TEXT, code TEXT)");
    Exec("INSERT INTO t VALUES ('北京', 'BJ'), ('上海', NULL)");
    // The stale entries show that the helpers clear the lists before filling them.
    std::vector<std::string> items{"stale"}, keys{"stale"};

    EXPECT_TRUE(Hult::AddItems(FConn, "SELECT name FROM t", items));
    EXPECT_EQ(items, (std::vector<std::string>{"北京", "上海"}));
    // With two lists the first column fills items and the second keys, and NULL becomes an empty
    // string.
    EXPECT_TRUE(Hult::AddItems(FConn, "SELECT name, code FROM t", items, keys));
    EXPECT_EQ(items, (std::vector<std::string>{"北京", "上海"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"BJ", ""}));
    // DBKeyVal joins the first and second columns as "key=value", so a NULL key leaves nothing
    // before "=".
    EXPECT_EQ(Hult::DBKeyVal(FConn, "SELECT code, name FROM t"),
              (std::vector<std::string>{"BJ=北京", "=上海"}));

    // Asking for keys from a one-column query fails and empties both lists.
    EXPECT_FALSE(Hult::AddItems(FConn, "SELECT name FROM t", items, keys)) << "two columns needed";
    EXPECT_TRUE(items.empty() && keys.empty());
    EXPECT_FALSE(Hult::AddItems(FConn, "SELECT name FROM none", items));
    EXPECT_EQ(Hult::DBKeyVal(FConn, "SELECT name FROM t"), std::nullopt);
    EXPECT_FALSE(FConn.LastError().empty());
}

// The same two rows in each input form of DBUpdate.
const char* const kUpdateRows = R"([{"id":1,"name":"new","active":"true","total":99},)"
                                R"({"id":2,"name":"two","active":false,"total":5}])";

// The same rows as kUpdateRows, with typed fields, so all three input forms must write the same
// result.
TFireMemTable UpdateRowsAsTable() {
    TFireMemTable table;
    table.FieldDefs() = {{.Name = "id", .DataType = TFieldType::ftLargeint},
                         {.Name = "name", .DataType = TFieldType::ftString, .Size = 20},
                         {.Name = "active", .DataType = TFieldType::ftBoolean},
                         {.Name = "total", .DataType = TFieldType::ftFloat}};
    table.Open();
    table.AppendRecord({1, "new", true, 99.0});
    table.AppendRecord({2, "two", false, 5.0});
    return table;
}

TEST_F(LocalDatabaseTest, DBUpdateUpdatesOrInsertsInEachInputForm) {
    using TWrite = std::function<void(TLocalConnection&, const Hult::TJsonCallback&)>;
    const std::pair<const char*, TWrite> forms[] = {
        {"text", [](auto& conn,
                    auto& cb) { Hult::DBUpdate(std::string(kUpdateRows), "t", "id", conn, cb); }},
        {"json",
         [](auto& conn, auto& cb) {
             Hult::DBUpdate(ordered_json::parse(kUpdateRows), "t", "id", conn, cb);
         }},
        {"table",
         [](auto& conn, auto& cb) {
             TFireMemTable table = UpdateRowsAsTable();
             Hult::DBUpdate(table, "t", "id", conn, cb);
         }},
    };
    // The table is rebuilt each round so every form starts from one old row to update and one
    // missing row to insert.
    for (const auto& [form, write] : forms) {
        Exec("DROP TABLE IF EXISTS t");
        Exec(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, active BOOLEAN, "
            "total REAL GENERATED ALWAYS AS (id * 10) STORED)");
        Exec("INSERT INTO t (id, name, active) VALUES (1, 'old', 0)");
        std::vector<std::string> progress;
        // Progress reports come once per input row, with "len" the row count and "cur" counting
        // from 0.
        write(FConn, [&](const ordered_json& ret) { progress.push_back(ret.dump()); });

        EXPECT_EQ(Rows("SELECT id, name, active, total FROM t ORDER BY id"),
                  R"([{"id":1,"name":"new","active":true,"total":10.0},)"
                  R"({"id":2,"name":"two","active":false,"total":20.0}])")
            << form;
        EXPECT_EQ(progress,
                  (std::vector<std::string>{R"({"len":2,"cur":0})", R"({"len":2,"cur":1})"}))
            << form;
    }
}

TEST_F(LocalDatabaseTest, DBDeleteMatchesEveryKeyColumn) {
    Exec("CREATE TABLE k (a INTEGER, b TEXT, v TEXT)");
    Exec(
        "INSERT INTO k VALUES (1, 'x', 'gone'), (1, 'y', 'kept'), (2, 'x', 'kept'), (3, 'z', "
        "'gone')");
    int reports = 0;
    // The key list "a, b" has a space, and a row is deleted only when every key column matches;
    // other members such as v are ignored and member order does not matter. Both (1,'x') and
    // (3,'z') go, and the callback runs once per input row.
    EXPECT_EQ(Hult::DBDelete(std::string(R"([{"a":1,"b":"x","v":"any"},{"b":"z","a":3}])"), "k",
                             "a, b", FConn, [&](const ordered_json&) { ++reports; }),
              1);
    EXPECT_EQ(Rows("SELECT a, b FROM k ORDER BY a"), R"([{"a":1,"b":"y"},{"a":2,"b":"x"}])");
    EXPECT_EQ(reports, 2);
}

TEST_F(LocalDatabaseTest, HostileNamesAndBadRowsAreRefusedAndWriteNothing) {
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    Exec("INSERT INTO t VALUES (1, 'one')");
    struct Case {
        std::string table;
        std::string key;
        std::string rows;
    };
    // Refused are table or key names with SQL text, an empty key, a member name with quotes that
    // names no column, a row without the key, a non-object row, a non-array input and unparseable
    // text. Each throws TLocalDbError from both helpers, and the final row check shows nothing was
    // written.
    const Case refused[] = {
        {"t; DROP TABLE t", "id", R"([{"id":1,"name":"x"}])"},
        {"t\" SET name='x' --", "id", R"([{"id":1,"name":"x"}])"},
        {"t", "id) OR 1=1 --", R"([{"id":1,"name":"x"}])"},
        {"t", "", R"([{"id":1,"name":"x"}])"},
        {"t", "id", R"([{"id\"=1 OR \"x":1}])"},               // no member names a column
        {"t", "id", R"([{"id":5,"name":"x"},{"name":"y"}])"},  // second row lacks the key
        {"t", "id", R"([{"id":5,"name":"x"},7])"},
        {"t", "id", R"({"id":5})"},
        {"t", "id", "[{"},
    };
    for (const Case& c : refused) {
        EXPECT_THROW(Hult::DBUpdate(c.rows, c.table, c.key, FConn), TLocalDbError)
            << c.table << c.key << c.rows;
        EXPECT_FALSE(FConn.LastError().empty());
        EXPECT_THROW(Hult::DBDelete(c.rows, c.table, c.key, FConn), TLocalDbError) << c.rows;
    }
    EXPECT_EQ(Rows("SELECT * FROM t"), R"([{"id":1,"name":"one"}])");

    // A member that names no column is left out; a name differing in case is the column.
    Hult::DBUpdate(std::string(R"([{"ID":1,"name\"='pwn":"x","NAME":"uno"}])"), "T", "Id", FConn);
    EXPECT_EQ(Rows("SELECT * FROM t"), R"([{"id":1,"name":"uno"}])");
    // A successful call leaves no error behind.
    EXPECT_TRUE(FConn.LastError().empty());
}

}  // namespace
}  // namespace tessaro
