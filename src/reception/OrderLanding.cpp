/*
 * Joins an order's numbered part files into one file and moves a finished file into place, each
 * through a durable write or rename. AppendFile is the copy step shared by MergeParts and
 * CopyIntoPlace. MoveDownFile first renames. After a cross-file-system failure it copies. Failing
 * both, it renames the file beside the target under its own name, and only when no file of that
 * name is there.
 */
#include "reception/OrderLanding.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/DurableFile.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Appends all of `from` to `to` with the kernel's copy.
void AppendFile(int to, const std::string& from) {
    const platform::UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        throw std::runtime_error("cannot read " + from + ": " + std::strerror(errno));
    }
    bool acrossFileSystems = false;
    // Each call copies up to 1 GiB. A return of zero means the source is exhausted.
    while (true) {
        // copy_file_range refuses most pairs of different file systems;
        // sendfile copies between any two files.
        const ssize_t copied = acrossFileSystems
                                   ? sendfile(to, in.Get(), nullptr, 1 << 30)
                                   : copy_file_range(in.Get(), nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0) {
            return;
        }
        // Only these three errors switch to sendfile, and only once; any other failure throws.
        if (copied < 0 && !acrossFileSystems &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) {
            acrossFileSystems = true;
            continue;
        }
        if (copied < 0) {
            throw std::runtime_error("cannot append " + from + ": " + std::strerror(errno));
        }
    }
}

// Copies `source` to `target` (another file system) through a durable
// write, then removes the source.
bool CopyIntoPlace(const std::string& source, const std::string& target) {
    try {
        platform::DurableFile copy(target);
        AppendFile(copy.Fd(), source);
        copy.Commit();
    } catch (const std::exception&) {
        return false;
    }
    // The source goes only after the copy is committed, so a failed copy leaves it in place.
    std::remove(source.c_str());
    return true;
}

bool RenameIntoPlace(const std::string& source, const std::string& target, int& error) {
    try {
        platform::DurableRename(source, target);
        return true;
    } catch (const std::system_error& failure) {
        error = failure.code().value();
        return false;
    }
}

}  // namespace

int MergeParts(const std::string& firstPart) {
    // Example: "/x/a.bin.1" gives target "/x/a.bin", then parts a.bin.1, a.bin.2 and so on, up to
    // the first missing number.
    const std::string target = fs::path(firstPart).replace_extension().string();
    std::vector<std::string> parts;
    for (int k = 1;; ++k) {
        std::string part = target + "." + std::to_string(k);
        std::error_code error;
        if (!fs::is_regular_file(part, error)) {
            break;
        }
        parts.push_back(std::move(part));
    }
    try {
        platform::DurableFile joined(target);
        for (const std::string& part : parts) {
            AppendFile(joined.Fd(), part);
        }
        joined.Commit();
    } catch (const std::system_error& error) {
        // The parts are not removed when the join fails.
        throw std::runtime_error(error.what());
    }
    for (const std::string& part : parts) {
        std::remove(part.c_str());
    }
    return static_cast<int>(parts.size());
}

bool MoveDownFile(const std::string& source, const std::string& target) {
    int error = 0;
    if (RenameIntoPlace(source, target, error)) {
        return true;
    }
    // The copy is tried only when the rename failed for crossing file systems. Any other error
    // goes straight to the fallback.
    if (error == EXDEV && CopyIntoPlace(source, target)) {
        return true;
    }
    // Beside the target under its own name, never replacing a file there.
    const std::string beside =
        (fs::path(target).parent_path() / fs::path(source).filename()).string();
    std::error_code exists;
    // An error while checking for a file there counts as a file there, so the fallback rename is
    // skipped.
    return !fs::exists(beside, exists) && !exists && RenameIntoPlace(source, beside, error);
}

}  // namespace tessaro
