// The file work of an update: digests of local files, fetched files written
// beside their place and moved into it in one rename, packed (".zipx") files
// inflated. Nothing here holds a whole file in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fire/FireCrypto.h"
#include "platform/DurableFile.h"

namespace tessaro::update {

// MD5 of the file's bytes as 32 upper-case hex digits; empty when the file
// does not exist or cannot be read.
std::string FileMD5Text(const std::string& fileName);

// A file being written: removed again unless it is kept. The MD5 of what
// was written is computed on the way.
class TPartFile {
  public:
    // Creates (or empties) `path`, with its folder and any missing parents.
    // Throws std::runtime_error when that fails.
    explicit TPartFile(std::string path);
    ~TPartFile();
    TPartFile(const TPartFile&) = delete;
    TPartFile& operator=(const TPartFile&) = delete;

    void Write(std::string_view bytes);
    // Closes the file; throws when a write failed. The file is synced when
    // it is moved.
    void Close();
    // Digest of the bytes written, upper-case hex; after Close.
    std::string Digest();
    const std::string& Path() const { return FPath; }
    // Renames the closed file to `finalPath` in one step, durably, with the
    // permissions of `modeOf` when that exists (the file it replaces, or
    // the target a staged copy will replace); the part file is then gone.
    void MoveTo(const std::string& finalPath, const std::string& modeOf);

  private:
    std::string FPath;
    platform::UniqueFd FFd;
    Md5Stream FMd5;
    std::string FDigest;
    int FWriteError = 0;  // of the first write that failed
    bool FMoved = false;
};

// Inflates the zlib stream (RFC 1950) in `packed` into `out`. Throws
// ZlibError when the stream is corrupt, truncated, followed by other data or
// inflates to more than `maxBytes`.
void InflateFileInto(const std::string& packed, TPartFile& out, std::uint64_t maxBytes);

}  // namespace tessaro::update
