// The helper functions that Hult and Zm both offer: one implementation serves
// both classes, which inherit it from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaro {

// Text that cannot be converted: a hexadecimal pair that is not one, or
// Base64 text that is not Base64.
class ConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CommonHelpers {
  public:
    CommonHelpers() = delete;

    // Size of the file in bytes. Throws std::system_error when the file
    // cannot be opened.
    static std::int64_t FileSize(const std::string& fileName);

    // "major.minor.0.build" from the file's version (the version the build
    // stamps into our programs, or the fixed version block of a Windows PE
    // file); "0.0.0.0" when the file has none or cannot be read.
    static std::string FileVersion(const std::string& fileName);

    // Cuts the text before the first `splitStr` off `aStr` and returns it;
    // `aStr` keeps what follows the first character of the separator. Without
    // a separator the whole text is returned and `aStr` is emptied.
    static std::string LStr(std::string& aStr, std::string_view splitStr);

    // Returns the first `count` characters (UTF-16 code units) of `aStr` and
    // leaves the rest in `aStr`; a count below 1 takes nothing.
    static std::string LStr(std::string& aStr, std::ptrdiff_t count);

    // Every UTF-8 byte of the text as two lower-case hexadecimal digits.
    static std::string ToHex(std::string_view value);

    // The text whose UTF-8 bytes `value` spells in hexadecimal (a last odd
    // digit is ignored), with every "null" removed. Throws ConvertError on a
    // pair that is not hexadecimal.
    static std::string ToStr(std::string_view value);

    // A new random GUID as 32 lower-case hexadecimal digits.
    static std::string GUID();

    // Pinyin initials of GB2312 (code page 936) text; every other byte below
    // 0xA0 is copied. Input and output are 8-bit text, not UTF-8.
    static std::string GetPY(std::string_view value);

    // The business date: today when the local time of day ("HH:mm") has
    // reached the cut-over `time`, else yesterday.
    static std::chrono::year_month_day Today(std::string_view time);
    static std::chrono::year_month_day Today(std::string_view time,
                                             std::chrono::system_clock::time_point now);

    // True for plain decimal text: digits with at most one inner ".", and no
    // run of leading zeros before a decimal point.
    static bool IsDigit(std::string_view text);
};

}  // namespace tessaro
