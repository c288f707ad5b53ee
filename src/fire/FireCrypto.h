// Digest and compression routines of the remote data client.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// MD5 of bytes that arrive in pieces, such as a file being downloaded.
class Md5Stream {
  public:
    Md5Stream();
    void Add(std::string_view bytes);
    // The digest of everything added, as StrToMD5 writes it; call once.
    std::string Hex(bool upper = true);

    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

  private:
    struct Context;
    std::unique_ptr<Context> FContext;
};

// zlib stream (RFC 1950) of `data` at the default compression level.
std::string ZCompress(std::string_view data);

// Inflates one complete zlib stream. Throws ZlibError when the stream is
// corrupt or truncated, or would inflate to more than `maxSize` bytes, so a
// small hostile input can never claim unbounded memory.
std::string ZDecompress(std::string_view data, std::size_t maxSize);

// The same, handing the inflated bytes to `sink` piece by piece (64 KiB at
// most each) instead of holding them: the failures come as the stream is
// read, after the pieces before them.
void ZDecompressTo(std::string_view data, std::size_t maxSize,
                   const std::function<void(std::string_view)>& sink);

// How far a zlib body of `compressedBytes` may inflate, whoever receives it:
// a fixed allowance, then at most kMaxInflateRatio bytes per byte received
// (the most repetitive result sets and files stay near 250), and never
// beyond `cap`.
inline constexpr std::size_t kInflateAllowance = std::size_t{1} << 20;
inline constexpr std::size_t kMaxInflateRatio = 512;
std::size_t InflateLimit(std::size_t compressedBytes, std::size_t cap);

// Base64 (RFC 4648 alphabet, "=" padding) of raw bytes. With `lineBreaks`
// a CR LF follows every 76 characters (not after the last line), as every
// snapshot and stream parameter of the protocol is written.
std::string Base64Encode(std::string_view bytes, bool lineBreaks);

// Decodes Base64 text, skipping CR, LF, tab and space. Throws
// std::runtime_error on any other character outside the alphabet, on a bad
// length or misplaced padding.
std::string Base64Decode(std::string_view text);

// Base64Decode for a text that arrives in pieces: Add appends the bytes the
// text so far decodes to, Finish the last ones and checks the end. The same
// texts are refused with the same messages.
class Base64Decoder {
  public:
    void Add(std::string_view text, std::string& out);
    void Finish(std::string& out);

  private:
    unsigned FValue = 0;
    int FDigits = 0;
    int FPadding = 0;
    std::size_t FRead = 0;  // characters before the current piece
};

// The SQL transport encoding: Base64 of the UTF-8 text (no line breaks),
// then characters of the first half exchanged with characters of the second
// half in a fixed pattern. 'abc' gives 'JjYW'.
std::string EncodeSQL(std::string_view sql);

// The inverse of EncodeSQL (used by the data server). Throws
// std::runtime_error when the text is no encoded SQL.
std::string DecodeSQL(std::string_view encoded);

}  // namespace tessaro
