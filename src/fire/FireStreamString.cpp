/*
 * Converts text between UTF-8 and UTF-16LE, measures UTF-8 text in UTF-16 units, and converts
 * between local calendar times and clock moments. One UTF-8 decoder, DecodeUtf8, serves length
 * counting, validation and conversion. UTF-16 decoding goes through DecodeUtf16LE, which the
 * one-shot Utf16LEToUtf8 and the piecewise Utf16LEDecoder share, so both refuse the same texts at
 * the same offsets. The date routines work in civil seconds, seconds since 1970 counted without a
 * zone, and use localtime_r for the zone.
 */
#include "fire/FireStreamString.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tessaro {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns its code point and advances
// `pos`, or returns -1 (and advances by one byte) for a malformed sequence.
long DecodeUtf8(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    long cp = 0;
    long min = 0;
    // The lead byte's high bits give the number of continuation bytes, its payload bits and the
    // smallest code point allowed; e.g. 0xE4 means three bytes in all, 4 payload bits, at least
    // U+0800.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        // Continuation bytes (10xxxxxx) and bytes from 0xF8 up cannot start a sequence.
        ++pos;
        return -1;
    }
    // The last continuation byte sits at pos + extra and must lie inside the text.
    if (pos + extra >= s.size()) {
        ++pos;
        return -1;
    }
    for (int i = 1; i <= extra; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return -1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), code points above U+10FFFF and
    // surrogates; a refused sequence advances one byte so callers resume at the next byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return -1;
    }
    pos += extra + 1;
    return cp;
}

// Takes code points from UTF-16 decoding, at most U+10FFFF; e.g. U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (static_cast<unsigned char>(utf8[pos]) < 0x80) {  // ASCII: one byte, one unit
            ++pos;
            ++units;
            continue;
        }
        const long cp = DecodeUtf8(utf8, pos);
        // Code points above U+FFFF need a surrogate pair; a malformed byte (-1) counts as one
        // unit. E.g. "a€😀" counts 1 + 1 + 2 = 4.
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool IsValidUtf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
        } else if (DecodeUtf8(bytes, pos) < 0) {
            return false;
        }
    }
    return true;
}

std::string Utf8ToUtf16LE(std::string_view utf8) {
    // At most two bytes per input byte: a 1-byte sequence gives one unit, a
    // 4-byte sequence two.
    std::string out(utf8.size() * 2, '\0');
    std::size_t at = 0;
    const auto put = [&](std::uint32_t unit) {
        out[at++] = static_cast<char>(unit & 0xFF);
        out[at++] = static_cast<char>(unit >> 8);
    };
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
            // The zero high byte was already set when out was created, so only the low byte is
            // written.
            out[at] = utf8[pos++];
            at += 2;
            continue;
        }
        const std::size_t start = pos;
        const long cp = DecodeUtf8(utf8, pos);
        if (cp < 0) {
            // Names the first byte of the bad sequence, not where DecodeUtf8 left pos.
            throw TextDecodeError("invalid UTF-8 text at byte " + std::to_string(start));
        }
        if (cp >= 0x10000) {
            // The 20 bits above U+FFFF split into two halves of 10; e.g. U+1F600 gives v = 0xF600,
            // units D83D and DE00.
            const auto v = static_cast<std::uint32_t>(cp - 0x10000);
            put(0xD800 | (v >> 10));
            put(0xDC00 | (v & 0x3FF));
        } else {
            put(static_cast<std::uint32_t>(cp));
        }
    }
    out.resize(at);
    return out;
}

namespace {

std::uint32_t UnitAt(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
}

// Decodes the whole units and pairs of `bytes` (whose first byte is at
// `offset` of the text); returns how many bytes it used: an unfinished unit
// or a high surrogate at the end waits for what follows.
std::size_t DecodeUtf16LE(std::string_view bytes, std::size_t offset, std::string& out) {
    std::size_t i = 0;
    // Stops with fewer than two bytes left; a single trailing byte is not counted as used.
    for (; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t unit = UnitAt(bytes, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs its low unit too; if fewer than four bytes remain, i stays on
            // the high unit so the caller keeps both for later.
            if (i + 3 >= bytes.size()) {
                break;
            }
            const std::uint32_t low = UnitAt(bytes, i + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                throw TextDecodeError("unpaired UTF-16 surrogate at byte " +
                                      std::to_string(offset + i));
            }
            // E.g. D83D then DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw TextDecodeError("unpaired UTF-16 surrogate at byte " +
                                  std::to_string(offset + i));
        } else {
            AppendUtf8(out, unit);
        }
    }
    return i;
}

}  // namespace

void Utf16LEDecoder::Add(std::string_view bytes, std::string& out) {
    // A unit or pair cut by the piece's start is finished first.
    while (!FCarry.empty() && !bytes.empty()) {
        FCarry += bytes.front();
        bytes.remove_prefix(1);
        // FRead is the offset of FCarry in the whole text, so errors name the same byte as a
        // one-shot decode; once the unit or pair decodes, the used bytes leave FCarry and the loop
        // ends.
        const std::size_t used = DecodeUtf16LE(FCarry, FRead, out);
        FRead += used;
        FCarry.erase(0, used);
    }
    if (!FCarry.empty()) {
        return;  // the piece ended before the unit or pair did
    }
    const std::size_t used = DecodeUtf16LE(bytes, FRead, out);
    FRead += used;
    // Keeps the 1 to 3 undecoded bytes at the end for the next piece.
    FCarry.assign(bytes.substr(used));
}

void Utf16LEDecoder::Finish() {
    // Two or three carried bytes can only begin with a high surrogate whose low unit never came;
    // one byte means an odd length.
    if (FCarry.size() >= 2) {
        throw TextDecodeError("unpaired UTF-16 surrogate at byte " + std::to_string(FRead));
    }
    if (!FCarry.empty()) {
        throw TextDecodeError("UTF-16 text with an odd number of bytes (" +
                              std::to_string(FRead + FCarry.size()) + ")");
    }
}

std::string Utf16LEToUtf8(std::string_view bytes) {
    // Checked first so an odd length is reported as such rather than as a surrogate error.
    if (bytes.size() % 2 != 0) {
        throw TextDecodeError("UTF-16 text with an odd number of bytes (" +
                              std::to_string(bytes.size()) + ")");
    }
    std::string out;
    // Each 2-byte unit yields at most 3 UTF-8 bytes.
    out.reserve(bytes.size() * 3 / 2);
    Utf16LEDecoder decoder;
    decoder.Add(bytes, out);
    decoder.Finish();
    return out;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string NowText() {
    return FormatLocalDateTime(std::chrono::system_clock::now());
}

long long CivilSeconds(int year, int month, int day, int hour, int minute, int second) {
    // Years start in March so a leap day is the last day of its year; 400-year eras of 146097 days
    // repeat exactly, and 719468 is the day count from 0000-03-01 to 1970-01-01. E.g. 1970-01-01
    // gives year 1969, era 4, dayOfEra 135080, days 0.
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const long long days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

long long LocalCivilSeconds(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return CivilSeconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec);
}

bool ParseLocalDateTime(std::string_view text, std::chrono::system_clock::time_point& when) {
    const std::string copy(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
    // The length test and %n together demand exactly 19 characters in this form, so trailing text
    // or extra digits are refused.
    if (copy.size() != 19 ||
        std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &consumed) != 6 ||
        consumed != 19 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) {
        return false;
    }
    // The zone's offset now converts the local calendar time back to a
    // moment (without mktime, which rereads the zone on every call).
    const auto now = std::chrono::system_clock::now();
    // Local minus universal seconds, e.g. 28800 in a zone eight hours ahead; this offset, in force
    // now, is applied to every parsed time.
    const long long offset = LocalCivilSeconds(now) - std::chrono::system_clock::to_time_t(now);
    when = std::chrono::system_clock::from_time_t(
        static_cast<std::time_t>(CivilSeconds(y, mo, d, h, mi, s) - offset));
    return true;
}

}  // namespace tessaro
