#include "reception/PartWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tessaro {
namespace {

constexpr char kValidatorKey[] = "validator: ";
constexpr char kDigestKey[] = "digest: ";
constexpr char kSyncedKey[] = "synced: ";

std::string ValueOf(const std::string& line, const char* key) {
    const std::size_t length = std::strlen(key);
    return line.compare(0, length, key) == 0 ? line.substr(length) : std::string();
}

// The state file as written by SaveState; nothing usable when it is
// missing or garbled.
TResumeState ReadState(const std::string& path) {
    std::ifstream in(path);
    TResumeState state;
    std::string line;
    while (std::getline(in, line)) {
        if (const std::string v = ValueOf(line, kValidatorKey); !v.empty()) {
            state.validator = v;
        } else if (const std::string d = ValueOf(line, kDigestKey); !d.empty()) {
            state.digest = d;
        } else if (const std::string s = ValueOf(line, kSyncedKey); !s.empty()) {
            try {
                state.synced = std::stoull(s);
            } catch (const std::exception&) {
                return {};
            }
        }
    }
    return state;
}

std::uint64_t FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
               ? static_cast<std::uint64_t>(info.st_size)
               : 0;
}

}  // namespace

TPartWriter::TPartWriter(std::string partPath, std::string folder, TPartBounds bounds)
    : FPartPath(std::move(partPath)),
      FPartial(FPartPath + ".download"),
      FStatePath(FPartPath + ".resume"),
      FFolder(std::move(folder)),
      FBounds(bounds) {}

TPartWriter::~TPartWriter() {
    if (!FDone) {
        Keep();
    }
}

std::uint64_t TPartWriter::Resumable() {
    FState = ReadState(FStatePath);
    const std::uint64_t size = FileSize(FPartial);
    // Without a digest to catch a damaged tail, only the synced bytes count.
    const std::uint64_t usable = FState.digest.empty() ? std::min(size, FState.synced) : size;
    if (FState.validator.empty() || usable == 0) {
        std::remove(FPartial.c_str());
        std::remove(FStatePath.c_str());
        FState = {};
        return 0;
    }
    return usable;
}

bool TPartWriter::Start(std::uint64_t offset, TResumeState state, std::int64_t length) {
    FState = std::move(state);
    FState.synced = offset;
    FSize = offset;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    FFile = platform::UniqueFd(open(FPartial.c_str(), flags, 0644));
    if (!FFile || ftruncate(FFile.Get(), static_cast<off_t>(offset)) != 0 ||
        lseek(FFile.Get(), 0, SEEK_END) < 0) {
        return Fail("cannot write " + FPartial + ": " + std::strerror(errno));
    }
    FAnnounced = length >= 0;
    if (FAnnounced && !HasRoomFor(static_cast<std::uint64_t>(length))) {
        return false;
    }
    if (!FAnnounced && !HasRoomFor(kRoomCheckStep)) {
        return false;
    }
    FNextRoomCheck = FSize + kRoomCheckStep;
    FNextCheckpoint = FSize + kCheckpointBytes;
    return SaveState();
}

bool TPartWriter::Write(std::string_view bytes) {
    if (!FFailure.empty()) {
        return false;
    }
    if (!FAnnounced && FSize + bytes.size() > FBounds.maxUnannouncedBytes) {
        return Fail("the part without a length passed " +
                    std::to_string(FBounds.maxUnannouncedBytes >> 20) + " MiB");
    }
    while (!bytes.empty()) {
        const ssize_t written = write(FFile.Get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return Fail("cannot write " + FPartial + ": " +
                        std::strerror(written < 0 ? errno : ENOSPC));
        }
        FSize += static_cast<std::uint64_t>(written);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!FAnnounced && FSize >= FNextRoomCheck) {
        FNextRoomCheck = FSize + kRoomCheckStep;
        if (!HasRoomFor(kRoomCheckStep)) {
            return false;
        }
    }
    if (FState.digest.empty() && !FState.validator.empty() && FSize >= FNextCheckpoint) {
        FNextCheckpoint = FSize + kCheckpointBytes;
        if (fdatasync(FFile.Get()) == 0) {
            FState.synced = FSize;
            SaveState();
        }
    }
    return true;
}

void TPartWriter::Complete(std::int64_t total) {
    if (!FFailure.empty()) {
        throw std::runtime_error(FFailure);
    }
    if (total >= 0 && FSize != static_cast<std::uint64_t>(total)) {
        throw std::runtime_error("the part ended after " + std::to_string(FSize) + " of " +
                                 std::to_string(total) + " bytes");
    }
    if (!FFile.Reset()) {
        throw std::runtime_error("cannot write " + FPartial + ": " + std::strerror(errno));
    }
    // A whole part is not yet the order's file: parts are fetched anew at
    // every attempt and the joined file is synced before it takes its final
    // name, so syncing each part would only write the order to disk twice.
    if (std::rename(FPartial.c_str(), FPartPath.c_str()) != 0) {
        throw std::runtime_error("cannot name " + FPartPath + ": " + std::strerror(errno));
    }
    std::remove(FStatePath.c_str());
    FDone = true;
}

void TPartWriter::Discard() {
    FFile.Reset();
    std::remove(FPartial.c_str());
    std::remove(FStatePath.c_str());
    FDone = true;
}

// A cut part is kept when the server gave a validator to continue it with;
// without a digest, its bytes are synced first so that the state never
// claims more than the disk holds.
void TPartWriter::Keep() {
    if (!FFile) {
        return;
    }
    if (FState.validator.empty() || !FFailure.empty()) {
        Discard();
        return;
    }
    if (FState.digest.empty() && FSize > FState.synced && fdatasync(FFile.Get()) == 0) {
        FState.synced = FSize;
        SaveState();
    }
    FFile.Reset();
}

bool TPartWriter::SaveState() {
    if (FState.validator.empty()) {
        return true;  // nothing to continue with: the part starts anew next time
    }
    std::ostringstream text;
    text << kValidatorKey << FState.validator << "\n";
    if (!FState.digest.empty()) {
        text << kDigestKey << FState.digest << "\n";
    } else {
        text << kSyncedKey << FState.synced << "\n";
    }
    try {
        platform::WriteFileDurably(FStatePath, text.str());
    } catch (const std::system_error& error) {
        return Fail(error.what());
    }
    return true;
}

// A file system whose free space cannot be read is taken as roomy: a write
// that really fails is still caught.
bool TPartWriter::HasRoomFor(std::uint64_t bytes) {
    std::error_code error;
    const auto space = std::filesystem::space(FFolder, error);
    if (error || space.available >= bytes + FBounds.minFreeBytes) {
        return true;
    }
    return Fail("no room for " + FPartial + ": " + std::to_string(bytes) + " bytes, " +
                std::to_string(space.available) + " free");
}

bool TPartWriter::Fail(std::string why) {
    if (FFailure.empty()) {
        FFailure = std::move(why);
    }
    return false;
}

}  // namespace tessaro
