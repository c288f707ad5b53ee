#include "update/UpdateFiles.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlockSize = 256 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string FileMD5Text(const std::string& fileName) {
    FileHandle file(std::fopen(fileName.c_str(), "rb"));
    if (!file) {
        return {};
    }
    Md5Stream md5;
    std::vector<char> block(kBlockSize);
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file.get())) > 0) {
        md5.Add(std::string_view(block.data(), got));
    }
    return std::ferror(file.get()) ? std::string() : md5.Hex();
}

TPartFile::TPartFile(std::string path) : FPath(std::move(path)) {
    std::error_code error;
    const fs::path folder = fs::path(FPath).parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, error);
    }
    FFile = std::fopen(FPath.c_str(), "wb");
    if (FFile == nullptr) {
        throw std::runtime_error("cannot write " + FPath + ": " + std::strerror(errno));
    }
}

TPartFile::~TPartFile() {
    if (FFile != nullptr) {
        std::fclose(FFile);
    }
    if (!FMoved) {
        std::remove(FPath.c_str());
    }
}

void TPartFile::Write(std::string_view bytes) {
    FMd5.Add(bytes);
    if (!FFailed && std::fwrite(bytes.data(), 1, bytes.size(), FFile) != bytes.size()) {
        FFailed = true;
    }
}

void TPartFile::Close() {
    const bool flushed = std::fflush(FFile) == 0 && fsync(fileno(FFile)) == 0;
    const int error = errno;
    std::fclose(FFile);
    FFile = nullptr;
    FDigest = FMd5.Hex();
    if (FFailed || !flushed) {
        throw std::runtime_error("cannot write " + FPath + ": " + std::strerror(error));
    }
}

std::string TPartFile::Digest() {
    return FDigest;
}

void TPartFile::MoveTo(const std::string& finalPath) {
    struct stat old {};
    if (stat(finalPath.c_str(), &old) == 0) {
        chmod(FPath.c_str(), old.st_mode & 07777);
    }
    if (std::rename(FPath.c_str(), finalPath.c_str()) != 0) {
        throw std::runtime_error("cannot move " + FPath + " to " + finalPath + ": " +
                                 std::strerror(errno));
    }
    FMoved = true;
}

void InflateFileInto(const std::string& packed, TPartFile& out, std::uint64_t maxBytes) {
    FileHandle in(std::fopen(packed.c_str(), "rb"));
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
            stream.avail_in =
                static_cast<uInt>(std::fread(input.data(), 1, input.size(), in.get()));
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
        if (stream.total_out > maxBytes) {
            throw ZlibError("zlib stream inflates to more than " + std::to_string(maxBytes) +
                            " bytes");
        }
    }
    if (stream.avail_in != 0 || std::fgetc(in.get()) != EOF) {
        throw ZlibError("zlib stream is followed by other data");
    }
}

}  // namespace tessaro::update
