// SHA-256 of bytes in a test, computed apart from the code under test.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "fire/FireCrypto.h"

namespace tessaro::testing {

// The 32 raw bytes of the digest.
inline std::string Sha256(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// The Repr-Digest field value a server sends for a file of these bytes.
inline std::string ReprDigestOf(std::string_view bytes) {
    return "sha-256=:" + Base64Encode(Sha256(bytes), false) + ":";
}

}  // namespace tessaro::testing
