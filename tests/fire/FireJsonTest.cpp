/*
 * Pins the behaviour of the JSON helpers that the connection uses on requests and replies.
 * JsonDump writes compact text with keys in first-set order, and JsonText, JsonInt and
 * TakeJsonText read members leniently by kind. ReadResultEnvelope turns a parsed reply into ok,
 * out and an error text. ParseJsonObject accepts only an object, keeps the first place and last
 * value of a repeated key, and builds the same tree as Json::parse whichever path it takes. It
 * also refuses nesting at kJsonMaxDepth and more values than JsonValueLimit grants for the text's
 * size, with messages naming the byte count.
 */
#include "fire/FireJson.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tessaro {
namespace {

// Key order follows the first assignment, not sorting, so the dump keeps Token first even though
// it is set again last.
TEST(FireJson, WritesCompactWithKeysInFirstSetOrder) {
    Json body;
    body["Token"] = "";
    body["Time"] = "2026-12-14 05:00:00";
    body["Sign"] = "AB";
    body["Token"] = "T";  // setting again keeps the first position
    EXPECT_EQ(JsonDump(body), R"({"Token":"T","Time":"2026-12-14 05:00:00","Sign":"AB"})");
}

// JsonText gives strings as they are, booleans and numbers as their text, null and missing members
// as "", and objects as their compact dump. JsonInt takes integers, truncates 1.5 to 1, parses the
// numeric string "42", and gives 0 for "4x" and everything else.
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
        // TakeJsonText is called on a fresh copy each time, so every case reads the full object.
        Json taken = j;
        EXPECT_EQ(TakeJsonText(taken, c.key), c.text) << c.key;
    }
    // Reading a key from an array gives "" instead of failing.
    EXPECT_EQ(JsonText(Json::array(), "s"), "");
    Json array = Json::array({"s"});
    EXPECT_EQ(TakeJsonText(array, "s"), "");
}

// ResultBool may be the boolean or the exact strings "true" and "false". "TRUE" and a missing
// ResultBool both fail, with "错误:" followed by the whole reply text as the error.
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

// ReadResultEnvelope must give the same ok, out and errorText whether it is handed a tree to keep
// or a tree it may move from. This includes an object-valued ResultOut and a missing one.
TEST(FireJson, EnvelopeOfAReplyNoLongerNeededIsTheSame) {
    const std::string replies[] = {
        R"({"ResultBool":true,"ResultOut":"o"})",
        R"({"ResultBool":true,"ResultOut":{"Token":"T"}})",
        R"({"ResultBool":true})",
        R"({"ResultBool":false,"ResultOut":"o","ResultMsg":"m"})",
        R"({"other":1})",
    };
    for (const std::string& reply : replies) {
        const ResultEnvelope kept = ReadResultEnvelope(ParseJsonObject(reply), reply);
        Json tree = ParseJsonObject(reply);
        const ResultEnvelope moved = ReadResultEnvelope(std::move(tree), reply);
        EXPECT_EQ(moved.ok, kept.ok) << reply;
        EXPECT_EQ(moved.out, kept.out) << reply;
        EXPECT_EQ(moved.errorText, kept.errorText) << reply;
    }
}

// Texts whose compact form is the text itself come back unchanged.
TEST(FireJson, ParseJsonObjectKeepsEveryValue) {
    // The texts cover every scalar kind, including the largest unsigned 64-bit integer, escaped
    // quotes and backslashes, raw multibyte UTF-8, nested arrays and objects, and keys that are
    // not sorted.
    const std::string texts[] = {
        R"({})",
        R"({"a":null,"b":true,"c":false,"d":-12,"e":18446744073709551615,"f":1.5})",
        R"({"s":"x\"y\\z","t":"中文","u":"","v":"line\nbreak"})",
        R"({"o":{"p":{"q":[1,[2,[3,{}]],[]]}},"z":[{"a":"1"},{"b":"2"}]})",
        R"({"z":1,"a":2,"m":3})",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(JsonDump(ParseJsonObject(text)), text);
    }
}

// A later value replaces the earlier one whole: in the fourth case the last "o" object wins, and
// its own repeated k keeps its first place with the value 5. The rule also applies inside arrays.
TEST(FireJson, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
    const struct {
        std::string text;
        std::string read;
    } cases[] = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":1,"a":2,"a":{"x":[1]}})", R"({"a":{"x":[1]}})"},
        {R"({"b":1,"a":2,"b":3,"c":4,"a":5})", R"({"b":3,"a":5,"c":4})"},
        {R"({"o":{"k":1,"k":2},"o":{"k":3,"j":4,"k":5}})", R"({"o":{"k":5,"j":4}})"},
        {R"({"x":[{"k":1,"k":2}]})", R"({"x":[{"k":2}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonDump(ParseJsonObject(c.text)), c.read) << c.text;
    }
}

// An object of many members is read in one pass: a search of the earlier
// keys for each new one would not end within the test's time.
TEST(FireJson, ReadsAnObjectOfManyMembersInOrder) {
    // Keys run from k300000 down to k1, then k1 repeats with -1. The size stays 300000, the last
    // member reads -1, and k7 holds the i at which 300000 - i = 7.
    constexpr int kMembers = 300000;
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(kMembers - i) + "\":" + std::to_string(i);
    }
    text += ",\"k1\":-1}";
    const Json object = ParseJsonObject(text);
    ASSERT_EQ(object.size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(object.begin().key(), "k" + std::to_string(kMembers));
    EXPECT_EQ(object.back(), -1);
    EXPECT_EQ(JsonInt(object, "k7"), kMembers - 7);
}

// Trailing text and the out-of-range 1e999 count as invalid JSON. Arrays and strings are refused
// as non-objects, and "[1," gets the non-object message even though it is also incomplete.
TEST(FireJson, ParseJsonObjectRefusesOtherTexts) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"not json", "the reply is not valid JSON (8 bytes)"},
        {"", "the reply is not valid JSON (0 bytes)"},
        {R"({"a":)", "the reply is not valid JSON (5 bytes)"},
        {R"({"a":1}x)", "the reply is not valid JSON (8 bytes)"},
        {R"({"a":1e999})", "the reply is not valid JSON (11 bytes)"},
        {"[1,2]", "the reply is not a JSON object (5 bytes)"},
        {R"("text")", "the reply is not a JSON object (6 bytes)"},
        {"[1,", "the reply is not a JSON object (3 bytes)"},
    };
    for (const auto& c : cases) {
        try {
            ParseJsonObject(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

// Opens levels times, writes a 1, then closes levels times. An empty close gives an unclosed text,
// used to check that depth is refused before the missing brackets are found.
std::string Nested(std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + 2);
    for (std::size_t i = 0; i < levels; ++i) {
        text += open;
    }
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) {
        text += close;
    }
    return text;
}

// Nesting is counted with the outer object as the first level.
TEST(FireJson, NestingIsBoundedBeforeATreeIsBuilt) {
    // The {"x": wrapper adds one level. So kJsonMaxDepth - 1 inner levels reach exactly the limit
    // and are accepted, and one more is refused. Each mixed step opens two levels, so
    // kJsonMaxDepth / 2 steps go one over.
    const struct {
        const char* shape;
        std::size_t levels;
        std::string_view open, close;
        bool accepted;
    } cases[] = {
        {"arrays", kJsonMaxDepth - 1, "[", "]", true},
        {"arrays", kJsonMaxDepth, "[", "]", false},
        {"objects", kJsonMaxDepth - 1, R"({"a":)", "}", true},
        {"objects", kJsonMaxDepth, R"({"a":)", "}", false},
        {"mixed", kJsonMaxDepth / 2, R"({"a":[)", "]}", false},
        {"arrays", 1000000, "[", "]", false},  // a text that would overflow the stack of a dump
        {"unclosed", 1000000, "[", "", false},
    };
    for (const auto& c : cases) {
        const std::string text = "{\"x\":" + Nested(c.levels, c.open, c.close) + "}";
        SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.levels));
        if (c.accepted) {
            const Json object = ParseJsonObject(text);
            // The dump of x is the whole text without the 5 characters of {"x": and the closing
            // brace.
            EXPECT_EQ(JsonText(object, "x").size(), text.size() - 6);  // dumps without a crash
        } else {
            try {
                ParseJsonObject(text);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "the reply is nested deeper than 512 levels (" +
                                                     std::to_string(text.size()) + " bytes)");
            }
        }
    }
}

// The largest count of items of an array member that a text may carry,
// each item written as `item` and separated by commas.
std::size_t MostItemsAllowed(std::size_t itemBytes) {
    // fits(n) checks that n items plus the object and the array stay within JsonValueLimit of the
    // text size computed for n items. Doubling finds a power of two that fits, and halving steps
    // then add whatever still fits.
    std::size_t items = 1;
    const auto fits = [&](std::size_t n) {
        const std::size_t textBytes = 7 + n * (itemBytes + 1) - 1;  // {"a":[...]}
        return n + 2 <= JsonValueLimit(textBytes);                  // the object and the array
    };
    while (fits(items * 2)) {
        items *= 2;
    }
    for (std::size_t step = items / 2; step > 0; step /= 2) {
        if (fits(items + step)) {
            items += step;
        }
    }
    return items;
}

// Builds {"a":[item,item,...]} with the given count; zero items gives an empty array.
std::string ArrayMember(std::size_t items, const std::string& item) {
    std::string text = R"({"a":[)";
    text.reserve(7 + items * (item.size() + 1));
    for (std::size_t i = 0; i < items; ++i) {
        text += i ? "," + item : item;
    }
    return text + "]}";
}

TEST(FireJson, ValuesAreBoundedByTheTextSize) {
    // The limit starts at kJsonBaseValues for an empty text and grows by one value for each
    // kJsonBytesPerValue bytes.
    EXPECT_EQ(JsonValueLimit(0), kJsonBaseValues);
    EXPECT_EQ(JsonValueLimit(160 * kJsonBytesPerValue), kJsonBaseValues + 160);
    const std::string items[] = {"0", "[]", "{}", R"("")", R"({"k":0})", "1.25", "null"};
    for (const std::string& item : items) {
        SCOPED_TRACE(item);
        const std::size_t most = MostItemsAllowed(item.size());
        // An item that is itself an object with a member holds two values.
        const std::size_t valuesPerItem = item == R"({"k":0})" ? 2 : 1;
        // Only one-value items are parsed at the computed maximum. Items of two values would go
        // over the limit sooner, so for them only the refusal at most + 1 is checked.
        if (valuesPerItem == 1) {
            EXPECT_EQ(ParseJsonObject(ArrayMember(most, item))["a"].size(), most);
        }
        const std::string over = ArrayMember(most + 1, item);
        try {
            ParseJsonObject(over);
            ADD_FAILURE() << "accepted " << most + 1 << " items";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the reply holds more than " + std::to_string(JsonValueLimit(over.size())) +
                          " JSON values (" + std::to_string(over.size()) + " bytes)");
        }
    }
}

TEST(FireJson, LongStringsCostNoValues) {
    // An 8 MiB string is still a single value. The member after it is read too, showing that
    // length costs nothing against the value limit.
    const std::string text = R"({"a":")" + std::string(8 << 20, 'x') + R"(","b":"y"})";
    const Json object = ParseJsonObject(text);
    EXPECT_EQ(JsonText(object, "a").size(), std::size_t{8} << 20);
    EXPECT_EQ(JsonText(object, "b"), "y");
}

// Objects of scalars, the shape of most replies, are read by a quicker path;
// whatever path reads a text, the tree is the one the JSON library builds,
// kinds of numbers included.
TEST(FireJson, ParseJsonObjectBuildsTheLibrarysTree) {
    const char* const kTexts[] = {
        "{}",
        " \t\r\n{ \"a\" : 1 , \"b\":-2,\"c\":0,\"d\":-0 } \n",
        R"({"s":"x\"y\\z\/\b\f\n\r\t","t":true,"f":false,"n":null})",
        R"({"big":123456789012345678,"bigger":12345678901234567890,"huge":-99999999999999999999})",
        R"({"k":1,"k":"second","j":2,"k":true})",
        R"({"f":1.5,"e":1e3,"E":-2E-2})",
        R"({"u":"\u4e2d\u00e9\ud83d\ude00","utf8":"中文"})",
        R"({"nested":{"a":[1,"2",{"b":null}]},"after":1})",
        R"({"ResultBool":true,"ResultOut":"{\"FileData\":\"QUJD\\r\\nREVG\"}","ResultMsg":""})",
    };
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        const Json parsed = ParseJsonObject(text);
        const Json expected = Json::parse(text);
        EXPECT_EQ(JsonDump(parsed), JsonDump(expected));
        ASSERT_EQ(parsed.size(), expected.size());
        // Equal dumps could hide a different kind of number, so each member's type is compared in
        // order as well.
        for (auto it = parsed.begin(), want = expected.begin(); it != parsed.end(); ++it, ++want) {
            EXPECT_EQ(it.key(), want.key());
            EXPECT_EQ(it->type(), want->type()) << it.key();
        }
    }
}

TEST(FireJson, ParseJsonObjectRefusesWhatTheQuickPathStopsAt) {
    // A leading zero, an unclosed string, a trailing comma, trailing text, a cut literal, a raw
    // control byte, an unknown escape and a missing colon must each throw, whichever path reads
    // them.
    const char* const kTexts[] = {
        R"({"a":01})",  R"({"a":"x)",       R"({"a":1,})",   R"({"a":1}x)",
        R"({"a":tru})", "{\"a\":\"\x01\"}", R"({"a":"\q"})", R"({"a" 1})",
    };
    for (const char* text : kTexts) {
        EXPECT_THROW(ParseJsonObject(text), std::runtime_error) << text;
    }
}

TEST(FireJson, JsonQuoteWritesAStringAsJsonDumpDoes) {
    // The inputs include every short escape, other control bytes, DEL, an embedded NUL, CR LF
    // inside text, multibyte UTF-8 and invalid UTF-8 bytes. JsonQuote must agree with JsonDump on
    // each of them.
    const std::string kTexts[] = {
        "",
        "plain ASCII / text",
        std::string("\"\\\b\f\n\r\t\x01\x1f\x7f") + std::string(1, '\0'),
        "QUJD\r\nREVG",
        "中文 and é",
        "\xff\xfe broken UTF-8 \xc3",
    };
    for (const std::string& text : kTexts) {
        EXPECT_EQ(JsonQuote(text), JsonDump(Json(text))) << text;
    }
}

}  // namespace
}  // namespace tessaro
