// The durable write-then-rename: the order of the syncs and the rename, what
// a failure at each step leaves behind, the temporary file's removal, the
// committed file's mode, the form that works through an open folder, and
// the file-descriptor owner.
#include "platform/DurableFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/AsciiText.h"
#include "support/TempFolder.h"

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Records every call and lets the real one run, except the call whose kind
// begins with `failing`, which fails with EIO instead.
class RecordingSyscalls : public DurableSyscalls {
  public:
    // One string per intercepted call, in call order: the kind, followed by the destination or
    // folder when one is given.
    std::vector<std::string> calls;
    // The source of the last rename; the tests check that the temporary file sat in the target's
    // folder.
    std::string renamedFrom;
    // A prefix of the kind to fail, and empty fails nothing. "rename" matches all three rename
    // kinds and "sync folder" both folder syncs, so one failure case covers both forms.
    std::string failing;

    int SyncFile(int fd) override {
        return Run("sync file", "", [&] { return DurableSyscalls::SyncFile(fd); });
    }
    int Rename(const std::string& from, const std::string& to) override {
        renamedFrom = from;
        return Run("rename", to, [&] { return DurableSyscalls::Rename(from, to); });
    }
    int RenameAt(int folder, const std::string& from, const std::string& to) override {
        renamedFrom = from;
        return Run("rename at", to, [&] { return DurableSyscalls::RenameAt(folder, from, to); });
    }
    int RenameNoReplace(int folder, const std::string& from, const std::string& to) override {
        renamedFrom = from;
        return Run("rename no replace", to,
                   [&] { return DurableSyscalls::RenameNoReplace(folder, from, to); });
    }
    int SyncFolder(const std::string& folder) override {
        return Run("sync folder", folder, [&] { return DurableSyscalls::SyncFolder(folder); });
    }
    int SyncFolderAt(int folder) override {
        return Run("sync folder at", "", [&] { return DurableSyscalls::SyncFolderAt(folder); });
    }

  private:
    template <class Real>
    int Run(const std::string& kind, const std::string& what, Real&& real) {
        calls.push_back(what.empty() ? kind : kind + " " + what);
        // The failing call returns EIO without running the real one, so nothing on disk changes at
        // that step.
        return !failing.empty() && kind.starts_with(failing) ? EIO : real();
    }
};

// The names in a folder.
std::set<std::string> Names(const std::string& folder) {
    // Only direct entries, by file name, so a leftover temporary file shows up as an extra name.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

UniqueFd OpenFolder(const std::string& path) {
    // O_DIRECTORY makes the open fail unless the path is a folder; the descriptor anchors the
    // in-folder form.
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A folder whose file "target" holds "old", with the durable calls recorded.
class DurableFileTest : public ::testing::Test {
  protected:
    void SetUp() override { WriteFile(FTarget, "old"); }

    std::string FolderPath() const { return fs::path(FTarget).parent_path().string(); }

    // Order matters: FTarget is built from FFolder, and FSeam, declared after FCalls, routes the
    // durable calls to it and is destroyed before it.
    TempFolder FFolder;
    const std::string FTarget = FFolder / "target";
    RecordingSyscalls FCalls;
    const ScopedDurableSyscalls FSeam{FCalls};
};

// The data is synced before the rename and the folder after it. The temporary file must lie in the
// target's folder so that the rename stays on one file system.
TEST_F(DurableFileTest, CommitSyncsTheFileThenRenamesThenSyncsTheFolder) {
    DurableFile file(FTarget);
    file.Write("new");
    file.Commit();
    EXPECT_EQ(FCalls.calls, (std::vector<std::string>{"sync file", "rename " + FTarget,
                                                      "sync folder " + FolderPath()}));
    EXPECT_EQ(fs::path(FCalls.renamedFrom).parent_path(), FolderPath());
    EXPECT_EQ(ReadFile(FTarget), "new");
    EXPECT_EQ(Names(FFolder.Path()), std::set<std::string>{"target"});
}

// A source in another folder loses an entry too, so that folder is synced after the target's
// folder.
TEST_F(DurableFileTest, DurableRenameAlsoSyncsTheSourceFolderWhenItIsAnother) {
    const struct {
        const char* name;
        std::string from;
        std::vector<std::string> syncedFolders;
    } cases[] = {
        {"same folder", FFolder / "finished", {FolderPath()}},
        {"other folder", FFolder / "incoming/finished", {FolderPath(), FFolder / "incoming"}},
    };
    for (const auto& c : cases) {
        FCalls.calls.clear();
        WriteFile(c.from, c.name);
        DurableRename(c.from, FTarget);
        std::vector<std::string> expected{"sync file", "rename " + FTarget};
        for (const std::string& folder : c.syncedFolders) {
            expected.push_back("sync folder " + folder);
        }
        EXPECT_EQ(FCalls.calls, expected) << c.name;
        EXPECT_EQ(ReadFile(FTarget), c.name);
        EXPECT_FALSE(fs::exists(c.from)) << c.name;
    }
}

// Three names: the target plus one temporary file for each open DurableFile, "fresh" included
// although it does not exist yet. Destruction removes both without any sync or rename.
TEST_F(DurableFileTest, DroppedWithoutCommitLeavesNothing) {
    {
        DurableFile file(FTarget);
        file.Write("never committed");
        DurableFile second(FFolder / "fresh");
        EXPECT_EQ(Names(FFolder.Path()).size(), 3u) << "two temporary files beside the target";
    }
    EXPECT_EQ(Names(FFolder.Path()), std::set<std::string>{"target"});
    EXPECT_EQ(ReadFile(FTarget), "old");
    EXPECT_TRUE(FCalls.calls.empty());
}

TEST_F(DurableFileTest, CommittedFileHasTheAskedModeWhateverTheUmask) {
    // Under umask 077 a plain create would lose the group and other bits, so 0640, 0644 and 0755
    // pass only if the mode is set explicitly.
    const mode_t umaskBefore = umask(077);
    for (const mode_t mode : {0600, 0640, 0644, 0755}) {
        WriteFileDurably(FTarget, "x", mode);
        struct stat info {};
        EXPECT_EQ(stat(FTarget.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
    }
    umask(umaskBefore);
}

TEST_F(DurableFileTest, CommitIfAbsentNeverReplacesAnExistingTarget) {
    {
        DurableFile taken(FTarget);
        taken.Write("second");
        // The no-replace rename fails on the existing target, and dropping `taken` removes its
        // temporary file, as the final name set shows.
        EXPECT_FALSE(taken.CommitIfAbsent());
        EXPECT_EQ(ReadFile(FTarget), "old");
    }

    const std::string fresh = FFolder / "fresh";
    DurableFile absent(fresh, 0600);
    absent.Write("first");
    EXPECT_TRUE(absent.CommitIfAbsent());
    EXPECT_EQ(ReadFile(fresh), "first");
    EXPECT_EQ(FCalls.calls.back(), "sync folder " + FolderPath());
    EXPECT_EQ(Names(FFolder.Path()), (std::set<std::string>{"fresh", "target"}));
}

TEST_F(DurableFileTest, TargetWithTheLongestNameAFolderTakesIsWritten) {
    // 255 bytes is the common limit for one name on Linux file systems, and a target of that
    // length must still be written.
    const std::string longest = FFolder / std::string(255, 'n');
    WriteFileDurably(longest, "long");
    EXPECT_EQ(ReadFile(longest), "long");
}

TEST_F(DurableFileTest, InFolderEveryStepGoesThroughTheFolderDescriptor) {
    const UniqueFd folder = OpenFolder(FFolder.Path());
    DurableFile file(folder, "target");
    file.Write("new");
    file.Commit();
    // With a folder descriptor, the rename and the folder sync use the at-forms, and the recorded
    // destination is the bare name.
    EXPECT_EQ(FCalls.calls,
              (std::vector<std::string>{"sync file", "rename at target", "sync folder at"}));
    EXPECT_EQ(ReadFile(FTarget), "new");
    EXPECT_EQ(Names(FFolder.Path()), std::set<std::string>{"target"});
}

TEST_F(DurableFileTest, InFolderALinkPutOnTheFolderPathDoesNotLeadTheFileElsewhere) {
    fs::create_directory(FFolder / "store");
    fs::create_directory(FFolder / "elsewhere");
    const UniqueFd folder = OpenFolder(FFolder / "store");
    DurableFile file(folder, "data");
    file.Write("new");
    // After the file is opened, its folder is moved and a symlink to another folder takes the old
    // path. The commit must still reach the moved folder through the descriptor.
    fs::rename(FFolder / "store", FFolder / "moved");
    fs::create_directory_symlink(FFolder / "elsewhere", FFolder / "store");
    file.Commit();
    EXPECT_EQ(ReadFile(FFolder / "moved/data"), "new");
    EXPECT_TRUE(fs::is_empty(FFolder / "elsewhere"));
}

TEST_F(DurableFileTest, InFolderOnlyANameIsTaken) {
    const UniqueFd folder = OpenFolder(FFolder.Path());
    // Anything other than one plain name component is refused with EINVAL at construction, and no
    // temporary file is left behind.
    for (const std::string name : {"", ".", "..", "sub/target", "/etc/passwd"}) {
        try {
            DurableFile file(folder, name);
            ADD_FAILURE() << "took \"" << name << "\"";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EINVAL) << name;
        }
    }
    EXPECT_EQ(Names(FFolder.Path()), std::set<std::string>{"target"});
}

// A step that fails, in either form: the target as the failure leaves it.
struct FailureCase {
    // A prefix matched by RecordingSyscalls::failing.
    const char* step;  // the kind of call that fails
    bool inFolder;
    // The content of "target" after the failed commit.
    const char* targetAfter;
};

class DurableFileFailureTest : public DurableFileTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// A failed sync of the file or a failed rename leaves the old target; a
// failed folder sync comes after the rename, which stands. Either way the
// temporary file is gone and the caller hears of the failure.
TEST_P(DurableFileFailureTest, FailureLeavesNoTemporaryFileAndTellsTheError) {
    const FailureCase& c = GetParam();
    FCalls.failing = c.step;
    const UniqueFd folder = OpenFolder(FFolder.Path());
    try {
        // Both branches give unique_ptr<DurableFile>, so one conditional picks the constructor.
        // The object dies inside the try, so its cleanup has run before the names are checked.
        const auto file = c.inFolder ? std::make_unique<DurableFile>(folder, "target")
                                     : std::make_unique<DurableFile>(FTarget);
        file->Write("new");
        file->Commit();
        ADD_FAILURE() << "the commit succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EIO);
    }
    EXPECT_EQ(ReadFile(FTarget), c.targetAfter);
    EXPECT_EQ(Names(FFolder.Path()), std::set<std::string>{"target"});
}

// "SyncFileInFolder" for the case {"sync file", true}.
std::string CaseName(const ::testing::TestParamInfo<FailureCase>& paramInfo) {
    // Words are capitalised and joined: "sync folder" plus " in folder" gives
    // "SyncFolderInFolder", since gtest takes only letters, digits and underscores in names.
    const std::string words =
        std::string(paramInfo.param.step) + (paramInfo.param.inFolder ? " in folder" : "");
    std::string name;
    bool wordStart = true;
    for (const char c : words) {
        if (c != ' ') {
            name += wordStart ? UpperAscii(c) : c;
        }
        // Set after each character, so the character after a space starts a word; the initial true
        // makes the first one start a word too.
        wordStart = c == ' ';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EachStep, DurableFileFailureTest,
                         ::testing::Values(FailureCase{"sync file", false, "old"},
                                           FailureCase{"rename", false, "old"},
                                           FailureCase{"sync folder", false, "new"},
                                           FailureCase{"sync file", true, "old"},
                                           FailureCase{"rename", true, "old"},
                                           FailureCase{"sync folder", true, "new"}),
                         CaseName);

TEST_F(DurableFileTest, FailedDurableRenameLeavesTheTargetAndTheSource) {
    // Both steps fail at or before the rename, so the target and the source both keep their
    // contents; the source is rewritten each round.
    for (const char* step : {"sync file", "rename"}) {
        FCalls.failing = step;
        const std::string from = FFolder / "finished";
        WriteFile(from, "new");
        EXPECT_THROW(DurableRename(from, FTarget), std::system_error) << step;
        EXPECT_EQ(ReadFile(FTarget), "old") << step;
        EXPECT_EQ(ReadFile(from), "new") << step;
    }
}

bool IsOpen(int fd) {
    // F_GETFD fails on a descriptor that is not open, and that failure is all IsOpen checks.
    return fcntl(fd, F_GETFD) != -1;
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    int ends[2] = {-1, -1};
};

// Moving hands over the descriptor and leaves the source empty. Only the destruction of `moved`
// closes it, and the separately owned write end stays open until the test ends.
TEST(UniqueFdTest, ClosesWithItsOwnerAndMovesItsDescriptor) {
    const Pipe pipe;
    const UniqueFd writeEnd(pipe.ends[1]);
    {
        UniqueFd owner(pipe.ends[0]);
        const UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.Get(), pipe.ends[0]);
        EXPECT_TRUE(IsOpen(pipe.ends[0]));
    }
    EXPECT_FALSE(IsOpen(pipe.ends[0]));
    EXPECT_TRUE(IsOpen(pipe.ends[1]));
}

// Move assignment closes the descriptor held before taking the other. Reset closes the current
// one, returns true and takes the new one. Release gives the descriptor up without closing it.
TEST(UniqueFdTest, AssignmentAndResetCloseTheDescriptorHeld) {
    const Pipe first;
    const Pipe second;
    UniqueFd owner(first.ends[0]);
    UniqueFd other(second.ends[0]);
    owner = std::move(other);
    EXPECT_FALSE(IsOpen(first.ends[0]));
    EXPECT_EQ(owner.Get(), second.ends[0]);
    EXPECT_FALSE(other);

    EXPECT_TRUE(owner.Reset(first.ends[1]));
    EXPECT_FALSE(IsOpen(second.ends[0]));
    EXPECT_EQ(owner.Get(), first.ends[1]);

    const int released = owner.Release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(IsOpen(released));
    // Neither descriptor has an owner any more, so both are closed by hand.
    close(released);
    close(second.ends[1]);
}

}  // namespace
}  // namespace tessaro::platform
