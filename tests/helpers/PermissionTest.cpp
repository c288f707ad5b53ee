/*
 * Tests Hult's permission strings, in which each position holds one character: a character from
 * kGrantedChars grants, and one from kDeniedChars or from neither alphabet does not. The two
 * 18-character alphabets together cover the digits and uppercase letters. QxSet makes a new
 * all-denied string of a given length, sets or clears one position counted from 1, or, given only
 * a string, redraws every character at random from the same alphabet. QxVal reads a position. The
 * tests check that redrawing keeps each permission, that out-of-range positions read false, and
 * that positions count UTF-16 units of non-ASCII text.
 */
#include "helpers/Hultu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tessaro {
namespace {

// True for empty text as well, which the zero-length case relies on.
bool AllOf(const std::string& text, std::string_view alphabet) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

TEST(PermissionAlphabets, SplitLettersAndDigitsInTwoHalves) {
    EXPECT_EQ(Hult::kGrantedChars.size(), 18u);
    EXPECT_EQ(Hult::kDeniedChars.size(), 18u);
    std::string all = std::string(Hult::kGrantedChars) + std::string(Hult::kDeniedChars);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(QxSet, NewStringsGrantNothing) {
    for (const std::size_t len : {0u, 1u, 40u}) {
        const std::string qx = Hult::QxSet(len);
        ASSERT_EQ(qx.size(), len);
        EXPECT_TRUE(AllOf(qx, Hult::kDeniedChars)) << qx;
        // Reads from 0 up to len+1 so that both sides just outside the string are covered and read
        // false.
        for (std::size_t i = 0; i <= len + 1; ++i) {
            EXPECT_FALSE(Hult::QxVal(qx, static_cast<std::ptrdiff_t>(i))) << i;
        }
    }
}

TEST(QxSet, GrantsAndRevokesOnePosition) {
    const std::string none = Hult::QxSet(std::size_t{10});
    const std::string granted = Hult::QxSet(none, 3, true);
    ASSERT_EQ(granted.size(), 10u);
    for (std::ptrdiff_t i = 1; i <= 10; ++i) {
        EXPECT_EQ(Hult::QxVal(granted, i), i == 3) << i;
        if (i != 3) {
            // Positions count from 1, so position i is the character at index i-1.
            EXPECT_EQ(granted[i - 1], none[i - 1]) << "other characters stay";
        }
    }
    const std::string revoked = Hult::QxSet(granted, 3, false);
    EXPECT_FALSE(Hult::QxVal(revoked, 3));
    EXPECT_TRUE(AllOf(revoked, Hult::kDeniedChars));
}

TEST(QxSet, RedrawingKeepsEveryPermission) {
    std::string qx = Hult::QxSet(std::size_t{30});
    for (const std::ptrdiff_t i : {1, 2, 7, 19, 30}) {
        qx = Hult::QxSet(qx, i, true);
    }
    std::set<std::string> seen;
    // Every redraw must agree with the original at every position, not only at the granted ones.
    for (int round = 0; round < 20; ++round) {
        const std::string redrawn = Hult::QxSet(qx);
        ASSERT_EQ(redrawn.size(), qx.size());
        for (std::ptrdiff_t i = 1; i <= 30; ++i) {
            ASSERT_EQ(Hult::QxVal(redrawn, i), Hult::QxVal(qx, i)) << i;
        }
        seen.insert(redrawn);
    }
    // 30 characters from 18 each: a repeat would mean the draw is not random.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(QxSet, EveryCharacterOfAnAlphabetIsDrawn) {
    const std::string many = Hult::QxSet(std::size_t{2000});
    // With 2000 draws from the denied alphabet, all 18 of its characters are expected to appear.
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 18u);
}

TEST(QxSet, PositionsPastTheEndLengthenTheString) {
    // Setting position 5 in a 2-character string fills positions 3 and 4 with denied characters,
    // while zero or negative positions leave the string unchanged.
    const std::string qx = Hult::QxSet(Hult::QxSet(std::size_t{2}), 5, true);
    ASSERT_EQ(qx.size(), 5u);
    EXPECT_TRUE(Hult::QxVal(qx, 5));
    for (const std::ptrdiff_t i : {1, 2, 3, 4}) {
        EXPECT_FALSE(Hult::QxVal(qx, i)) << i;
    }
    EXPECT_EQ(Hult::QxSet("ABC", 0, true), "ABC");
    EXPECT_EQ(Hult::QxSet("ABC", -4, true), "ABC");
}

TEST(QxVal, ReadsPositionsFromOne) {
    const std::string granted(1, Hult::kGrantedChars[0]);
    const std::string denied(1, Hult::kDeniedChars[0]);
    // Lowercase "a" belongs to neither alphabet, so it reads false, as do positions 5 and 1000
    // past the end.
    const std::string qx = granted + denied + "a" + granted;
    const struct {
        std::ptrdiff_t index;
        bool value;
    } cases[] = {{-1, false}, {0, false}, {1, true},  {2, false},
                 {3, false},  {4, true},  {5, false}, {1000, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::QxVal(qx, c.index), c.value) << c.index;
    }
}

TEST(QxVal, ForeignCharactersKeepPositionsInUtf16Units) {
    // "中" takes one position, the emoji two; neither grants anything.
    const std::string g(1, Hult::kGrantedChars[0]);
    // "中" is three UTF-8 bytes but one UTF-16 unit, and the emoji is four bytes and a surrogate
    // pair of two units, so the granted characters are at positions 2 and 5.
    const std::string qx = "中" + g + "\xF0\x9F\x98\x80" + g;
    EXPECT_FALSE(Hult::QxVal(qx, 1));
    EXPECT_TRUE(Hult::QxVal(qx, 2));
    EXPECT_FALSE(Hult::QxVal(qx, 3));
    EXPECT_FALSE(Hult::QxVal(qx, 4));
    EXPECT_TRUE(Hult::QxVal(qx, 5));
    const std::string redrawn = Hult::QxSet(qx);
    // Five units give five one-byte alphabet characters, so the foreign characters are replaced on
    // redraw.
    ASSERT_EQ(redrawn.size(), 5u);
    for (std::ptrdiff_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(Hult::QxVal(redrawn, i), Hult::QxVal(qx, i)) << i;
    }
    // Position 4, the second unit of the pair, can still be granted.
    EXPECT_TRUE(Hult::QxVal(Hult::QxSet(qx, 4, true), 4));
}

}  // namespace
}  // namespace tessaro
