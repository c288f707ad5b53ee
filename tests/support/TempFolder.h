// A fresh folder below the system's temporary folder, removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessaro::testing {

class TempFolder {
  public:
    explicit TempFolder(
        const std::string& prefix = "tessaro-test",
        const std::filesystem::path& below = std::filesystem::temp_directory_path()) {
        std::string pattern = (below / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        FPath = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(FPath, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder, with a trailing "/".
    std::string Path() const { return FPath + "/"; }
    std::string operator/(const std::string& name) const { return Path() + name; }

  private:
    std::string FPath;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole file in one piece (a character at a time would take minutes for
// a large file in an unoptimised sanitizer build).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

}  // namespace tessaro::testing
