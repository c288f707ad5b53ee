#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;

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

std::string FolderOf(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

void SyncFolderOrThrow(const std::string& folder) {
    if (const int error = Syscalls().SyncFolder(folder)) {
        Throw(error, "cannot sync the folder " + folder);
    }
}

void RenameSynced(int fd, const std::string& from, const std::string& to) {
    if (const int error = Syscalls().SyncFile(fd)) {
        Throw(error, "cannot sync " + from);
    }
    if (const int error = Syscalls().Rename(from, to)) {
        Throw(error, "cannot rename " + from + " to " + to);
    }
    SyncFolderOrThrow(FolderOf(to));
}

}  // namespace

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

int DurableSyscalls::SyncFolder(const std::string& folder) {
    const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    // Some file systems cannot sync a folder (EINVAL): their renames are
    // as durable as they get.
    return fsync(fd.Get()) == 0 || errno == EINVAL ? 0 : errno;
}

ScopedDurableSyscalls::ScopedDurableSyscalls(DurableSyscalls& calls)
    : FPrevious(gSyscalls.exchange(&calls)) {}

ScopedDurableSyscalls::~ScopedDurableSyscalls() {
    gSyscalls.store(FPrevious);
}

DurableFile::DurableFile(std::string target, mode_t mode)
    : FTarget(std::move(target)), FMode(mode) {
    const fs::path path(FTarget);
    FTemporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    if (path.parent_path().empty()) {
        FTemporary = "." + path.filename().string() + ".XXXXXX";
    }
    FFd = UniqueFd(mkostemp(FTemporary.data(), O_CLOEXEC));
    if (!FFd) {
        const int error = errno;
        FTemporary.clear();
        Throw(error, "cannot create a file beside " + FTarget);
    }
}

DurableFile::~DurableFile() {
    if (!FCommitted && !FTemporary.empty()) {
        unlink(FTemporary.c_str());
    }
}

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
    if (fchmod(FFd.Get(), FMode) != 0) {
        Throw(errno, "cannot set the mode of " + FTemporary);
    }
    RenameSynced(FFd.Get(), FTemporary, FTarget);
    FCommitted = true;
    FFd.Reset();  // the rename is done and synced: a late close error changes nothing
}

void WriteFileDurably(const std::string& target, std::string_view contents, mode_t mode) {
    DurableFile file(target, mode);
    file.Write(contents);
    file.Commit();
}

void DurableRename(const std::string& from, const std::string& to) {
    const UniqueFd fd(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Throw(errno, "cannot open " + from);
    }
    RenameSynced(fd.Get(), from, to);
    const std::string sourceFolder = FolderOf(from);
    if (sourceFolder != FolderOf(to)) {
        SyncFolderOrThrow(sourceFolder);
    }
}

}  // namespace tessaro::platform
