// Digest and compression routines of the remote data client.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaro {

// A zlib stream that is corrupt, truncated or inflates beyond its bound.
class ZlibError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// MD5 (RFC 1321) of the text's UTF-8 bytes as 32 hexadecimal digits,
// upper-case letters when `upper` is set.
std::string StrToMD5(std::string_view text, bool upper = true);

// zlib stream (RFC 1950) of `data` at the default compression level.
std::string ZCompress(std::string_view data);

// Inflates one complete zlib stream. Throws ZlibError when the stream is
// corrupt or truncated, or would inflate to more than `maxSize` bytes, so a
// small hostile input can never claim unbounded memory.
std::string ZDecompress(std::string_view data, std::size_t maxSize);

}  // namespace tessaro
