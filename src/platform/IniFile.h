// TIniFile: Windows-style settings files. Sections in brackets, "key=value"
// lines, section and key names compared without regard to ASCII case, ";"
// comment lines, integers as Booleans (non-zero is true). Files are read
// and written as UTF-8; a leading byte-order mark is skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::platform {

class TIniFile {
  public:
    // Reads the file; a missing or unreadable file reads as empty.
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return FFileName; }

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // The value with surrounding blanks removed, and one pair of matching
    // quotes around it; `defaultValue` when the key is missing.
    std::string ReadString(std::string_view section, std::string_view key,
                           const std::string& defaultValue) const;
    // Decimal or "0x" hexadecimal; `defaultValue` when missing or not a number.
    int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    // Sets the value and writes the whole file at once (through a temporary
    // file that replaces it, so a crash never leaves half a file). Other
    // lines, comments included, stay as they were. False when the file could
    // not be written; the value is then not kept either.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  private:
    // Index of the section's header line, or npos.
    std::size_t FindSection(std::string_view section) const;
    // Index of the key's line inside the section starting at `header`, or npos.
    std::size_t FindKey(std::size_t header, std::string_view key) const;
    std::size_t SectionEnd(std::size_t header) const;
    bool Save(const std::vector<std::string>& lines) const;

    std::string FFileName;
    std::vector<std::string> FLines;
};

}  // namespace tessaro::platform
