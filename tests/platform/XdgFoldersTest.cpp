#include "platform/XdgFolders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tessaro::platform {
namespace {

// Sets environment variables for one test and restores them afterwards.
class XdgFoldersTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& [name, value] : FSaved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const char* value) {
        if (!FSaved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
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
    EXPECT_EQ(SettingsFolder(writable), writable + "/");
    EXPECT_EQ(SettingsFolder("/no/such/folder/"), "/cfg/tessaro/");
    EXPECT_EQ(SettingsFolder(""), "/cfg/tessaro/");
}

TEST_F(XdgFoldersTest, ProgramFolderIsTheTestsOwnFolder) {
    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace tessaro::platform
