/*
 * Tests the file and folder helpers that both Hult and Zm expose: the program's folder, removing
 * an extension, file size, emptying a folder tree, and standard folders read from environment
 * variables. TempDir gives each test a fresh folder named after the process id and the test, and
 * deletes it afterwards. Environment records each variable's value before its first change and
 * restores all of them when it is destroyed, so tests can set or unset variables freely.
 */
#include "helpers/Hultu.h"
#include "helpers/zmutils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tessaro-helpers-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears anything left by an earlier run that used the same process id and
        // test name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates any missing parent folders, writes the content in binary mode and returns the full
    // path, so nested files need one call.
    fs::path File(const fs::path& relative, const std::string& content = "x") {
        const fs::path path = dir_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir_;
};

// Sets or clears environment variables for one test and restores them.
class Environment {
  public:
    void Set(const char* name, const char* value) {
        // Only the first Set of a name saves the old value, so the destructor restores the state
        // from before the test and not an intermediate value.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable instead of setting it to an empty string.
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ExeFilePath, IsTheProgramsFolder) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Hult gives the folder without a trailing '/', while Zm's ExeDir adds one.
    EXPECT_EQ(Hult::ExeFilePath(), exe.parent_path().string());
    EXPECT_NE(Hult::ExeFilePath().back(), '/');
    EXPECT_EQ(Zm::ExeDir(), exe.parent_path().string() + "/");
    EXPECT_TRUE(fs::exists(Hult::ExeFilePath() + "/" + exe.filename().string()));
}

TEST(ExtractFileNameNoExt, DropsTheLastExtensionOfTheName) {
    const struct {
        std::string path;
        std::string withoutExt;
    } cases[] = {
        {"/opt/app/prog.exe", "/opt/app/prog"},
        {"archive.tar.gz", "archive.tar"},
        {"/opt/app.d/prog", "/opt/app.d/prog"},  // a dot in the folder is not an extension
        {"noext", "noext"},
        {"name.", "name"},
        {"", ""},
        {"订单/文件.txt", "订单/文件"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hult::ExtractFileNameNoExt(c.path), c.withoutExt) << c.path;
        EXPECT_EQ(Zm::GetFileNameNoExt(c.path), c.withoutExt) << c.path;
    }
}

// 5,000,000,000 bytes exceeds both 2^31 - 1 and 2^32, so a size held in 32 bits, signed or
// unsigned, would fail this check.
TEST_F(TempDir, FileSizeCountsBytesBeyondTwoGigabytes) {
    EXPECT_EQ(Hult::FileSize(File("empty", "").string()), 0);
    EXPECT_EQ(Zm::FileSize(File("five", "12345").string()), 5);
    // A sparse file: no disk space, but a size no 32-bit number holds.
    const fs::path big = File("big", "");
    fs::resize_file(big, 5'000'000'000ULL);
    EXPECT_EQ(Hult::FileSize(big.string()), 5'000'000'000LL);
}

// The error carries ENOENT as its code and names the path in its message.
TEST_F(TempDir, FileSizeOfAFileThatCannotBeOpenedThrows) {
    EXPECT_THROW(Hult::FileSize((dir_ / "missing").string()), std::system_error);
    EXPECT_THROW(Hult::FileSize(dir_.string()), std::system_error);  // a folder is no file
    try {
        Hult::FileSize((dir_ / "missing").string());
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
}

// Hidden files go as well, and every folder, including ones already empty, remains.
TEST_F(TempDir, DeleteDirectoryEmptiesTheTreeButKeepsItsFolders) {
    File("a.txt");
    File("sub/b.txt");
    File("sub/deeper/c.txt");
    File("sub/.hidden");
    fs::create_directories(dir_ / "empty");
    EXPECT_TRUE(Hult::DeleteDirectory(dir_.string()));
    EXPECT_TRUE(fs::is_directory(dir_ / "sub" / "deeper"));
    EXPECT_TRUE(fs::is_directory(dir_ / "empty"));
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
    // With or without a trailing separator, through either class.
    File("sub/again.txt");
    EXPECT_TRUE(Zm::DeleteDir(dir_.string() + "/"));
    EXPECT_FALSE(fs::exists(dir_ / "sub" / "again.txt"));
}

// Both links are removed as links, their targets survive, and the loop link back to the tree is
// not followed.
TEST_F(TempDir, DeleteDirectoryNeverFollowsLinksOutOfTheTree) {
    const fs::path outside = File("outside/keep.txt").parent_path();
    const fs::path tree = dir_ / "tree";
    File("tree/gone.txt");
    fs::create_directory_symlink(outside, tree / "link-to-folder");
    fs::create_symlink(outside / "keep.txt", tree / "link-to-file");
    fs::create_directory_symlink(tree, tree / "loop");
    EXPECT_TRUE(Hult::DeleteDirectory(tree.string()));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_FALSE(fs::exists(tree / "gone.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "link-to-folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "link-to-file")));
}

TEST_F(TempDir, DeleteDirectoryIgnoresWhatItCannotDelete) {
    // A missing folder still counts as success.
    EXPECT_TRUE(Hult::DeleteDirectory((dir_ / "missing").string()));
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may delete files in read-only folders";
    }
    File("locked/stays.txt");
    File("open/goes.txt");
    fs::permissions(dir_ / "locked", fs::perms::owner_write, fs::perm_options::remove);
    // The file in the read-only folder cannot be removed, yet the call still reports success.
    EXPECT_TRUE(Hult::DeleteDirectory(dir_.string()));
    EXPECT_TRUE(fs::exists(dir_ / "locked" / "stays.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "open" / "goes.txt"));
    // Restoring write permission lets TearDown's remove_all delete the locked folder.
    fs::permissions(dir_ / "locked", fs::perms::owner_write, fs::perm_options::add);
}

TEST(SystemFolders, ComeFromTheEnvironmentWithoutTrailingSlash) {
    Environment env;
    env.Set("WINDIR", "/srv/windows/");
    env.Set("TEMP", "/var/tmp/tessaro");
    env.Set("APPDATA", "/home/u/appdata");
    env.Set("PROGRAMFILES", "/opt");
    // A doubled trailing slash is trimmed completely.
    env.Set("TESSARO_SYSTEM_DIR", "/usr/lib/tessaro//");
    EXPECT_EQ(Zm::GetWinDir(), "/srv/windows");
    EXPECT_EQ(Zm::GetTempDir(), "/var/tmp/tessaro");
    EXPECT_EQ(Zm::GetAppDataDir(), "/home/u/appdata");
    EXPECT_EQ(Zm::GetPragramFilesDir(), "/opt");
    EXPECT_EQ(Zm::GetSystemDir(), "/usr/lib/tessaro");
}

// With every source unset, WINDIR and PROGRAMFILES give empty text, while the others fall back to
// Linux locations; TMPDIR and XDG_DATA_HOME take precedence over those fallbacks once they are
// set.
TEST(SystemFolders, FallBackWhereLinuxHasAnEquivalent) {
    Environment env;
    for (const char* name : {"WINDIR", "TEMP", "TMPDIR", "APPDATA", "XDG_DATA_HOME", "PROGRAMFILES",
                             "TESSARO_SYSTEM_DIR"}) {
        env.Set(name, nullptr);
    }
    env.Set("HOME", "/home/u");
    EXPECT_EQ(Zm::GetWinDir(), "");
    EXPECT_EQ(Zm::GetPragramFilesDir(), "");
    EXPECT_EQ(Zm::GetTempDir(), "/tmp");
    EXPECT_EQ(Zm::GetAppDataDir(), "/home/u/.local/share");
    EXPECT_EQ(Zm::GetSystemDir(), "/usr/local/lib");
    env.Set("TMPDIR", "/scratch");
    env.Set("XDG_DATA_HOME", "/data/u");
    EXPECT_EQ(Zm::GetTempDir(), "/scratch");
    EXPECT_EQ(Zm::GetAppDataDir(), "/data/u");
    env.Set("XDG_DATA_HOME", "relative/ignored");  // only absolute paths count
    EXPECT_EQ(Zm::GetAppDataDir(), "/home/u/.local/share");
}

}  // namespace
}  // namespace tessaro
