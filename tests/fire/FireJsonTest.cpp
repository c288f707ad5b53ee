#include "fire/FireJson.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(FireJson, WritesCompactWithKeysInFirstSetOrder) {
    Json body;
    body["Token"] = "";
    body["Time"] = "2026-12-14 05:00:00";
    body["Sign"] = "AB";
    body["Token"] = "T";  // setting again keeps the first position
    EXPECT_EQ(JsonDump(body), R"({"Token":"T","Time":"2026-12-14 05:00:00","Sign":"AB"})");
}

TEST(FireJson, ReadsMembersByTheTextRules) {
    const Json j = Json::parse(
        R"({"s":"x","t":true,"f":false,"n":12,"d":1.5,"z":null,"o":{"a":1},"ns":"42","bad":"4x"})");
    const struct {
        const char* key;
        std::string text;
        long long number;
    } cases[] = {
        {"s", "x", 0},    {"t", "true", 0},   {"f", "false", 0},      {"n", "12", 12},
        {"d", "1.5", 1},  {"z", "", 0},       {"o", R"({"a":1})", 0}, {"ns", "42", 42},
        {"bad", "4x", 0}, {"missing", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonText(j, c.key), c.text) << c.key;
        EXPECT_EQ(JsonInt(j, c.key), c.number) << c.key;
    }
    EXPECT_EQ(JsonText(Json::array(), "s"), "");
}

TEST(FireJson, EnvelopeRule) {
    const struct {
        std::string reply;
        bool ok;
        std::string error;
    } cases[] = {
        {R"({"ResultBool":true,"ResultOut":"o"})", true, ""},
        {R"({"ResultBool":"true","ResultOut":"o"})", true, ""},
        {R"({"ResultBool":false,"ResultMsg":"m"})", false, "错误:m"},
        {R"({"ResultBool":"false","ResultMsg":"m"})", false, "错误:m"},
        {R"({"ResultBool":"TRUE","ResultMsg":"m"})", false,
         R"(错误:{"ResultBool":"TRUE","ResultMsg":"m"})"},
        {R"({"other":1})", false, R"(错误:{"other":1})"},
    };
    for (const auto& c : cases) {
        const ResultEnvelope envelope = ReadResultEnvelope(Json::parse(c.reply), c.reply);
        EXPECT_EQ(envelope.ok, c.ok) << c.reply;
        EXPECT_EQ(envelope.errorText, c.error) << c.reply;
    }
}

TEST(FireJson, ParseJsonObjectRefusesOtherTexts) {
    EXPECT_THROW(ParseJsonObject("not json"), std::runtime_error);
    EXPECT_THROW(ParseJsonObject("[1,2]"), std::runtime_error);
    EXPECT_THROW(ParseJsonObject(R"({"a":)"), std::runtime_error);
    EXPECT_EQ(JsonText(ParseJsonObject(R"({"a":"b"})"), "a"), "b");
}

}  // namespace
}  // namespace tessaro
