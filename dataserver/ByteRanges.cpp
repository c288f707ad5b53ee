/*
 * Turns a Range field into at most one byte range of a representation, checks If-Range against the
 * current validators, and formats Last-Modified. AnswerRange trims the value and requires the unit
 * "bytes", compared ignoring case. It then walks the comma-separated set, skipping empty elements,
 * and hands the single non-empty element to AnswerOne. AnswerOne splits the element at its first
 * dash into a first-last form or a suffix form. A malformed element, a second range or another
 * unit makes the whole answer Whole.
 */
#include "dataserver/ByteRanges.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

// Stands both for an open end ("500-") and for the saturated value of an overlong number.
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// One or more decimal digits. A number beyond 64 bits saturates: it is still
// a position past the end of any file, not a syntax error.
std::optional<std::uint64_t> Digits(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturates instead of wrapping: at value 1844674407370955161 a digit 5 still fits exactly
        // (18446744073709551615), but a digit 6 is past 64 bits and gives kNoEnd.
        value = value > (kNoEnd - digit) / 10 ? kNoEnd : value * 10 + digit;
    }
    return value;
}

RangeAnswer Part(std::uint64_t first, std::uint64_t last) {
    return {RangeAnswer::Part, first, last};
}

// suffix-range: "-" suffix-length, the last bytes of the representation.
std::optional<RangeAnswer> AnswerSuffix(std::string_view lengthText, std::uint64_t size) {
    const auto length = Digits(lengthText);
    if (!length) {
        return std::nullopt;
    }
    // A zero-length suffix, or an empty representation, leaves no byte to send, so the answer is
    // 416 rather than Whole.
    if (*length == 0 || size == 0) {
        return RangeAnswer{RangeAnswer::Unsatisfiable};
    }
    // A suffix longer than the file is clamped to the whole file: "-500" on 300 bytes gives 0-299,
    // on 1000 bytes gives 500-999.
    return Part(size - std::min(*length, size), size - 1);
}

// One range of unit "bytes" ("a-b", "a-" or "-n"), or nothing when it is
// malformed.
std::optional<RangeAnswer> AnswerOne(std::string_view range, std::uint64_t size) {
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    if (dash == 0) {
        return AnswerSuffix(range.substr(1), size);
    }
    const auto first = Digits(range.substr(0, dash));
    const std::string_view lastText = range.substr(dash + 1);
    // An empty last position means "to the end": "100-" on 1000 bytes carries kNoEnd here and is
    // clamped to 999 below.
    const auto last = lastText.empty() ? std::optional<std::uint64_t>(kNoEnd) : Digits(lastText);
    // A last position below the first ("9-5") breaks the grammar, so the element is malformed and
    // the whole Range is ignored, not refused with 416.
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    // Only a first position at or past the end is unsatisfiable; a last position past the end is
    // clamped to size - 1.
    if (*first >= size) {
        return RangeAnswer{RangeAnswer::Unsatisfiable};
    }
    return Part(*first, std::min(*last, size - 1));
}

}  // namespace

RangeAnswer AnswerRange(std::string_view value, std::uint64_t size) {
    value = platform::TrimSpacesAndTabs(value);
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos ||
        !platform::EqualIgnoringAsciiCase(value.substr(0, equals), "bytes")) {
        // A default RangeAnswer is Whole, so a value without "=" or with another unit sends the
        // full representation.
        return {};
    }
    std::string_view set = value.substr(equals + 1);
    std::optional<RangeAnswer> only;
    int ranges = 0;
    while (true) {
        // With no comma left, find returns npos and min turns it into set.size(), so the last
        // element is handled like the others and then ends the loop.
        const std::size_t comma = std::min(set.find(','), set.size());
        // A list may hold empty elements ("0-9, ,"), which count for nothing.
        if (const std::string_view range = platform::TrimSpacesAndTabs(set.substr(0, comma));
            !range.empty()) {
            if (++ranges > 1) {
                return {};
            }
            only = AnswerOne(range, size);
            if (!only) {
                return {};
            }
        }
        if (comma == set.size()) {
            break;
        }
        set.remove_prefix(comma + 1);
    }
    // "bytes=" or "bytes= , " holds no range at all and comes out as Whole.
    return only.value_or(RangeAnswer{});
}

bool IfRangeHolds(std::string_view condition, const Validators& current) {
    condition = platform::TrimSpacesAndTabs(condition);
    // Anything that does not start with a quote or "W/" is taken as a date and compared as text.
    const bool entityTag = condition.substr(0, 1) == "\"" || condition.substr(0, 2) == "W/";
    if (entityTag) {
        return condition == current.etag;
    }
    return current.lastModifiedStrong && condition == current.lastModified;
}

std::string ImfFixdate(std::time_t time) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    // gmtime_r works in UTC whatever the server's time zone, which the "GMT" suffix requires.
    gmtime_r(&time, &utc);
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays.at(static_cast<std::size_t>(utc.tm_wday)), utc.tm_mday,
                  kMonths.at(static_cast<std::size_t>(utc.tm_mon)), utc.tm_year + 1900, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    return text.data();
}

}  // namespace tessaro::dataserver
