/*
 * Measures UTF-8 text in UTF-16 code units one character at a time: CharLengthAt gives each step's
 * byte length, which ByteOffsetOfUnits and ReplaceMalformedUtf8 walk with.
 */
#include "helpers/TextUnits.h"

#include "fire/FireStreamString.h"

namespace tessaro::text {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Reads only the lead byte's high bits; a continuation byte or 0xF8 and above gives 1.
std::size_t SequenceLengthForLead(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

}  // namespace

std::size_t CharLengthAt(std::string_view text, std::size_t pos) {
    const std::size_t length = SequenceLengthForLead(static_cast<unsigned char>(text[pos]));
    // A sequence cut off by the end or failing validation steps one byte, so a bad lead never
    // swallows the bytes after it.
    if (length == 1 || pos + length > text.size() || !IsValidUtf8(text.substr(pos, length))) {
        return 1;
    }
    return length;
}

std::size_t ByteOffsetOfUnits(std::string_view text, std::size_t units) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = CharLengthAt(text, pos);
        const std::size_t width = Utf16Length(text.substr(pos, length));
        // A four-byte character is 2 units wide: for "a" plus an emoji cut at 2 units, the emoji
        // does not fit and the offset is 1.
        if (width > units) {
            break;
        }
        units -= width;
        pos += length;
    }
    return pos;
}

std::size_t UnitPosition(std::string_view text, std::size_t offset) {
    // The +1 makes the position 1-based: offset 0 gives 1.
    return Utf16Length(text.substr(0, offset)) + 1;
}

std::string ReplaceMalformedUtf8(std::string_view bytes) {
    if (IsValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t length = CharLengthAt(bytes, pos);
        const bool malformed = length == 1 && static_cast<unsigned char>(bytes[pos]) >= 0x80;
        out += malformed ? kReplacementCharacter : bytes.substr(pos, length);
        pos += length;
    }
    return out;
}

}  // namespace tessaro::text
