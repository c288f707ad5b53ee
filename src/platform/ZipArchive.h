// ZIP archives through libzip: the one entry the caller expects is read,
// nothing else, and never more bytes than the caller allows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessaro::platform {

class ZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Extracts the entry `entryName` at the root of the archive into the file
// `target`. Throws ZipError when the archive cannot be read, holds no such
// entry, or the entry would inflate beyond `maxSize` bytes (the partial
// target file is removed then).
void ExtractZipEntry(const std::filesystem::path& archive, const std::string& entryName,
                     const std::filesystem::path& target, std::size_t maxSize);

// Writes a new archive holding one deflated entry.
void WriteZipEntry(const std::filesystem::path& archive, const std::string& entryName,
                   const std::string& data);

// A private folder below the system's temporary folder (mode 0700), removed
// with everything in it when the object ends.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return FPath; }

  private:
    std::filesystem::path FPath;
};

}  // namespace tessaro::platform
