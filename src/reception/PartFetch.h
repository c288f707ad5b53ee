// Fetching one part of an order from the file web server or the cloud disk
// into the temporary folder: continued from what an earlier attempt left
// (a Range request guarded by If-Range), bounded, checked against the
// digest the server sends, and named only when whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "reception/PartWriter.h"
#include "runtime/SpeedLimit.h"

namespace tessaro {

struct TPartFetchSetup {
    TPartBounds Bounds;
    long ConnectTimeoutMs = 10000;
    long ResponseTimeoutMs = 60000;  // longest wait for the next byte
    const std::atomic<bool>* Stopping = nullptr;
    TSpeedLimit* SpeedLimit = nullptr;  // shared with the other workers; may be null
    // The part's bytes begin to arrive: its whole length (0 when not told)
    // and how many of them an earlier attempt had already brought.
    std::function<void(std::uint64_t length, std::uint64_t resumedFrom)> Started;
    std::function<void(std::size_t bytes)> Received;
};

// An answer that is not the part: its status (neither 200 nor 206).
struct TPartRefused {
    int status = 0;
};

// A part that did not arrive whole: the message says why. A cut answer
// leaves its bytes for the next attempt; an answer that can never be the
// part (encoded, too long, not matching its digest, from a changed file)
// leaves nothing.
class TPartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Fetches `url` into `partPath` (the part's name in `folder`, the temporary
// folder). Returns nothing when the part is whole under its name, else the
// refusing answer; throws TPartError or platform::HttpError.
std::optional<TPartRefused> FetchPart(const std::string& url, const std::string& partPath,
                                      const std::string& folder, const TPartFetchSetup& setup);

}  // namespace tessaro
