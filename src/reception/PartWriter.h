// TPartWriter: one part of an order on its way to disk. The bytes go to a
// partial file beside the part ("<part>.download") as they arrive, never held
// in memory, and the part takes its own name only when it is whole, so a cut
// connection or a full disk never leaves something that looks received.
//
// A part that was cut off keeps its partial file and, beside it, what a
// later attempt needs to continue it ("<part>.resume"): the validator of the
// answer it came from (so the server can tell whether the file is still the
// same), the digest it must match, and, when there is no digest to catch a
// damaged tail, how many bytes are known to be on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DurableFile.h"

namespace tessaro {

struct TResumeState {
    std::string validator;     // an ETag or, without one, a Last-Modified date
    std::string digest;        // the Repr-Digest value of the answer, if any
    std::uint64_t synced = 0;  // without a digest: bytes known to be on disk
};

struct TPartBounds {
    // A part must leave this much free on the temporary folder's file system.
    std::uint64_t minFreeBytes = 64 << 20;
    // The most a part without an announced length may bring.
    std::uint64_t maxUnannouncedBytes = std::uint64_t{4096} << 20;
};

class TPartWriter {
  public:
    // Without a digest, the partial file is synced after every step of this
    // size, so that a power cut loses at most this much of it.
    static constexpr std::uint64_t kCheckpointBytes = 8 << 20;
    // Bytes received without a length are checked against the free space
    // after every step of this size.
    static constexpr std::uint64_t kRoomCheckStep = 8 << 20;

    // `partPath` is the part's final name; `folder` the temporary folder.
    TPartWriter(std::string partPath, std::string folder, TPartBounds bounds);
    // A part neither completed nor discarded is kept for a later attempt
    // (when it can be continued at all).
    ~TPartWriter();
    TPartWriter(const TPartWriter&) = delete;
    TPartWriter& operator=(const TPartWriter&) = delete;

    // What an earlier attempt left: the bytes that can be continued from and
    // the state they came with. Zero when there is nothing to continue;
    // leftovers that cannot be continued are removed.
    std::uint64_t Resumable();
    const TResumeState& Saved() const { return FState; }

    // Begins writing at `offset` (0: from the start, anything there is
    // dropped; else after the first `offset` bytes of the partial file).
    // `length` is what the answer announces from there, -1 when it does not.
    // False, with Failure() saying why, when the part cannot be written.
    bool Start(std::uint64_t offset, TResumeState state, std::int64_t length);
    bool Write(std::string_view bytes);
    // The part is whole: checks that it holds `total` bytes (-1: not
    // announced) and gives it its name. Throws std::runtime_error otherwise
    // (a short part stays for a later attempt).
    void Complete(std::int64_t total);
    // Removes the partial file and its state: the next attempt starts anew.
    void Discard();

    std::uint64_t Size() const { return FSize; }
    const std::string& Failure() const { return FFailure; }
    const std::string& PartialPath() const { return FPartial; }

  private:
    bool HasRoomFor(std::uint64_t bytes);
    bool Fail(std::string why);
    bool SaveState();
    void Keep();

    const std::string FPartPath;
    const std::string FPartial;
    const std::string FStatePath;
    const std::string FFolder;
    const TPartBounds FBounds;
    TResumeState FState;
    platform::UniqueFd FFile;
    bool FDone = false;       // completed or discarded
    bool FAnnounced = false;  // the answer gave a length (checked for room at the start)
    std::uint64_t FSize = 0;
    std::uint64_t FNextRoomCheck = 0;
    std::uint64_t FNextCheckpoint = 0;
    std::string FFailure;
};

}  // namespace tessaro
