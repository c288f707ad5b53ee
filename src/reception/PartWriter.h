// TPartWriter: one part of an order on its way to disk. The bytes go to a
// temporary name beside the part as they arrive (never held in memory), and
// the part takes its own name only when it is whole, so a cut connection or a
// full disk never leaves something that looks received.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tessaro {

class TPartWriter {
  public:
    // Bytes received without a length are checked against the free space
    // after every step of this size.
    static constexpr std::int64_t kRoomCheckStep = 8 << 20;
    // Pieces are gathered into writes of this size.
    static constexpr std::size_t kWriteBufferBytes = 1 << 20;

    // `receiving` is the temporary name; a part must leave `minFreeBytes`
    // free on the file system of `folder`.
    TPartWriter(std::string receiving, std::string folder, std::uint64_t minFreeBytes);
    // Removes the temporary file of a part that was not completed.
    ~TPartWriter();
    TPartWriter(const TPartWriter&) = delete;
    TPartWriter& operator=(const TPartWriter&) = delete;

    // Appends one piece of the body; `contentLength` is the length the server
    // announced, -1 when it did not. False, with Failure() saying why, when
    // the piece cannot be written or the part would not fit.
    bool Write(std::string_view bytes, std::int64_t contentLength);
    // Closes the file and gives it the name `partPath` when the bytes
    // received match `contentLength` (a decimal text; empty: not announced).
    // Throws std::runtime_error otherwise.
    void Complete(const std::string& contentLength, const std::string& partPath);
    const std::string& Failure() const { return FFailure; }

  private:
    bool Open(std::int64_t contentLength);
    bool HasRoomFor(std::int64_t bytes);
    bool Fail(std::string why);
    bool Close();

    const std::string FReceiving;
    const std::string FFolder;
    const std::uint64_t FMinFreeBytes;
    std::FILE* FFile = nullptr;
    bool FCompleted = false;
    std::int64_t FReceived = 0;
    std::int64_t FNextRoomCheck = 0;  // -1: the length was announced and checked
    std::string FFailure;
};

}  // namespace tessaro
