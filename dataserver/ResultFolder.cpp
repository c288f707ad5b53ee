/*
 * Gives a server a private temporary folder guarded by an exclusive flock on a lock file inside
 * it, and removes earlier folders whose lock nobody holds. The constructor sweeps stale folders
 * before making its own. The destructor removes the folder before closing the descriptor, so the
 * lock covers the removal.
 */
#include "dataserver/ResultFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/ZipArchive.h"

namespace tessaro::dataserver {
namespace {

bool OwnedByMe(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link with a matching name is never taken for a
    // folder.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// True when the folder's lock file exists and could be locked: its server
// has ended. The lock is held while the folder is removed.
bool RemoveIfAbandoned(const std::filesystem::path& folder) {
    const auto lockPath = folder / ResultFolder::kLockName;
    // O_NOFOLLOW refuses a lock file that is a symbolic link, and a folder whose lock file cannot
    // be opened is kept.
    const int fd = open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool abandoned = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    close(fd);
    return abandoned;
}

}  // namespace

int RemoveStaleFolders(const std::filesystem::path& parent, const std::string& prefix) {
    int removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "-", 0) == 0 && OwnedByMe(entry.path()) &&
            RemoveIfAbandoned(entry.path())) {
            ++removed;
        }
    }
    return removed;
}

ResultFolder::ResultFolder(const std::string& prefix) {
    RemoveStaleFolders(std::filesystem::temp_directory_path(), prefix);
    FFolder = std::make_unique<platform::TempFolder>(prefix);
    const auto lockPath = FFolder->Path() / kLockName;
    // O_EXCL fails if the file already exists, so the lock file is one this server created.
    FLockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (FLockFd < 0 || flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because close may change it before the exception reads it.
        const int error = errno;
        if (FLockFd >= 0) {
            close(FLockFd);
        }
        errno = error;
        throw std::system_error(errno, std::generic_category(),
                                "cannot lock the result folder " + FFolder->Path().string());
    }
}

ResultFolder::~ResultFolder() {
    FFolder.reset();  // removed while still locked, so no other server races for it
    if (FLockFd >= 0) {
        close(FLockFd);
    }
}

const std::filesystem::path& ResultFolder::Path() const {
    return FFolder->Path();
}

}  // namespace tessaro::dataserver
