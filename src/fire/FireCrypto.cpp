/*
 * Implements the digest, zlib and Base64 routines on top of libcrypto's EVP interface and zlib.
 * MD5 is computed either in one EVP call or, in Md5Stream, through an EVP context that Add feeds
 * and Hex finalizes. Inflation runs in 64 KiB chunks handed to a sink, and the bytes produced are
 * checked against a bound that InflateLimit can derive from the compressed size. Base64Decoder
 * carries a partial group and a padding count between pieces, so Add may be called any number of
 * times before Finish. EncodeSQL permutes a Base64 text with a swap list that DecodeSQL replays
 * backwards.
 */
#include "fire/FireCrypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

// Each byte gives two digits, high nibble first; for example 0x3A becomes "3a", or "3A" when upper
// is set.
std::string DigestHex(const unsigned char* digest, unsigned int length, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace

std::string StrToMD5(std::string_view text, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; any other result throws, so no hex is ever built from an
    // unfilled digest buffer.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available from libcrypto");
    }
    return DigestHex(digest, length, upper);
}

struct Md5Stream::Context {
    // The EVP context is freed by EVP_MD_CTX_free when the Context, and so the Md5Stream, is
    // destroyed.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Md5Stream::Md5Stream() : FContext(std::make_unique<Context>()) {
    // EVP_MD_CTX_new may return null, and initialisation may fail; both cases throw before any Add
    // can touch the context.
    if (!FContext->md || EVP_DigestInit_ex(FContext->md.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available from libcrypto");
    }
}

// The destructor is defined here, where Context is a complete type, because unique_ptr needs that
// to delete it.
Md5Stream::~Md5Stream() = default;

void Md5Stream::Add(std::string_view bytes) {
    EVP_DigestUpdate(FContext->md.get(), bytes.data(), bytes.size());
}

std::string Md5Stream::Hex(bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(FContext->md.get(), digest, &length);
    return DigestHex(digest, length, upper);
}

std::string ZCompress(std::string_view data) {
    // compressBound gives the worst-case output size, so compress2 always has room; it then
    // overwrites size with the real length that the resize below keeps.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
        throw ZlibError(std::string("zlib compression failed: ") + zError(rc));
    }
    out.resize(size);
    return out;
}

void ZDecompressTo(std::string_view data, std::size_t maxSize,
                   const std::function<void(std::string_view)>& sink) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw ZlibError("zlib inflate could not start");
    }
    const auto end = [](z_stream* s) { inflateEnd(s); };
    // The guard calls inflateEnd on every exit from here on, including each throw.
    std::unique_ptr<z_stream, decltype(end)> guard(&stream, end);

    // zlib's input pointer is not const, but inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::size_t total = 0;
    std::vector<char> chunk(64 * 1024);
    int rc = Z_OK;
    // Each pass gives inflate a fresh 64 KiB window. Here Z_BUF_ERROR means no progress was
    // possible, which happens when the input runs out before the stream's end.
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            if (rc == Z_BUF_ERROR) {
                throw ZlibError("zlib stream is truncated");
            }
            throw ZlibError(std::string("zlib stream is corrupt: ") +
                            (stream.msg ? stream.msg : zError(rc)));
        }
        const std::size_t produced = chunk.size() - stream.avail_out;
        // The bound is checked before the sink is called, so the sink never receives bytes beyond
        // maxSize, although earlier pieces have already reached it.
        if (total + produced > maxSize) {
            throw ZlibError("zlib stream inflates to more than " + std::to_string(maxSize) +
                            " bytes");
        }
        total += produced;
        sink(std::string_view(chunk.data(), produced));
    }
    // Input left over after the end of the stream is refused rather than ignored.
    if (stream.avail_in != 0) {
        throw ZlibError("zlib stream is followed by " + std::to_string(stream.avail_in) +
                        " bytes of other data");
    }
}

std::string ZDecompress(std::string_view data, std::size_t maxSize) {
    std::string out;
    ZDecompressTo(data, maxSize, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

std::size_t InflateLimit(std::size_t compressedBytes, std::size_t cap) {
    // The bound is compared by division so that multiplying cannot overflow. With a 64 MiB cap,
    // inputs above 129024 bytes get the cap, and 1000 bytes gets 1048576 + 512000 = 1560576. A cap
    // below the allowance yields the cap for any input.
    if (compressedBytes > (cap - std::min(cap, kInflateAllowance)) / kMaxInflateRatio) {
        return cap;
    }
    return std::min(cap, kInflateAllowance + compressedBytes * kMaxInflateRatio);
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: a digit's value, or one of the marks below.
constexpr signed char kInvalid = -1;
constexpr signed char kSpace = -2;
constexpr signed char kPad = -3;

// Built at compile time: every byte starts invalid, the 64 alphabet characters get 0..63, the four
// whitespace characters get kSpace, and '=' gets kPad.
constexpr std::array<signed char, 256> MakeBase64Values() {
    std::array<signed char, 256> values{};
    values.fill(kInvalid);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    }
    for (const char c : {'\r', '\n', ' ', '\t'}) {
        values[static_cast<unsigned char>(c)] = kSpace;
    }
    values['='] = kPad;
    return values;
}

constexpr std::array<signed char, 256> kBase64Values = MakeBase64Values();

int Base64Value(char c) {
    return kBase64Values[static_cast<unsigned char>(c)];
}

// Writes the four digits of three bytes at `out`.
char* EncodeTriple(const char* bytes, char* out) {
    // Packs three bytes into 24 bits and uses each 6-bit slice as an index into the alphabet;
    // "abc" (0x616263) gives slices 24, 22, 9, 35, which is "YWJj".
    const auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[0])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[1])) << 8 |
                   static_cast<unsigned char>(bytes[2]);
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = kBase64[(v >> 6) & 63];
    out[3] = kBase64[v & 63];
    return out + 4;
}

// The exchanges of the SQL transport encoding on a text of n characters, as
// 0-based position pairs in the order they are applied.
std::vector<std::pair<std::size_t, std::size_t>> SqlSwaps(std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> swaps;
    // Odd steps pair a position with the second half going forward from its start, even steps with
    // the text's end going backward. For n = 4 the swaps are (0,2) then (1,3), which turn "YWJj"
    // into "JwYj" and then into "JjYW".
    const std::size_t half = n / 2;
    std::size_t m = 1;
    std::size_t j = 0;
    for (std::size_t i = 1; i <= half; ++i) {
        if (i % 2 == 1) {
            swaps.emplace_back(i - 1, half + m - 1);
            ++m;
        } else {
            swaps.emplace_back(i - 1, n - j - 1);
            ++j;
        }
    }
    return swaps;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, bool lineBreaks) {
    // Lines of 76 digits hold 57 bytes; "\r\n" goes between lines.
    constexpr std::size_t kLineBytes = 57;
    // Every started group of three bytes gives four digits; 58 bytes gives 80 digits and (80-1)/76
    // = 1 break, so 82 characters.
    const std::size_t digits = (bytes.size() + 2) / 3 * 4;
    const std::size_t breaks = lineBreaks && digits > 0 ? (digits - 1) / 76 : 0;
    std::string out(digits + 2 * breaks, '\0');
    char* at = out.data();
    std::size_t i = 0;
    // lineEnd counts input bytes, so a break goes in at bytes 57, 114 and so on. Without breaks it
    // equals the size, which i never reaches while bytes remain.
    std::size_t lineEnd = lineBreaks ? kLineBytes : bytes.size();
    for (; i + 2 < bytes.size(); i += 3) {
        if (i == lineEnd) {
            *at++ = '\r';
            *at++ = '\n';
            lineEnd += kLineBytes;
        }
        at = EncodeTriple(bytes.data() + i, at);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        if (i == lineEnd) {
            *at++ = '\r';
            *at++ = '\n';
        }
        // The missing bytes are zero-filled and their digits then replaced by '='; a single 'a'
        // gives "YQ==".
        const char last[3] = {bytes[i], rest == 2 ? bytes[i + 1] : '\0', '\0'};
        at = EncodeTriple(last, at);
        at[-1] = '=';
        if (rest == 1) {
            at[-2] = '=';
        }
    }
    return out;
}

void Base64Decoder::Add(std::string_view text, std::string& out) {
    const std::size_t base = out.size();
    // Each four characters decode to at most three bytes, plus three for a group completed from
    // digits carried over from earlier pieces; the unused tail is trimmed at the end.
    out.resize(base + (text.size() + 3) / 4 * 3 + 3);
    char* put = out.data() + base;
    std::size_t at = 0;
    while (at < text.size()) {
        // Four plain digits at a group's start: the common case, taken whole.
        if (FDigits == 0 && FPadding == 0 && at + 4 <= text.size()) {
            const int a = Base64Value(text[at]);
            const int b = Base64Value(text[at + 1]);
            const int c = Base64Value(text[at + 2]);
            const int d = Base64Value(text[at + 3]);
            // All marks are negative, so the OR is non-negative only when all four characters are
            // digits.
            if ((a | b | c | d) >= 0) {
                const auto group = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
                *put++ = static_cast<char>(group >> 16);
                *put++ = static_cast<char>((group >> 8) & 0xFF);
                *put++ = static_cast<char>(group & 0xFF);
                at += 4;
                continue;
            }
        }
        const int digit = Base64Value(text[at]);
        if (digit == kSpace) {
            ++at;
            continue;
        }
        if (digit == kPad) {
            ++FPadding;
            ++at;
            continue;
        }
        // Raises an error on a character outside the alphabet, or on a digit after any '='. The
        // position reported counts characters across all pieces.
        if (digit < 0 || FPadding > 0) {
            throw std::runtime_error("invalid Base64 text at character " +
                                     std::to_string(FRead + at));
        }
        FValue = FValue << 6 | static_cast<unsigned>(digit);
        if (++FDigits == 4) {
            *put++ = static_cast<char>(FValue >> 16);
            *put++ = static_cast<char>((FValue >> 8) & 0xFF);
            *put++ = static_cast<char>(FValue & 0xFF);
            FValue = 0;
            FDigits = 0;
        }
        ++at;
    }
    FRead += text.size();
    out.resize(static_cast<std::size_t>(put - out.data()));
}

void Base64Decoder::Finish(std::string& out) {
    // Valid ends are no leftover digits with no padding, two digits with zero or two '=', and
    // three digits with zero or one. A single leftover digit is always refused.
    if (FDigits == 1 || (FDigits == 0 && FPadding != 0) ||
        (FDigits > 0 && FPadding != 4 - FDigits && FPadding != 0)) {
        throw std::runtime_error("invalid Base64 text: bad length or padding");
    }
    // Two digits hold 12 bits, giving one byte; three hold 18, giving two.
    if (FDigits == 2) {
        out += static_cast<char>(FValue >> 4);
    } else if (FDigits == 3) {
        out += static_cast<char>(FValue >> 10);
        out += static_cast<char>((FValue >> 2) & 0xFF);
    }
}

std::string Base64Decode(std::string_view text) {
    std::string out;
    Base64Decoder decoder;
    decoder.Add(text, out);
    decoder.Finish(out);
    return out;
}

std::string EncodeSQL(std::string_view sql) {
    std::string text = Base64Encode(sql, false);
    for (const auto& [a, b] : SqlSwaps(text.size())) {
        std::swap(text[a], text[b]);
    }
    return text;
}

std::string DecodeSQL(std::string_view encoded) {
    std::string text(encoded);
    const auto swaps = SqlSwaps(text.size());
    // Each swap is its own inverse, so replaying the list backwards restores the Base64 text,
    // which Base64Decode then decodes or refuses.
    for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
        std::swap(text[it->first], text[it->second]);
    }
    return Base64Decode(text);
}

}  // namespace tessaro
