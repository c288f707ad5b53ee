// Pinyin initials of GB2312 characters given by their two code page 936 bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::pinyin {

// The upper-case initial of the character (lead, trail), a space for one of
// the few level-2 codes that have always given a blank, or nothing for a code
// outside the Chinese characters of GB2312.
std::optional<char> InitialOf(unsigned char lead, unsigned char trail);

// Code page 936 text with every Chinese character replaced by its initial:
// single bytes below 0xA0 stay, a two-byte pair that is no Chinese character
// drops out, and a lone last byte stays.
std::string InitialsOf(std::string_view gbk);

}  // namespace tessaro::pinyin
