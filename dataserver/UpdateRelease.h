// The releases of the update service on disk. Each application id has a
// folder below the releases folder:
//   <releases>/<appid>/release.json   the description (Release below)
//   <releases>/<appid>/files/...      the release's files; a packed file
//                                     also as <name>.zipx, a zlib stream
// The description is read at every request, so a publish (or a release
// written by hand) takes effect without a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataserver/FileServing.h"
#include "platform/Mutex.h"

namespace tessaro::dataserver {

// release.json is read only up to this size.
inline constexpr std::uintmax_t kReleaseDescriptionBytes = 1 << 20;
// What the packed copy of a file is called.
inline constexpr std::string_view kPackedSuffix = ".zipx";

// How the client decides whether to fetch a file ("check" in release.json).
enum class FileCheck {
    Md5,     // "md5": the server lists the MD5 of the file's bytes
    Keep,    // "keep": urlmd5 "0", an existing local file is kept
    Always,  // "always": urlmd5 "1", always fetched
    Ignore,  // "ignore": urlmd5 "null", the client skips the entry
};

struct ReleaseFile {
    std::string name;   // below files/, "/" between folders
    std::string local;  // the client's path; may begin with a folder macro ($SYSTEM/ ...)
    FileCheck check = FileCheck::Md5;
    bool packed = false;  // offered as name + ".zipx"

    // The name the client appends to the download address.
    std::string UrlName() const { return packed ? name + std::string(kPackedSuffix) : name; }
};

struct Release {
    std::string appTitle;
    std::string appName;
    std::string appVer;
    std::string appExeFile;
    std::string appMainFile;
    std::vector<ReleaseFile> files;
};

// An application id names a folder: letters, digits, "_" and "-" only.
bool IsPlainAppId(std::string_view appId);

// Parses and checks a release description; throws std::runtime_error with a
// clear text for a description that cannot be served.
Release ParseRelease(std::string_view text);

// The release of `appId` below `releases`, or nothing when it has none.
// Throws std::runtime_error for an unreadable, oversized or bad description.
std::optional<Release> ReadRelease(const std::filesystem::path& releases, const std::string& appId);

// The folder of a release's files.
std::filesystem::path FilesFolder(const std::filesystem::path& releases, const std::string& appId);

// Upper-case hexadecimal MD5 of everything an open file holds from its start.
std::string FileMd5(const platform::UniqueFd& file);

// Writes `target` as a zlib stream (RFC 1950) of the bytes an open file
// holds from its start, through a temporary file renamed into place, so no
// reader ever sees half of it.
void PackFile(const platform::UniqueFd& source, const std::filesystem::path& target);

// MD5s of served files, remembered by file identity: path, device, inode,
// size and modification time. A changed or replaced file is read again.
class Md5Cache {
  public:
    // The MD5 of the file `name` below `root`; throws std::runtime_error
    // naming the file when it cannot be opened there.
    std::string Of(const std::filesystem::path& root, const std::string& name) EXCLUDES(FLock);

  private:
    // Entries beyond this are dropped all at once; releases hold far fewer files.
    static constexpr std::size_t kMaxEntries = 4096;
    using Identity = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

    platform::TMutex FLock;
    std::unordered_map<std::string, std::pair<Identity, std::string>> FKnown GUARDED_BY(FLock);
};

}  // namespace tessaro::dataserver
