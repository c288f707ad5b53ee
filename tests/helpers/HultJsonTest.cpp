// Hult's JSON helpers: rows of in-memory tables as JSON, the small JSON text
// operations, and tables described by JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/Hultu.h"

namespace tessaro {
namespace {

using nlohmann::ordered_json;

// Each case builds a one-field open table with one row and checks the exact text ToJson writes.
// This pins four-decimal rounding of 1.234567, 0.1+0.2 written as 0.3, a BCD integer written with
// ".0", 0 read as false, string escaping, datetimes from milliseconds since 1970, and blobs in
// base64.
TEST(HultToJsonTest, WritesEachFieldKindAndFiltersNamesBySubstring) {
    struct Case {
        TFieldType type;
        TFireValue value;
        std::string json;
    };
    const Case cases[] = {
        {TFieldType::ftInteger, 42, "42"},
        {TFieldType::ftLargeint, std::int64_t{-9000000000}, "-9000000000"},
        {TFieldType::ftSmallint, 2.0, "2"},  // a whole double in an integer field
        {TFieldType::ftFloat, 1.234567, "1.2346"},
        {TFieldType::ftCurrency, 0.1 + 0.2, "0.3"},
        {TFieldType::ftBCD, 7, "7.0"},
        {TFieldType::ftBoolean, true, "true"},
        {TFieldType::ftBoolean, 0, "false"},
        {TFieldType::ftString, "引号\"", "\"引号\\\"\""},
        {TFieldType::ftString, 12, "\"12\""},
        {TFieldType::ftDateTime, TFireDateTime{86400000}, "\"1970-01-02 00:00:00\""},
        {TFieldType::ftBlob, TFireBytes{"\x01\xff"}, "\"Af8=\""},
        {TFieldType::ftString, TFireValue(), "null"},
    };
    for (const Case& c : cases) {
        TFireMemTable table;
        table.FieldDefs() = {{.Name = "F", .DataType = c.type}};
        table.Open();
        table.AppendRecord({c.value});
        // The field type is streamed so a failing case shows which kind broke.
        EXPECT_EQ(Hult::ToJson(table, "").dump(), "{\"F\":" + c.json + "}")
            << static_cast<int>(c.type);
    }

    TFireMemTable table;
    table.FieldDefs() = {{.Name = "ID", .DataType = TFieldType::ftInteger},
                         {.Name = "Nam", .DataType = TFieldType::ftString},
                         {.Name = "Code", .DataType = TFieldType::ftString}};
    // A closed table and an open one with no current row both give an empty object instead of
    // throwing.
    EXPECT_EQ(Hult::ToJson(table, "").dump(), "{}") << "closed";
    table.Open();
    EXPECT_EQ(Hult::ToJson(table, "").dump(), "{}") << "no row";
    table.AppendRecord({1, "a", "c1"});
    table.AppendRecord({2, "b", "c2"});
    // First puts the cursor on row 1, which ToJson writes. The name test also ignores case, since
    // "ID" matches "id" and "Nam" matches "Name", while "Code" is left out.
    table.First();
    // "nam" occurs in "id,name": a substring test, as the callers rely on.
    EXPECT_EQ(Hult::ToJson(table, "id,Name").dump(), R"({"ID":1,"Nam":"a"})");
    table.Next();
    // toJsonDB writes every row as an array of objects whatever the cursor, applies the same name
    // filter, and returns text rather than a json value.
    EXPECT_EQ(Hult::toJsonDB(table, "code"), R"([{"Code":"c1"},{"Code":"c2"}])");
    // RecNo counts from 1: Next moved the cursor to the second row, and the dump must leave it
    // there.
    EXPECT_EQ(table.RecNo(), 2) << "the cursor stays where it was";
    TFireMemTable closed;
    closed.FieldDefs() = table.FieldDefs();
    // A table never opened gives "[]", and the next check shows toJsonDB leaves it active
    // afterwards.
    EXPECT_EQ(Hult::toJsonDB(closed, ""), "[]");
    EXPECT_TRUE(closed.Active());
}

TEST(HultJsonTextTest, AddsParsesAndNamesMembers) {
    const std::pair<std::string, std::string> adds[] = {
        {R"([{"a":1}])", R"([{"b":2},{"a":1}])"},
        {"[]", R"([{"b":2}])"},
        {"[ ]", R"([{"b":2} ])"},
        {"", R"([{"b":2}])"},
    };
    // ToJsonAdd splices the new object right after the opening bracket, so "[ ]" keeps its space
    // before the closing bracket, and an empty string becomes a one-element array.
    for (const auto& [array, expected] : adds) {
        EXPECT_EQ(Hult::ToJsonAdd(array, R"({"b":2})"), expected) << array;
    }

    const std::pair<std::string, std::string> parses[] = {
        {R"([{"a":1,"b":"x"}])", R"({"a":1,"b":"x"})"},
        {R"({"s":"[k]","n":[1]})", R"({"s":"[k]","n":1})"},  // strings keep their brackets
        {R"([{"a":1},{"a":2}])", R"({"a":1})"},
        {R"({"q":"\"]"})", R"({"q":"\"]"})"},
        {"[", "null"},
        {"not json", "null"},
    };
    // Json returns the first object of an array and turns the one-element member array into its
    // value 1. Unparseable text gives null instead of throwing.
    for (const auto& [text, expected] : parses) {
        EXPECT_EQ(Hult::Json(text).dump(), expected) << text;
    }

    // Only top-level keys are listed, in their written order (ordered_json keeps it), so the
    // nested "y" is not; a non-object gives an empty list.
    EXPECT_EQ(Hult::getJsonFieldNames(ordered_json::parse(R"({"z":1,"a":{"y":2},"m":3})")),
              (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE(Hult::getJsonFieldNames(ordered_json::parse("[1]")).empty());
}

TEST(HultDBCreateTest, DefinesFieldsFromColsAndRefusesBadDescriptions) {
    TFireMemTable table;
    table.FieldDefs() = {{.Name = "old"}};
    table.Open();
    table.AppendRecord({"row"});
    // DBCreate replaces the definitions of an open table that holds a row. Type names match
    // regardless of case, with "AutoInc" becoming ftInteger, and size and Required accept numbers,
    // numeric strings or booleans, where the string "false" reads as false.
    ASSERT_TRUE(Hult::DBCreate(table, R"({"Cols":[
        {"FieldName":"id","FieldType":"AutoInc","FieldSize":0,"Required":true},
        {"FieldName":"name","FieldType":"string","FieldSize":"40","Required":"false"},
        {"FieldName":"paid","FieldType":"Currency"},
        {"FieldName":"ok","FieldType":"Boolean","Required":1}]})"));
    const std::vector<TFireFieldDef> expected{
        {.Name = "id", .DataType = TFieldType::ftInteger, .Required = true},
        {.Name = "name", .DataType = TFieldType::ftString, .Size = 40},
        {.Name = "paid", .DataType = TFieldType::ftCurrency},
        {.Name = "ok", .DataType = TFieldType::ftBoolean, .Required = true}};
    EXPECT_EQ(table.FieldDefs(), expected);
    EXPECT_TRUE(table.Active());
    // The old row is gone and the table is open again on the new fields.
    EXPECT_EQ(table.RecordCount(), 0);

    const std::string refused[] = {
        R"({"Cols":[{"FieldName":"x","FieldType":"Nonsense"}]})",
        R"({"Cols":[{"FieldName":"x"}]})",
        R"({"Cols":[{"FieldName":"x","FieldType":"String","FieldSize":"big"}]})",
        R"({"Cols":{}})",
        R"([])",
        "{",
    };
    // Refused are an unknown type, a missing type, a non-numeric size, Cols not an array, a top
    // level not an object, and unparseable text; each throws before the existing definitions
    // change.
    for (const std::string& description : refused) {
        EXPECT_THROW(Hult::DBCreate(table, description), TLocalDbError) << description;
        EXPECT_EQ(table.FieldDefs(), expected) << "a refused description changes nothing";
    }
    // An empty Cols array is not an error but returns false and leaves the table closed.
    EXPECT_FALSE(Hult::DBCreate(table, R"({"Cols":[]})"));
    EXPECT_FALSE(table.Active());
}

}  // namespace
}  // namespace tessaro
