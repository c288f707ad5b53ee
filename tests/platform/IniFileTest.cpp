/*
 * Tests TIniFile against files in a temporary folder made for each test. The cases cover missing
 * files, Windows-style text with CRLF ends, case-blind sections and keys, quoted and empty values,
 * integer and Boolean parsing, writes that keep other lines, file modes and a failed write. Each
 * test writes raw text with Write, opens a TIniFile on FPath and reads back through it or with
 * Read; TearDown removes the folder.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tessaro::platform {
namespace {

class IniFileTest : public ::testing::Test {
  protected:
    // The process id and the test name make the folder unique, so tests do not share a file.
    void SetUp() override {
        FFolder = std::filesystem::temp_directory_path() /
                  ("ini-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FFolder);
        FPath = (FFolder / "ts.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(FFolder); }

    // Binary mode writes \r\n exactly as given, so the parser sees the Windows line ends.
    void Write(const std::string& text) { std::ofstream(FPath, std::ios::binary) << text; }
    std::string Read() const {
        std::ifstream in(FPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path FFolder;
    std::string FPath;
};

TEST_F(IniFileTest, MissingFileReadsDefaults) {
    const TIniFile ini(FPath);
    EXPECT_FALSE(ini.SectionExists("Setup"));
    EXPECT_EQ(ini.ReadString("Setup", "CompanyNo", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("Setup", "N", 7), 7);
    EXPECT_TRUE(ini.ReadBool("Setup", "B", true));
}

TEST_F(IniFileTest, ReadsWindowsStyleFile) {
    Write(
        "\xEF\xBB\xBF; comment\r\n[setup]\r\n  companyno = 10001 \r\nName=\"quoted value\"\r\n"
        ";Filepath=/commented/\r\nFilepath=/data/recv/\r\nJustUpdate=\r\nHex=0x10\r\n"
        "Bad=12abc\r\n[Other]\r\nCompanyNo=999\r\n");
    const TIniFile ini(FPath);
    // Section and key names compare without case, so [setup] is found as SETUP.
    EXPECT_TRUE(ini.SectionExists("SETUP"));
    // Spaces around both key and value are trimmed.
    EXPECT_EQ(ini.ReadString("Setup", "CompanyNo", ""), "10001");
    // Surrounding double quotes are removed.
    EXPECT_EQ(ini.ReadString("Setup", "name", ""), "quoted value");
    // A line starting with ; is a comment even inside a section, so only the later Filepath
    // counts.
    EXPECT_EQ(ini.ReadString("Setup", "Filepath", ""), "/data/recv/");
    // A key with nothing after = exists and reads as the empty string, not as the default.
    EXPECT_TRUE(ini.ValueExists("Setup", "JustUpdate"));
    EXPECT_EQ(ini.ReadString("Setup", "JustUpdate", "1"), "");
    EXPECT_EQ(ini.ReadInteger("Setup", "Hex", 0), 16);
    // 12abc is not a whole number, so the default -1 is read.
    EXPECT_EQ(ini.ReadInteger("Setup", "Bad", -1), -1);
    EXPECT_EQ(ini.ReadString("Other", "CompanyNo", ""), "999");
}

TEST_F(IniFileTest, BooleansAreIntegers) {
    Write("[Setup]\nA=1\nB=0\nC=-3\nD=true\nE=\n");
    const TIniFile ini(FPath);
    struct Case {
        const char* key;
        bool defaultValue;
        bool expected;
    };
    // ReadBool goes through the integer reader. Any non-zero value is true (C=-3) and 0 is false.
    // Non-numeric text (D=true), an empty value (E) or a missing key gives the default.
    for (const Case& c : {Case{"A", false, true}, Case{"B", true, false}, Case{"C", false, true},
                          Case{"D", false, false}, Case{"D", true, true}, Case{"E", true, true},
                          Case{"Missing", false, false}}) {
        EXPECT_EQ(ini.ReadBool("Setup", c.key, c.defaultValue), c.expected)
            << c.key << " default " << c.defaultValue;
    }
}

// Integers follow the Windows rule: decimal even with leading zeros, "$" or
// "0x" for hexadecimal, 32-bit range.
TEST_F(IniFileTest, IntegerForms) {
    struct Case {
        const char* text;
        int expected;  // -999: not a number, the default is read
    };
    // $FFFFFFFF fits 32 bits and reads as -1, while 2147483648 and $100000000 are out of range and
    // read as the default.
    const Case cases[] = {
        {"08", 8},
        {"010", 10},
        {"007", 7},
        {"-12", -12},
        {"+5", 5},
        {"$1F", 31},
        {"0x10", 16},
        {"0XfF", 255},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -999},
        {"$100000000", -999},
        {"0b1", -999},
        {"1e3", -999},
        {"$", -999},
        {"0x", -999},
        {"--1", -999},
        {"1 2", -999},
        {"", -999},
    };
    std::string file = "[Setup]\n";
    // Key Ki holds cases[i].text, so a failure message names the text that failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        file += "K" + std::to_string(i) + "=" + cases[i].text + "\n";
    }
    Write(file);
    const TIniFile ini(FPath);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ini.ReadInteger("Setup", "K" + std::to_string(i), -999), cases[i].expected)
            << '"' << cases[i].text << '"';
    }
    // Leading zeros stay decimal, so 08 is 8 and therefore true.
    EXPECT_TRUE(ini.ReadBool("Setup", "K0", false));  // "08" is a true Boolean
}

TEST_F(IniFileTest, WriteKeepsOtherLinesAndReplacesInPlace) {
    Write("; settings\n[Setup]\nCompanyNo=1\nfilepath=/old/\n\n[Other]\nX=1\n");
    TIniFile ini(FPath);
    // Writing Filepath replaces the filepath line in place with the new spelling. CompanyKey is
    // added after the section's last key, before the blank line. An unknown section is appended at
    // the end of the file.
    ASSERT_TRUE(ini.WriteString("Setup", "Filepath", "/new/"));
    ASSERT_TRUE(ini.WriteString("Setup", "CompanyKey", "K"));
    ASSERT_TRUE(ini.WriteString("Third", "A", "b"));
    EXPECT_EQ(Read(),
              "; settings\n[Setup]\nCompanyNo=1\nFilepath=/new/\nCompanyKey=K\n\n[Other]\nX=1\n"
              "[Third]\nA=b\n");
    // A new TIniFile reads the written value back from disk, with the key looked up in another
    // case.
    EXPECT_EQ(TIniFile(FPath).ReadString("Setup", "FILEPATH", ""), "/new/");
}

TEST_F(IniFileTest, NewFileIsPrivateAndExistingModeIsKept) {
    TIniFile fresh(FPath);
    // A file created by WriteString gets mode 0600; rewriting an existing file keeps the 0640 set
    // by chmod.
    ASSERT_TRUE(fresh.WriteString("Setup", "CompanyKey", "secret"));
    struct stat info {};
    ASSERT_EQ(stat(FPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    chmod(FPath.c_str(), 0640);
    ASSERT_TRUE(fresh.WriteString("Setup", "CompanyNo", "1"));
    ASSERT_EQ(stat(FPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(IniFileTest, FailedWriteKeepsOldValue) {
    TIniFile ini((FFolder / "missing-folder" / "ts.ini").string());
    // The folder does not exist, so the write returns false, and the value is not kept in memory
    // either.
    EXPECT_FALSE(ini.WriteString("Setup", "Filepath", "/x/"));
    EXPECT_EQ(ini.ReadString("Setup", "Filepath", "none"), "none");
}

}  // namespace
}  // namespace tessaro::platform
