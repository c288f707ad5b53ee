#include "reception/PartWriter.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tessaro {

TPartWriter::TPartWriter(std::string receiving, std::string folder, std::uint64_t minFreeBytes)
    : FReceiving(std::move(receiving)), FFolder(std::move(folder)), FMinFreeBytes(minFreeBytes) {}

TPartWriter::~TPartWriter() {
    Close();
    if (!FCompleted) {
        std::remove(FReceiving.c_str());
    }
}

bool TPartWriter::Write(std::string_view bytes, std::int64_t contentLength) {
    if (FFile == nullptr && !Open(contentLength)) {
        return false;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), FFile) != bytes.size()) {
        return Fail("cannot write " + FReceiving + ": " + std::strerror(errno));
    }
    FReceived += static_cast<std::int64_t>(bytes.size());
    if (FNextRoomCheck >= 0 && FReceived >= FNextRoomCheck) {
        FNextRoomCheck = FReceived + kRoomCheckStep;
        return HasRoomFor(kRoomCheckStep);
    }
    return true;
}

void TPartWriter::Complete(const std::string& contentLength, const std::string& partPath) {
    if (FFile == nullptr && FFailure.empty()) {
        Open(0);  // an empty part is a file too
    }
    const bool closed = Close();
    if (!FFailure.empty()) {
        throw std::runtime_error(FFailure);
    }
    if (!closed) {
        throw std::runtime_error("cannot write " + FReceiving);
    }
    if (!contentLength.empty() && std::to_string(FReceived) != contentLength) {
        throw std::runtime_error("the part ended before its length");
    }
    if (std::rename(FReceiving.c_str(), partPath.c_str()) != 0) {
        throw std::runtime_error("cannot name " + partPath + ": " + std::strerror(errno));
    }
    FCompleted = true;
}

bool TPartWriter::Open(std::int64_t contentLength) {
    if (contentLength >= 0) {
        if (!HasRoomFor(contentLength)) {
            return false;
        }
        FNextRoomCheck = -1;
    } else if (!HasRoomFor(kRoomCheckStep)) {
        return false;
    } else {
        FNextRoomCheck = kRoomCheckStep;
    }
    FFile = std::fopen(FReceiving.c_str(), "wb");
    if (FFile == nullptr) {
        return Fail("cannot write " + FReceiving + ": " + std::strerror(errno));
    }
    std::setvbuf(FFile, nullptr, _IOFBF, kWriteBufferBytes);
    return true;
}

// A file system whose free space cannot be read is taken as roomy: a
// write that really fails is still caught.
bool TPartWriter::HasRoomFor(std::int64_t bytes) {
    std::error_code error;
    const auto space = std::filesystem::space(FFolder, error);
    if (error || space.available >= static_cast<std::uint64_t>(bytes) + FMinFreeBytes) {
        return true;
    }
    return Fail("no room for " + FReceiving + ": " + std::to_string(bytes) + " bytes, " +
                std::to_string(space.available) + " free");
}

bool TPartWriter::Fail(std::string why) {
    if (FFailure.empty()) {
        FFailure = std::move(why);
    }
    return false;
}

bool TPartWriter::Close() {
    if (FFile == nullptr) {
        return true;
    }
    const bool closed = std::fclose(FFile) == 0;
    FFile = nullptr;
    return closed;
}

}  // namespace tessaro
