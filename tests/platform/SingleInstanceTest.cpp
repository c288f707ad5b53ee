/*
 * Checks TSingleInstanceLock, which reports whether it got an exclusive hold on a lock file, and
 * SingleInstanceLockPath, which picks where that file lives. The hold lasts as long as the lock
 * object does. While the first object lives, a second one on the same path gets AlreadyHeld. Once
 * the first is destroyed, a new object gets Acquired again, even though the file stays. A symbolic
 * link at the lock path gives Failed with an error message.
 */
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tessaro::platform {
namespace {

// The process id in the name keeps concurrent test runs from contending for one file.
std::string TestLockPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(::getpid()) + ".lock"))
        .string();
}

using TResult = TSingleInstanceLock::TResult;

TEST(SingleInstanceLockTest, SecondHolderIsRefusedUntilTheFirstEnds) {
    const std::string path = TestLockPath("Tessaro-test");
    {
        const TSingleInstanceLock first(path);
        ASSERT_EQ(first.Result(), TResult::Acquired) << first.Error();
        // The refusal comes even within the same process, so the hold belongs to the object, not
        // the process.
        const TSingleInstanceLock second(path);
        EXPECT_EQ(second.Result(), TResult::AlreadyHeld);
    }
    // The file stays behind; it blocks nobody once its holder is gone.
    EXPECT_TRUE(std::filesystem::exists(path));
    const TSingleInstanceLock again(path);
    EXPECT_EQ(again.Result(), TResult::Acquired);
    std::filesystem::remove(path);
}

TEST(SingleInstanceLockTest, SymbolicLinkIsNotFollowed) {
    const std::string target = TestLockPath("Tessaro-target");
    const std::string path = TestLockPath("Tessaro-link");
    std::ofstream(target) << "x";
    // The lock path is now a link to an existing regular file.
    std::filesystem::create_symlink(target, path);
    const TSingleInstanceLock lock(path);
    EXPECT_EQ(lock.Result(), TResult::Failed);
    EXPECT_FALSE(lock.Error().empty());
    std::filesystem::remove(path);
    std::filesystem::remove(target);
}

TEST(SingleInstanceLockTest, PathFollowsTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // getenv's pointer may not survive the setenv calls below, so the value is copied first.
    const std::string restore = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(SingleInstanceLockPath("Tessaro"), "/run/user/4242/Tessaro.lock");
    // A relative runtime folder is ignored. The fallback is /tmp with the user id, for example
    // /tmp/Tessaro-1000.lock for uid 1000.
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(SingleInstanceLockPath("Tessaro"),
              "/tmp/Tessaro-" + std::to_string(getuid()) + ".lock");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstanceLockPath("Tessaro"),
              "/tmp/Tessaro-" + std::to_string(getuid()) + ".lock");
    // If the variable was unset at the start, the unsetenv above already restored that state.
    if (saved) {
        setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    }
}

}  // namespace
}  // namespace tessaro::platform
