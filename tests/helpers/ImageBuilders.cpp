/*
 * Lays out small program images byte by byte for the file version tests. Bytes keeps a string that
 * grows with zero bytes whenever a write reaches past its end, and writes integers in the byte
 * order chosen at construction; Text and Utf16 use the same growth. BuildPe writes a DOS header
 * that points to the PE header, COFF and optional headers, one .rsrc section, and a three-level
 * resource tree that ends in a version block, and it returns offsets a test may damage. BuildElf
 * writes an ELF header, one PT_NOTE program header and padded notes, and VersionDesc packs four
 * 32-bit numbers as a note descriptor.
 */
#include "helpers/ImageBuilders.h"

namespace tessaro::testing {

// Only grows: a smaller end never truncates, so writes in any order keep the earlier bytes, and
// gaps stay zero.
void Bytes::Reserve(std::size_t end) {
    if (data_.size() < end) {
        data_.resize(end, '\0');
    }
}

void Bytes::Put(std::size_t at, std::uint64_t value, int width) {
    Reserve(at + static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        // Byte i takes bits from the low end in little-endian order and from the high end in
        // big-endian order, so 0x0102 at width 2 becomes 02 01 or 01 02.
        const int shift = 8 * (bigEndian_ ? width - 1 - i : i);
        data_[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
    }
}

void Bytes::Text(std::size_t at, const std::string& text) {
    Reserve(at + text.size());
    // Reserve has already made room, so replace overwrites exactly text.size() bytes and never
    // inserts or shifts later data.
    data_.replace(at, text.size(), text);
}

void Bytes::Utf16(std::size_t at, const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each UTF-16 unit is a separate U16 write 2*i bytes on, so the characters follow the
        // buffer's byte order.
        U16(at + 2 * i, text[i]);
    }
}

namespace {

// The resource section is mapped at RVA 0x1000 and stored at file offset 0x200, so a reader turns
// any RVA inside it into a file offset by subtracting 0xE00.
constexpr std::size_t kPeAt = 0x40;
constexpr std::uint32_t kResourceRva = 0x1000;
constexpr std::size_t kResourceFileAt = 0x200;

// One resource directory with numbered entries {id, offset field}.
void PutDirectory(Bytes& b, std::size_t at, std::uint32_t named,
                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    // The 16-byte header counts named entries at +12 and id entries at +14, and the 8-byte entries
    // follow it; the first `named` entries of the list are taken as the named ones.
    b.U16(at + 12, named);
    b.U16(at + 14, entries.size() - named);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        b.U32(at + 16 + 8 * i, entries[i].first);
        b.U32(at + 20 + 8 * i, entries[i].second);
    }
}

}  // namespace

PeImage BuildPe(const PeOptions& o) {
    Bytes b;
    PeImage image;
    b.Text(0, "MZ");
    // The DOS header keeps the PE header's offset at 0x3C, which is how a reader finds the
    // signature written next.
    b.U32(0x3C, kPeAt);
    image.peHeader = kPeAt;
    b.Text(kPeAt, std::string("PE\0\0", 4));
    const std::size_t coff = kPeAt + 4;
    // 224 and 240 are the PE32 and PE32+ optional header sizes; the machine and magic values
    // written with them follow the same choice.
    const std::size_t optionalSize = o.pe32Plus ? 240 : 224;
    b.U16(coff, o.pe32Plus ? 0x8664 : 0x14C);
    b.U16(coff + 2, 1);  // one section
    b.U16(coff + 16, optionalSize);
    const std::size_t optional = coff + 20;
    b.U16(optional, o.pe32Plus ? 0x20B : 0x10B);
    // The data directories start 96 or 112 bytes into the optional header, and their count of 16
    // sits in the four bytes just before them; entry 2 is the resource directory.
    const std::size_t directories = optional + (o.pe32Plus ? 112 : 96);
    b.U32(directories - 4, 16);
    if (o.withResources) {
        b.U32(directories + 2 * 8, kResourceRva);
        b.U32(directories + 2 * 8 + 4, 0x200);
    }
    const std::size_t section = optional + optionalSize;
    b.Text(section, ".rsrc");
    b.U32(section + 8, 0x200);             // virtual size
    b.U32(section + 12, kResourceRva);     // virtual address
    b.U32(section + 16, 0x200);            // size of raw data
    b.U32(section + 20, kResourceFileAt);  // pointer to raw data

    // type -> name -> language -> data entry -> VS_VERSIONINFO
    constexpr std::uint32_t kSub = 0x80000000;
    // The tree lies at fixed offsets from the root: name directory +0x40, language directory
    // +0x60, data entry +0x80, version block +0x90. Offsets with 0x80000000 set lead to
    // subdirectories, and the language entry's plain 0x80 leads to the data entry.
    const std::size_t root = kResourceFileAt;
    image.resourceRoot = root;
    if (o.withOtherResources) {
        // A named type, RT_ICON (3) and RT_GROUP_ICON (14) lead to nowhere
        // useful; the reader must pass them by.
        PutDirectory(
            b, root, 1,
            {{0x80000100, kSub | 0x100}, {3, kSub | 0x100}, {14, kSub | 0x100}, {16, kSub | 0x40}});
    } else {
        PutDirectory(b, root, 0, {{16, kSub | 0x40}});
    }
    PutDirectory(b, root + 0x40, 0, {{1, kSub | 0x60}});
    PutDirectory(b, root + 0x60, 0, {{0x409, 0x80}});
    image.dataEntry = root + 0x80;
    const std::size_t info = root + 0x90;
    // The data entry holds an RVA and not a file offset, so root+0x90 is written as 0x1000+0x90.
    b.U32(image.dataEntry, kResourceRva + 0x90);
    // 92 bytes is 40 header bytes plus the 52-byte fixed block: 6 bytes of lengths and type, a
    // 32-byte key that ends at 38 and is padded to 40.
    b.U32(image.dataEntry + 4, 40 + 52);
    b.U16(info, 40 + 52);  // wLength
    b.U16(info + 2, 52);   // wValueLength
    // The explicit length 16 keeps the terminating zero after the 15 key characters.
    b.Utf16(info + 6, std::u16string(u"VS_VERSION_INFO", 16));
    const std::size_t fixed = info + 40;
    b.U32(fixed, 0xFEEF04BD);
    b.U32(fixed + 4, 0x10000);
    // Each dword packs two 16-bit parts with the high part first, so the default {6,2,5,17} is
    // written as 0x00060002 and 0x00050011.
    b.U32(fixed + 8, static_cast<std::uint32_t>(o.version[0]) << 16 | o.version[1]);
    b.U32(fixed + 12, static_cast<std::uint32_t>(o.version[2]) << 16 | o.version[3]);
    image.versionEnd = fixed + 16;
    // Writing the block's last field makes the buffer reach the full 52 bytes, past versionEnd.
    b.U32(fixed + 48, 0);  // the block's last field
    image.bytes = b.Data();
    return image;
}

std::string BuildElf(bool is64, bool bigEndian, const std::vector<ElfNote>& notes,
                     std::size_t align) {
    Bytes b(bigEndian);
    b.Text(0, "\177ELF");
    // Identification bytes: class 2 or 1 for 64 or 32 bits, data encoding 2 or 1 for big or little
    // endian, version 1.
    b.Put(4, is64 ? 2 : 1, 1);
    b.Put(5, bigEndian ? 2 : 1, 1);
    b.Put(6, 1, 1);
    const std::size_t headerSize = is64 ? 64 : 52;
    const std::size_t phSize = is64 ? 56 : 32;
    if (is64) {
        b.U64(0x20, headerSize);  // e_phoff
        b.U16(0x36, phSize);
        b.U16(0x38, 1);
    } else {
        b.U32(0x1C, headerSize);
        b.U16(0x2A, phSize);
        b.U16(0x2C, 1);
    }
    // Rounds up to a multiple of align, so with align 4 a 13 becomes 16; align must not be zero.
    const auto pad = [align](std::size_t n) { return (n + align - 1) / align * align; };
    std::size_t at = pad(headerSize + phSize);
    const std::size_t notesAt = at;
    for (const ElfNote& note : notes) {
        // The name size counts the terminating zero, while the descriptor size is its raw length;
        // the name and the descriptor are each padded to align.
        b.U32(at, note.owner.size() + 1);
        b.U32(at + 4, note.desc.size());
        b.U32(at + 8, note.type);
        b.Text(at + 12, note.owner + std::string(1, '\0'));
        const std::size_t descAt = pad(at + 12 + note.owner.size() + 1);
        b.Text(descAt, note.desc);
        at = pad(descAt + note.desc.size());
    }
    const std::size_t ph = headerSize;
    // In the 64-bit header the offset, file size and alignment sit at +8, +32 and +48, and in the
    // 32-bit header at +4, +16 and +28.
    b.U32(ph, 4);  // PT_NOTE
    if (is64) {
        b.U64(ph + 8, notesAt);
        b.U64(ph + 32, at - notesAt);
        b.U64(ph + 48, align);
    } else {
        b.U32(ph + 4, notesAt);
        b.U32(ph + 16, at - notesAt);
        b.U32(ph + 28, align);
    }
    std::string out = b.Data();
    // Padding after the last descriptor is never written, so resize makes the file end exactly
    // where the padded note segment ends.
    out.resize(at, '\0');
    return out;
}

std::string VersionDesc(bool bigEndian, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                        std::uint32_t d) {
    Bytes bytes(bigEndian);
    // Four numbers at 4-byte steps in the chosen byte order, 16 bytes in all.
    bytes.U32(0, a);
    bytes.U32(4, b);
    bytes.U32(8, c);
    bytes.U32(12, d);
    return bytes.Data();
}

}  // namespace tessaro::testing
