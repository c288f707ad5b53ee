/*
 * Tests cover the text-parameter walker and how FireMyDataInfo and FireConnection turn
 * "name,value;..." text into parameters or JSON members. They also check the SQL transport
 * encoding and the Base64 helpers for round trips and strict input, and the data info's SQL-driven
 * parameter list, its Clear, and its query and stored-procedure JSON. The walker cases pin down
 * how ";", ";;" and "," are split, and the later tests rely on that.
 */
#include "fire/FireMyDataInfo.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"

namespace tessaro {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects every pair the walker reports, in order, so each case compares the whole sequence and
// not just a count.
Pairs Walk(const std::string& text) {
    Pairs pairs;
    ForEachParamPair(text,
                     [&](const std::string& n, const std::string& v) { pairs.emplace_back(n, v); });
    return pairs;
}

// ";" ends a pair and the first "," splits name from value. ";;" stands for a literal ";" that
// goes to the value, later commas stay in the value, and a trailing ";" adds no empty pair.
TEST(ParamText, PairsAreTakenByTheThreeStateWalk) {
    const struct {
        std::string text;
        Pairs pairs;
    } cases[] = {
        {"id,5;name,a;;b", {{"id", "5"}, {"name", "a;b"}}},
        {"list,1,2,3", {{"list", "1,2,3"}}},
        {";id,5", {}},  // a pair with an empty name ends the walk
        {"a,1;", {{"a", "1"}}},
        {" a , b ;c", {{" a ", " b "}, {"c", ""}}},  // spaces kept
        {"x;;y,1", {{"xy", ";1"}}},  // ";;" while reading a name still goes to the value
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Walk(c.text), c.pairs) << c.text;
    }
}

// Only the exact names "cache" and "notice" set CacheKey and NoticeList instead of adding a
// parameter, so "Cache,ck2" becomes a third parameter and CacheKey stays "ck". Values are stored
// as text with ptUnknown, and blank text adds nothing.
TEST(ParamText, AddParamsSetsCacheNoticeAndTextParameters) {
    TFireMyDataInfo info;
    info.AddParams("id,5;name,a;;b");
    info.AddParams("cache,ck;notice,nl");
    info.AddParams("Cache,ck2");
    info.AddParams("   ");
    ASSERT_EQ(info.Params().Count(), 3);
    EXPECT_EQ(info.Params()[0].Name, "id");
    EXPECT_EQ(info.Params()[0].Value, TFireValue("5"));
    EXPECT_EQ(info.Params()[0].ParamType, TParamType::ptUnknown);
    EXPECT_EQ(info.Params()[1].Value, TFireValue("a;b"));
    EXPECT_EQ(info.Params()[2].Name, "Cache");
    EXPECT_EQ(info.CacheKey, "ck");
    EXPECT_EQ(info.NoticeList, "nl");
}

// Known names are matched after trimming and without regard to case (" PageSize ") and become
// top-level members with a fixed spelling. Every other name goes under ModuleParam in lower case
// ("DDH" becomes "ddh"). A later duplicate overwrites an earlier one: Cache ends as "k2", and
// "A,3" replaces "a". Blank text gives "{}".
TEST(ParamText, ParamToJsonSplitsTopLevelAndModuleMembers) {
    const TFireConnection connection;
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"ddh,123", R"({"ModuleParam":{"ddh":"123 "}})"},
        {" PageSize ,20;DDH,1", R"({"PageSize":"20","ModuleParam":{"ddh":"1 "}})"},
        {"a,1;", R"({"ModuleParam":{"a":"1","":""}})"},
        {"   ", "{}"},
        {"ztcode,T2;cache,k;b,2;Cache,k2;cacheout,1;notice,n;pageindex,3;pagerefresh,1",
         R"({"ZTCode":"T2","Cache":"k2","CacheOut":"1","Notice":"n","PageIndex":"3","PageRefresh":"1 ","ModuleParam":{"b":"2"}})"},
        {"a,1;b,2;A,3", R"({"ModuleParam":{"a":"3 ","b":"2"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonDump(connection.ParamToJson(c.text)), c.json) << c.text;
    }
}

// Empty input encodes to empty output, the fixed vectors pin the transport form, and text that
// cannot be decoded throws std::runtime_error.
TEST(EncodeSQL, MatchesTheTransportVectorsAndInverts) {
    EXPECT_EQ(EncodeSQL(""), "");
    EXPECT_EQ(EncodeSQL("abc"), "JjYW");
    EXPECT_EQ(EncodeSQL("a"), "==YQ");
    EXPECT_EQ(Base64Encode("a", false), "YQ==");
    std::string sql;
    // The text grows by one letter per pass, with a multi-byte character added every seventh pass,
    // so round trips are checked over many lengths and byte remainders.
    for (int n = 0; n < 200; ++n) {
        EXPECT_EQ(DecodeSQL(EncodeSQL(sql)), sql) << n;
        sql += static_cast<char>('a' + n % 26);
        if (n % 7 == 0)
            sql += "中";
    }
    EXPECT_THROW(DecodeSQL("!!!!"), std::runtime_error);
}

// 200 bytes give 268 characters. StreamToBase64 breaks the text with CRLF after the first 76 and
// adds no break at the end, and Base64ToStream accepts those breaks.
TEST(Base64, LinesOf76AndStrictDecoding) {
    const std::string bytes(200, '\xAB');
    const std::string text = StreamToBase64(bytes);
    EXPECT_EQ(text.find("\r\n"), 76u);
    EXPECT_EQ(text.substr(text.size() - 2) == "\r\n", false);
    EXPECT_EQ(Base64ToStream(text), bytes);
    const struct {
        std::string text;
        bool ok;
    } cases[] = {{"YQ==", true},  {"YQ", true},    {"Y Q = =", true}, {"Y", false},
                 {"YQ=a", false}, {"Y*Q=", false}, {"=", false}};
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(Base64Decode(c.text), "a") << c.text;
        } else {
            EXPECT_THROW(Base64Decode(c.text), std::runtime_error) << c.text;
        }
    }
    // AnsiStrToStream returns false for empty text and leaves the target as it was.
    std::string stream = "old";
    EXPECT_FALSE(AnsiStrToStream(stream, ""));
    EXPECT_EQ(stream, "old");
    EXPECT_TRUE(AnsiStrToStream(stream, "new"));
    EXPECT_EQ(StreamToAnsiStr(stream), "new");
    EXPECT_EQ(StreamToBytes("\x01\xFF"), (std::vector<std::uint8_t>{1, 255}));
    EXPECT_EQ(StrToBase64("中"), "5Lit");
}

// Each SetSQLText parses markers again, keeping the first spelling of a name and skipping later
// case-insensitive repeats (":A" after ":a"). Values carry over by name without regard to case, so
// 7 set on "A" stays on "a" while the new "b" starts null. SQLText joins the lines with CRLF after
// each.
TEST(DataInfo, SqlChangesRederiveParamsKeepingValues) {
    TFireMyDataInfo info;
    info.SetSQLText("select * from t where a=:A");
    ASSERT_EQ(info.Params().Count(), 1);
    info.Params()[0].Value = 7;
    info.SetSQLText("select * from t where a=:a and b=:b or c=:A");
    ASSERT_EQ(info.Params().Count(), 2);
    EXPECT_EQ(info.Params()[0].Name, "a");
    EXPECT_EQ(info.Params()[0].Value, TFireValue(7));
    EXPECT_EQ(info.Params()[1].Name, "b");
    EXPECT_TRUE(info.Params()[1].Value.IsNull());
    EXPECT_EQ(info.SQLText(), "select * from t where a=:a and b=:b or c=:A\r\n");
    info.SetSQL({});
    EXPECT_EQ(info.Params().Count(), 0);
}

// Clear resets the SQL, parameters, routing keys, paging (-1), flags and RowsAffected, but leaves
// the result fields TableName, Description, PageTotal and ErrMsg as they were.
TEST(DataInfo, ClearResetsOnlyTheRequestPart) {
    TFireMyDataInfo info;
    info.SetSQLText("select :x");
    info.DatabaseCode = "T2";
    info.CacheKey = "k";
    info.NoticeList = "n";
    info.TranID = "t";
    info.PageSize = 20;
    info.PageIndex = 2;
    info.ReturnData = true;
    info.AffectMaxCount = 5;
    info.AffectMustOne = true;
    info.TableName = "tab";
    info.Description = "d";
    info.PageTotal = 3;
    info.ErrMsg = "e";
    info.Clear();
    EXPECT_TRUE(info.SQL().empty());
    EXPECT_EQ(info.Params().Count(), 0);
    EXPECT_EQ(info.DatabaseCode + info.CacheKey + info.NoticeList + info.TranID, "");
    EXPECT_EQ(info.PageSize, -1);
    EXPECT_EQ(info.PageIndex, -1);
    EXPECT_FALSE(info.ReturnData);
    EXPECT_EQ(info.RowsAffected, -1);
    EXPECT_EQ(info.AffectMaxCount, -1);
    EXPECT_FALSE(info.AffectMustOne);
    EXPECT_EQ(info.TableName, "tab");
    EXPECT_EQ(info.Description, "d");
    EXPECT_EQ(info.PageTotal, 3);
    EXPECT_EQ(info.ErrMsg, "e");
}

// Parameters are written in marker order, each with a JSON type taken from its value kind and its
// DataType and ParamType as numbers. A null value becomes JSON null, and OpenSQL carries EncodeSQL
// of the full SQLText.
TEST(DataInfo, QueryAndStoreJsonCarryTypedValuesInOrder) {
    TFireMyDataInfo info;
    info.SetSQLText("select :s, :i, :f, :b, :d, :n");
    info.CacheKey = "ck";
    info.DatabaseCode = "Tess2";
    info.Params()[0].Value = "文本";
    info.Params()[1].Value = std::int64_t{-9000000000};
    info.Params()[1].DataType = TFieldType::ftLargeint;
    info.Params()[1].ParamType = TParamType::ptInput;
    info.Params()[2].Value = 1.5;
    info.Params()[3].Value = true;
    info.Params()[4].Value = TFireDateTime{1765688767005};  // 2025-12-14 05:06:07.005 UTC
    const std::string expectedParams =
        R"([{"ParamName":"s","ParamValue":"文本","ParamFieldType":0,"ParamType":0},)"
        R"({"ParamName":"i","ParamValue":-9000000000,"ParamFieldType":25,"ParamType":1},)"
        R"({"ParamName":"f","ParamValue":1.5,"ParamFieldType":0,"ParamType":0},)"
        R"({"ParamName":"b","ParamValue":true,"ParamFieldType":0,"ParamType":0},)"
        R"({"ParamName":"d","ParamValue":"2025-12-14T05:06:07.5Z","ParamFieldType":0,"ParamType":0},)";
    EXPECT_EQ(info.ToQueryJson(),
              R"({"Cache":"ck","Datas":[{"TranID":"","ZTCode":"Tess2","OpenSQL":")" +
                  EncodeSQL(info.SQLText()) + R"(","PageSize":-1,"PageIndex":-1,"Params":)" +
                  expectedParams +
                  R"({"ParamName":"n","ParamValue":null,"ParamFieldType":0,"ParamType":0}]}]})");

    // ToStoreJson sends null as "0".
    info.StoredProcName = "sp";
    // Index 5 is ":n", the one parameter left null.
    const Json store = Json::parse(info.ToStoreJson());
    EXPECT_EQ(store["Datas"][0]["SPName"], "sp");
    EXPECT_EQ(store["Datas"][0]["SPIsDataOut"], false);
    EXPECT_EQ(store["Datas"][0]["Params"][5]["ParamValue"], "0");

    // A byte value cannot be written: the list ends there, the request goes.
    info.Params()[2].Value = TFireBytes{"raw"};
    // The parameter list stops before the bytes at index 2, so only :s and :i remain.
    const Json query = Json::parse(info.ToQueryJson());
    EXPECT_EQ(query["Datas"][0]["Params"].size(), 2u);
    EXPECT_THROW(info.ToStoreJson(), std::runtime_error);

    // Several queries share one object; the last cache key wins.
    Json shared = Json::object();
    TFireMyDataInfo other;
    other.SetSQLText("select 1");
    other.CacheKey = "second";
    info.ToQueryJson(shared);
    other.ToQueryJson(shared);
    EXPECT_EQ(shared["Datas"].size(), 2u);
    EXPECT_EQ(shared["Cache"], "second");
    EXPECT_FALSE(shared["Datas"][1].contains("Params"));
}

}  // namespace
}  // namespace tessaro
