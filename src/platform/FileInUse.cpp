/*
 * Decides whether a file is in use by matching its device and inode against this process's
 * executable, then, for each numeric entry under /proc, against that process's executable link,
 * open descriptors and memory mappings; the first match ends the search. stat follows the /proc
 * links to their targets, so a match means the same file, not merely the same path. A /proc folder
 * that cannot be read yields no match: iteration errors end the loops, and a maps file that fails
 * to open reads no lines.
 */
#include "platform/FileInUse.h"

#include "platform/AsciiText.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool Matches(const struct stat& info) const {
        return info.st_dev == device && info.st_ino == inode;
    }
};

bool IsProcessFolder(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    // Entries such as self or sys are not processes; only names that begin with a digit count.
    return !name.empty() && IsAsciiDigit(name[0]);
}

bool LinkTargetMatches(const fs::path& link, const FileIdentity& file) {
    struct stat info {};
    return stat(link.c_str(), &info) == 0 && file.Matches(info);
}

bool HoldsOpen(const fs::path& process, const FileIdentity& file) {
    std::error_code error;
    for (fs::directory_iterator fd(process / "fd", error), end; !error && fd != end;
         fd.increment(error)) {
        if (LinkTargetMatches(fd->path(), file)) {
            return true;
        }
    }
    return false;
}

// A line of /proc/<pid>/maps: address perms offset major:minor inode path.
bool Maps(const fs::path& process, const FileIdentity& file) {
    std::ifstream maps(process / "maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string address, perms, offset, device;
        unsigned long long inode = 0;
        // A mapping with inode 0 belongs to no file (heap, stack, anonymous memory), so it can
        // never match.
        if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0) {
            continue;
        }
        unsigned int major = 0, minor = 0;
        // The device field is hexadecimal major:minor, e.g. "08:01" gives major 8 and minor 1,
        // rebuilt with makedev to compare with st_dev.
        if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 &&
            makedev(major, minor) == file.device && inode == file.inode) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool FileInUse(const std::string& fileName) {
    struct stat info {};
    if (stat(fileName.c_str(), &info) != 0) {
        return false;
    }
    const FileIdentity file{info.st_dev, info.st_ino};
    if (LinkTargetMatches("/proc/self/exe", file)) {
        return true;
    }
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        if (!IsProcessFolder(*process)) {
            continue;
        }
        if (LinkTargetMatches(process->path() / "exe", file) || HoldsOpen(process->path(), file) ||
            Maps(process->path(), file)) {
            return true;
        }
    }
    return false;
}

}  // namespace tessaro::platform
