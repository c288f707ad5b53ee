/*
 * Serves one file from a folder over HTTP, from choosing what may be opened to streaming the
 * bytes. OpenBelow refuses unsafe names, opens the file under the root's real path and then checks
 * where the open descriptor really lies, so links cannot lead outside. StreamFile takes the file's
 * identity from that same descriptor, gets its SHA-256 from FileDigests, and derives the ETag,
 * Last-Modified and Repr-Digest from it. It then picks whole, partial or unsatisfiable from the
 * Range headers and hands the descriptor to a content provider that reads each block with pread as
 * it is sent.
 */
#include "dataserver/FileServing.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "dataserver/ByteRanges.h"
#include "dataserver/FileDigests.h"
#include "fire/FireCrypto.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

// Each provider call reads at most this many bytes into a buffer on its stack.
constexpr std::size_t kServeBlock = 64 * 1024;
constexpr char kFileType[] = "application/octet-stream";

// The tag follows the bytes alone: a file rewritten with the same contents
// keeps it, so a download cut short may go on.
Validators ValidatorsOf(const std::string& digest, const struct stat& info) {
    Validators validators;
    // A 32-byte SHA-256 gives 64 hex digits, so the tag is 66 characters with its quotes.
    validators.etag = "\"" + HexDigits(digest) + "\"";
    validators.lastModified = ImfFixdate(info.st_mtim.tv_sec);
    // A time is only strong once its second has passed: a file changed within the current second
    // could change again without its Last-Modified moving.
    validators.lastModifiedStrong = info.st_mtim.tv_sec < std::time(nullptr);
    return validators;
}

// Range applies to GET, and to HEAD as it would to GET; a field sent twice
// is no valid field at all. The file store's POST always gets the whole file.
RangeAnswer RangeFor(const httplib::Request& request, std::uint64_t size,
                     const Validators& validators) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    // No Range, or Range sent twice, gets the whole file.
    if (!get || request.get_header_value_count("Range") != 1) {
        return {};
    }
    // An If-Range that is duplicated or no longer matches makes the Range ignored and the whole
    // file sent.
    if (request.has_header("If-Range") &&
        (request.get_header_value_count("If-Range") != 1 ||
         !IfRangeHolds(request.get_header_value("If-Range"), validators))) {
        return {};
    }
    return AnswerRange(request.get_header_value("Range"), size);
}

// Sends `length` bytes of the file from `first` on, read as they are sent.
void SendBytes(platform::UniqueFd file, std::uint64_t first, std::uint64_t length,
               httplib::Response& response) {
    if (length == 0) {
        // The library sends a provider of no length until the connection closes.
        response.set_content("", kFileType);
        return;
    }
    // The provider is copied as a std::function, and UniqueFd can only move, so it is shared; the
    // file closes when the last copy of the provider goes.
    auto shared = std::make_shared<platform::UniqueFd>(std::move(file));
    response.set_content_provider(
        static_cast<std::size_t>(length), kFileType,
        [shared, first](std::size_t offset, std::size_t rest, httplib::DataSink& sink) {
            std::array<char, kServeBlock> block;
            ssize_t n = 0;
            do {
                // `offset` counts from the start of the answer, so `first` is added: with first
                // 1000 and offset 65536 the read starts at byte 66536.
                n = pread(shared->Get(), block.data(), std::min(rest, block.size()),
                          static_cast<off_t>(first + offset));
            } while (n < 0 && errno == EINTR);
            // End of file, a read error or a failed write returns false, which ends the transfer
            // early.
            return n > 0 && sink.write(block.data(), static_cast<std::size_t>(n));
        });
}

void SendUnreadable(const std::string& reason, httplib::Response& response) {
    response.status = 500;
    response.set_content("文件无法提供: " + reason, "text/plain; charset=utf-8");
}

}  // namespace

bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool IsSafeFileName(std::string_view name) {
    // A leading '/' would make the name absolute and escape the root when joined.
    if (name.empty() || name.size() > 4096 || name.front() == '/') {
        return false;
    }
    for (const char c : name) {
        if (c == '\\' || c == '\0' || IsControl(c)) {
            return false;
        }
    }
    std::size_t start = 0;
    // `<=` also checks the part after the last '/': for "a/" the final part is empty and the name
    // is refused.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || IsDigestRecordName(part)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

platform::UniqueFd OpenBelow(const fs::path& root, std::string_view name) {
    if (!IsSafeFileName(name)) {
        return {};
    }
    std::error_code error;
    // The root's links are resolved so the prefix check below compares real paths with real paths.
    const fs::path realRoot = fs::canonical(root, error);
    if (error) {
        return {};
    }
    // O_NONBLOCK: a FIFO placed in the folder must not hold the request.
    platform::UniqueFd file(open((realRoot / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    // Where the open file really is, whatever links led there.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.Get()), error);
    // The trailing '/' keeps a sibling such as "/srv/data2" from passing as below "/srv/data".
    const std::string prefix = realRoot.string() + "/";
    if (error || real.string().compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    return file;
}

void StreamFile(platform::UniqueFd file, const httplib::Request& request,
                httplib::Response& response, FileDigests& digests) {
    struct stat info {};
    std::string digest;
    try {
        // The identity comes from the open descriptor, so the digest describes the very file being
        // sent.
        if (fstat(file.Get(), &info) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        digest = digests.Of(file.Get(), IdentityOf(info));
    } catch (const std::exception& e) {
        return SendUnreadable(e.what(), response);
    }
    const Validators validators = ValidatorsOf(digest, info);
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("ETag", validators.etag);
    response.set_header("Last-Modified", validators.lastModified);
    response.set_header("Repr-Digest", "sha-256=:" + Base64Encode(digest, false) + ":");
    // The size comes from the same fstat as the digest, so headers and body agree even if the path
    // is replaced meanwhile.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const RangeAnswer range = RangeFor(request, size, validators);
    switch (range.kind) {
        case RangeAnswer::Whole:
            response.status = 200;
            return SendBytes(std::move(file), 0, size, response);
        case RangeAnswer::Part:
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     std::to_string(size));
            // Ranges are inclusive: first 0 and last 99 send 100 bytes.
            return SendBytes(std::move(file), range.first, range.last - range.first + 1, response);
        case RangeAnswer::Unsatisfiable:
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            // A 416 answer carries no body, and the file closes here.
            return;
    }
}

void SendFileMissing(httplib::Response& response) {
    response.status = 404;
    response.set_content("文件不存在", "text/plain; charset=utf-8");
}

}  // namespace tessaro::dataserver
