// Byte-wise text helpers for the ASCII part of UTF-8 texts: blanks, trimming
// and case. They never consult the C locale: the program runs in the user's
// locale (Qt sets it), where std::tolower and strcasecmp need not map 'I' to
// 'i' (Turkish) and std::isspace may count other bytes as blank. Bytes from
// 0x80 up, the parts of multi-byte UTF-8 characters, are never changed.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::platform {

// A blank is a space or any control character below it, the bytes Delphi's
// Trim removes and the protocol's texts are trimmed of. Unlike std::isspace
// this takes every control character (not only \t \n \v \f \r) and no byte
// from 0x7F up; no text of the program gives meaning to a control character
// at its edges, so none is kept there.
constexpr bool IsBlankByte(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// True for an empty text too.
constexpr bool IsBlank(std::string_view text) {
    for (const char c : text) {
        if (!IsBlankByte(c)) {
            return false;
        }
    }
    return true;
}

// The text without blanks at either end.
constexpr std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlankByte(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlankByte(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The text without spaces and tabs at either end: HTTP's optional whitespace
// around a field's parts, an INI line's indentation. Other control
// characters stay, so a malformed part is not made to look well-formed.
constexpr std::string_view TrimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Character classes of ASCII only: unlike <cctype>, they never follow the
// process locale (in a Latin-1 locale isalnum accepts the bytes of UTF-8).
constexpr bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool IsAsciiAlnum(char c) {
    return IsAsciiDigit(c) || IsAsciiLetter(c);
}

constexpr bool IsAsciiHexDigit(char c) {
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
    return IsAsciiDigit(c)        ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);

// Equal when only the case of ASCII letters differs (names, header fields,
// hexadecimal digests).
constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (LowerAscii(a[k]) != LowerAscii(b[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace tessaro::platform
