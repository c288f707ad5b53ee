/*
 * Turns a TFireValue into display text: null gives empty text, booleans "true" or "false", numbers
 * the shortest std::to_chars form, text and bytes as stored, and date-times as "yyyy-mm-dd
 * hh:mm:ss" computed from the millisecond count without any time zone. TextVisitor holds one case
 * per alternative and AsText applies it with std::visit.
 */
#include "fire/FireValue.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace tessaro {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;

template <class Number>
std::string NumberText(Number value) {
    // 32 chars hold the longest int64 and shortest double text; to_chars with no format gives the
    // shortest form that reads back as the same double, e.g. 0.1 as "0.1".
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

// Floor division: times before 1970 still fall into the right second and day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // E.g. -1500 ms: C++ division gives -1, but the remainder is nonzero and the signs differ, so
    // the result is -2 and the time shows second 58 of 1969-12-31 23:59.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, in 64-bit arithmetic so
// that every millisecond count of TFireDateTime maps without overflow.
CivilDate CivilFromDays(std::int64_t days) {
    // Inverse of the day count in CivilSeconds: shifts to days since 0000-03-01, splits into
    // 400-year eras, then finds year, day and month of a March-based year.
    days += 719468;
    const std::int64_t era = FloorDiv(days, 146097);
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // Counting years from March puts January and February into the next calendar year.
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string DateTimeText(TFireDateTime value) {
    const std::int64_t seconds = FloorDiv(value.msSinceEpoch, kMsPerSecond);
    const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
    // Always from 0 to 86399, since days was floored.
    const std::int64_t secondOfDay = seconds - days * kSecondsPerDay;
    const CivilDate date = CivilFromDays(days);
    std::array<char, 64> buffer{};
    const int length = std::snprintf(
        buffer.data(), buffer.size(), "%04lld-%02u-%02u %02lld:%02lld:%02lld",
        static_cast<long long>(date.year), date.month, date.day,
        static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
        static_cast<long long>(secondOfDay % 60));
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

struct TextVisitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return NumberText(v); }
    std::string operator()(double v) const { return NumberText(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const TFireBytes& v) const { return v.data; }
    std::string operator()(TFireDateTime v) const { return DateTimeText(v); }
};

}  // namespace

std::string TFireValue::AsText() const {
    return std::visit(TextVisitor{}, FValue);
}

}  // namespace tessaro
