#include "helpers/Hultu.h"
#include "helpers/zmutils.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <stdexcept>

namespace tessaro {
namespace {

// UTF-8 text in code page 936, as callers hand it to GetPY.
std::string Gbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("no GBK converter");
    }
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    const std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (result == static_cast<std::size_t>(-1)) {
        throw std::runtime_error("not convertible to GBK: " + utf8);
    }
    out.resize(out.size() - outLeft);
    return out;
}

TEST(GetPY, GivesInitialsOfChineseAndKeepsSingleBytes) {
    const struct {
        std::string input;  // code page 936 bytes
        std::string initials;
    } cases[] = {
        {"\xD6\xD0\xCE\xC4"
         "abc",
         "ZWabc"},  // 中文abc
        {"", ""},
        {"a", "a"},
        {"\xD6", "\xD6"},  // one byte, whatever it is
        {"Tessaro 1.0!", "Tessaro 1.0!"},
        {"ab\xD6", "ab\xD6"},  // a final lone lead byte is copied
        {"\xD6\xD0\xD6", "Z\xD6"},
        {"\xA3\xC1\xA3\xB1"
         "x",
         "x"},                     // full-width Ａ１ (lead below B0) vanish
        {"\xA1\xA3", ""},          // the ideographic full stop vanishes
        {"\xF8\xA1\xFF\xFF", ""},  // lead bytes above F7 give nothing
        {"\x9F\xD6\xD0",
         "\x9F"
         "Z"},                                // bytes below A0 are single characters
        {"\xB2\xCE", "S"},                    // 参 is read shen
        {"\xB2\xCD\xB2\xCF", "CC"},           // its neighbours are C
        {"\xE2\xBB\xEC\xEA\xF2\xAE", "   "},  // the three blank cells of level 2
        {"\xD8\xA1\xF7\xFE", "CZ"},           // 亍 and 齄, the first and last level-2 codes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::GetPY(c.input), c.initials) << Hult::ToHex(c.input);
        EXPECT_EQ(Zm::GetPY(c.input), c.initials);
    }
}

TEST(GetPY, FollowsTheLevel1RangesAtEveryBoundary) {
    // Each letter's first character and the last character before it.
    const struct {
        const char* before;
        const char* first;
        char letter;
        char previous;
    } boundaries[] = {
        {"\xB0\xC4", "\xB0\xC5", 'B', 'A'}, {"\xB2\xC0", "\xB2\xC1", 'C', 'B'},
        {"\xB4\xED", "\xB4\xEE", 'D', 'C'}, {"\xB6\xE9", "\xB6\xEA", 'E', 'D'},
        {"\xB7\xA1", "\xB7\xA2", 'F', 'E'}, {"\xB8\xC0", "\xB8\xC1", 'G', 'F'},
        {"\xB9\xFD", "\xB9\xFE", 'H', 'G'}, {"\xBB\xF6", "\xBB\xF7", 'J', 'H'},
        {"\xBF\xA5", "\xBF\xA6", 'K', 'J'}, {"\xC0\xAB", "\xC0\xAC", 'L', 'K'},
        {"\xC2\xE7", "\xC2\xE8", 'M', 'L'}, {"\xC4\xC2", "\xC4\xC3", 'N', 'M'},
        {"\xC5\xB5", "\xC5\xB6", 'O', 'N'}, {"\xC5\xBD", "\xC5\xBE", 'P', 'O'},
        {"\xC6\xD9", "\xC6\xDA", 'Q', 'P'}, {"\xC8\xBA", "\xC8\xBB", 'R', 'Q'},
        {"\xC8\xF5", "\xC8\xF6", 'S', 'R'}, {"\xCB\xF9", "\xCB\xFA", 'T', 'S'},
        {"\xCD\xD9", "\xCD\xDA", 'W', 'T'}, {"\xCE\xF3", "\xCE\xF4", 'X', 'W'},
        {"\xD1\xB8", "\xD1\xB9", 'Y', 'X'}, {"\xD4\xD0", "\xD4\xD1", 'Z', 'Y'},
    };
    for (const auto& b : boundaries) {
        EXPECT_EQ(Hult::GetPY(b.first), std::string(1, b.letter)) << b.letter;
        EXPECT_EQ(Hult::GetPY(b.before), std::string(1, b.previous)) << b.letter;
    }
    EXPECT_EQ(Hult::GetPY("\xB0\xA1"), "A");  // 啊
    EXPECT_EQ(Hult::GetPY("\xD7\xF9"), "Z");  // 座, the last level-1 character
}

TEST(GetPY, ChecksTrailBytesOnlyWhereARangeBegins) {
    const struct {
        std::string input;
        std::string initials;
    } cases[] = {
        {"\xB1\x41", "B"},  // row B1 lies wholly in B: any trail byte will do
        {"\xD7\xFF", "Z"},  // so does row D7
        {"\xB0\x41"
         "x",
         "x"},  // row B0 holds a range start: nothing, pair consumed
        {"\xB2\x41"
         "x",
         "x"},
        {"\xB0\xFF"
         "x",
         "x"},
        {"\xD8\x41"
         "x",
         "x"},  // level 2 needs a valid trail byte as well
        {"\xF7\xFF"
         "x",
         "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::GetPY(c.input), c.initials) << Hult::ToHex(c.input);
    }
}

TEST(GetPY, ReadsEverydayTextAfterConversionFromUtf8) {
    const struct {
        std::string text;
        std::string initials;
    } cases[] = {
        {"北京市", "BJS"},          {"订单管理", "DDGL"}, {"上海ABC有限公司", "SHABCYXGS"},
        {"鑫淼犄", "XMJ"},           // level 2
        {"邝丶乜", "KZM"},           // level 2
        {"第1号，共2号", "D1HG2H"},  // the full-width comma vanishes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::GetPY(Gbk(c.text)), c.initials) << c.text;
    }
}

TEST(GetPY, EveryLevel2CodeGivesALetterOrOneOfTheBlanks) {
    for (int lead = 0xD8; lead <= 0xF7; ++lead) {
        for (int trail = 0xA1; trail <= 0xFE; ++trail) {
            const std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
            const std::string initial = Hult::GetPY(pair);
            ASSERT_EQ(initial.size(), 1u) << Hult::ToHex(pair);
            const bool blank = pair == "\xE2\xBB" || pair == "\xEC\xEA" || pair == "\xF2\xAE";
            if (blank) {
                EXPECT_EQ(initial, " ");
            } else {
                EXPECT_TRUE(initial[0] >= 'A' && initial[0] <= 'Z' && initial != "I" &&
                            initial != "U" && initial != "V")
                    << Hult::ToHex(pair) << " gives " << initial;
            }
        }
    }
}

}  // namespace
}  // namespace tessaro
