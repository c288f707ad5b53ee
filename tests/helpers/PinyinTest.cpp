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

// Bytes written as hexadecimal pairs, so that code page 936 codes read as
// they are listed in the GB2312 tables.
std::string Hex(std::string_view pairs) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

TEST(GetPY, GivesInitialsOfChineseAndKeepsSingleBytes) {
    const struct {
        std::string input;  // code page 936 bytes
        std::string initials;
    } cases[] = {
        {Hex("D6D0CEC4") + "abc", "ZWabc"},  // 中文abc
        {"", ""},
        {"a", "a"},
        {Hex("D6"), Hex("D6")},  // one byte, whatever it is
        {"Tessaro 1.0!", "Tessaro 1.0!"},
        {"ab" + Hex("D6"), "ab" + Hex("D6")},  // a final lone lead byte is copied
        {Hex("D6D0D6"), "Z" + Hex("D6")},
        {Hex("A3C1A3B1") + "x", "x"},      // full-width Ａ１ (lead below B0) vanish
        {Hex("A1A3"), ""},                 // the ideographic full stop vanishes
        {Hex("F8A1FFFF"), ""},             // lead bytes above F7 give nothing
        {Hex("9FD6D0"), Hex("9F") + "Z"},  // bytes below A0 are single characters
        {Hex("B2CE"), "S"},                // 参 is read shen
        {Hex("B2CDB2CF"), "CC"},           // its neighbours are C
        {Hex("E2BBECEAF2AE"), "   "},      // the three blank cells of level 2
        {Hex("D8A1F7FE"), "CZ"},           // 亍 and 齄, the first and last level-2 codes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::GetPY(c.input), c.initials) << Hult::ToHex(c.input);
        EXPECT_EQ(Zm::GetPY(c.input), c.initials);
    }
}

TEST(GetPY, FollowsTheLevel1RangesAtEveryBoundary) {
    // Each letter's first character and the last character before it.
    const struct {
        const char* before;  // hexadecimal code
        const char* first;
        char letter;
        char previous;
    } boundaries[] = {
        {"B0C4", "B0C5", 'B', 'A'}, {"B2C0", "B2C1", 'C', 'B'}, {"B4ED", "B4EE", 'D', 'C'},
        {"B6E9", "B6EA", 'E', 'D'}, {"B7A1", "B7A2", 'F', 'E'}, {"B8C0", "B8C1", 'G', 'F'},
        {"B9FD", "B9FE", 'H', 'G'}, {"BBF6", "BBF7", 'J', 'H'}, {"BFA5", "BFA6", 'K', 'J'},
        {"C0AB", "C0AC", 'L', 'K'}, {"C2E7", "C2E8", 'M', 'L'}, {"C4C2", "C4C3", 'N', 'M'},
        {"C5B5", "C5B6", 'O', 'N'}, {"C5BD", "C5BE", 'P', 'O'}, {"C6D9", "C6DA", 'Q', 'P'},
        {"C8BA", "C8BB", 'R', 'Q'}, {"C8F5", "C8F6", 'S', 'R'}, {"CBF9", "CBFA", 'T', 'S'},
        {"CDD9", "CDDA", 'W', 'T'}, {"CEF3", "CEF4", 'X', 'W'}, {"D1B8", "D1B9", 'Y', 'X'},
        {"D4D0", "D4D1", 'Z', 'Y'},
    };
    for (const auto& b : boundaries) {
        EXPECT_EQ(Hult::GetPY(Hex(b.first)), std::string(1, b.letter)) << b.letter;
        EXPECT_EQ(Hult::GetPY(Hex(b.before)), std::string(1, b.previous)) << b.letter;
    }
    EXPECT_EQ(Hult::GetPY(Hex("B0A1")), "A");  // 啊
    EXPECT_EQ(Hult::GetPY(Hex("D7F9")), "Z");  // 座, the last level-1 character
}

TEST(GetPY, ChecksTrailBytesOnlyWhereARangeBegins) {
    const struct {
        std::string input;
        std::string initials;
    } cases[] = {
        {Hex("B141"), "B"},        // row B1 lies wholly in B: any trail byte will do
        {Hex("D7FF"), "Z"},        // so does row D7
        {Hex("B041") + "x", "x"},  // row B0 holds a range start: nothing, pair consumed
        {Hex("B241") + "x", "x"}, {Hex("B0FF") + "x", "x"},
        {Hex("D841") + "x", "x"},  // level 2 needs a valid trail byte as well
        {Hex("F7FF") + "x", "x"},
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
            const bool blank = pair == Hex("E2BB") || pair == Hex("ECEA") || pair == Hex("F2AE");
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
