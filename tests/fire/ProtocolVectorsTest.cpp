// The worked examples of docs/protocol.md, computed again with the client
// library's own routines: a change to an encoding breaks these tests before
// the document can describe bytes the program no longer sends.
#include <gtest/gtest.h>

#include <string>

#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireDataSet.h"
#include "fire/FireMemTable.h"
#include "fire/FireMyDataInfo.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"

namespace tessaro {
namespace {

// The running example of the document: the open request of
// OpenData("SELECT GRID, ywzt FROM ZtddDB WHERE GRID = :grid", "grid,DEMO-0001")
// with the main database code "Tess2", and its reply from the demo server.
constexpr const char* kExampleSql = "SELECT GRID, ywzt FROM ZtddDB WHERE GRID = :grid";
// Transport form of the example query text with the CR LF that SetSQLText appends, so the same
// string doubles as the last case of SqlTransportEncoding and as the OpenSQL value inside
// kExampleOpenBody.
constexpr const char* kExampleOpenSql =
    "R=koRQEDIkglVm0chnFpUDkIU9gARC1RJJUVRNIdSQIleQRJTBdGaSPlgn3HsUSEUUM0";
// Exact bytes ToQueryJson must produce for ExampleOpenRequest: key order, empty TranID, both
// paging values at -1 and the parameter's two type codes at 0 are all part of the comparison.
constexpr const char* kExampleOpenBody =
    R"({"Datas":[{"TranID":"","ZTCode":"Tess2",)"
    R"("OpenSQL":"R=koRQEDIkglVm0chnFpUDkIU9gARC1RJJUVRNIdSQIleQRJTBdGaSPlgn3HsUSEUUM0",)"
    R"("PageSize":-1,"PageIndex":-1,"Params":[{"ParamName":"grid","ParamValue":"DEMO-0001",)"
    R"("ParamFieldType":0,"ParamType":0}]}]})";
// "data0" of the reply: fields GRID (ftWideMemo) and ywzt (ftLargeint), one row.
constexpr const char* kExampleData0 =
    "VEZTTgEAAwIAAAAEAAAAR1JJRCcAAAAAAAAEAAAAeXd6dBkAAAAAAAABAAAAAAUJAAAAREVNTy0w\r\n"
    "MDAxAwYAAAAAAAAA";
// The reply nests a second JSON document as the string ResultOut, so its quotes are escaped once
// and the CR LF inside data0 twice; the inner data0 matches kExampleData0.
constexpr const char* kExampleOpenReply =
    R"({"ResultBool":true,"ResultOut":"{\"Datas\":[{\"OutCount\":1,\"OutMode\":\"stream\",)"
    R"(\"data0\":\"VEZTTgEAAwIAAAAEAAAAR1JJRCcAAAAAAAAEAAAAeXd6dBkAAAAAAAABAAAAAAUJAAAAREVNTy0w)"
    R"(\\r\\nMDAxAwYAAAAAAAAA\"}]}","ResultMsg":""})";
// "SaveData" of the save example: the row DEMO-0001 with ywzt changed from 6
// to 8, store items meta and delta.
constexpr const char* kExampleSaveData =
    "VEZTTgEABQIAAAAEAAAAR1JJRCcAAAAAAAAEAAAAeXd6dBkAAAAAAAABAAAAAgUJAAAAREVNTy0w\r\n"
    "MDAxAwgAAAAAAAAABQkAAABERU1PLTAwMDEDBgAAAAAAAAA=";

// Builds the descriptor shared by the request-body test and the reply-loading test, so both work
// from one query.
TFireMyDataInfo ExampleOpenRequest() {
    // As TFireQuery::OpenData fills the descriptor.
    TFireMyDataInfo info;
    info.SetSQLText(kExampleSql);
    // Emptying the list first leaves the grid pair as the only entry of the body's Params array.
    info.Params().Clear();
    // The "name,value" text becomes ParamName grid and ParamValue DEMO-0001 in the body.
    info.AddParams("grid,DEMO-0001");
    // Appears in the body as ZTCode.
    info.DatabaseCode = "Tess2";
    return info;
}

// Each case ties three routines together: the plain Base64 text, EncodeSQL's transport form, and
// DecodeSQL turning that form back into the original; the empty case must stay empty in all three.
TEST(ProtocolVectors, SqlTransportEncoding) {
    const struct {
        const char* sql;
        const char* base64;
        const char* encoded;
    } cases[] = {
        {"", "", ""},
        {"abc", "YWJj", "JjYW"},
        {"select 1", "c2VsZWN0IDE=", "N=0EIDcVZWs2"},
        {"SELECT GRID, ywzt FROM ZtddDB WHERE GRID = :grid\r\n",
         "U0VMRUNUIEdSSUQsIHl3enQgRlJPTSBadGRkREIgV0hFUkUgR1JJRCA9IDpncmlkDQo=", kExampleOpenSql},
    };
    // Streaming the SQL on failure names the case that broke.
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.sql, false), c.base64) << c.sql;
        EXPECT_EQ(EncodeSQL(c.sql), c.encoded) << c.sql;
        EXPECT_EQ(DecodeSQL(c.encoded), c.sql) << c.sql;
    }
}

TEST(ProtocolVectors, OpenRequestBody) {
    const TFireMyDataInfo info = ExampleOpenRequest();
    EXPECT_EQ(info.SQLText(), std::string(kExampleSql) + "\r\n");  // every line ends in CR LF
    // A single changed character in the body also changes the URL signature, since the body is
    // part of that MD5 input.
    EXPECT_EQ(info.ToQueryJson(), kExampleOpenBody);
}

// The credentials are fixed sample values, so the MD5 results stay the same on every run.
TEST(ProtocolVectors, Signatures) {
    const std::string token = "5F0B6E1C9A2D4E7F8091A2B3C4D5E6F7";
    const std::string privateKey = "A1BA13C7DCAF8846544503BE9A28BE30";
    const std::string secret = "0123456789ABCDEF0123456789ABCDEF";
    const std::string time = "2026-12-01 09:30:00";
    const struct {
        const char* what;
        std::string md5Input;
        const char* sign;
    } cases[] = {
        {"URL signature", token + time + kExampleOpenBody + privateKey + secret,
         "6EB64147C268B8DB66FF1F7F47DBFC83"},
        {"first connect (empty token)", "" + time + secret, "9515C890B529421433949F01187601EB"},
    };
    for (const auto& c : cases) {
        // The second argument requests the uppercase hex form that the expected signatures use.
        EXPECT_EQ(StrToMD5(c.md5Input, true), c.sign) << c.what;
    }
    const std::string url = "http://127.0.0.1:8090/fire/datahelp/opendatas?token=" + token +
                            "&time=" + time + "&sign=6EB64147C268B8DB66FF1F7F47DBFC83";
    // Only the space in the time value becomes %20; the colons, '?', '&' and '=' pass through
    // unchanged.
    EXPECT_EQ(platform::EncodeUrlForTransport(url),
              "http://127.0.0.1:8090/fire/datahelp/opendatas?token="
              "5F0B6E1C9A2D4E7F8091A2B3C4D5E6F7&time=2026-12-01%2009:30:00"
              "&sign=6EB64147C268B8DB66FF1F7F47DBFC83");
}

// The body is sized to exceed the plain-body limit by exactly one UTF-16 unit, the smallest body
// that takes the compressed path.
TEST(ProtocolVectors, CompressedBody) {
    const std::string body =
        R"({"Cache":"Add","Key":"10001","Val":")" + std::string(987, 'x') + R"("})";
    // The frame text is 38 characters, 36 before the x run and 2 after it, so 38 + 987 = 1025
    // units, which fixes kPlainBodyLimit at 1024.
    ASSERT_EQ(Utf16Length(body), TFireConnection::kPlainBodyLimit + 1);
    const std::string utf16 = Utf8ToUtf16LE(body);
    // 1025 UTF-16 units of 2 bytes each give 2050 bytes.
    ASSERT_EQ(utf16.size(), 2050u);
    const std::string packed = ZCompress(utf16);
    const unsigned char expected[] = {
        0x78, 0x9C, 0xAB, 0x66, 0x50, 0x62, 0x70, 0x66, 0x48, 0x64, 0x48, 0x66, 0xC8, 0x60, 0x48,
        0x05, 0xB2, 0xAD, 0x80, 0xD8, 0x91, 0x21, 0x05, 0x08, 0x95, 0x18, 0x74, 0x80, 0xD8, 0x1B,
        0x28, 0x5A, 0x09, 0x15, 0x37, 0x64, 0x30, 0x00, 0x43, 0x43, 0xA8, 0x5C, 0x18, 0x50, 0x5F,
        0x0E, 0x54, 0xAE, 0x62, 0x14, 0x8E, 0xC2, 0x51, 0x38, 0x0A, 0x47, 0xE1, 0x28, 0x1C, 0x85,
        0x43, 0x04, 0x2A, 0x31, 0xD4, 0x32, 0x00, 0x00, 0xBF, 0xBE, 0xD8, 0x69};
    EXPECT_EQ(packed, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    // ZDecompress is told the original length, here 2050, and the round trip through UTF-8 must
    // return the body unchanged.
    EXPECT_EQ(Utf16LEToUtf8(ZDecompress(packed, utf16.size())), body);
}

// Builds the reply's data0 from a table and then loads the reply into a query, so both directions
// of the snapshot format are checked against one string.
TEST(ProtocolVectors, OpenReplySnapshotAndItsLoading) {
    TFireMemTable table;
    TFireFieldDef grid;
    grid.Name = "GRID";
    grid.DataType = TFieldType::ftWideMemo;
    TFireFieldDef state;
    state.Name = "ywzt";
    state.DataType = TFieldType::ftLargeint;
    table.FieldDefs() = {grid, state};
    table.Open();
    table.AppendRecord({std::string("DEMO-0001"), std::int64_t{6}});
    table.CommitUpdates();
    table.SetStoreItems(siMeta | siData);
    const std::string snapshot = table.SaveToSnapshot();
    // A 69-byte snapshot gives 69 / 3 * 4 = 92 Base64 characters, split as 76 + 16 around the line
    // break.
    EXPECT_EQ(snapshot.size(), 69u);
    EXPECT_EQ(StreamToBase64(snapshot), kExampleData0);  // CR LF after 76 characters

    TFireQuery query;
    query.DataInfo() = ExampleOpenRequest();
    TFireConnection connection;
    std::string error;
    // One query with one flag; on failure, error carries the message that the assertion prints.
    ASSERT_TRUE(connection.LoadDatasResult({&query}, {false}, error, kExampleOpenReply)) << error;
    // The reply's OutCount of 1 must end up here.
    EXPECT_EQ(query.DataInfo().PageTotalCount, 1);
    EXPECT_EQ(query.FieldByName("GRID").AsText(), "DEMO-0001");
    EXPECT_EQ(query.FieldByName("ywzt").As<std::int64_t>(), 6);

    // Changing ywzt from 6 to 8 and storing meta plus delta yields the SaveData payload of the
    // save example.
    query.Edit();
    query.SetFieldByName("ywzt", std::int64_t{8});
    query.Post();
    query.SetStoreItems(siMeta | siDelta);
    EXPECT_EQ(StreamToBase64(query.SaveToSnapshot()), kExampleSaveData);
}

// Judging by the expected output, "cache" and "PageSize" become top-level keys, other names go
// under ModuleParam, only the first comma splits a pair, ";;" stands for a literal ';', and the
// last ModuleParam value ends in a space.
TEST(ProtocolVectors, ParameterTextAsJson) {
    TFireConnection connection;
    const struct {
        const char* text;
        const char* json;
    } cases[] = {
        {"grid,DEMO-0001;ywzt,7", R"({"ModuleParam":{"grid":"DEMO-0001","ywzt":"7 "}})"},
        {"cache,1001_10031;PageSize,20;note,a,b;;c",
         R"({"Cache":"1001_10031","PageSize":"20","ModuleParam":{"note":"a,b;c "}})"},
    };
    // The connection returns a JSON value, and JsonDump fixes its exact text for comparison.
    for (const auto& c : cases) {
        EXPECT_EQ(JsonDump(connection.ParamToJson(c.text)), c.json) << c.text;
    }
}

TEST(ProtocolVectors, ParameterValues) {
    const struct {
        TFireValue value;
        const char* json;
    } cases[] = {
        {TFireValue(), "null"},
        {TFireValue(true), "true"},
        {TFireValue(std::int64_t{-42}), "-42"},
        {TFireValue(2.5), "2.5"},
        {TFireValue(std::string("DEMO-0001")), R"("DEMO-0001")"},
        // 2026-12-01 09:30:00 UTC plus 5 and 500 milliseconds.
        {TFireValue(TFireDateTime{1796117400005}), R"("2026-12-01T09:30:00.5Z")"},
        {TFireValue(TFireDateTime{1796117400500}), R"("2026-12-01T09:30:00.500Z")"},
    };
    // An empty TFireValue gives null, and each other kind gives its JSON literal; date-times are
    // written as quoted UTC text.
    for (const auto& c : cases) {
        EXPECT_EQ(JsonDump(ParamValueToJson(c.value)), c.json);
    }
}

}  // namespace
}  // namespace tessaro
