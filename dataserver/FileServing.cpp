#include "dataserver/FileServing.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kServeBlock = 64 * 1024;

}  // namespace

bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool IsSafeFileName(std::string_view name) {
    if (name.empty() || name.size() > 4096 || name.front() == '/') {
        return false;
    }
    for (const char c : name) {
        if (c == '\\' || c == '\0' || IsControl(c)) {
            return false;
        }
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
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
    const std::string prefix = realRoot.string() + "/";
    if (error || real.string().compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    return file;
}

void StreamFile(platform::UniqueFd file, httplib::Response& response) {
    struct stat info {};
    fstat(file.Get(), &info);
    response.set_header("Accept-Ranges", "bytes");
    if (info.st_size == 0) {
        response.set_content("", "application/octet-stream");
        return;
    }
    auto shared = std::make_shared<platform::UniqueFd>(std::move(file));
    response.set_content_provider(
        static_cast<std::size_t>(info.st_size), "application/octet-stream",
        [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::array<char, kServeBlock> block;
            ssize_t n = 0;
            do {
                n = pread(shared->Get(), block.data(), std::min(length, block.size()),
                          static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            return n > 0 && sink.write(block.data(), static_cast<std::size_t>(n));
        });
}

void SendFileMissing(httplib::Response& response) {
    response.status = 404;
    response.set_content("文件不存在", "text/plain; charset=utf-8");
}

}  // namespace tessaro::dataserver
