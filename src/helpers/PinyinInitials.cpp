#include "helpers/PinyinInitials.h"

#include "helpers/PinyinLevel2Table.h"

#include <algorithm>
#include <array>

namespace tessaro::pinyin {
namespace {

struct LetterStart {
    unsigned code;  // lead byte * 256 + trail byte
    char letter;
};

// The level-1 characters (lead bytes B0 to D7) are ordered by reading: each
// letter runs from its first code up to the next letter's first code, and Z
// to the end of lead byte D7. No reading begins with I, U or V.
constexpr std::array<LetterStart, 23> kLevel1Starts = {{
    {0xB0A1, 'A'}, {0xB0C5, 'B'}, {0xB2C1, 'C'}, {0xB4EE, 'D'}, {0xB6EA, 'E'}, {0xB7A2, 'F'},
    {0xB8C1, 'G'}, {0xB9FE, 'H'}, {0xBBF7, 'J'}, {0xBFA6, 'K'}, {0xC0AC, 'L'}, {0xC2E8, 'M'},
    {0xC4C3, 'N'}, {0xC5B6, 'O'}, {0xC5BE, 'P'}, {0xC6DA, 'Q'}, {0xC8BB, 'R'}, {0xC8F6, 'S'},
    {0xCBFA, 'T'}, {0xCDDA, 'W'}, {0xCEF4, 'X'}, {0xD1B9, 'Y'}, {0xD4D1, 'Z'},
}};

// 参 (B2CE) sits in the C range but has always given S (its reading shen).
constexpr unsigned kShenCode = 0xB2CE;

constexpr unsigned char kFirstTrail = 0xA1;
constexpr unsigned char kLastTrail = 0xFE;

bool IsTrailByte(unsigned char trail) {
    return trail >= kFirstTrail && trail <= kLastTrail;
}

// True when a letter's range begins somewhere inside the row of `lead`.
bool RowHoldsLetterStart(unsigned char lead) {
    return std::any_of(kLevel1Starts.begin(), kLevel1Starts.end(),
                       [lead](const LetterStart& s) { return s.code >> 8 == lead; });
}

std::optional<char> Level1Initial(unsigned char lead, unsigned char trail) {
    // A row that lies wholly in one letter's range gives that letter for any
    // trail byte; only rows where a range begins need a valid trail byte.
    if (!IsTrailByte(trail) && RowHoldsLetterStart(lead)) {
        return std::nullopt;
    }
    const unsigned code = lead * 256u + trail;
    if (code == kShenCode) {
        return 'S';
    }
    const auto next = std::upper_bound(
        kLevel1Starts.begin(), kLevel1Starts.end(), code,
        [](unsigned value, const LetterStart& start) { return value < start.code; });
    // Every code that gets here is at least B0A1, the first start, so `next`
    // is past the first entry.
    return std::prev(next)->letter;
}

std::optional<char> Level2Initial(unsigned char lead, unsigned char trail) {
    if (!IsTrailByte(trail)) {
        return std::nullopt;
    }
    return kLevel2Initials[lead - 0xD8][trail - kFirstTrail];
}

}  // namespace

std::optional<char> InitialOf(unsigned char lead, unsigned char trail) {
    if (lead >= 0xB0 && lead <= 0xD7) {
        return Level1Initial(lead, trail);
    }
    if (lead >= 0xD8 && lead <= 0xF7) {
        return Level2Initial(lead, trail);
    }
    return std::nullopt;
}

std::string InitialsOf(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i + 1 < value.size()) {
        const auto lead = static_cast<unsigned char>(value[i]);
        if (lead < 0xA0) {
            out += value[i];
            ++i;
            continue;
        }
        // The pair is consumed even when it gives no initial, so punctuation
        // and full-width characters drop out.
        if (const auto initial = InitialOf(lead, static_cast<unsigned char>(value[i + 1]))) {
            out += *initial;
        }
        i += 2;
    }
    if (i + 1 == value.size()) {
        out += value[i];
    }
    return out;
}

}  // namespace tessaro::pinyin
