/*
 * Tests the text helpers: counting UTF-16 code units in UTF-8, converting between UTF-8 and
 * UTF-16LE both ways while refusing malformed input, a piecewise UTF-16LE decoder, and local
 * date-time text. DecodedInPieces feeds the decoder through Add in up to three slices and then
 * Finish, turning any refusal into a string that can be compared with the whole-text result. The
 * date test sets TZ to UTC for the process and unsets it afterwards.
 */
#include "fire/FireStreamString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaro {
namespace {

// Stray and truncated bytes count one unit each instead of throwing, so a length is given for any
// byte string.
TEST(Utf16Length, CountsUtf16CodeUnits) {
    const struct {
        std::string text;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"中文", 2},              // 3 bytes each, one unit each
        {"\xF0\x9F\x98\x80", 2},  // U+1F600 needs a surrogate pair
        {"a\xC3\xA9", 2},         // é
        {"\xFF\xFE", 2},          // stray bytes count one unit each
        {"\xE4\xB8", 2},          // truncated sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16Length(c.text), c.units) << c.text;
    }
}

TEST(Utf16, RoundTripsEveryPlane) {
    const std::string text = "A中\xF0\x9F\x98\x80z\xC3\xA9";
    const std::string wire = Utf8ToUtf16LE(text);
    // Each unit is two bytes: A, 中, a surrogate pair, z and é make 1+1+2+1+1 = 6 units, so 12
    // bytes.
    EXPECT_EQ(wire.size(), 2u * Utf16Length(text));
    EXPECT_EQ(wire.substr(0, 4), std::string("A\0\x2D\x4E", 4));
    EXPECT_EQ(Utf16LEToUtf8(wire), text);
}

TEST(Utf16, RejectsMalformedInput) {
    EXPECT_THROW(Utf8ToUtf16LE("ok\xC0\xAF"), TextDecodeError);                // overlong
    EXPECT_THROW(Utf8ToUtf16LE("\xED\xA0\x80"), TextDecodeError);              // encoded surrogate
    EXPECT_THROW(Utf16LEToUtf8(std::string("a\0b", 3)), TextDecodeError);      // odd length
    EXPECT_THROW(Utf16LEToUtf8(std::string("\x3D\xD8", 2)), TextDecodeError);  // lone high
    EXPECT_THROW(Utf16LEToUtf8(std::string("\x00\xDC", 2)), TextDecodeError);  // lone low
    EXPECT_THROW(Utf16LEToUtf8(std::string("\x3D\xD8"
                                           "a\0",
                                           4)),
                 TextDecodeError);
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_TRUE(IsValidUtf8("中文"));
}

// The text decoded in pieces cut at `cuts`, or the refusal's message.
std::string DecodedInPieces(std::string_view bytes, std::initializer_list<std::size_t> cuts) {
    try {
        Utf16LEDecoder decoder;
        std::string out;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            // The slice length cut - from relies on the cut points ascending, which the caller
            // keeps with a ≤ b.
            decoder.Add(bytes.substr(from, cut - from), out);
            from = cut;
        }
        decoder.Add(bytes.substr(from), out);
        // Finish runs after the last piece, so input that stops partway can still be refused, as
        // the odd-length case at the end expects.
        decoder.Finish();
        return out;
    } catch (const TextDecodeError& e) {
        return std::string("refused: ") + e.what();
    }
}

TEST(Utf16, PiecesCutAnywhereDecodeAsTheWholeText) {
    const std::string pair("\x3D\xD8\x00\xDE", 4);  // U+1F600
    const std::string texts[] = {
        Utf8ToUtf16LE("A中\xF0\x9F\x98\x80z\xC3\xA9\xF0\x9F\x98\x80"),
        "a" + std::string(1, '\0') + pair + pair,
        std::string("a\0\x3D\xD8", 4),                  // a high surrogate at the end
        std::string("a\0\x3D\xD8\x3D\xD8\x00\xDE", 8),  // a high one before a pair
        std::string("a\0\x00\xDC", 4),                  // a lone low surrogate
    };
    for (const std::string& text : texts) {
        std::string whole;
        try {
            whole = Utf16LEToUtf8(text);
        } catch (const TextDecodeError& e) {
            whole = std::string("refused: ") + e.what();
        }
        // Every pair of cut points a ≤ b, including empty pieces at the start or end, must give
        // the whole-text result or the same refusal message.
        for (std::size_t a = 0; a <= text.size(); ++a) {
            for (std::size_t b = a; b <= text.size(); ++b) {
                EXPECT_EQ(DecodedInPieces(text, {a, b}), whole) << a << " " << b;
            }
        }
    }
    // A text that ends within a unit.
    EXPECT_EQ(DecodedInPieces(std::string("a\0b", 3), {1}),
              "refused: UTF-16 text with an odd number of bytes (3)");
}

TEST(FormatLocalDateTime, UsesTwoDigitFieldsAnd24HourClock) {
    // Making local time UTC fixes the expected text; tzset applies the change to the running
    // process.
    setenv("TZ", "UTC", 1);
    tzset();
    const auto when =
        std::chrono::system_clock::from_time_t(1700000000 + 13 * 3600);  // 11:13:20 UTC
    EXPECT_EQ(FormatLocalDateTime(when), "2023-11-15 11:13:20");
    EXPECT_EQ(FormatLocalDateTime(std::chrono::system_clock::from_time_t(0)),
              "1970-01-01 00:00:00");
    // 19 is the length of the "YYYY-MM-DD HH:MM:SS" shape checked above.
    EXPECT_EQ(NowText().size(), 19u);
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace tessaro
