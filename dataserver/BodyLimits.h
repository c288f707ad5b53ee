// What a request body may cost on each path before anybody knows who sent
// it. Sign-in and the small services carry a few short values; only the
// dataset, command, module and file paths carry data, and on those the
// caller's token and time are checked from the head before the body is read. The
// updater's module requests come without any signature: such a request on
// the module path is bounded like the small services. The file paths'
// bodies inflate no further than the client lets a reply inflate: a file's
// Base64 text as the client writes it (a line break after every 76
// characters) compresses some 240-fold at most, a crafted body far more.
#pragma once

#include <cstddef>
#include <string>

namespace tessaro::dataserver {

struct BodyLimits {
    std::size_t raw = 0;       // bytes on the wire
    std::size_t inflated = 0;  // bytes of a zlib body once inflated
    bool callerFirst = false;  // the head must name a signed-in caller before the body is read
    bool tokenOnly = false;    // that caller is named by token and time, without "sign"
    // A zlib body also inflates only as far as the client lets a reply
    // inflate (InflateLimit): 1 MiB and 512 bytes per byte received.
    bool inflateRatio = false;
};

inline constexpr std::size_t kSignInRawBytes = 4 * 1024;
inline constexpr std::size_t kSignInInflatedBytes = 16 * 1024;
inline constexpr std::size_t kSmallRawBytes = 64 * 1024;
inline constexpr std::size_t kSmallInflatedBytes = 256 * 1024;

// The limits of a request path ("/fire/author/Connect"); `maxRequestBytes`
// bounds the paths that carry data. `carriesSignature`: the URL holds a
// token, time or sign.
BodyLimits BodyLimitsFor(const std::string& path, std::size_t maxRequestBytes,
                         bool carriesSignature = true);

// How far a zlib body of `rawBytes` may inflate under `limits`.
std::size_t InflatedLimit(const BodyLimits& limits, std::size_t rawBytes);

// The refusal text of a body above `limit` bytes.
std::string BodyTooLargeText(std::size_t size, std::size_t limit);

}  // namespace tessaro::dataserver
