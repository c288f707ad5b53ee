/*
 * Computes and caches SHA-256 digests of open files, keyed by a FileIdentity of device, inode,
 * size, and modification and change times in nanoseconds. FileDigests::Of first looks in its
 * in-memory map and then in a one-line record file beside the file, named "." + name +
 * ".repr-digest". Only if both miss does it hash the file and write the record. Callers asking for
 * the same identity while it is being hashed wait on one shared future instead of hashing again.
 * RecordFileDigest writes a record directly for a named file.
 */
#include "dataserver/FileDigests.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "fire/FireCrypto.h"
#include "platform/DurableFile.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRecordSuffix = ".repr-digest";
constexpr std::string_view kRecordTag = "tessaro-repr-digest 1";
// A record is one short line; anything longer is not one of ours.
constexpr std::size_t kRecordMaxBytes = 256;
constexpr std::size_t kSha256Bytes = 32;
constexpr std::size_t kReadBlock = 256 * 1024;

std::int64_t Nanoseconds(const timespec& time) {
    // Seconds and nanoseconds are folded into one count: 3 s and 5 ns give 3000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// Where the open file is now, or nothing for a file without a name (removed
// while open): its record would land beside a name that is not its own.
std::optional<fs::path> NameOf(int fd) {
    struct stat info {};
    // st_nlink of 0 means the file was unlinked while open. The name comes from the Linux
    // /proc/self/fd link, and anything but an absolute path is refused.
    if (fstat(fd, &info) != 0 || info.st_nlink == 0) {
        return std::nullopt;
    }
    std::error_code error;
    fs::path name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !name.is_absolute()) {
        return std::nullopt;
    }
    return name;
}

std::string RecordPrefix(const FileIdentity& identity) {
    // The device is left out of the record. A file of inode 12, size 5, modification time 100 and
    // change time 200 gives "tessaro-repr-digest 1 12 5 100 200 ".
    return std::string(kRecordTag) + " " + std::to_string(identity.inode) + " " +
           std::to_string(identity.size) + " " + std::to_string(identity.modifiedNs) + " " +
           std::to_string(identity.changedNs) + " ";
}

std::string RecordText(const FileIdentity& identity, const std::string& digest) {
    return RecordPrefix(identity) + Base64Encode(digest, false) + "\n";
}

std::optional<std::string> ReadRecordText(const fs::path& record) {
    // O_NONBLOCK: a FIFO under the record's name must not hold the request.
    const platform::UniqueFd fd(
        open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    // O_NOFOLLOW refuses a symlink. Anything that is not a regular file, or is larger than one
    // record can be, counts as no record.
    if (!fd || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kRecordMaxBytes) {
        return std::nullopt;
    }
    std::string text(kRecordMaxBytes, '\0');
    const ssize_t n = pread(fd.Get(), text.data(), text.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// The digest a record holds for exactly this version of its file. The
// device is left out: the record lies in the file's own folder, and some
// file systems number their device anew at every mount.
std::optional<std::string> RecordedDigest(const fs::path& record, const FileIdentity& identity) {
    const auto text = ReadRecordText(record);
    const std::string prefix = RecordPrefix(identity);
    // The record must start with this exact identity, hold something after it and end with a
    // newline. Any change to the file's size or times therefore makes its old record miss.
    if (!text || text->size() <= prefix.size() || text->compare(0, prefix.size(), prefix) != 0 ||
        text->back() != '\n') {
        return std::nullopt;
    }
    try {
        std::string digest = Base64Decode(
            std::string_view(*text).substr(prefix.size(), text->size() - prefix.size() - 1));
        // Only a decoded value of exactly 32 bytes is accepted, so a record of another length is
        // ignored.
        if (digest.size() == kSha256Bytes) {
            return digest;
        }
    } catch (const std::runtime_error&) {
        // Not Base64: no record of ours, so the file is read again.
    }
    return std::nullopt;
}

void WriteRecord(const fs::path& record, const FileIdentity& identity, const std::string& digest) {
    platform::WriteFileDurably(record.string(), RecordText(identity, digest), 0644);
}

bool StillIs(int fd, const FileIdentity& identity) {
    struct stat info {};
    return fstat(fd, &info) == 0 && IdentityOf(info) == identity;
}

// A digest just computed, and whether it may be kept: a file that changed
// while it was read gives a digest of no version at all.
struct Computed {
    std::string digest;
    bool settled = false;
};

Computed Compute(int fd, const FileIdentity& identity) {
    const auto name = NameOf(fd);
    if (name) {
        // A record found under the file's current name is trusted for this identity without
        // reading the file, and it counts as settled.
        if (auto recorded = RecordedDigest(DigestRecordPath(*name), identity)) {
            return {std::move(*recorded), true};
        }
    }
    Computed computed{HashFile(fd, EVP_sha256()), false};
    // The identity is checked again after hashing. If the file changed meanwhile, the digest is
    // returned but neither recorded nor kept in memory.
    computed.settled = StillIs(fd, identity);
    if (computed.settled && name) {
        try {
            WriteRecord(DigestRecordPath(*name), identity, computed.digest);
        } catch (const std::system_error&) {
            // A folder the server may not write to: the digest stays in memory.
        }
    }
    return computed;
}

}  // namespace

bool IsDigestRecordName(std::string_view leaf) {
    // The name needs a leading dot and at least one character before the suffix: ".a.repr-digest"
    // qualifies, "..repr-digest" does not.
    return leaf.size() > kRecordSuffix.size() + 1 && leaf.front() == '.' &&
           leaf.substr(leaf.size() - kRecordSuffix.size()) == kRecordSuffix;
}

fs::path DigestRecordPath(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + std::string(kRecordSuffix));
}

FileIdentity IdentityOf(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size), Nanoseconds(info.st_mtim),
                        Nanoseconds(info.st_ctim)};
}

std::string HashFile(int fd, const EVP_MD* kind) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
        throw std::runtime_error("the file digest is not available");
    }
    const auto block = std::make_unique<std::array<unsigned char, kReadBlock>>();
    off_t offset = 0;
    for (;;) {
        // pread reads from explicit offsets starting at 0, so the descriptor's own position
        // neither matters nor moves. Interrupted reads are retried.
        const ssize_t n = pread(fd, block->data(), block->size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::string("cannot read the file: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), block->data(), static_cast<std::size_t>(n));
        offset += n;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string HexDigits(std::string_view bytes, bool upper) {
    // Each byte becomes two digits, high nibble first: 0x3f gives "3f", or "3F" when upper is
    // true.
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 0x0f];
    }
    return text;
}

std::string FileDigests::Of(int fd, const FileIdentity& identity) {
    std::promise<std::string> promise;
    {
        platform::TMutexLock guard(FLock);
        const auto known = FKnown.find({identity.device, identity.inode});
        // The memory map is keyed by device and inode alone. A hit counts only if the stored full
        // identity matches, so a rewritten file is hashed again.
        if (known != FKnown.end() && known->second.first == identity) {
            return known->second.second;
        }
        const auto computing = FComputing.find(identity);
        if (computing != FComputing.end()) {
            const std::shared_future<std::string> result = computing->second;
            // The lock is released before waiting, so the thread that owns the computation can
            // take it again in Finish.
            guard.Unlock();
            return result.get();
        }
        FComputing.emplace(identity, promise.get_future().share());
    }
    try {
        Computed computed = Compute(fd, identity);
        // Finish runs before the promise is fulfilled. A digest that did not settle is still
        // handed to every waiter but is not kept.
        Finish(identity, computed.settled ? &computed.digest : nullptr);
        promise.set_value(computed.digest);
        return computed.digest;
    } catch (...) {
        Finish(identity, nullptr);
        // Waiters receive the same exception, and the entry has already been removed, so the next
        // call tries again.
        promise.set_exception(std::current_exception());
        throw;
    }
}

void FileDigests::Finish(const FileIdentity& identity, const std::string* digest) {
    platform::TMutexLock guard(FLock);
    FComputing.erase(identity);
    if (digest == nullptr) {
        return;
    }
    // When full, the whole map is dropped rather than evicting single entries. Entries then come
    // back from the record files.
    if (FKnown.size() >= kMaxEntries) {
        FKnown.clear();
    }
    FKnown[{identity.device, identity.inode}] = {identity, *digest};
}

void RecordFileDigest(const fs::path& file) {
    const platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.Get(), &info) != 0) {
        throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    // Unlike Compute, this writes the record unconditionally and does not check that the file
    // stayed the same while it was hashed.
    WriteRecord(DigestRecordPath(file), IdentityOf(info), HashFile(fd.Get(), EVP_sha256()));
}

}  // namespace tessaro::dataserver
