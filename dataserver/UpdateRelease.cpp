/*
 * Reads, checks and packs the release data of the update service on disk. ReadRelease turns an app
 * id into a path and reads release.json within a size bound. ParseRelease checks every file entry,
 * so nothing the client could misread reaches a file list. PackFile streams a file through zlib
 * into a durable file. Md5Cache keeps MD5s keyed by path and checked against each file's device,
 * inode, size and modification time, so an unchanged file is hashed once.
 */
#include "dataserver/UpdateRelease.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "dataserver/FileDigests.h"
#include "fire/FireJson.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

// Size of each read and of each deflate output buffer: 64 KiB.
constexpr std::size_t kReadBlock = 64 * 1024;

// The client joins urlmd5, urlname and filename with ",", and the signed
// canonical bytes separate them with tabs and line ends: none of them may
// stand inside a value.
void RequireListable(const std::string& value, const std::string& what) {
    if (value.find(',') != std::string::npos) {
        throw std::runtime_error("升级描述无效: " + what + "含逗号: " + value);
    }
    for (const char c : value) {
        if (IsControl(c)) {
            throw std::runtime_error("升级描述无效: " + what + "含控制字符");
        }
    }
}

// An empty check text counts as "md5". Any other unknown text is refused, naming the file.
FileCheck ParseCheck(const std::string& text, const std::string& name) {
    if (text.empty() || text == "md5") {
        return FileCheck::Md5;
    }
    if (text == "keep") {
        return FileCheck::Keep;
    }
    if (text == "always") {
        return FileCheck::Always;
    }
    if (text == "ignore") {
        return FileCheck::Ignore;
    }
    throw std::runtime_error("升级描述无效: 文件" + name +
                             "的check只能是md5、keep、always或ignore");
}

// Checks run in order: object, safe name, non-empty local (which defaults to the name), check,
// then packed. The listable checks come last because UrlName needs `packed`:
// {"name":"a.dll","packed":true} gives the URL name "a.dll.zipx".
ReleaseFile ParseFile(const Json& entry) {
    if (!entry.is_object()) {
        throw std::runtime_error("升级描述无效: files的每一项须是对象");
    }
    ReleaseFile file;
    file.name = JsonText(entry, "name");
    if (!IsSafeFileName(file.name)) {
        throw std::runtime_error("升级描述无效: 文件名不安全: " + file.name);
    }
    file.local = entry.contains("local") ? JsonText(entry, "local") : file.name;
    if (file.local.empty()) {
        throw std::runtime_error("升级描述无效: 文件" + file.name + "的local为空");
    }
    file.check = ParseCheck(JsonText(entry, "check"), file.name);
    // Checked first, so value() below reads either a boolean or the default false.
    if (entry.contains("packed") && !entry["packed"].is_boolean()) {
        throw std::runtime_error("升级描述无效: 文件" + file.name + "的packed须是true或false");
    }
    file.packed = entry.value("packed", false);
    RequireListable(file.UrlName(), "文件名");
    RequireListable(file.local, "本地路径");
    return file;
}

// Reads from one open file: a publish that replaces the release meanwhile
// gives either the old text or the new one, never a mix.
std::string ReadBounded(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The buffer is one byte over the limit; filling it shows the file is too large. A file of
    // exactly kReleaseDescriptionBytes passes, and one byte more fails.
    std::string text(kReleaseDescriptionBytes + 1, '\0');
    // A short read sets both eofbit and failbit, so only a failure without end of file is an
    // error.
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())) && !in.eof()) {
        throw std::runtime_error("升级描述无法读取: " + path.string());
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kReleaseDescriptionBytes) {
        throw std::runtime_error("升级描述过大: 上限" + std::to_string(kReleaseDescriptionBytes) +
                                 "字节");
    }
    return text;
}

// Loops because write may take fewer bytes than asked. EINTR is retried; any other result of zero
// or less throws.
void WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("cannot write the packed file: ") +
                                     std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Deflates everything `in` holds from its start into `out`.
void Deflate(int in, int out) {
    // The zeroed stream makes deflateInit use zlib's default allocators.
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib cannot start compressing");
    }
    // deflateEnd runs on every exit, including a throw from reading or writing.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, &deflateEnd);
    std::array<unsigned char, kReadBlock> input;
    std::array<unsigned char, kReadBlock> output;
    int flush = Z_NO_FLUSH;
    // pread with its own offset reads from the start whatever the descriptor's position, so a file
    // already read elsewhere is still packed whole.
    off_t offset = 0;
    while (flush != Z_FINISH) {
        const ssize_t n = pread(in, input.data(), input.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::string("cannot read the file to pack: ") +
                                     std::strerror(errno));
        }
        offset += n;
        // A zero-byte read marks the end of the file. That pass calls deflate with Z_FINISH, which
        // flushes the rest and the stream trailer and ends the loop. An empty source takes exactly
        // one such pass.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(n);
        // A full output buffer (avail_out 0) means deflate may still hold output for this input,
        // so the loop runs again.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, flush);
            WriteAll(out, output.data(), output.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
}

// A new file on its way to `target`, the text of a failure kept as it was.
platform::DurableFile NewFileBeside(const fs::path& target) {
    try {
        // Mode 0644 lets other users read the packed file.
        return platform::DurableFile(target.string(), 0644);
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot write next to " + target.string());
    }
}

}  // namespace

// Up to 64 characters. Neither '.' nor '/' is allowed, so ".." and "a/b" are refused, and an id
// never leaves its own folder below the releases folder.
bool IsPlainAppId(std::string_view appId) {
    if (appId.empty() || appId.size() > 64) {
        return false;
    }
    for (const char c : appId) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// A missing "files" member gives a release with no files. A "files" member that is present but not
// an array is refused.
Release ParseRelease(std::string_view text) {
    const Json description = ParseJsonObject(text, "release.json");
    Release release;
    release.appTitle = JsonText(description, "apptitle");
    release.appName = JsonText(description, "appname");
    release.appVer = JsonText(description, "appver");
    release.appExeFile = JsonText(description, "appexefile");
    release.appMainFile = JsonText(description, "appmainfile");
    const auto files = description.find("files");
    if (files != description.end() && !files->is_array()) {
        throw std::runtime_error("升级描述无效: files须是数组");
    }
    if (files != description.end()) {
        for (const Json& entry : *files) {
            release.files.push_back(ParseFile(entry));
        }
    }
    return release;
}

// An id that is not plain gets no release rather than an error, so it never forms a path. An error
// from exists counts as absence.
std::optional<Release> ReadRelease(const fs::path& releases, const std::string& appId) {
    if (!IsPlainAppId(appId)) {
        return std::nullopt;
    }
    const fs::path description = releases / appId / "release.json";
    std::error_code error;
    if (!fs::exists(description, error)) {
        return std::nullopt;
    }
    return ParseRelease(ReadBounded(description));
}

fs::path FilesFolder(const fs::path& releases, const std::string& appId) {
    return releases / appId / "files";
}

std::string FileMd5(const platform::UniqueFd& file) {
    return HexDigits(HashFile(file.Get(), EVP_md5()), true);
}

// Commit is reached only when Deflate finishes; a throw skips it.
void PackFile(const platform::UniqueFd& source, const fs::path& target) {
    platform::DurableFile out = NewFileBeside(target);
    Deflate(source.Get(), out.Fd());
    out.Commit();
}

// The identity and the MD5 both come from the one open descriptor, so both describe the same file
// even if the path is replaced meanwhile.
std::string Md5Cache::Of(const fs::path& root, const std::string& name) {
    const platform::UniqueFd file = OpenBelow(root, name);
    struct stat info {};
    if (!file || fstat(file.Get(), &info) != 0) {
        throw std::runtime_error("升级文件缺失: " + name);
    }
    // The modification time in nanoseconds: 5 s and 7 ns give 5000000007.
    const Identity identity{info.st_dev, info.st_ino, info.st_size,
                            info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
    const std::string key = (root / name).string();
    {
        // The lock is released while hashing, so a slow MD5 does not block other lookups. Two
        // threads may then hash the same file, and the later one to store wins.
        platform::TMutexLock guard(FLock);
        const auto known = FKnown.find(key);
        if (known != FKnown.end() && known->second.first == identity) {
            return known->second.second;
        }
    }
    std::string md5 = FileMd5(file);
    platform::TMutexLock guard(FLock);
    // At the bound, all entries are dropped instead of evicting one, so the next new file after
    // 4096 starts an empty map.
    if (FKnown.size() >= kMaxEntries) {
        FKnown.clear();
    }
    FKnown[key] = {identity, md5};
    return md5;
}

}  // namespace tessaro::dataserver
