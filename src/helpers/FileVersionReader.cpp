/*
 * Reads the version numbers a file carries, either from a note in an ELF file's PT_NOTE segments
 * or from the fixed block of a PE file's version resource. ReadFileVersionNumbers opens a
 * FileBytes, looks at the first four bytes and hands the same FileBytes to the ELF or the PE
 * reader. Every read goes through FileBytes, which throws MalformedFile when a read falls outside
 * the file. That exception is caught at the top only, so any broken structure turns into "no
 * version". The ELF reader also sets the byte order that all later reads use.
 */
#include "helpers/FileVersionReader.h"

#include <array>
#include <cstddef>
#include <fstream>
#include <string_view>
#include <vector>

namespace tessaro {
namespace {

// A structure that reaches outside the file or contradicts itself.
struct MalformedFile {};

// Reads little- or big-endian numbers at absolute offsets of a file, each
// read checked against the file's size.
class FileBytes {
  public:
    // Opening at the end makes tellg return the size. If the file fails to open, size_ stays 0 and
    // IsOpen is false.
    explicit FileBytes(const std::string& fileName)
        : in_(fileName, std::ios::binary | std::ios::ate) {
        if (in_) {
            size_ = static_cast<std::uint64_t>(in_.tellg());
        }
    }

    bool IsOpen() const { return static_cast<bool>(in_); }
    void SetBigEndian(bool bigEndian) { bigEndian_ = bigEndian; }

    std::string Bytes(std::uint64_t offset, std::uint64_t count) {
        // The check is written as count > size_ - offset so that offset + count cannot overflow.
        // For example, with size 100, offset 98 and count 4, the test 4 > 2 throws.
        if (offset > size_ || count > size_ - offset) {
            throw MalformedFile{};
        }
        std::string out(static_cast<std::size_t>(count), '\0');
        in_.seekg(static_cast<std::streamoff>(offset));
        if (!in_.read(out.data(), static_cast<std::streamsize>(count))) {
            throw MalformedFile{};
        }
        return out;
    }

    // Bytes are added most significant first, so little-endian reads walk from the last byte: the
    // bytes 34 12 with width 2 give 0x1234.
    std::uint64_t Number(std::uint64_t offset, int width) {
        const std::string bytes = Bytes(offset, static_cast<std::uint64_t>(width));
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            const int index = bigEndian_ ? i : width - 1 - i;
            value = (value << 8) | static_cast<unsigned char>(bytes[index]);
        }
        return value;
    }

    std::uint32_t U16(std::uint64_t offset) {
        return static_cast<std::uint32_t>(Number(offset, 2));
    }
    std::uint32_t U32(std::uint64_t offset) {
        return static_cast<std::uint32_t>(Number(offset, 4));
    }
    std::uint64_t U64(std::uint64_t offset) { return Number(offset, 8); }

  private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
    bool bigEndian_ = false;
};

// ---- ELF: the version note in a PT_NOTE segment ----

constexpr std::string_view kElfMagic = "\177ELF";
constexpr std::uint32_t kPtNote = 4;
// A note segment larger than this is not ours; it is skipped unread.
constexpr std::uint64_t kMaxNoteSegment = 1 << 20;

struct ProgramHeader {
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t align;
};

// These are the ELF program header offsets of p_type, p_offset, p_filesz and p_align, which differ
// between the 64-bit and 32-bit layouts.
ProgramHeader ReadProgramHeader(FileBytes& file, std::uint64_t at, bool is64) {
    if (is64) {
        return {file.U32(at), file.U64(at + 8), file.U64(at + 32), file.U64(at + 48)};
    }
    return {file.U32(at), file.U32(at + 4), file.U32(at + 16), file.U32(at + 28)};
}

// Rounds up to a multiple of `align`, which must not be 0 (callers pass 4 or 8). For example,
// AlignUp(13, 4) = 16.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}

std::optional<FileVersionNumbers> FindVersionNote(FileBytes& file, const ProgramHeader& segment) {
    // Notes are padded to 8 bytes only in segments aligned to 8; padding is
    // measured from the segment's start.
    const std::uint64_t align = segment.align == 8 ? 8 : 4;
    const std::uint64_t start = segment.offset;
    const std::uint64_t end = start + segment.size;
    const auto aligned = [&](std::uint64_t at) { return start + AlignUp(at - start, align); };
    // Each note is a 12-byte header (name size, descriptor size, type), followed by the name and
    // the descriptor, each padded. With the note at the start, a 4-byte name and align 4, nameAt
    // is start + 12 and descAt is start + 16.
    for (std::uint64_t at = start; at + 12 <= end;) {
        const std::uint64_t nameSize = file.U32(at);
        const std::uint64_t descSize = file.U32(at + 4);
        const std::uint32_t type = file.U32(at + 8);
        const std::uint64_t nameAt = at + 12;
        const std::uint64_t descAt = aligned(nameAt + nameSize);
        // The walk returns at once here, but the caller still goes on to try later note segments.
        if (descAt + descSize > end) {
            // A broken note of another tool ends this segment's walk only.
            return std::nullopt;
        }
        // The name size includes the owner's terminating zero, and the byte comparison covers it
        // too. The 16-byte descriptor is four 32-bit numbers in the file's byte order, taken in
        // the field order of FileVersionNumbers.
        if (type == kVersionNoteType && nameSize == sizeof kVersionNoteOwner && descSize == 16 &&
            file.Bytes(nameAt, nameSize) ==
                std::string_view(kVersionNoteOwner, sizeof kVersionNoteOwner)) {
            return FileVersionNumbers{file.U32(descAt), file.U32(descAt + 4), file.U32(descAt + 8),
                                      file.U32(descAt + 12)};
        }
        // The next note starts at the padded end of this note's descriptor.
        at = aligned(descAt + descSize);
    }
    return std::nullopt;
}

std::optional<FileVersionNumbers> ReadElfVersion(FileBytes& file) {
    // e_ident[4] is the class (1 for 32-bit, 2 for 64-bit) and e_ident[5] the data encoding (1 for
    // little-endian, 2 for big-endian). Any other value throws MalformedFile.
    const std::string ident = file.Bytes(0, 6);
    const bool is64 = ident[4] == 2;
    if ((ident[4] != 1 && !is64) || (ident[5] != 1 && ident[5] != 2)) {
        throw MalformedFile{};
    }
    file.SetBigEndian(ident[5] == 2);
    // These are e_phoff, e_phentsize and e_phnum of the ELF header, read in the byte order set
    // just above.
    const std::uint64_t tableAt = is64 ? file.U64(0x20) : file.U32(0x1C);
    const std::uint32_t entrySize = file.U16(is64 ? 0x36 : 0x2A);
    const std::uint32_t entries = file.U16(is64 ? 0x38 : 0x2C);
    // Each entry must be at least the size of a program header (56 or 32 bytes), so that the
    // fields read stay inside it. Larger entries are accepted and stepped over whole.
    if (entrySize < (is64 ? 56u : 32u)) {
        throw MalformedFile{};
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        const ProgramHeader header = ReadProgramHeader(file, tableAt + i * entrySize, is64);
        if (header.type != kPtNote || header.size > kMaxNoteSegment) {
            continue;
        }
        // The first note segment that holds a matching note wins.
        if (auto version = FindVersionNote(file, header)) {
            return version;
        }
    }
    return std::nullopt;
}

// ---- Windows PE: the fixed block of the RT_VERSION resource ----

constexpr std::uint32_t kResourceTypeVersion = 16;
// Data directory 2 is the resource table. kFixedInfoSize is the 52 bytes of VS_FIXEDFILEINFO, and
// the high bit of an entry's offset marks a subdirectory.
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kFixedInfoSize = 52;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;

// These fields are VirtualAddress, SizeOfRawData and PointerToRawData, read from each 40-byte
// section header.
struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

class PeImage {
  public:
    explicit PeImage(FileBytes& file) : file_(file) {
        // The offset at 0x3C points at the PE signature. The 20-byte COFF header follows it,
        // holding the section count at +2 and the optional header's size at +16. The section table
        // begins right after the optional header.
        const std::uint32_t peAt = file_.U32(0x3C);
        if (file_.Bytes(peAt, 4) != std::string_view("PE\0\0", 4)) {
            throw MalformedFile{};
        }
        const std::uint64_t coffAt = peAt + 4;
        const std::uint32_t sectionCount = file_.U16(coffAt + 2);
        const std::uint32_t optionalSize = file_.U16(coffAt + 16);
        optionalAt_ = coffAt + 20;
        const std::uint64_t sectionsAt = optionalAt_ + optionalSize;
        for (std::uint32_t i = 0; i < sectionCount; ++i) {
            const std::uint64_t at = sectionsAt + i * 40ull;
            sections_.push_back({file_.U32(at + 12), file_.U32(at + 16), file_.U32(at + 20)});
        }
        ReadResourceDirectory(optionalSize);
    }

    // The RVA stays 0 when the optional header lists no resource directory.
    bool HasResources() const { return resourceRva_ != 0; }

    // File offset of the resource tree's root.
    std::uint64_t ResourceRoot() const { return FileOffset(resourceRva_); }

    // Maps an address of the loaded image to the file, or fails when no
    // section holds it in its file data.
    std::uint64_t FileOffset(std::uint64_t rva) const {
        for (const Section& s : sections_) {
            // The comparison is written as rva - virtualAddress < rawSize so that the sum cannot
            // overflow. Only the part of a section backed by file data counts.
            if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
                return s.rawOffset + (rva - s.virtualAddress);
            }
        }
        throw MalformedFile{};
    }

  private:
    void ReadResourceDirectory(std::uint32_t optionalSize) {
        // The magic is 0x10B for PE32 and 0x20B for PE32+. NumberOfRvaAndSizes sits at 92 or 108,
        // and the 8-byte directory entries follow it.
        const std::uint32_t magic = file_.U16(optionalAt_);
        const bool plus = magic == 0x20B;
        if (magic != 0x10B && !plus) {
            throw MalformedFile{};
        }
        const std::uint64_t countAt = optionalAt_ + (plus ? 108 : 92);
        const std::uint64_t directoriesAt = countAt + 4;
        const std::uint64_t entryAt = directoriesAt + kResourceDirectoryIndex * 8;
        // The resource entry must exist among the listed directories and lie within the declared
        // optional header size. Otherwise resourceRva_ stays 0 and HasResources is false.
        if (file_.U32(countAt) <= kResourceDirectoryIndex ||
            entryAt + 8 > optionalAt_ + optionalSize) {
            return;
        }
        resourceRva_ = file_.U32(entryAt);
    }

    FileBytes& file_;
    std::uint64_t optionalAt_ = 0;
    std::vector<Section> sections_;
    std::uint32_t resourceRva_ = 0;
};

// Offset field of the directory entry that `wanted` selects: the entry with
// that numeric id, or with no id given the first entry.
std::optional<std::uint32_t> FindResourceEntry(FileBytes& file, std::uint64_t directoryAt,
                                               std::optional<std::uint32_t> wanted) {
    // A resource directory has a 16-byte header with the named count at 12 and the id count at 14,
    // followed by 8-byte entries. Named entries come first, so the id search starts after them.
    const std::uint32_t named = file.U16(directoryAt + 12);
    const std::uint32_t numbered = file.U16(directoryAt + 14);
    const std::uint64_t entriesAt = directoryAt + 16;
    if (!wanted) {
        return named + numbered > 0 ? std::optional(file.U32(entriesAt + 4)) : std::nullopt;
    }
    for (std::uint32_t i = named; i < named + numbered; ++i) {
        if (file.U32(entriesAt + i * 8ull) == *wanted) {
            return file.U32(entriesAt + i * 8ull + 4);
        }
    }
    return std::nullopt;
}

std::optional<FileVersionNumbers> ReadFixedFileInfo(FileBytes& file, std::uint64_t at,
                                                    std::uint32_t size) {
    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO"
    // in UTF-16 with its terminator, padding to 4 bytes, then the fixed block.
    static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
    constexpr std::uint64_t kKeyBytes = sizeof kKey;
    // The key is 16 UTF-16 units including its terminator, which is 32 bytes. 6 + 32 = 38, rounded
    // up to 4 gives 40, so the fixed block starts 40 bytes in and the resource must have at least
    // 92 bytes.
    constexpr std::uint64_t kFixedAt = (6 + kKeyBytes + 3) / 4 * 4;
    if (size < kFixedAt + kFixedInfoSize || file.U16(at + 2) < kFixedInfoSize) {
        return std::nullopt;
    }
    const std::string key = file.Bytes(at + 6, kKeyBytes);
    // Each unit is read little-endian and compared, including the terminator.
    for (std::size_t i = 0; i < std::size(kKey); ++i) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(key[2 * i]) |
                                                static_cast<unsigned char>(key[2 * i + 1]) << 8);
        if (unit != kKey[i]) {
            return std::nullopt;
        }
    }
    const std::uint64_t fixed = at + kFixedAt;
    if (file.U32(fixed) != kFixedInfoSignature) {
        return std::nullopt;
    }
    // These are dwFileVersionMS and dwFileVersionLS. Each holds two 16-bit numbers, high word
    // first, giving the four version numbers in order.
    const std::uint32_t high = file.U32(fixed + 8);
    const std::uint32_t low = file.U32(fixed + 12);
    return FileVersionNumbers{high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF};
}

std::optional<FileVersionNumbers> ReadPeVersion(FileBytes& file) {
    const PeImage image(file);
    if (!image.HasResources()) {
        return std::nullopt;
    }
    // The tree has three levels: type, name, language. Each step must lead
    // to a subdirectory except the last, which leads to a data entry.
    const std::uint64_t root = image.ResourceRoot();
    std::uint64_t directory = root;
    std::optional<std::uint32_t> wanted = kResourceTypeVersion;
    // The first level looks for the RT_VERSION type id. The name and language levels then take
    // their first entry, because `wanted` is cleared.
    for (int level = 0; level < 2; ++level) {
        const auto entry = FindResourceEntry(file, directory, wanted);
        if (!entry) {
            return std::nullopt;
        }
        if ((*entry & kSubdirectoryFlag) == 0) {
            throw MalformedFile{};
        }
        // Offsets in resource entries are relative to the tree's root, not to the file.
        directory = root + (*entry & ~kSubdirectoryFlag);
        wanted.reset();
    }
    const auto data = FindResourceEntry(file, directory, std::nullopt);
    if (!data || (*data & kSubdirectoryFlag) != 0) {
        return std::nullopt;
    }
    // A data entry holds the data's RVA at +0 and its size at +4. The RVA is mapped to a file
    // offset through the sections.
    const std::uint64_t dataEntry = root + *data;
    return ReadFixedFileInfo(file, image.FileOffset(file.U32(dataEntry)), file.U32(dataEntry + 4));
}

}  // namespace

std::optional<FileVersionNumbers> ReadFileVersionNumbers(const std::string& fileName) {
    FileBytes file(fileName);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    try {
        // A file shorter than 4 bytes throws here and yields nullopt. So does a file that is
        // neither ELF nor starts with "MZ".
        const std::string magic = file.Bytes(0, 4);
        if (magic == kElfMagic) {
            return ReadElfVersion(file);
        }
        if (magic.starts_with("MZ")) {
            return ReadPeVersion(file);
        }
    } catch (const MalformedFile&) {
    }
    return std::nullopt;
}

}  // namespace tessaro
