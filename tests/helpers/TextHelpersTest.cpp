/*
 * Table-driven checks of the string helpers in Hult and Zm: splitting at a separator or at a count
 * of UTF-16 units, searching from the end, hex and Base64 conversion, URL encoding, GUIDs and
 * decimal checks. Most tests run one case table through both families, so their results must
 * agree; a few check one family only. The split helpers take the text by reference and shrink it
 * to the remainder. Each case therefore copies its input first, then checks both the returned part
 * and what is left.
 */
#include "helpers/Hultu.h"
#include "helpers/zmutils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessaro {
namespace {

// One split: `result` is what the helper returns and `rest` is what it leaves in the string it was
// given.
struct SplitCase {
    std::string text;
    std::string separator;
    std::string result;
    std::string rest;
};

TEST(LStr, CutsAtTheFirstSeparator) {
    const SplitCase cases[] = {
        {"a,b,c", ",", "a", "b,c"},
        {"abc", ",", "abc", ""},    // no separator: all of it, nothing left
        {"a::b", "::", "a", ":b"},  // only the first character of the separator goes
        {",a", ",", "", "a"},
        {"a,", ",", "a", ""},
        {"", ",", "", ""},
        {"abc", "", "abc", ""},  // an empty separator is never found
        {"中,文", ",", "中", "文"},
        {"名称：值", "：", "名称", "值"},  // a separator outside ASCII goes whole
    };
    // The first call has already cut `text`, so `same` gives the second family an untouched copy;
    // for it only the returned part is compared.
    for (const SplitCase& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(Hult::LStr(text, c.separator), c.result) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
        std::string same = c.text;
        EXPECT_EQ(Zm::LStr(same, c.separator), c.result);
    }
}

// The count is in UTF-16 code units, not bytes. A CJK character is one unit although it is three
// bytes, and the emoji is two. For "a" + emoji + "z", a count of 3 takes 1 + 2 units, while a
// count of 2 stops before the pair. Zero and negative counts cut nothing.
TEST(LStr, CountsUtf16CodeUnits) {
    const struct {
        std::string text;
        std::ptrdiff_t count;
        std::string result;
        std::string rest;
    } cases[] = {
        {"abcdef", 2, "ab", "cdef"},
        {"abc", 0, "", "abc"},
        {"abc", -1, "", "abc"},
        {"abc", 10, "abc", ""},
        {"中文字", 2, "中文", "字"},
        {"a\xF0\x9F\x98\x80z", 3, "a\xF0\x9F\x98\x80", "z"},  // the emoji is two units
        {"a\xF0\x9F\x98\x80z", 2, "a", "\xF0\x9F\x98\x80z"},  // never half a pair
        {"\xFF\xFEx", 2, "\xFF\xFE", "x"},                    // a stray byte counts one unit
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(Hult::LStr(text, c.count), c.result) << c.text << " " << c.count;
        EXPECT_EQ(text, c.rest) << c.text << " " << c.count;
    }
}

// Unlike LStr, the whole separator is removed, so "a::b::c" gives "c" and leaves "a::b"; only one
// family is checked here.
TEST(RStr, CutsAtTheLastSeparator) {
    const SplitCase cases[] = {
        {"a,b,c", ",", "c", "a,b"},
        {"abc", ",", "abc", ""},
        {"a::b::c", "::", "c", "a::b"},  // the whole separator goes
        {"a,", ",", "", "a"},
        {"abc", "", "abc", ""},
        {"路径/文件", "/", "文件", "路径"},
    };
    for (const SplitCase& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(Zm::RStr(text, c.separator), c.result) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

// Positions are one-based UTF-16 indexes of the last match, and 0 means none: no match, an empty
// needle, or a needle longer than the text. "aa" in "aaaa" gives 3 because overlapping matches
// count. The emoji fills units 1 and 2, so "z" is at 3.
TEST(PosR, GivesTheLastPositionInUtf16Units) {
    const struct {
        std::string sub;
        std::string text;
        std::size_t position;
    } cases[] = {
        {"bc", "abcabc", 5},
        {"x", "abc", 0},
        {"abc", "abc", 1},
        {"", "abc", 0},
        {"aa", "aaaa", 3},
        {"文", "中文中文", 4},
        {"z", "\xF0\x9F\x98\x80z", 3},
        {"abcd", "abc", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Zm::PosR(c.sub, c.text), c.position) << c.sub << " in " << c.text;
    }
}

// Each byte becomes two lower-case digits, and the explicit-length string shows that an embedded
// NUL is written too.
TEST(ToHex, WritesUtf8BytesAsLowerCaseHex) {
    EXPECT_EQ(Hult::ToHex("abc"), "616263");
    EXPECT_EQ(Hult::ToHex(""), "");
    EXPECT_EQ(Zm::ToHex("中"), "e4b8ad");
    EXPECT_EQ(Hult::ToHex(std::string("\0\xFF", 2)), "00ff");
}

// Pairs are decoded left to right and a lone final digit is dropped, which is why "6162z" gives
// "ab". Every "null" is then removed in one pass, so "nunullll" leaves "null", which is kept.
// Decoded bytes that are not valid UTF-8 become U+FFFD.
TEST(ToStr, ReversesToHexAndDropsNull) {
    const struct {
        std::string hex;
        std::string text;
    } cases[] = {
        {"616263", "abc"},
        {"E4B8AD", "中"},    // upper-case digits are read too
        {"6162636", "abc"},  // a last odd digit is ignored
        {"6162z", "ab"},     // ... whatever it is
        {Hult::ToHex("anullbnullc"), "abc"},
        {Hult::ToHex("nunullll"), "null"},  // one pass, as a replace-all does
        {Hult::ToHex("NULL"), "NULL"},      // case matters
        {"", ""},
        {"ff61",
         "\xEF\xBF\xBD"
         "a"},  // a byte that is no UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::ToStr(c.hex), c.text) << c.hex;
    }
    // Round trips through one family for empty text, mixed scripts with a symbol, and a four-byte
    // character.
    for (const std::string text : {"", "Tessaro 订单 ✓", "\xF0\x9F\x98\x80"}) {
        EXPECT_EQ(Zm::ToStr(Zm::ToHex(text)), text);
    }
}

TEST(ToStr, RejectsPairsThatAreNotHex) {
    // Each input holds a full pair that is not two hex digits: a letter beyond f, a space, an "0x"
    // prefix, a sign, or the bytes of a UTF-8 character.
    for (const std::string bad : {"6g", "zz", "61 62", "0x61", "-1", "61\xE4\xB8"}) {
        EXPECT_THROW(Hult::ToStr(bad), ConvertError) << bad;
    }
    // The error text must quote the failing pair in single quotes, which shows which two
    // characters were rejected.
    try {
        Hult::ToStr("6162zz");
        FAIL() << "no error";
    } catch (const ConvertError& e) {
        EXPECT_NE(std::string(e.what()).find("'zz'"), std::string::npos) << e.what();
    }
}

// Only code points from U+0100 up are percent-encoded, byte by byte in their UTF-8 form. ASCII
// punctuation such as & ? = / and Latin-1 letters pass through unchanged.
TEST(UrlEncode, EncodesOnlyCharactersAboveLatin1) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"Hello World & more?=/", "Hello World & more?=/"},
        {"中文", "%E4%B8%AD%E6%96%87"},
        {"a中b", "a%E4%B8%ADb"},
        {"caf\xC3\xA9 \xC3\xBF", "caf\xC3\xA9 \xC3\xBF"},  // é and ÿ stay
        {"\xC4\x80", "%C4%80"},                            // U+0100 is the first encoded
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::urlencode(c.text), c.encoded) << c.text;
        EXPECT_EQ(Zm::UrlEncode(c.text), c.encoded) << c.text;
    }
}

TEST(GUID, IsThirtyTwoLowerHexDigitsAndNew) {
    const std::string first = Hult::GUID();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    // With hyphens removed, index 12 is the version digit of an RFC 4122 UUID: 8 digits, then 4,
    // then the version.
    EXPECT_EQ(first[12], '4');  // a random (version 4) GUID
    // A GUID from the other family must differ from the first.
    EXPECT_NE(first, Zm::GUID());
}

// The cases fix exact results for leading zeros: "007" and "05.5" pass, but "00.5" does not.
// Blanks, signs, exponents, full-width digits, a second point and a point at either end are all
// refused.
TEST(IsDigit, AcceptsPlainDecimalText) {
    const struct {
        std::string text;
        bool digit;
    } cases[] = {
        {"0", true},      {"123", true}, {"1.5", true},  {"0.5", true},   {"10.25", true},
        {"100.5", true},  {"007", true}, {"05.5", true}, {"00.5", false}, {"", false},
        {"   ", false},   {" 1", false}, {"1 ", false},  {".5", false},   {"5.", false},
        {"1.2.3", false}, {"-1", false}, {"1e5", false}, {"１２", false}, {".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::IsDigit(c.text), c.digit) << '"' << c.text << '"';
        EXPECT_EQ(Zm::IsDigit(c.text), c.digit) << '"' << c.text << '"';
    }
}

TEST(Base64, EncodesUtf8WithLineBreaksEvery76Characters) {
    EXPECT_EQ(Zm::EncodeString(""), "");
    EXPECT_EQ(Zm::EncodeString("f"), "Zg==");
    EXPECT_EQ(Zm::EncodeString("fo"), "Zm8=");
    EXPECT_EQ(Zm::EncodeString("foo"), "Zm9v");
    EXPECT_EQ(Zm::EncodeString("中文"), "5Lit5paH");
    // 57 bytes fill one line exactly: no break after the last line.
    EXPECT_EQ(Zm::EncodeString(std::string(57, 'a')).size(), 76u);
    const std::string twoLines = Zm::EncodeString(std::string(58, 'a'));
    EXPECT_EQ(twoLines.find("\r\n"), 76u);
    // 58 bytes give one full line, a CRLF, then the 4 padded characters for the last byte.
    EXPECT_EQ(twoLines.size(), 76u + 2 + 4);
    const std::string text(1000, 'x');
    const std::string encoded = Zm::EncodeString(text);
    // Each break follows 76 characters plus the previous 2-byte break, so breaks sit at 76, 154,
    // 232 and so on.
    for (std::size_t at = 76; at < encoded.size(); at += 78) {
        ASSERT_EQ(encoded.substr(at, 2), "\r\n") << at;
    }
    EXPECT_EQ(Zm::DecodeString(encoded), text);
}

// Padding is optional on input. CR, LF, space and tab are skipped wherever they stand, and bytes
// that are not UTF-8 become U+FFFD.
TEST(Base64, DecodesWithOrWithoutBreaksAndPadding) {
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"5Lit5paH", "中文"},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"Zm\r\n9v", "foo"},
        {"Zm9v\n", "foo"},
        {"Zm 9v\t", "foo"},  // blanks are skipped like line breaks
        {"", ""},
        {"/w==", "\xEF\xBF\xBD"},  // a byte that is no UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Zm::DecodeString(c.text), c.decoded) << c.text;
    }
}

TEST(Base64, RejectsTextThatIsNotBase64) {
    // Refused: characters outside the alphabet, a single leftover character ("Z", "Zm9vZ"),
    // padding of the wrong length, padding before data, data after padding, and non-ASCII text.
    for (const std::string bad :
         {"Zm9v!", "Zm-9v", "Z", "Zm9vZ", "Zg=", "Zg===", "Zg==Zg==", "=Zg=", "中文"}) {
        EXPECT_THROW(Zm::DecodeString(bad), ConvertError) << bad;
    }
}

TEST(Base64, StreamsCarryAnyBytes) {
    std::string bytes;
    // The values i*7, cast to char, cover the byte range with repeats, NUL and non-UTF-8 bytes
    // included.
    for (int i = 0; i < 300; ++i) {
        bytes += static_cast<char>(i * 7);
    }
    std::istringstream plain(bytes);
    std::ostringstream encoded;
    Zm::EncodeStream(plain, encoded);
    // The stream encoder must give exactly what the string encoder gives, line breaks included.
    EXPECT_EQ(encoded.str(), Zm::EncodeString(bytes));
    std::istringstream encodedIn(encoded.str());
    std::ostringstream decoded;
    Zm::DecodeStream(encodedIn, decoded);
    EXPECT_EQ(decoded.str(), bytes);  // raw bytes, no UTF-8 repair on streams

    std::istringstream bad("not base64!");
    std::ostringstream unused;
    EXPECT_THROW(Zm::DecodeStream(bad, unused), ConvertError);

    std::istringstream some("abc");
    std::ostringstream closed;
    // An output stream already in a bad state must make the encoder throw std::ios_base::failure.
    closed.setstate(std::ios::badbit);
    EXPECT_THROW(Zm::EncodeStream(some, closed), std::ios_base::failure);
}

}  // namespace
}  // namespace tessaro
