// The SHA-256 of each served file's whole contents, the Repr-Digest of its
// answers and the root of its ETag. Reading a large file for every request
// would cost as much as sending it again, so a digest is computed once per
// version of a file and kept:
//  - A version is the file's identity as fstat gives it: device, inode, size,
//    and modification and change times in nanoseconds. Every request looks
//    up the identity of the file it has open, so a digest never outlives the
//    contents it describes: a rewrite moves the size or the times, a
//    replacement brings a new inode, and even a rewrite whose modification
//    time was set back (cp -p, touch -d) moves the change time, which no
//    program can set.
//  - Each digest lives in memory (a bounded map) and in a hidden record
//    beside its file, ".<name>.repr-digest", written durably, so that a
//    restarted server does not read every file again. A record is never
//    served (IsSafeFileName refuses its name). Where the folder cannot be
//    written, the digest lives in memory alone.
//  - While one request computes a digest, the others asking for the same
//    version wait for it instead of reading the file themselves.
//  - The server records the digest of the files it writes itself (order
//    files, published releases) at once, so that their first request is as
//    fast as any other.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Mutex.h"

namespace tessaro::dataserver {

// A name that is the digest record of another file: never served, stored or
// published.
bool IsDigestRecordName(std::string_view leaf);

// Where the digest record of the file `file` lies.
std::filesystem::path DigestRecordPath(const std::filesystem::path& file);

// One version of a file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    auto operator<=>(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& info);

// The digest by `kind` (EVP_sha256(), EVP_md5() ...) of everything the open
// file `fd` holds from its start, as raw bytes. Throws std::runtime_error
// when the file cannot be read.
std::string HashFile(int fd, const EVP_MD* kind);

// Two hexadecimal digits per byte of a digest.
std::string HexDigits(std::string_view bytes, bool upper = false);

class FileDigests {
  public:
    // The 32-byte SHA-256 of everything the open regular file `fd` holds,
    // whose identity (taken just before) is `identity`. Throws
    // std::runtime_error when the file cannot be read.
    std::string Of(int fd, const FileIdentity& identity) EXCLUDES(FLock);

  private:
    // Entries beyond this are dropped all at once: the records on disk
    // bring them back cheaply.
    static constexpr std::size_t kMaxEntries = 4096;
    using Place = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

    // Ends the computation of `identity`; keeps `digest` unless it is null.
    void Finish(const FileIdentity& identity, const std::string* digest) EXCLUDES(FLock);

    platform::TMutex FLock;
    std::map<Place, std::pair<FileIdentity, std::string>> FKnown GUARDED_BY(FLock);
    std::map<FileIdentity, std::shared_future<std::string>> FComputing GUARDED_BY(FLock);
};

// Computes the digest of the file at `file` and writes its record, for a
// file the server has just written. Throws std::runtime_error or
// std::system_error when the file cannot be read or the record written.
void RecordFileDigest(const std::filesystem::path& file);

}  // namespace tessaro::dataserver
