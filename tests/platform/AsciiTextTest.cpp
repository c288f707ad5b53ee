#include "platform/AsciiText.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <clocale>
#include <string>

#include "support/MadeLocale.h"
#include "support/TempFolder.h"

namespace tessaro::platform {
namespace {

struct TextCase {
    const char* what;
    std::string_view text;
    std::string_view trimmed;
    std::string_view lower;
    std::string_view upper;
};

// clang-format off
const TextCase kTextCases[] = {
    {"empty", "", "", "", ""},
    {"every control byte is blank", " \t\r\n\v\f\x01\x1f", "", " \t\r\n\v\f\x01\x1f",
     " \t\r\n\v\f\x01\x1f"},
    {"letters and digits", " Ab1-Zz \r\n", "Ab1-Zz", " ab1-zz \r\n", " AB1-ZZ \r\n"},
    {"the bytes beside the letters stay", "@[`{", "@[`{", "@[`{", "@[`{"},
    {"DEL is no blank", "\x7fq\x7f", "\x7fq\x7f", "\x7fq\x7f", "\x7fQ\x7f"},
    // "Ä" is C3 84, "ä" C3 A4: neither is mapped to the other.
    {"UTF-8 bytes stay", "\t中文Name\xc3\x84 ", "中文Name\xc3\x84", "\t中文name\xc3\x84 ",
     "\t中文NAME\xc3\x84 "},
    // U+00A0 (C2 A0) and the byte 85 (NEL in Latin-1) are not blanks.
    {"high bytes are no blanks", "\xc2\xa0x\x85", "\xc2\xa0x\x85", "\xc2\xa0x\x85",
     "\xc2\xa0X\x85"},
};
// clang-format on

TEST(AsciiTextTest, TrimsBlanksAndMapsTheCaseOfAsciiLettersOnly) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Trim(c.text), c.trimmed);
        EXPECT_EQ(IsBlank(c.text), c.trimmed.empty());
        EXPECT_EQ(LowerAscii(c.text), c.lower);
        EXPECT_EQ(UpperAscii(c.text), c.upper);
    }
}

TEST(AsciiTextTest, TrimSpacesAndTabsKeepsOtherControlCharacters) {
    EXPECT_EQ(TrimSpacesAndTabs(" \tsha-256=:x: \t"), "sha-256=:x:");
    EXPECT_EQ(TrimSpacesAndTabs("\r\nvalue\x01"), "\r\nvalue\x01");
    EXPECT_EQ(TrimSpacesAndTabs(" \t "), "");
}

TEST(AsciiTextTest, EqualIgnoringAsciiCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},       {"Content-Length", "content-LENGTH", true},
        {"ID", "id", true},   {"abc", "abd", false},
        {"abc", "ab", false}, {"\xc3\x84", "\xc3\xa4", false},  // "Ä" and "ä"
        {"@[", "`{", false},                                    // differ by 0x20, yet no letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(EqualIgnoringAsciiCase(c.a, c.b), c.equal);
        EXPECT_EQ(EqualIgnoringAsciiCase(c.b, c.a), c.equal);
    }
}

// The classes are those of the "C" locale for every byte, whatever locale the
// process runs under (a Latin-1 locale counts the bytes of UTF-8 as letters).
TEST(AsciiTextTest, CharacterClassesAreThoseOfTheCLocaleForEveryByte) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        EXPECT_EQ(IsAsciiDigit(c), std::isdigit(byte) != 0);
        EXPECT_EQ(IsAsciiLetter(c), std::isalpha(byte) != 0);
        EXPECT_EQ(IsAsciiAlnum(c), std::isalnum(byte) != 0);
        EXPECT_EQ(IsAsciiHexDigit(c), std::isxdigit(byte) != 0);
    }
    std::setlocale(LC_ALL, previous.c_str());
}

// Under a Turkish locale std::tolower maps 'I' to the dotless i and
// std::toupper 'i' to the dotted capital, so names compared through them
// stop matching.
TEST(AsciiTextTest, CaseDoesNotFollowTheProcessLocale) {
    const testing::TempFolder locales("tessaro-locales");
    if (!testing::MakeLocale(locales.Path(), "tr_TR", "ISO-8859-9", "tr_TR.ISO-8859-9")) {
        GTEST_SKIP() << "the Turkish locale cannot be made here";
    }
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    setenv("LOCPATH", locales.Path().c_str(), 1);
    {
        const testing::LeakCheckPause pause;
        ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.ISO-8859-9"), nullptr);
    }
    unsetenv("LOCPATH");
    ASSERT_NE(std::tolower('I'), 'i');  // the locale's own rule, which the helpers ignore
    EXPECT_EQ(LowerAscii("ID"), "id");
    EXPECT_EQ(UpperAscii("int"), "INT");
    EXPECT_TRUE(EqualIgnoringAsciiCase("ID", "id"));
    std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace tessaro::platform
