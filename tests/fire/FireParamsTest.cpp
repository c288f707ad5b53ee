// Typed values as text, the parameter collection and the SQL marker parser.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fire/FireParams.h"
#include "fire/FireValue.h"

namespace tessaro {
namespace {

struct TextCase {
    TFireValue value;
    std::string text;
};

// Null gives empty text, bools give lower-case words, and the full int64 range is shown. Doubles
// use their shortest form and bytes come back raw, NUL included. Date-times are milliseconds since
// the epoch in UTC shown to whole seconds and rounded toward the earlier second: -1 ms shows the
// last second before the epoch, not the epoch itself.
TEST(FireValueTest, AsTextShowsEveryKindTheWayAUserSeesIt) {
    const std::vector<TextCase> cases = {
        {TFireValue{}, ""},
        {true, "true"},
        {false, "false"},
        {std::int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
        {42, "42"},
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {-2.5, "-2.5"},
        {"中文 text", "中文 text"},
        {TFireBytes{std::string("a\0b", 3)}, std::string("a\0b", 3)},
        {TFireDateTime{0}, "1970-01-01 00:00:00"},
        {TFireDateTime{-1}, "1969-12-31 23:59:59"},
        {TFireDateTime{1709210096789}, "2024-02-29 12:34:56"},
        {TFireDateTime{-62135596800000}, "0001-01-01 00:00:00"},
        {TFireDateTime{253402300799000}, "9999-12-31 23:59:59"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.value.AsText(), c.text);
    }
}

// Values far beyond year 9999 must still give some text without overflow; the exact text is not
// fixed.
TEST(FireValueTest, ExtremeDateTimesFormatWithoutOverflow) {
    const std::int64_t extremes[] = {INT64_MIN, INT64_MAX};
    for (const std::int64_t ms : extremes) {
        EXPECT_FALSE(TFireValue(TFireDateTime{ms}).AsText().empty());
    }
}

// Equality compares the kind as well as the content, so text differs from bytes and 1 from 1.0,
// while int and int64 values count as one kind.
TEST(FireValueTest, TextAndBytesAreDifferentValues) {
    EXPECT_NE(TFireValue("ab"), TFireValue(TFireBytes{"ab"}));
    EXPECT_NE(TFireValue(1), TFireValue(1.0));
    EXPECT_EQ(TFireValue(7), TFireValue(std::int64_t{7}));
}

// Lookup ignores ASCII case and matches only whole names, so "cust" finds nothing. FindParam
// returns nullptr when the name is missing while ParamByName throws std::out_of_range; the const
// overload finds names too.
TEST(FireParamsTest, FindsParametersWithoutRegardToAsciiCase) {
    TFireParams params;
    params.Add({"CustNo", TFieldType::ftInteger, TParamType::ptInput, 5, std::nullopt});
    params.Add({"名称", TFieldType::ftString, TParamType::ptUnknown, "x", std::nullopt});
    ASSERT_NE(params.FindParam("custno"), nullptr);
    EXPECT_EQ(params.FindParam("CUSTNO")->Value, TFireValue(5));
    EXPECT_EQ(params.FindParam("名称")->Value, TFireValue("x"));
    EXPECT_EQ(params.FindParam("cust"), nullptr);
    params.ParamByName("custNO").Value = 6;
    EXPECT_EQ(params[0].Value, TFireValue(6));
    EXPECT_THROW(params.ParamByName("missing"), std::out_of_range);
    const TFireParams& constParams = params;
    EXPECT_NE(constParams.FindParam("名称"), nullptr);
}

// Equality includes the Stream member, so clearing it in the copy makes the two differ, and
// indexing past the end throws std::out_of_range.
TEST(FireParamsTest, CopiesCompareEqualUntilOneChanges) {
    TFireParams params;
    params.Add({"blob", TFieldType::ftBlob, TParamType::ptInput, {}, std::string("\x01\x02")});
    TFireParams copy = params;
    EXPECT_EQ(copy, params);
    copy[0].Stream = std::nullopt;
    EXPECT_NE(copy, params);
    EXPECT_THROW(params[1], std::out_of_range);
}

struct MarkerCase {
    const char* sql;
    std::vector<std::string> names;
};

// A marker is ":" followed by letters, digits, "_" or non-ASCII text. Quoted text (with doubled
// quotes inside), "--" to line end and block comments are skipped, and an unclosed one swallows
// the rest. "::" casts are not markers, but ":::a" still yields "a". A colon after a digit starts
// one ("12:30"), a full-width colon does not, and repeats are kept in order.
TEST(ParseSQLParamNamesTest, FindsMarkersOutsideLiteralsAndComments) {
    const std::vector<MarkerCase> cases = {
        {"", {}},
        {"select * from t", {}},
        {"select * from t where a=:a and b = :B_2", {"a", "B_2"}},
        {"update t set a=:x where id=:id or parent=:id", {"x", "id", "id"}},
        {"select :1, :_", {"1", "_"}},
        {"where name=:名称 and 状态=:状态1", {"名称", "状态1"}},
        {"where a=:名称,b", {"名称"}},
        {"where a='x:y' and b=:b", {"b"}},
        {"where a='it''s :not' and b=:b", {"b"}},
        {"where \"col:x\"=:v", {"v"}},
        {"where \"a\"\":no\"=1", {}},
        {"where a=:a -- and b=:b\n and c=:c", {"a", "c"}},
        {"where a=:a -- comment to the end", {"a"}},
        {"where /* :no */ a=:a /* :no\n:no */", {"a"}},
        {"where a = '/* not a comment */' and b=:b", {"b"}},
        {"where a = '-- not a comment' and b=:b", {"b"}},
        {"/* unclosed :no", {}},
        {"where a='unclosed :no", {}},
        {"select x::int, y :: text, :p::int", {"p"}},
        {"select :::a", {"a"}},
        {"select a: b, : , :", {}},
        {"select 12:30", {"30"}},
        {"select ：全角", {}},
        {"where a=:a;b=:b", {"a", "b"}},
        {"where a-:a", {"a"}},
        {"where a=:a\tand b=:b\r\n", {"a", "b"}},
    };
    for (const MarkerCase& c : cases) {
        EXPECT_EQ(ParseSQLParamNames(c.sql), c.names) << c.sql;
    }
}

}  // namespace
}  // namespace tessaro
