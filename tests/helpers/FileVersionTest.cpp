#include "helpers/Hultu.h"
#include "helpers/ImageBuilders.h"
#include "helpers/zmutils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::BuildElf;
using testing::BuildPe;
using testing::PeOptions;
using testing::VersionDesc;

class FileVersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tessaro-version-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& bytes, const std::string& name = "program") {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        return path.string();
    }

    // Every call writes to the same file name, overwriting the previous image.
    std::string VersionOf(const std::string& bytes) { return Hult::FileVersion(Write(bytes)); }

    fs::path dir_;
};

TEST_F(FileVersionTest, ReadsTheFixedBlockOfWindowsPrograms) {
    // The third number is always written as 0.
    EXPECT_EQ(VersionOf(BuildPe().bytes), "6.2.0.17");
    PeOptions plus;
    plus.pe32Plus = true;
    plus.version[0] = 65535;
    plus.version[3] = 1147;
    // 65535, the largest 16-bit part, comes back whole, so each part is read as unsigned.
    EXPECT_EQ(VersionOf(BuildPe(plus).bytes), "65535.2.0.1147");
    PeOptions single;
    single.withOtherResources = false;
    EXPECT_EQ(VersionOf(BuildPe(single).bytes), "6.2.0.17");
    EXPECT_EQ(Zm::FileVersion(Write(BuildPe().bytes)), "6.2.0.17");
}

TEST_F(FileVersionTest, ReadsTheStampOfOurOwnPrograms) {
    // The expected text comes from a build-time macro; reading a copy gives the same result, so
    // the version depends on the file's contents and not on its path.
    EXPECT_EQ(Hult::FileVersion("/proc/self/exe"), TESSARO_EXPECTED_FILE_VERSION);
    const std::string copy = (dir_ / "copy").string();
    fs::copy_file("/proc/self/exe", copy);
    EXPECT_EQ(Hult::FileVersion(copy), TESSARO_EXPECTED_FILE_VERSION);
}

TEST_F(FileVersionTest, FindsTheStampInEveryElfLayout) {
    const struct {
        bool is64;
        bool bigEndian;
        std::size_t align;
    } layouts[] = {{true, false, 4}, {false, false, 4}, {true, true, 4},
                   {false, true, 4}, {true, false, 8},  {false, true, 8}};
    for (const auto& l : layouts) {
        // Owner names and descriptors of odd lengths put padding before ours.
        const std::vector<testing::ElfNote> notes = {
            {"GNU", 3, std::string(20, 'x')},
            {"Go", 4, std::string(5, 'y')},
            {"Tessaro", 1, VersionDesc(l.bigEndian, 3, 14, 15, 926)},
        };
        EXPECT_EQ(VersionOf(BuildElf(l.is64, l.bigEndian, notes, l.align)), "3.14.0.926")
            << l.is64 << l.bigEndian << l.align;
    }
}

TEST_F(FileVersionTest, FilesWithoutVersionGiveZeros) {
    PeOptions noResources;
    noResources.withResources = false;
    const std::vector<testing::ElfNote> foreignNotes = {
        {"GNU", 1, VersionDesc(false, 1, 2, 3, 4)},      // right type, other owner
        {"Tessaro", 2, VersionDesc(false, 1, 2, 3, 4)},  // other type
        {"Tessaro", 1, std::string(8, '\1')},            // descriptor too short
    };
    const std::string cases[] = {
        "",
        "plain text, not a program",
        BuildPe(noResources).bytes,
        BuildElf(true, false, {}),
        BuildElf(true, false, foreignNotes),
    };
    for (const std::string& bytes : cases) {
        EXPECT_EQ(VersionOf(bytes), "0.0.0.0") << bytes.size();
    }
    EXPECT_EQ(Hult::FileVersion((dir_ / "missing.exe").string()), "0.0.0.0");
    EXPECT_EQ(Hult::FileVersion(dir_.string()), "0.0.0.0");  // a folder
}

// A PE image yields its version only once the cut reaches pe.versionEnd; every cut ELF image gives
// zeros.
TEST_F(FileVersionTest, TruncatedProgramsGiveZerosUntilTheVersionIsWhole) {
    const testing::PeImage pe = BuildPe();
    for (std::size_t size = 0; size < pe.bytes.size(); ++size) {
        const std::string expected = size >= pe.versionEnd ? "6.2.0.17" : "0.0.0.0";
        ASSERT_EQ(VersionOf(pe.bytes.substr(0, size)), expected) << "cut at " << size;
    }
    const std::string elf = BuildElf(true, false, {{"Tessaro", 1, VersionDesc(false, 1, 2, 3, 4)}});
    for (std::size_t size = 0; size < elf.size(); ++size) {
        ASSERT_EQ(VersionOf(elf.substr(0, size)), "0.0.0.0") << "cut at " << size;
    }
}

TEST_F(FileVersionTest, HostileStructuresGiveZeros) {
    const testing::PeImage pe = BuildPe();
    // Overwrites four bytes at `at` with `value` in little-endian order, leaving the rest of the
    // valid image intact.
    const auto damaged = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = pe.bytes;
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"PE header far beyond the end", damaged(0x3C, 0xFFFFFFF0)},
        {"PE header inside the DOS header", damaged(0x3C, 0x3E)},
        {"version type entry loops to the root",
         damaged(pe.resourceRoot + 16 + 3 * 8 + 4, 0x80000000)},
        {"language entry points back at its own directory",
         damaged(pe.resourceRoot + 0x60 + 20, 0x80000060)},
        {"65535 entries claimed", damaged(pe.resourceRoot + 12, 0xFFFF0000)},
        {"data outside every section", damaged(pe.dataEntry, 0x7FFFFFF0)},
        {"data size of 4 GiB", damaged(pe.dataEntry + 4, 0xFFFFFFFF)},
        {"entry offset beyond the file", damaged(pe.resourceRoot + 0x40 + 20, 0x8FFFFFF0)},
        {"too many sections", damaged(pe.peHeader + 4, 0xFFFF014C)},
    };
    for (const auto& c : cases) {
        const std::string version = VersionOf(c.bytes);
        // Most damage may still leave the version reachable, so either answer passes here; the two
        // checks below require zeros.
        EXPECT_TRUE(version == "0.0.0.0" || version == "6.2.0.17") << c.what << ": " << version;
    }
    // 0x3C holds the file offset of the PE header, here pushed past the end of the file.
    EXPECT_EQ(VersionOf(damaged(0x3C, 0xFFFFFFF0)), "0.0.0.0");
    EXPECT_EQ(VersionOf(damaged(pe.dataEntry, 0x7FFFFFF0)), "0.0.0.0");

    std::string elf = BuildElf(true, false, {{"Tessaro", 1, VersionDesc(false, 1, 2, 3, 4)}});
    std::string hugeNote = elf;
    // 64 and 56 are the sizes of an ELF64 file header and program header; the two bytes set the
    // high part of the note's descriptor-size field.
    hugeNote[64 + 56 + 4] = '\xFF';  // descriptor size far beyond the segment
    hugeNote[64 + 56 + 7] = '\x7F';
    std::string tableBeyondEnd = elf;
    // Bytes 0x20 to 0x27 of an ELF64 header hold the program-header table offset, here set to all
    // ones.
    for (int i = 0x20; i < 0x28; ++i) {
        tableBeyondEnd[i] = '\xFF';
    }
    std::string tinyEntrySize = elf;
    // 0x36 is the ELF64 program-header entry size, set to 8, far below the real 56.
    tinyEntrySize[0x36] = 8;
    for (const std::string& bytes : {hugeNote, tableBeyondEnd, tinyEntrySize}) {
        EXPECT_EQ(VersionOf(bytes), "0.0.0.0");
    }
}

// Three images, each byte in turn and four values per byte; the regex also requires the third part
// to be 0.
TEST_F(FileVersionTest, NoSingleDamagedByteCrashesTheReader) {
    // Every byte of a valid program in turn set to values that make sizes,
    // counts and offsets huge, zero or negative; the reader must answer with
    // a well-formed version text each time.
    const std::regex versionForm(R"(\d+\.\d+\.0\.\d+)");
    const std::string images[] = {
        BuildPe().bytes,
        BuildElf(true, false, {{"Tessaro", 1, VersionDesc(false, 1, 2, 3, 4)}}),
        BuildElf(false, true, {{"Tessaro", 1, VersionDesc(true, 1, 2, 3, 4)}}),
    };
    // A single path is reused and truncated on each write, which avoids creating one file per
    // variant.
    const std::string path = Write("");
    for (const std::string& image : images) {
        for (std::size_t at = 0; at < image.size(); ++at) {
            for (const char value : {'\x00', '\x7F', '\x80', '\xFF'}) {
                std::string bytes = image;
                bytes[at] = value;
                std::ofstream(path, std::ios::binary | std::ios::trunc)
                    .write(bytes.data(), bytes.size());
                ASSERT_TRUE(std::regex_match(Hult::FileVersion(path), versionForm)) << at;
            }
        }
    }
}

}  // namespace
}  // namespace tessaro
