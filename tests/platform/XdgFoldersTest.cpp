/*
 * Checks the functions that locate user and program folders. XdgConfigHome and XdgStateHome fall
 * back under HOME when their variable is unset, empty or relative, and the folders they return end
 * in a slash. SettingsFolder uses the given program folder when it is writable, and otherwise
 * "tessaro/" under the config home. ExecutablePath reads a /proc exe link and removes the "
 * (deleted)" mark the kernel adds once the running file is replaced. The tests check this against
 * a running copy of sleep. The fixture records each variable's value before its first change and
 * restores it after the test.
 */
#include "platform/XdgFolders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/TempFolder.h"

namespace tessaro::platform {
namespace {

// Sets environment variables for one test and restores them afterwards.
class XdgFoldersTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Each variable goes back to its value before its first Set, or is unset if it had none.
        for (const auto& [name, value] : FSaved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const char* value) {
        // Only the first Set of a name records the original, so later Sets in the same test keep
        // the true starting value.
        if (!FSaved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable, so the unset and the empty cases can both be tested.
        value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> FSaved;
};

TEST_F(XdgFoldersTest, ConfigHomeFollowsTheRules) {
    Set("HOME", "/home/tess");
    struct Case {
        const char* value;
        const char* expected;
    };
    // A relative value falls back just like an unset one. An absolute one gains a trailing slash,
    // but one that already ends in a slash is not doubled.
    for (const Case& c :
         {Case{nullptr, "/home/tess/.config/"}, Case{"", "/home/tess/.config/"},
          Case{"relative", "/home/tess/.config/"}, Case{"/etc/xdg-user", "/etc/xdg-user/"},
          Case{"/etc/xdg-user/", "/etc/xdg-user/"}}) {
        Set("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(XdgConfigHome(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(XdgFoldersTest, HomeFolderEndsInSlash) {
    Set("HOME", "/home/tess");
    EXPECT_EQ(HomeFolder(), "/home/tess/");
}

TEST_F(XdgFoldersTest, SettingsGoToConfigWhenProgramFolderIsNotWritable) {
    Set("XDG_CONFIG_HOME", "/cfg");
    const std::string writable = std::filesystem::temp_directory_path().string();
    // The temporary directory is writable, so it is returned with a slash added.
    EXPECT_EQ(SettingsFolder(writable), writable + "/");
    // A missing folder and an empty name both lead to the config home's tessaro folder.
    EXPECT_EQ(SettingsFolder("/no/such/folder/"), "/cfg/tessaro/");
    EXPECT_EQ(SettingsFolder(""), "/cfg/tessaro/");
}

TEST_F(XdgFoldersTest, StateHomeFollowsTheRules) {
    Set("HOME", "/home/tess");
    for (const auto& [value, expected] :
         std::map<std::string, std::string>{{"", "/home/tess/.local/state/"},
                                            {"relative", "/home/tess/.local/state/"},
                                            {"/var/state", "/var/state/"}}) {
        // An empty string sets the variable to empty rather than unsetting it.
        Set("XDG_STATE_HOME", value.c_str());
        EXPECT_EQ(XdgStateHome(), expected) << value;
    }
}

// A copy of sleep(1) run under `name`: its /proc/<pid>/exe link names it.
class RunningCopy {
  public:
    explicit RunningCopy(const std::string& path) : FPath(path) {
        // A copy under a chosen path makes the child's exe link name that path instead of
        // /bin/sleep.
        std::filesystem::copy_file("/bin/sleep", path);
        FPid = fork();
        if (FPid == 0) {
            // The long sleep keeps the child alive until the destructor kills it. Exit code 127
            // marks a failed exec.
            execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Started once the link names the copy rather than this test.
        for (int k = 0; k < 1200 && Link() != path; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~RunningCopy() {
        kill(FPid, SIGKILL);
        // Reaping the killed child keeps it from staying a zombie.
        waitpid(FPid, nullptr, 0);
    }
    std::string Link() const {
        std::error_code error;
        // The error_code overload returns an empty path for a missing link instead of throwing.
        return std::filesystem::read_symlink(ExeLink(), error).string();
    }
    std::string ExeLink() const { return "/proc/" + std::to_string(FPid) + "/exe"; }

  private:
    std::string FPath;
    pid_t FPid = -1;
};

TEST_F(XdgFoldersTest, AProgramRenamedOverKeepsItsPath) {
    const testing::TempFolder folder("program-path");
    const std::string program = folder / "tessaro";
    const RunningCopy running(program);
    ASSERT_EQ(running.Link(), program);
    EXPECT_EQ(ExecutablePath(running.ExeLink()), program);

    // An update puts a newer file in its place while it runs.
    testing::WriteFile(program + ".tmp", "a newer program");
    // The rename swaps the directory entry while the child keeps running the old file, so the
    // kernel marks the link " (deleted)".
    std::filesystem::rename(program + ".tmp", program);
    ASSERT_EQ(running.Link(), program + " (deleted)");
    // The mark is removed, giving the path where the program's file now is.
    EXPECT_EQ(ExecutablePath(running.ExeLink()), program);

    // A name that really ends so is the program's own.
    const RunningCopy oddlyNamed(folder / "odd (deleted)");
    ASSERT_EQ(oddlyNamed.Link(), folder / "odd (deleted)");
    // Here the suffix is part of the real file name, and the file still exists, so the full name
    // is kept.
    EXPECT_EQ(ExecutablePath(oddlyNamed.ExeLink()), folder / "odd (deleted)");

    // A link that does not exist gives an empty string.
    EXPECT_EQ(ExecutablePath(folder / "no-such-link"), "");
    EXPECT_EQ(ProgramFile(), ExecutablePath("/proc/self/exe"));
}

TEST_F(XdgFoldersTest, ProgramFolderIsTheTestsOwnFolder) {
    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace tessaro::platform
