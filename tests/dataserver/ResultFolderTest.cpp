#include "dataserver/ResultFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessaro::dataserver {
namespace {

namespace fs = std::filesystem;

// A folder as a server leaves it; with `lockFile` its lock file, which the
// caller may hold.
fs::path MakeFolder(const fs::path& parent, const std::string& name, bool lockFile) {
    const fs::path folder = parent / name;
    fs::create_directories(folder);
    std::ofstream(folder / "A.zip") << "zip";
    if (lockFile) {
        std::ofstream(folder / ResultFolder::kLockName);
    }
    return folder;
}

TEST(ResultFolder, OnlyFoldersOfEndedServersAreRemoved) {
    const fs::path parent = fs::path(::testing::TempDir()) / "result-folders";
    fs::remove_all(parent);
    fs::create_directories(parent);
    const fs::path ended = MakeFolder(parent, "srv-ended1", true);
    const fs::path running = MakeFolder(parent, "srv-running", true);
    const fs::path unlocked = MakeFolder(parent, "srv-nolock", false);
    const fs::path foreign = MakeFolder(parent, "other-ended", true);

    // A running server holds its lock (a second open file is a second holder).
    const int held = open((running / ResultFolder::kLockName).c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(RemoveStaleFolders(parent, "srv"), 1);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running / "A.zip"));
    EXPECT_TRUE(fs::exists(unlocked));
    EXPECT_TRUE(fs::exists(foreign));
    close(held);
    EXPECT_EQ(RemoveStaleFolders(parent, "srv"), 1);
    EXPECT_FALSE(fs::exists(running));
}

TEST(ResultFolder, AServerLocksItsFolderAndRemovesItsPredecessorsOnes) {
    const std::string prefix = "tessaro-test-results-" + std::to_string(getpid());
    fs::path crashed;
    {
        ResultFolder first(prefix);
        crashed = first.Path();
        // A killed server leaves its folder behind: copy it as it would be.
        fs::copy(first.Path(), crashed.string() + "-left");
        crashed = crashed.string() + "-left";
        ResultFolder second(prefix);
        EXPECT_FALSE(fs::exists(crashed));
        EXPECT_TRUE(fs::exists(first.Path() / ResultFolder::kLockName));
        EXPECT_TRUE(fs::exists(second.Path()));
    }
}

}  // namespace
}  // namespace tessaro::dataserver
