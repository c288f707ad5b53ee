// Walking UTF-8 text in the unit the system counts positions in: UTF-16 code
// units. A byte that starts no valid UTF-8 sequence counts as one unit, as it
// does for Utf16Length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro::text {

// Byte length of the character that starts at `pos` (1 for a malformed byte).
std::size_t CharLengthAt(std::string_view text, std::size_t pos);

// Byte offset at which the first `units` UTF-16 code units of `text` end. A
// cut that would fall between the two halves of a surrogate pair stops before
// the pair, so a character is never split; past the end it gives text.size().
std::size_t ByteOffsetOfUnits(std::string_view text, std::size_t units);

// 1-based UTF-16 position of the character at byte offset `offset`.
std::size_t UnitPosition(std::string_view text, std::size_t offset);

// The text with every malformed UTF-8 byte replaced by U+FFFD, as decoding
// bytes into a UTF-16 string does.
std::string ReplaceMalformedUtf8(std::string_view bytes);

}  // namespace tessaro::text
