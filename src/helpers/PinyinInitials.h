// Pinyin initials of GB2312 characters given by their two code page 936 bytes.
#pragma once

#include <optional>

namespace tessaro::pinyin {

// The upper-case initial of the character (lead, trail), a space for one of
// the few level-2 codes that have always given a blank, or nothing for a code
// outside the Chinese characters of GB2312.
std::optional<char> InitialOf(unsigned char lead, unsigned char trail);

}  // namespace tessaro::pinyin
