#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/XdgFolders.h"

namespace tessaro::platform {

std::string SingleInstanceLockPath(const std::string& name) {
    const std::string runtime = XdgRuntimeDir();
    if (!runtime.empty()) {
        return runtime + name + ".lock";
    }
    return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

TSingleInstanceLock::TSingleInstanceLock(const std::string& path) {
    // No symbolic links and only a file of our own: in a shared /tmp another
    // user could otherwise plant the file and hold its lock for us.
    FFile = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FFile < 0) {
        FError = path + ": " + std::strerror(errno);
        return;
    }
    struct stat info {};
    if (fstat(FFile, &info) != 0 || info.st_uid != getuid() || !S_ISREG(info.st_mode)) {
        FError = path + ": not a file of this user";
        return;
    }
    if (flock(FFile, LOCK_EX | LOCK_NB) == 0) {
        FResult = TResult::Acquired;
    } else if (errno == EWOULDBLOCK) {
        FResult = TResult::AlreadyHeld;
    } else {
        FError = path + ": " + std::strerror(errno);
    }
}

TSingleInstanceLock::~TSingleInstanceLock() {
    if (FFile >= 0) {
        close(FFile);  // releases the lock
    }
}

}  // namespace tessaro::platform
