// Reads the version of a program file: the version stamp that our build puts
// into every program (an ELF note, see cmake/TessaroVersion.cmake) or the
// fixed version block of a Windows PE file's version resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro {

// The four numbers of a file version, in the order of a Windows FILEVERSION.
struct FileVersionNumbers {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t release = 0;
    std::uint32_t build = 0;
};

// The stamp: an ELF note of this owner name and type whose descriptor holds
// the four numbers as 32-bit words in the file's byte order.
inline constexpr char kVersionNoteOwner[] = "Tessaro";
inline constexpr std::uint32_t kVersionNoteType = 1;

// The file's version, or nothing when the file cannot be read, carries no
// version, or is malformed. Every read is checked against the file's size,
// so a truncated or hostile file gives nothing rather than a crash.
std::optional<FileVersionNumbers> ReadFileVersionNumbers(const std::string& fileName);

}  // namespace tessaro
