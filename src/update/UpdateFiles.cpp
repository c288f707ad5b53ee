/*
 * Hashes files and produces replacement files on disk. A TPartFile is used in a fixed order:
 * construct it (creating its folder and truncating the path), Write bytes (each hashed as well as
 * written), Close (which fixes Digest and reports the first write or close error), then MoveTo its
 * target. Its destructor deletes the file unless MoveTo succeeded. InflateFileInto feeds a zlib
 * file into a TPartFile in blocks, with a bound on the inflated size.
 */
#include "update/UpdateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;

// 256 KiB, the size of every read buffer and of both inflate buffers.
constexpr std::size_t kBlockSize = 256 * 1024;

// Reads up to a block: the bytes read, 0 at the end of the file, -1 when it
// cannot be read.
ssize_t ReadBlock(int fd, std::vector<char>& block) {
    for (;;) {
        const ssize_t got = read(fd, block.data(), block.size());
        // Only an interrupted read is retried; any other failure returns -1 at once.
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// 0, or the errno value of the write that failed.
int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write that reports zero bytes is treated as a full disk, so the loop cannot spin on
        // it.
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

std::string FileMD5Text(const std::string& fileName) {
    const platform::UniqueFd file(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return {};
    }
    Md5Stream md5;
    std::vector<char> block(kBlockSize);
    ssize_t got = 0;
    while ((got = ReadBlock(file.Get(), block)) > 0) {
        md5.Add(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    // Empty both when the file cannot be opened and when a read fails partway, so a caller cannot
    // tell those apart.
    return got == 0 ? md5.Hex() : std::string();
}

TPartFile::TPartFile(std::string path) : FPath(std::move(path)) {
    std::error_code error;
    const fs::path folder = fs::path(FPath).parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, error);
    }
    // O_TRUNC means a part file left at the same path by an earlier attempt is overwritten.
    FFd = platform::UniqueFd(open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!FFd) {
        throw std::runtime_error("cannot write " + FPath + ": " + std::strerror(errno));
    }
}

TPartFile::~TPartFile() {
    // A MoveTo that throws leaves FMoved false, so the part file is still removed here.
    if (!FMoved) {
        unlink(FPath.c_str());
    }
}

void TPartFile::Write(std::string_view bytes) {
    // The digest covers every byte handed in, even after a write has failed; only the first write
    // error is kept, and later writes are skipped.
    FMd5.Add(bytes);
    if (FWriteError == 0) {
        FWriteError = WriteAll(FFd.Get(), bytes);
    }
}

void TPartFile::Close() {
    int error = FWriteError;
    // A close failure is reported only when no write error came first; FDigest is set even when
    // this throws.
    if (!FFd.Reset() && error == 0) {
        error = errno;
    }
    FDigest = FMd5.Hex();
    if (error != 0) {
        throw std::runtime_error("cannot write " + FPath + ": " + std::strerror(error));
    }
}

std::string TPartFile::Digest() {
    return FDigest;
}

void TPartFile::MoveTo(const std::string& finalPath, const std::string& modeOf) {
    struct stat old {};
    if (stat(modeOf.c_str(), &old) == 0) {
        // Copies the permission, setuid, setgid and sticky bits of modeOf when it exists; a
        // failing chmod is ignored.
        chmod(FPath.c_str(), old.st_mode & 07777);
    }
    try {
        platform::DurableRename(FPath, finalPath);
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot move " + FPath + " to " + finalPath + ": " +
                                 error.code().message());
    }
    FMoved = true;
}

void InflateFileInto(const std::string& packed, TPartFile& out, std::uint64_t maxBytes) {
    const platform::UniqueFd in(open(packed.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        throw std::runtime_error("cannot read " + packed + ": " + std::strerror(errno));
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw ZlibError("zlib inflate could not start");
    }
    const auto end = [](z_stream* s) { inflateEnd(s); };
    std::unique_ptr<z_stream, decltype(end)> guard(&stream, end);
    std::vector<char> input(kBlockSize), output(kBlockSize);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            // A read that fails ends the input, as a truncated stream.
            stream.avail_in = static_cast<uInt>(std::max<ssize_t>(ReadBlock(in.Get(), input), 0));
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            if (stream.avail_in == 0) {
                throw ZlibError("zlib stream is truncated");
            }
        }
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            throw ZlibError(std::string("zlib stream is corrupt: ") +
                            (stream.msg != nullptr ? stream.msg : zError(rc)));
        }
        out.Write(std::string_view(output.data(), output.size() - stream.avail_out));
        // The bound is checked after the block is written, so the part file may hold up to one
        // output block beyond maxBytes when this throws.
        if (stream.total_out > maxBytes) {
            throw ZlibError("zlib stream inflates to more than " + std::to_string(maxBytes) +
                            " bytes");
        }
    }
    // Input left over in the buffer, or any further byte in the file, means data follows the
    // stream's end.
    if (stream.avail_in != 0 || ReadBlock(in.Get(), input) > 0) {
        throw ZlibError("zlib stream is followed by other data");
    }
}

}  // namespace tessaro::update
