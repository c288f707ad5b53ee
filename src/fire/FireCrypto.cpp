#include "fire/FireCrypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

namespace tessaro {

std::string StrToMD5(std::string_view text, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available from libcrypto");
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

std::string ZCompress(std::string_view data) {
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

std::string ZDecompress(std::string_view data, std::size_t maxSize) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw ZlibError("zlib inflate could not start");
    }
    const auto end = [](z_stream* s) { inflateEnd(s); };
    std::unique_ptr<z_stream, decltype(end)> guard(&stream, end);

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[64 * 1024];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            if (rc == Z_BUF_ERROR) {
                throw ZlibError("zlib stream is truncated");
            }
            throw ZlibError(std::string("zlib stream is corrupt: ") +
                            (stream.msg ? stream.msg : zError(rc)));
        }
        const std::size_t produced = sizeof chunk - stream.avail_out;
        if (out.size() + produced > maxSize) {
            throw ZlibError("zlib stream inflates to more than " + std::to_string(maxSize) +
                            " bytes");
        }
        out.append(chunk, produced);
    }
    if (stream.avail_in != 0) {
        throw ZlibError("zlib stream is followed by " + std::to_string(stream.avail_in) +
                        " bytes of other data");
    }
    return out;
}

}  // namespace tessaro
