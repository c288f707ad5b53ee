// Conversions between UTF-8, the program's own encoding, and the 8-bit
// character sets it meets: the locale's (log files, the replacement script)
// and code page 936 where that is meant explicitly.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::platform {

// Converts text with iconv. Input the target cannot take becomes
// `replacement`, one per character (UTF-8 input) or per byte (8-bit input).
// Throws std::runtime_error when iconv knows no such conversion.
std::string Recode(std::string_view text, const char* to, const char* from,
                   std::string_view replacement);

// The character set of the user's locale. A plain "C" locale says ASCII; the
// program's texts are UTF-8, so that case gives UTF-8 rather than turning
// every non-ASCII character into "?".
std::string LocaleCharset();

}  // namespace tessaro::platform
