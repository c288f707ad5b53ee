/*
 * Encode turns each group of 3 bytes into 4 alphabet characters, pads the last group with "=" and
 * breaks lines through AppendChar. Decode first checks the text and keeps only its alphabet
 * characters (SignificantChars), then rebuilds the bytes 6 bits at a time using a lookup table
 * built at compile time.
 */
#include "helpers/Base64.h"

#include "helpers/CommonHelpers.h"

#include <array>
#include <cstdint>

namespace tessaro::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 76;

// Maps every byte value to its 6-bit index in the alphabet, and all other values to -1, which
// SignificantChars treats as an invalid character.
constexpr std::array<int, 256> MakeDecodeTable() {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}
constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

// The break goes in before a character, and only once a line is full, so the output never ends
// with CR LF: 57 bytes give exactly 76 characters and no break.
void AppendChar(std::string& out, char c, std::size_t& lineLength) {
    if (lineLength == kLineLength) {
        out += "\r\n";
        lineLength = 0;
    }
    out += c;
    ++lineLength;
}

// The Base64 characters of `text` without line breaks and padding.
std::string SignificantChars(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            ++padding;
        } else if (padding > 0 || kDecodeTable[static_cast<unsigned char>(c)] < 0) {
            throw ConvertError("invalid character in Base64 text");
        } else {
            chars += c;
        }
    }
    // A remainder of 1 character carries only 6 bits, too few for a byte. "QQ==" passes (2 + 2 =
    // 4), "QQ=" fails (2 + 1 = 3), and unpadded "QQ" passes.
    if (chars.size() % 4 == 1 || padding > 2 ||
        (padding > 0 && (chars.size() + padding) % 4 != 0)) {
        throw ConvertError("Base64 text of impossible length");
    }
    return chars;
}

}  // namespace

std::string Encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * 2 + 4);
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u;
            group = (group << 8) | byte;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // A group of `count` bytes yields count + 1 characters. For "A" (0x41) the group is
            // 0x410000, which gives "Q", "Q", "=", "=".
            const char c = k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
            AppendChar(out, c, lineLength);
        }
    }
    return out;
}

std::string Decode(std::string_view text) {
    const std::string chars = SignificantChars(text);
    std::string out;
    out.reserve(chars.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : chars) {
        bits =
            (bits << 6) | static_cast<std::uint32_t>(kDecodeTable[static_cast<unsigned char>(c)]);
        bitCount += 6;
        // Bits left over below 8 at the end are dropped: "QQ" gives 12 bits, so one byte 0x41
        // comes out and 4 zero bits are discarded.
        if (bitCount >= 8) {
            bitCount -= 8;
            out += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    return out;
}

}  // namespace tessaro::base64
