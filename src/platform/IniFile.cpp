/*
 * Loads a settings file into memory as lines, without line endings or a leading byte order mark,
 * and answers every lookup by scanning those lines. FindSection finds the first header whose name
 * matches without case, SectionEnd the next header after it, and FindKey the first key line
 * between the two. Reads fall back to the caller's default when the section or key is absent, and
 * ReadInteger and ReadBool parse the string value. WriteString edits a copy of the lines, saves it
 * whole, and adopts the copy only once the save succeeded, so memory never runs ahead of the disk.
 * A file that cannot be opened loads as empty.
 */
#include "platform/IniFile.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/AsciiText.h"
#include "platform/DurableFile.h"

namespace tessaro::platform {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view text = TrimSpacesAndTabs(line);
    if (text.empty() || text.front() != '[') {
        return std::nullopt;
    }
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Text after the closing bracket is ignored: "[ Main ] x" gives "Main". "[]" gives an empty
    // name.
    return TrimSpacesAndTabs(text.substr(1, close - 1));
}

// The key of a "key=value" line; none for comments, headers and other lines.
std::optional<std::string_view> KeyName(std::string_view line) {
    const std::string_view text = TrimSpacesAndTabs(line);
    // A line starting with ';' is a comment, so "; a=b" has no key.
    if (text.empty() || text.front() == ';' || text.front() == '[') {
        return std::nullopt;
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    return TrimSpacesAndTabs(text.substr(0, equals));
}

std::string ValueOf(std::string_view line) {
    // Only called on lines that KeyName accepted, so '=' is present. One pair of matching outer
    // quotes is removed: 'a b' gives a b, while a value opening with " and closing with ' keeps
    // both quotes.
    std::string_view value = TrimSpacesAndTabs(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// Windows reads settings integers as decimal (a leading 0 is no octal
// marker: "08" is 8, "010" is 10), or as hexadecimal after "$" or "0x", with
// an optional sign; hexadecimal up to FFFFFFFF wraps to a 32-bit integer.
std::optional<int> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with('$')) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // A bare sign or prefix such as "-" or "$" leaves empty text and is rejected. Trailing
    // characters, as in "12abc", or a second sign, as in "--5", also fail.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    const std::uint64_t limit =
        base == 16 ? 0xFFFFFFFFull : std::uint64_t{std::numeric_limits<int>::max()} + negative;
    if (magnitude > limit) {
        return std::nullopt;
    }
    const auto bits = static_cast<std::uint32_t>(magnitude);
    // Worked examples: "$FFFFFFFF" gives bits 0xFFFFFFFF, which converts to -1. "-5" gives 0u - 5
    // = 0xFFFFFFFB, which converts back to -5.
    return static_cast<int>(negative ? 0u - bits : bits);
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {
    std::ifstream in(FFileName, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Lines of a file with CRLF endings lose their '\r' here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Only the first line is checked for the byte order mark.
        if (FLines.empty() && line.starts_with(kByteOrderMark)) {
            line.erase(0, kByteOrderMark.size());
        }
        FLines.push_back(std::move(line));
    }
}

std::size_t TIniFile::FindSection(std::string_view section) const {
    for (std::size_t k = 0; k < FLines.size(); ++k) {
        const auto name = SectionName(FLines[k]);
        if (name && EqualIgnoringAsciiCase(*name, section)) {
            return k;
        }
    }
    // When a section name occurs twice, only the first occurrence is ever found or written.
    return std::string::npos;
}

std::size_t TIniFile::SectionEnd(std::size_t header) const {
    // Returns the index of the next header, or FLines.size() when the section runs to the end of
    // the file.
    std::size_t k = header + 1;
    while (k < FLines.size() && !SectionName(FLines[k])) {
        ++k;
    }
    return k;
}

std::size_t TIniFile::FindKey(std::size_t header, std::string_view key) const {
    const std::size_t end = SectionEnd(header);
    for (std::size_t k = header + 1; k < end; ++k) {
        const auto name = KeyName(FLines[k]);
        if (name && EqualIgnoringAsciiCase(*name, key)) {
            return k;
        }
    }
    return std::string::npos;
}

bool TIniFile::SectionExists(std::string_view section) const {
    return FindSection(section) != std::string::npos;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    const std::size_t header = FindSection(section);
    return header != std::string::npos && FindKey(header, key) != std::string::npos;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& defaultValue) const {
    const std::size_t header = FindSection(section);
    if (header == std::string::npos) {
        return defaultValue;
    }
    const std::size_t line = FindKey(header, key);
    return line == std::string::npos ? defaultValue : ValueOf(FLines[line]);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
    // A missing key reads as "", which fails to parse, so the default is returned. Unparsable text
    // also returns the default.
    return ParseInteger(ReadString(section, key, "")).value_or(defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    // Any nonzero integer is true. Text such as "true" is not a number, so it yields the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    std::vector<std::string> lines = FLines;
    const std::string entry = std::string(key) + "=" + std::string(value);
    const std::size_t header = FindSection(section);
    if (header == std::string::npos) {
        // A new section is appended at the end of the file.
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(entry);
    } else if (const std::size_t line = FindKey(header, key); line != std::string::npos) {
        lines[line] = entry;
    } else {
        // After the section's last non-blank line, so that a blank line that
        // separates it from the next section stays where it is.
        std::size_t at = SectionEnd(header);
        // With the lines [A], a=1, "", [B], SectionEnd returns 3 and at steps back to 2, so the
        // entry is inserted before the blank line.
        while (at > header + 1 && TrimSpacesAndTabs(lines[at - 1]).empty()) {
            --at;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
    if (!Save(lines)) {
        return false;
    }
    FLines = std::move(lines);
    return true;
}

bool TIniFile::Save(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    // A new file is private to the user: it may hold a credential.
    mode_t mode = 0600;
    struct stat info {};
    if (stat(FFileName.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    }
    try {
        WriteFileDurably(FFileName, text, mode);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace tessaro::platform
