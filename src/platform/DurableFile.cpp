/*
 * Durable writes of a file: a DurableFile creates an owner-only temporary beside its target and
 * takes bytes through Write. Commit or CommitIfAbsent then sets the final mode, syncs the file,
 * renames it into place and syncs the folder. Every sync and rename goes through Syscalls(), which
 * uses the object installed by ScopedDurableSyscalls if there is one, else the real calls. A
 * target is either a path (folder AT_FDCWD) or a plain name in an open folder, whose descriptor
 * then serves each create, rename, removal and folder sync. The temporary's name stays set until
 * the rename succeeds, and the destructor removes whatever is still named.
 */
#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;

// How much of the target's name a temporary name repeats: enough to tell
// whose a leftover is, and short enough that the temporary name stays
// below the 255 bytes a folder takes for a name when the target's is long.
constexpr std::size_t kNameBytesKept = 200;
constexpr int kCreateAttempts = 100;

DurableSyscalls& RealSyscalls() {
    static DurableSyscalls real;
    return real;
}

std::atomic<DurableSyscalls*> gSyscalls{nullptr};

DurableSyscalls& Syscalls() {
    DurableSyscalls* const current = gSyscalls.load();
    return current != nullptr ? *current : RealSyscalls();
}

[[noreturn]] void Throw(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A bare file name has an empty parent, so "." is used to keep it openable: "notes.txt" gives ".",
// and "/a/b.txt" gives "/a".
std::string FolderOf(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// A name used inside an open folder must not be empty, "." or "..", nor hold '/', so that the
// calls relative to that folder stay in it.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Some file systems cannot sync a folder (EINVAL): their renames are as
// durable as they get.
int SyncOpenFolder(int fd) {
    return fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

// kLetters holds 62 characters plus its terminating null, so sizeof is 63 and the highest index
// drawn is 61, which keeps the null out. Each thread seeds its own generator once, so writers need
// no lock.
std::string RandomLetters(std::size_t count) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string letters(count, ' ');
    for (char& letter : letters) {
        letter = kLetters[pick(generator)];
    }
    return letters;
}

// A new, empty, owner-only file in the target's folder, named after the
// target with a random ending in `name`. Never follows or reuses a name.
UniqueFd CreateTemporary(int folder, const std::string& target, std::string& name) {
    const fs::path path(target);
    // At most 200 bytes of the target's name sit between a hiding dot and a dot before six random
    // characters, 208 bytes at most: /d/cfg.ini gives, say, /d/.cfg.ini.Ab3xQz.
    const std::string hidden = "." + path.filename().string().substr(0, kNameBytesKept) + ".";
    const std::string stem = (path.parent_path() / hidden).string();
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        name = stem + RandomLetters(6);
        // O_EXCL makes a clash fail with EEXIST instead of opening an existing file, and
        // O_NOFOLLOW refuses a link on the name. Mode 0600 holds until Finish applies the final
        // mode.
        UniqueFd fd(openat(folder, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) {
            return fd;
        }
    }
    // After 100 clashes this returns an empty descriptor with errno still EEXIST, and the
    // constructor reports that.
    return {};
}

void SyncFileOrThrow(int fd, const std::string& path) {
    if (const int error = Syscalls().SyncFile(fd)) {
        Throw(error, "cannot sync " + path);
    }
}

void RenameOrThrow(int error, const std::string& from, const std::string& to) {
    if (error != 0) {
        Throw(error, "cannot rename " + from + " to " + to);
    }
}

}  // namespace

// The new descriptor is taken before the old one is closed, so the object never keeps a closed
// number even when close fails.
bool UniqueFd::Reset(int fd) {
    const int old = std::exchange(FFd, fd);
    // close() must not be retried on EINTR on Linux: the descriptor is gone.
    return old < 0 || close(old) == 0 || errno == EINTR;
}

int DurableSyscalls::SyncFile(int fd) {
    return fsync(fd) == 0 ? 0 : errno;
}

int DurableSyscalls::Rename(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int DurableSyscalls::RenameAt(int folder, const std::string& from, const std::string& to) {
    return renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

int DurableSyscalls::RenameNoReplace(int folder, const std::string& from, const std::string& to) {
    // A second link and the first removed: link() refuses an existing name on
    // every file system with links, where renameat2's RENAME_NOREPLACE is
    // missing on some (NFS among them).
    if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
        return errno;
    }
    unlinkat(folder, from.c_str(), 0);
    return 0;
}

int DurableSyscalls::SyncFolder(const std::string& folder) {
    const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? SyncOpenFolder(fd.Get()) : errno;
}

int DurableSyscalls::SyncFolderAt(int folder) {
    return SyncOpenFolder(folder);
}

ScopedDurableSyscalls::ScopedDurableSyscalls(DurableSyscalls& calls)
    : FPrevious(gSyscalls.exchange(&calls)) {}

ScopedDurableSyscalls::~ScopedDurableSyscalls() {
    gSyscalls.store(FPrevious);
}

DurableFile::DurableFile(std::string target, mode_t mode)
    : DurableFile(AT_FDCWD, std::move(target), mode) {}

DurableFile::DurableFile(const UniqueFd& folder, std::string name, mode_t mode)
    : DurableFile(folder.Get(), std::move(name), mode) {}

DurableFile::DurableFile(int folder, std::string target, mode_t mode)
    : FFolder(folder), FTarget(std::move(target)), FMode(mode) {
    if (FFolder != AT_FDCWD && !IsPlainName(FTarget)) {
        Throw(EINVAL, "\"" + FTarget + "\" is not a name in a folder");
    }
    FFd = CreateTemporary(FFolder, FTarget, FTemporary);
    if (!FFd) {
        const int error = errno;
        FTemporary.clear();
        Throw(error, "cannot create a file beside " + FTarget);
    }
}

DurableFile::~DurableFile() {
    if (!FTemporary.empty()) {
        unlinkat(FFolder, FTemporary.c_str(), 0);
    }
}

// Loops because write may take fewer bytes than asked. EINTR is retried, and a zero return with
// bytes left is reported as ENOSPC, since it sets no errno.
void DurableFile::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(FFd.Get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            Throw(written < 0 ? errno : ENOSPC, "cannot write " + FTemporary);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void DurableFile::Commit() {
    Finish(true);
}

bool DurableFile::CommitIfAbsent() {
    return Finish(false);
}

// The mode is set and the bytes synced before any rename, so the new name never points at unsynced
// data. Without replace, an existing target gives EEXIST and false, and FTemporary stays set, so
// the destructor removes the new file.
bool DurableFile::Finish(bool replace) {
    if (fchmod(FFd.Get(), FMode) != 0) {
        Throw(errno, "cannot set the mode of " + FTemporary);
    }
    SyncFileOrThrow(FFd.Get(), FTemporary);
    const int error =
        replace ? RenameOver() : Syscalls().RenameNoReplace(FFolder, FTemporary, FTarget);
    if (!replace && error == EEXIST) {
        return false;
    }
    RenameOrThrow(error, FTemporary, FTarget);
    FTemporary.clear();
    FFd.Reset();  // renamed and synced: a late close error changes nothing
    // A throw from here on comes after the rename, so the target already holds the new contents; a
    // path target's folder is synced by path, and a descriptor target's through its folder.
    if (FFolder == AT_FDCWD) {
        SyncFolder(FolderOf(FTarget));
    } else if (const int folderError = Syscalls().SyncFolderAt(FFolder)) {
        Throw(folderError, "cannot sync the folder of " + FTarget);
    }
    return true;
}

// rename replaces an existing target in one step, so readers see either the old file or the new
// one.
int DurableFile::RenameOver() const {
    return FFolder == AT_FDCWD ? Syscalls().Rename(FTemporary, FTarget)
                               : Syscalls().RenameAt(FFolder, FTemporary, FTarget);
}

void WriteFileDurably(const std::string& target, std::string_view contents, mode_t mode) {
    DurableFile file(target, mode);
    file.Write(contents);
    file.Commit();
}

// The source is opened only to sync its bytes before the rename. Both folders are synced
// afterwards when they differ, so that the new name and the removal of the old one both persist.
void DurableRename(const std::string& from, const std::string& to) {
    const UniqueFd fd(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Throw(errno, "cannot open " + from);
    }
    SyncFileOrThrow(fd.Get(), from);
    RenameOrThrow(Syscalls().Rename(from, to), from, to);
    SyncFolder(FolderOf(to));
    if (FolderOf(from) != FolderOf(to)) {
        SyncFolder(FolderOf(from));
    }
}

void SyncFolder(const std::string& folder) {
    if (const int error = Syscalls().SyncFolder(folder)) {
        Throw(error, "cannot sync the folder " + folder);
    }
}

}  // namespace tessaro::platform
