// Small program images for the file version tests: a Windows PE file with a
// version resource and ELF files with note segments, laid out byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::testing {

// Little- or big-endian numbers written into a growing byte buffer.
class Bytes {
  public:
    explicit Bytes(bool bigEndian = false) : bigEndian_(bigEndian) {}

    void Put(std::size_t at, std::uint64_t value, int width);
    void U16(std::size_t at, std::uint64_t value) { Put(at, value, 2); }
    void U32(std::size_t at, std::uint64_t value) { Put(at, value, 4); }
    void U64(std::size_t at, std::uint64_t value) { Put(at, value, 8); }
    void Text(std::size_t at, const std::string& text);
    void Utf16(std::size_t at, const std::u16string& text);

    const std::string& Data() const { return data_; }

  private:
    void Reserve(std::size_t end);

    bool bigEndian_;
    std::string data_;
};

struct PeOptions {
    std::uint16_t version[4] = {6, 2, 5, 17};
    bool pe32Plus = false;
    bool withResources = true;
    // Resource types listed before RT_VERSION in the root directory, and a
    // named entry in front of them, as real programs have.
    bool withOtherResources = true;
};

struct PeImage {
    std::string bytes;
    // Offset just past the file-version numbers of the fixed block: a file
    // cut anywhere before it has no readable version.
    std::size_t versionEnd = 0;
    // Offsets of structures a test may damage.
    std::size_t peHeader = 0;
    std::size_t resourceRoot = 0;
    std::size_t dataEntry = 0;
};

PeImage BuildPe(const PeOptions& options = {});

struct ElfNote {
    std::string owner;  // without its terminating zero
    std::uint32_t type;
    std::string desc;
};

// An ELF file whose one PT_NOTE segment holds `notes`, padded to `align`
// bytes (8 as in GNU property segments, else 4).
std::string BuildElf(bool is64, bool bigEndian, const std::vector<ElfNote>& notes,
                     std::size_t align = 4);

// Four 32-bit numbers as a note descriptor.
std::string VersionDesc(bool bigEndian, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                        std::uint32_t d);

}  // namespace tessaro::testing
