#include "helpers/CommonHelpers.h"

#include "helpers/FileVersionReader.h"
#include "helpers/PinyinInitials.h"
#include "helpers/RandomSource.h"
#include "helpers/TextUnits.h"
#include "platform/AsciiText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

namespace tessaro {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string RemoveAll(std::string_view text, std::string_view word) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, from)) {
        out.append(text, from, at - from);
        from = at + word.size();
    }
    out.append(text, from);
    return out;
}

std::tm LocalTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string HourMinuteText(const std::tm& local) {
    const char text[] = {static_cast<char>('0' + local.tm_hour / 10),
                         static_cast<char>('0' + local.tm_hour % 10), ':',
                         static_cast<char>('0' + local.tm_min / 10),
                         static_cast<char>('0' + local.tm_min % 10)};
    return std::string(text, sizeof text);
}

bool IsDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::int64_t CommonHelpers::FileSize(const std::string& fileName) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + fileName);
    }
    struct stat info {};
    const int result = ::fstat(fd, &info);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw std::system_error(error, std::generic_category(), "cannot read size of " + fileName);
    }
    // A folder opens for reading here but is no file to measure.
    if (S_ISDIR(info.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(), "cannot open " + fileName);
    }
    return static_cast<std::int64_t>(info.st_size);
}

std::string CommonHelpers::FileVersion(const std::string& fileName) {
    const auto version = ReadFileVersionNumbers(fileName);
    if (!version) {
        return "0.0.0.0";
    }
    // The third number is always written as 0: version texts of the system
    // carry major, minor and build only.
    return std::to_string(version->major) + "." + std::to_string(version->minor) + ".0." +
           std::to_string(version->build);
}

std::string CommonHelpers::LStr(std::string& aStr, std::string_view splitStr) {
    // An empty separator is never found, as in a plain substring search.
    const std::size_t at = splitStr.empty() ? std::string::npos : aStr.find(splitStr);
    if (at == std::string::npos) {
        return std::exchange(aStr, std::string());
    }
    std::string left = aStr.substr(0, at);
    // Only the separator's first character is dropped; callers that split on
    // a longer separator rely on finding the rest of it at the front.
    aStr.erase(0, at + text::CharLengthAt(aStr, at));
    return left;
}

std::string CommonHelpers::LStr(std::string& aStr, std::ptrdiff_t count) {
    const std::size_t cut =
        count < 1 ? 0 : text::ByteOffsetOfUnits(aStr, static_cast<std::size_t>(count));
    std::string left = aStr.substr(0, cut);
    aStr.erase(0, cut);
    return left;
}

std::string CommonHelpers::ToHex(std::string_view value) {
    std::string out;
    out.reserve(value.size() * 2);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
    }
    return out;
}

std::string CommonHelpers::ToStr(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size() / 2);
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const int high = platform::HexDigitValue(value[i]);
        const int low = platform::HexDigitValue(value[i + 1]);
        if (high < 0 || low < 0) {
            throw ConvertError("'" + std::string(value.substr(i, 2)) +
                               "' is not a hexadecimal byte (position " + std::to_string(i + 1) +
                               ")");
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    // The bytes are read as UTF-8 the way a UTF-16 string would decode them.
    // The program's 8-bit character set is UTF-8, so passing the text through
    // it loses nothing.
    return RemoveAll(text::ReplaceMalformedUtf8(bytes), "null");
}

std::string CommonHelpers::GUID() {
    std::string bytes = random::Bytes(16);
    // A version 4 (random) GUID with the RFC 4122 variant.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return ToHex(bytes);
}

std::string CommonHelpers::GetPY(std::string_view value) {
    return pinyin::InitialsOf(value);
}

std::chrono::year_month_day CommonHelpers::Today(std::string_view time) {
    return Today(time, std::chrono::system_clock::now());
}

std::chrono::year_month_day CommonHelpers::Today(std::string_view time,
                                                 std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::tm local = LocalTime(now);
    const sys_days date =
        year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                       day{static_cast<unsigned>(local.tm_mday)}};
    // A plain text comparison of "HH:mm" texts, as the cut-over setting is
    // written in that form.
    const std::string clock = HourMinuteText(local);
    const bool pastCutOver = clock >= time && clock <= "24:00";
    return pastCutOver ? year_month_day{date} : year_month_day{date - days{1}};
}

bool CommonHelpers::IsDigit(std::string_view text) {
    // Blank characters fail the digit test below, so a text that trims to
    // nothing is already refused by being empty or by that test.
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!IsDecimalDigit(c) && c != '.') {
            return false;
        }
    }
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        return true;
    }
    if (point == 0 || text.back() == '.' || text.find('.', point + 1) != std::string_view::npos) {
        return false;
    }
    // A whole part may begin with at most one zero: "0.5" and "100.5" are
    // numbers, "00.5" is not.
    return !text.starts_with("00");
}

}  // namespace tessaro
