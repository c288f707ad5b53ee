// Reading SQLite results into tables: field types from declared types and
// from values, every stored value kept exactly through a snapshot and back
// into SQLite (or refused with a text naming row and field), and the
// date-time texts a date-time column may hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dataserver/SqliteTable.h"
#include "fire/FireMemTable.h"
#include "fire/FireMyDataInfo.h"
#include "fire/FireSnapshot.h"

namespace tessaro::dataserver {
namespace {

using ::testing::HasSubstr;

// Each test gets its own in-memory SQLite database, closed through sqlite3_close when the fixture
// is destroyed. Exec, Read and Stored all work on that one connection.
class SqliteTableTest : public ::testing::Test {
  protected:
    SqliteTableTest() : db(OpenMemory(), &sqlite3_close) {}

    // ":memory:" gives a private database that exists only while this connection is open, so no
    // test sees another test's tables.
    static sqlite3* OpenMemory() {
        sqlite3* raw = nullptr;
        sqlite3_open(":memory:", &raw);
        return raw;
    }

    // Runs one or more semicolon-separated statements. The error text is copied before
    // sqlite3_free releases it, so the assertion message can still show it. ASSERT_EQ only returns
    // from Exec, so the calling test keeps running after a failure here.
    void Exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
        const std::string text = error ? error : "";
        sqlite3_free(error);
        ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
    }

    // The prepared statement is held in a local for the whole ReadRows call, which builds the
    // table's fields and rows from it.
    TFireMemTable Read(const std::string& sql) {
        Statement statement = Prepare(db.get(), sql);
        return ReadRows(db.get(), statement.get());
    }

    // typeof() and quote() of every row's first column: the stored value exactly.
    std::vector<std::string> Stored(const std::string& table) {
        // quote() writes each value as an SQL literal and typeof() names its storage class, so
        // integer 42, real 42.0 and text '42' give three different strings. ORDER BY k lines up
        // the rows of two tables for comparison.
        Statement statement =
            Prepare(db.get(), "SELECT typeof(v) || ':' || quote(v) FROM " + table + " ORDER BY k");
        std::vector<std::string> out;
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            out.push_back(ColumnText(statement.get(), 0));
        }
        return out;
    }

    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db;
};

// Expects exactly one row and returns its first field. It moves the cursor with First, so the
// table must not be const.
TFireValue Only(TFireMemTable& table) {
    EXPECT_EQ(table.RecordCount(), 1);
    table.First();
    return table.Value(0);
}

// The table as a client receives it: written as the server writes it, read back.
TFireMemTable ThroughSnapshot(TFireMemTable& table) {
    // The snapshot is saved with siMeta and siData set and then loaded into a fresh table. The
    // returned copy therefore holds only what survived those bytes.
    table.SetStoreItems(siMeta | siData);
    TFireMemTable copy;
    copy.LoadFromSnapshot(table.SaveToSnapshot());
    return copy;
}

// One round-trip case: a column declared as declared receives literal, and reading it back must
// give expected. A default-constructed TFireValue stands for NULL.
struct StoredCase {
    const char* declared;  // the column's declared type
    const char* literal;   // SQL literal inserted into it
    TFireValue expected;   // the value the table holds for it
};

// 2^53 + 1 = 9007199254740993 is the first integer a double cannot hold. A DECIMAL column must
// return it as an integer rather than round it to 9007199254740992.0.
constexpr std::int64_t kBeyondExactDouble = (std::int64_t{1} << 53) + 1;

// Every kind SQLite can store, in columns of each declared type. Each value
// comes out as the field's own kind where that holds it exactly, else as
// stored; none is ever turned into 0 or into the digits of a number.
const std::vector<StoredCase> kStoredCases = {
    {"INTEGER", "NULL", {}},
    {"INTEGER", "42", std::int64_t{42}},
    {"INTEGER", "3.75", 3.75},
    {"INTEGER", "1e300", 1e300},
    {"INTEGER", "'abc'", "abc"},
    {"INTEGER", "x'00ff'", TFireBytes{std::string("\0\xff", 2)}},
    {"BOOLEAN", "NULL", {}},
    {"BOOLEAN", "1", true},
    {"BOOLEAN", "0", false},
    {"BOOLEAN", "2", std::int64_t{2}},
    {"BOOLEAN", "0.5", 0.5},
    {"BOOLEAN", "'yes'", "yes"},
    {"BOOLEAN", "x'01'", TFireBytes{"\x01"}},
    {"REAL", "NULL", {}},
    {"REAL", "42", 42.0},
    {"REAL", "3.75", 3.75},
    {"REAL", "'abc'", "abc"},
    {"REAL", "x'00'", TFireBytes{std::string(1, '\0')}},
    {"DECIMAL(10,2)", "42", 42.0},
    {"DECIMAL(10,2)", "-9007199254740992", -9007199254740992.0},
    {"DECIMAL(10,2)", "9007199254740993", kBeyondExactDouble},
    {"DECIMAL(10,2)", "3.75", 3.75},
    {"DECIMAL(10,2)", "'abc'", "abc"},
    {"MONEY", "5", 5.0},
    {"MONEY", "x'05'", TFireBytes{"\x05"}},
    {"DATETIME", "NULL", {}},
    {"DATETIME", "1700000000", std::int64_t{1700000000}},
    {"DATETIME", "2460311.5", 2460311.5},
    {"DATETIME", "''", ""},
    {"DATETIME", "'abc'", "abc"},
    {"DATETIME", "'02/01/2024'", "02/01/2024"},
    {"DATETIME", "x'2024'", TFireBytes{"\x20\x24"}},
    {"BLOB", "NULL", {}},
    {"BLOB", "42", std::int64_t{42}},
    {"BLOB", "3.75", 3.75},
    {"BLOB", "'abc'", "abc"},
    {"BLOB", "x'00ff'", TFireBytes{std::string("\0\xff", 2)}},
    {"VARCHAR(20)", "NULL", {}},
    {"VARCHAR(20)", "42", "42"},
    {"VARCHAR(20)", "'abc'", "abc"},
    {"VARCHAR(20)", "x'00'", TFireBytes{std::string(1, '\0')}},
    {"TEXT", "''", ""},
    {"STRING", "7", std::int64_t{7}},  // NUMERIC affinity: SQLite keeps the integer
};

// For each case, src and dst get the same declared type. The value read from src goes through a
// snapshot and is checked, then is bound into dst. A value that changed kind or digits anywhere on
// that path fails. Both tables are dropped first because all cases share one database.
TEST_F(SqliteTableTest, EveryStoredValueRoundTripsExactlyThroughASnapshotAndBack) {
    for (const StoredCase& c : kStoredCases) {
        SCOPED_TRACE(std::string(c.declared) + " holding " + c.literal);
        Exec(
            "DROP TABLE IF EXISTS src; DROP TABLE IF EXISTS dst;"
            "CREATE TABLE src (k INTEGER PRIMARY KEY, v " +
            std::string(c.declared) + "); CREATE TABLE dst (k INTEGER PRIMARY KEY, v " +
            c.declared + "); INSERT INTO src VALUES (1, " + c.literal + ")");
        TFireMemTable read = Read("SELECT v FROM src");
        TFireMemTable received = ThroughSnapshot(read);
        const TFireValue value = Only(received);
        EXPECT_EQ(value, c.expected) << value.AsText();

        // SQLite numbers parameters from 1, so index 1 is the single parameter :v.
        Statement insert = Prepare(db.get(), "INSERT INTO dst VALUES (1, :v)");
        BindValue(insert.get(), 1, value);
        ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
        // dst must store the same class and literal as src, for example "integer:42" for INTEGER
        // 42 or "blob:X'00FF'" for the two-byte blob.
        EXPECT_EQ(Stored("dst"), Stored("src"));
    }
}

// Row 1 is a real leap day and row 3 is text that is no date at all. Only row 2, whose date does
// not exist because 2023 is no leap year, is expected in the message, with rows counted from 1.
TEST_F(SqliteTableTest, AnImpossibleDateIsRefusedNamingItsRowAndField) {
    Exec(
        "CREATE TABLE t (k INTEGER PRIMARY KEY, Added DATETIME);"
        "INSERT INTO t VALUES (1, '2024-02-29'), (2, '2023-02-29 10:00:00'), (3, 'abc')");
    try {
        Read("SELECT k, Added FROM t ORDER BY k");
        // Reached only if Read returned normally. An exception of any type other than
        // std::runtime_error escapes the test.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "第2行字段Added的值无法按其类型保存: 日期时间不存在: 2023-02-29 10:00:00");
    }
}

// v is DATETIME and d is DATE. Date-shaped texts become moments, while the empty string, NULL and
// the integer 1700000000 stay as they were stored.
TEST_F(SqliteTableTest, DateTimeColumnsReadTheirTextsAsMomentsAndKeepOtherValues) {
    Exec(
        "CREATE TABLE t (k INTEGER PRIMARY KEY, v DATETIME, d DATE);"
        "INSERT INTO t VALUES (1, '2024-01-02T03:04:05+08:00', '2024-1-2'),"
        "(2, '', '2024-01-02 03:04:05.678'), (3, NULL, 1700000000)");
    TFireMemTable table = Read("SELECT v, d FROM t ORDER BY k");
    EXPECT_EQ(table.FieldDefs()[0].DataType, TFieldType::ftDateTime);
    EXPECT_EQ(table.FieldDefs()[1].DataType, TFieldType::ftDate);
    // A text without an offset is read as UTC. 2024-01-02 is 1704153600000 ms; adding 03:04:05
    // (11045 s) gives 1704164645000. The +08:00 text subtracts 8 h (28800000 ms) to give
    // 1704135845000. The DATE column keeps the time and the .678 as well.
    const std::vector<std::vector<TFireValue>> expected = {
        {TFireDateTime{1704135845000}, TFireDateTime{1704153600000}},
        {"", TFireDateTime{1704164645678}},
        {{}, std::int64_t{1700000000}}};
    // row counts the visited rows, so the final check catches a table that ends early.
    std::size_t row = 0;
    for (table.First(); !table.Eof(); table.Next(), ++row) {
        EXPECT_EQ(table.Value(0), expected[row][0]) << "row " << row + 1;
        EXPECT_EQ(table.Value(1), expected[row][1]) << "row " << row + 1;
    }
    EXPECT_EQ(row, expected.size());
}

// ms is compared only when kind is dtDateTime; for any other kind the parser must leave its output
// untouched.
struct DateTimeCase {
    const char* text;
    TDateTimeText kind;
    std::int64_t ms = 0;  // for dtDateTime
};

// Accepted: a 4-digit year, a 1- or 2-digit month and day, and an optional time after a space or
// T. The time is hours, 2-digit minutes, optional seconds and fraction, then an optional Z or
// ±hh:mm. A one-digit fraction means tenths (.5 gives 500), and digits past milliseconds are cut,
// not rounded (.678999 gives 678). -05:30 adds 19800000 ms. Well-shaped texts with out-of-range
// parts are dtImpossible; anything else is dtNotDateTime.
const std::vector<DateTimeCase> kDateTimeCases = {
    {"2024-01-02", TDateTimeText::dtDateTime, 1704153600000},
    {"2024-01-02 03:04", TDateTimeText::dtDateTime, 1704164640000},
    {"2024-01-02 03:04:05", TDateTimeText::dtDateTime, 1704164645000},
    {"2024-01-02 03:04:05.678", TDateTimeText::dtDateTime, 1704164645678},
    {"2024-01-02T03:04:05.678", TDateTimeText::dtDateTime, 1704164645678},
    {"2024-01-02 03:04:05.5", TDateTimeText::dtDateTime, 1704164645500},
    {"2024-01-02 03:04:05.678999", TDateTimeText::dtDateTime, 1704164645678},
    {"2024-1-2", TDateTimeText::dtDateTime, 1704153600000},
    {"2024-1-2 3:04:05", TDateTimeText::dtDateTime, 1704164645000},
    {"2024-01-02T03:04:05Z", TDateTimeText::dtDateTime, 1704164645000},
    {"2024-01-02 03:04Z", TDateTimeText::dtDateTime, 1704164640000},
    {"2024-01-02 03:04:05+08:00", TDateTimeText::dtDateTime, 1704135845000},
    {"2024-01-02T03:04:05.250-05:30", TDateTimeText::dtDateTime, 1704184445250},
    {"2024-02-29", TDateTimeText::dtDateTime, 1709164800000},
    {"2000-02-29 00:00:00", TDateTimeText::dtDateTime, 951782400000},
    {"1969-12-31 23:59:59.999", TDateTimeText::dtDateTime, -1},
    {"2024-02-30", TDateTimeText::dtImpossible},
    {"2023-02-29", TDateTimeText::dtImpossible},
    {"1900-02-29", TDateTimeText::dtImpossible},
    {"2024-04-31", TDateTimeText::dtImpossible},
    {"2024-13-01", TDateTimeText::dtImpossible},
    {"2024-00-10", TDateTimeText::dtImpossible},
    {"2024-01-00", TDateTimeText::dtImpossible},
    {"2024-01-02 24:00", TDateTimeText::dtImpossible},
    {"2024-01-02 03:60", TDateTimeText::dtImpossible},
    {"2024-01-02 03:04:60", TDateTimeText::dtImpossible},
    {"2024-01-02 03:04+15:00", TDateTimeText::dtImpossible},
    {"2024-01-02 03:04+08:60", TDateTimeText::dtImpossible},
    {"", TDateTimeText::dtNotDateTime},
    {"abc", TDateTimeText::dtNotDateTime},
    {"02/01/2024", TDateTimeText::dtNotDateTime},
    {"24-01-02", TDateTimeText::dtNotDateTime},
    {"2024-001-02", TDateTimeText::dtNotDateTime},
    {" 2024-01-02", TDateTimeText::dtNotDateTime},
    {"2024-01-02 ", TDateTimeText::dtNotDateTime},
    {"2024-01-02T", TDateTimeText::dtNotDateTime},
    {"2024-01-02 03", TDateTimeText::dtNotDateTime},
    {"2024-01-02 03:4", TDateTimeText::dtNotDateTime},
    {"2024-01-02 03:04:05.", TDateTimeText::dtNotDateTime},
    {"2024-01-02 03:04:05 +08:00", TDateTimeText::dtNotDateTime},
    {"2024-01-02 03:04:05+0800", TDateTimeText::dtNotDateTime},
    {"2024-01-02Z", TDateTimeText::dtNotDateTime},
    {"2460311.5", TDateTimeText::dtNotDateTime},
    {"03:04:05", TDateTimeText::dtNotDateTime},
};

// when starts at 12345 so the test can tell whether the parser wrote to it. Any text that is not a
// valid moment must leave it at 12345.
TEST(SqliteDateTimeTextTest, CommonFormsAreReadImpossibleMomentsAndOtherTextsToldApart) {
    for (const DateTimeCase& c : kDateTimeCases) {
        TFireDateTime when{12345};
        EXPECT_EQ(ParseDateTimeText(c.text, when), c.kind) << '"' << c.text << '"';
        EXPECT_EQ(when.msSinceEpoch, c.kind == TDateTimeText::dtDateTime ? c.ms : 12345)
            << '"' << c.text << '"';
    }
}

// DateTimeText's output must parse back exactly. The cases include -1 (one millisecond before the
// epoch) and 253402300799999, the last millisecond of the year 9999.
TEST(SqliteDateTimeTextTest, TheWrittenFormReadsBackToTheSameMoment) {
    for (const std::int64_t ms : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1704164645678},
                                  std::int64_t{951782400000}, std::int64_t{253402300799999}}) {
        TFireDateTime back;
        ASSERT_EQ(ParseDateTimeText(DateTimeText(TFireDateTime{ms}), back),
                  TDateTimeText::dtDateTime)
            << ms;
        EXPECT_EQ(back.msSinceEpoch, ms);
    }
}

// A date-time parameter arrives in the client's writer form, whose
// milliseconds have no leading zeros: ".5Z" is 5 ms.
TEST_F(SqliteTableTest, DateTimeParametersKeepTheirMilliseconds) {
    // 005, 050 and 500 ms differ only in the place of their zeros, so each is checked apart from
    // the plain 000 and 999.
    for (const std::int64_t ms :
         {std::int64_t{1704164645005}, std::int64_t{1704164645050}, std::int64_t{1704164645500},
          std::int64_t{1704164645000}, std::int64_t{1704164645999}}) {
        Json params = Json::array();
        // The parameter is built through ParamValueToJson, as a client sends it, with its field
        // type given as the integer value of ftDateTime.
        params.push_back({{"ParamName", "d"},
                          {"ParamValue", ParamValueToJson(TFireValue(TFireDateTime{ms}))},
                          {"ParamFieldType", static_cast<int>(TFieldType::ftDateTime)}});
        Statement statement = Prepare(db.get(), "SELECT :d");
        // SELECT :d returns the bound value unchanged, so the text it yields shows exactly what
        // binding the parameter named d produced.
        BindRequestParams(statement.get(), params);
        ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
        TFireDateTime stored;
        ASSERT_EQ(ParseDateTimeText(ColumnText(statement.get(), 0), stored),
                  TDateTimeText::dtDateTime)
            << params.dump();
        EXPECT_EQ(stored.msSinceEpoch, ms) << params.dump();
    }
}

struct DeclaredCase {
    const char* declared;
    TFieldType type;
    int size;
};

// TINYINT(1) stays ftLargeint rather than ftBoolean. DECIMAL and NUMERIC are ftFloat, and TIME is
// text. A string type gets a size only from a positive length that fits, spaces allowed as in "( 8
// )". CHAR(0), an oversized length or no length at all gives ftWideMemo.
const std::vector<DeclaredCase> kDeclaredCases = {
    {"INTEGER", TFieldType::ftLargeint, 0},
    {"BIGINT", TFieldType::ftLargeint, 0},
    {"TINYINT(1)", TFieldType::ftLargeint, 0},
    {"FLOATING POINT", TFieldType::ftLargeint, 0},  // "INT" first, as SQLite's affinity
    {"BOOLEAN", TFieldType::ftBoolean, 0},
    {"bit", TFieldType::ftBoolean, 0},
    {"BIT(1)", TFieldType::ftBoolean, 0},
    {"DATETIME", TFieldType::ftDateTime, 0},
    {"SMALLDATETIME", TFieldType::ftDateTime, 0},
    {"TIMESTAMP", TFieldType::ftDateTime, 0},
    {"DATE", TFieldType::ftDate, 0},
    {"TIME", TFieldType::ftWideMemo, 0},
    {"MONEY", TFieldType::ftCurrency, 0},
    {"REAL", TFieldType::ftFloat, 0},
    {"DOUBLE PRECISION", TFieldType::ftFloat, 0},
    {"FLOAT", TFieldType::ftFloat, 0},
    {"DECIMAL(10,2)", TFieldType::ftFloat, 0},
    {"NUMERIC", TFieldType::ftFloat, 0},
    {"BLOB", TFieldType::ftBlob, 0},
    {"VARBINARY(16)", TFieldType::ftBlob, 0},
    {"IMAGE", TFieldType::ftBlob, 0},
    {"VARCHAR(20)", TFieldType::ftWideString, 20},
    {"NVARCHAR( 8 )", TFieldType::ftWideString, 8},
    {"CHAR(99999999999)", TFieldType::ftWideMemo, 0},
    {"CHAR(0)", TFieldType::ftWideMemo, 0},
    {"VARCHAR", TFieldType::ftWideMemo, 0},
    {"TEXT", TFieldType::ftWideMemo, 0},
    {"GUID", TFieldType::ftWideMemo, 0},
};

// Every type goes into one table as columns c0, c1 and so on. The table has no rows, so the field
// types come from the declared types alone.
TEST_F(SqliteTableTest, DeclaredColumnTypesGiveTheDocumentedFieldTypes) {
    std::string columns;
    for (std::size_t i = 0; i < kDeclaredCases.size(); ++i) {
        columns += (i ? ", c" : "c") + std::to_string(i) + " " + kDeclaredCases[i].declared;
    }
    Exec("CREATE TABLE t (" + columns + ")");
    TFireMemTable table = Read("SELECT * FROM t");
    ASSERT_EQ(table.FieldCount(), static_cast<int>(kDeclaredCases.size()));
    for (std::size_t i = 0; i < kDeclaredCases.size(); ++i) {
        const TFireFieldDef& def = table.FieldDefs()[i];
        EXPECT_EQ(def.Name, "c" + std::to_string(i));
        EXPECT_EQ(def.DataType, kDeclaredCases[i].type) << kDeclaredCases[i].declared;
        EXPECT_EQ(def.Size, kDeclaredCases[i].size) << kDeclaredCases[i].declared;
    }
}

// Columns without a declared type take the kind of their first non-null value in result order. i
// skips row 1's NULL and meets integer 2, and untyped meets 2.5. n is NULL in every row, so it
// falls back to ftWideMemo.
TEST_F(SqliteTableTest, ExpressionsTakeTheKindOfTheirFirstNonNullValue) {
    Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, untyped)");
    Exec("INSERT INTO t VALUES (1, NULL), (2, 2.5), (3, 'x')");
    TFireMemTable table = Read(
        "SELECT CASE k WHEN 1 THEN NULL ELSE k END AS i, untyped, x'00' AS b, 'a' || k AS s, "
        "NULL AS n FROM t ORDER BY k");
    const std::vector<TFieldType> expected = {TFieldType::ftLargeint, TFieldType::ftFloat,
                                              TFieldType::ftBlob, TFieldType::ftWideMemo,
                                              TFieldType::ftWideMemo};
    ASSERT_EQ(table.FieldCount(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table.FieldDefs()[i].DataType, expected[i]) << table.FieldDefs()[i].Name;
    }
    // The values of an expression stay as stored, whatever kind came first.
    table.Locate(3);
    // The field is ftFloat because of 2.5, yet the later 'x' is kept as text, not turned into a
    // number.
    EXPECT_EQ(table.FieldByName("untyped"), TFireValue("x"));

    // WHERE 0 yields no rows, so there is no value to take a kind from, and k + 1 falls back to
    // ftWideMemo.
    TFireMemTable empty = Read("SELECT k + 1 AS next FROM t WHERE 0");
    EXPECT_EQ(empty.FieldDefs()[0].DataType, TFieldType::ftWideMemo);
    EXPECT_EQ(empty.RecordCount(), 0);
}

// UPDATE and DELETE return no columns. Read must throw before running them, which Stored confirms
// by finding row 1 still holding 'a'.
TEST_F(SqliteTableTest, AStatementWithoutColumnsIsRefusedBeforeItRuns) {
    Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
    for (const char* sql : {"UPDATE t SET v = 'changed'", "DELETE FROM t"}) {
        try {
            Read(sql);
            ADD_FAILURE() << sql << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("不返回任何列")) << sql;
        }
    }
    EXPECT_EQ(Stored("t"), (std::vector<std::string>{"text:'a'"}));
}

}  // namespace
}  // namespace tessaro::dataserver
