// Text routines shared by the remote data client: the system keeps text as
// UTF-8 std::string but counts lengths in UTF-16 code units, and some peers
// speak UTF-16LE on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaro {

// A text that cannot be decoded from or encoded to the expected encoding.
class TextDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Length of a UTF-8 text in UTF-16 code units, the unit in which the system
// measures every text length. A byte that starts no valid UTF-8 sequence
// counts as one unit (it would decode to one replacement character).
std::size_t Utf16Length(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(std::string_view bytes);

// UTF-8 text to UTF-16LE bytes without byte-order mark; throws
// TextDecodeError on malformed UTF-8.
std::string Utf8ToUtf16LE(std::string_view utf8);

// UTF-16LE bytes (no byte-order mark expected; a leading one is kept as
// U+FEFF) to UTF-8; throws TextDecodeError on an odd byte count or an
// unpaired surrogate.
std::string Utf16LEToUtf8(std::string_view bytes);

// Utf16LEToUtf8 for bytes that arrive in pieces, cut anywhere (within a unit
// or a surrogate pair): Add appends what the bytes so far decode to, Finish
// refuses a text that ends within a unit or a pair. The same texts are
// refused, an unpaired surrogate named by the same byte offset.
class Utf16LEDecoder {
  public:
    void Add(std::string_view bytes, std::string& out);
    void Finish();

  private:
    // The bytes of an unfinished unit or pair, carried to the next piece.
    std::string FCarry;
    std::size_t FRead = 0;  // bytes before FCarry
};

// Seconds from 1970-01-01 00:00:00 to a calendar time, counted without any
// time zone (proleptic Gregorian calendar).
long long CivilSeconds(int year, int month, int day, int hour, int minute, int second);

// The local calendar time of a moment as civil seconds (see CivilSeconds).
long long LocalCivilSeconds(std::chrono::system_clock::time_point when);

// Reads "yyyy-mm-dd hh:mm:ss" as a local time; false when the text has
// another form or impossible fields.
bool ParseLocalDateTime(std::string_view text, std::chrono::system_clock::time_point& when);

// Local time as "yyyy-mm-dd hh:mm:ss" (24-hour clock).
std::string FormatLocalDateTime(std::chrono::system_clock::time_point when);
std::string NowText();

}  // namespace tessaro
