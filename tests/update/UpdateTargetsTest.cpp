/*
 * Tests how names from an update list map to files on disk. Plain names land under the program
 * folder, and names starting with $SYSTEM or $APPDATA land under those folders. The program file,
 * or any file reported in use, is downloaded to a .tmp beside its target and marked staged. Names
 * that are absolute, climb out with "..", hold control characters, use an unset or unknown macro,
 * pass a symbolic link leading out of the program folder, or name a macro folder itself are
 * refused with a reason.
 */
#include "update/UpdateTargets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempFolder.h"

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class UpdateTargetsTest : public ::testing::Test {
  protected:
    UpdateTargetsTest() {
        fs::create_directories(root / "prog");
        fs::create_directories(root / "system");
        fs::create_directories(root / "outside");
        // The link inside the program folder points to a sibling folder, for the refused "link/x"
        // case.
        fs::create_directory_symlink(root / "outside", root / "prog/link");
        folders.programFile = root / "prog/tessaro";
        folders.programFolder = root / "prog/";
        folders.system = root / "system";
        folders.appdata = root / "appdata";
        // $WINDIR stays unset, as on Linux.
    }

    bool Resolve(const std::string& name, TUpdateTarget& target, std::string& refusal,
                 bool inUse = false) {
        // The in-use callback gives the same answer for every path.
        return ResolveUpdateTarget(
            name, "Tessaro", folders, [inUse](const std::string&) { return inUse; }, target,
            refusal);
    }

    TempFolder root{"update-targets"};
    TUpdateFolders folders;
};

TEST_F(UpdateTargetsTest, NamesBelowTheirFolders) {
    const struct {
        std::string name;
        std::string target;
    } cases[] = {
        {"data/a.txt", root / "prog/data/a.txt"},
        {"data\\sub\\b.txt", root / "prog/data/sub/b.txt"},
        {"$SYSTEM/x.so", root / "system/x.so"},
        {"$SYSTEM\\lib\\$SYSTEM.so", root / "system/lib/" + (root / "system") + ".so"},
        {"$APPDATA/Tessaro/a.ini", root / "appdata/Tessaro/a.ini"},
        {"a..b/c", root / "prog/a..b/c"},
    };
    for (const auto& c : cases) {
        TUpdateTarget target;
        std::string refusal;
        ASSERT_TRUE(Resolve(c.name, target, refusal)) << c.name << ": " << refusal;
        EXPECT_EQ(target.target, c.target) << c.name;
        EXPECT_EQ(target.downloadPath, c.target) << c.name;
        EXPECT_FALSE(target.staged) << c.name;
    }
}

TEST_F(UpdateTargetsTest, TheProgramItselfAndFilesInUseAreStaged) {
    TUpdateTarget target;
    std::string refusal;
    // The upper-case name still resolves to the program file, and the program is always downloaded
    // to a .tmp beside it and marked staged.
    ASSERT_TRUE(Resolve("TESSARO", target, refusal));
    EXPECT_EQ(target.target, folders.programFile);
    EXPECT_EQ(target.downloadPath, folders.programFile + ".tmp");
    EXPECT_TRUE(target.staged);

    // An ordinary file reported in use is staged the same way. The same target object is reused
    // across both calls.
    ASSERT_TRUE(Resolve("lib/a.so", target, refusal, true));
    EXPECT_EQ(target.downloadPath, root / "prog/lib/a.so.tmp");
    EXPECT_TRUE(target.staged);
}

TEST_F(UpdateTargetsTest, NamesThatCouldWriteElsewhereAreRefused) {
    // Every refusal must also leave a non-empty reason. The NUL case is built with an explicit
    // length of 3, because a literal would end at the NUL.
    const std::string refused[] = {
        "",
        "/etc/passwd",
        "\\etc\\passwd",
        "C:\\Windows\\x.dll",
        "../x",
        "a/../../x",
        "a\\..\\x",
        "$SYSTEM/../x",
        "x\ny",
        std::string("x\0y", 3),
        "$WINDIR/x.dll",  // the folder of the macro is not set
        "a$SYSTEM/x",     // a macro that does not begin the name
        "$HOME/.bashrc",  // not a macro of ours
        "link/x",         // a symbolic link out of the program folder
        "$SYSTEM",        // the folder itself, not a file in it
    };
    for (const std::string& name : refused) {
        TUpdateTarget target;
        std::string refusal;
        EXPECT_FALSE(Resolve(name, target, refusal)) << name << " -> " << target.target;
        EXPECT_FALSE(refusal.empty()) << name;
    }
}

}  // namespace
}  // namespace tessaro::update
