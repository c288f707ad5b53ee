/*
 * Builds, signs and checks the update service's file list with libsodium's Ed25519 detached
 * signatures. The canonical bytes are assembled first, and the sign and check calls then work on
 * those bytes. Keys and signatures enter and leave only as Base64 text, handled by the two local
 * helpers. Every key or signature call first runs InitSodium, so the library is ready before it is
 * used.
 */
#include "update/UpdateListSign.h"

#include <sodium.h>

#include <stdexcept>

namespace tessaro::update {
namespace {

// Runs sodium_init once per process through the function-local static; a negative result stays
// stored, so every later call throws again instead of retrying.
void InitSodium() {
    static const int ready = sodium_init();
    if (ready < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

// Decodes standard padded Base64 and skips blanks, tabs and line ends. The decoded bytes are never
// longer than the text, so a buffer of text.size() is enough. If the decoder stops before the end
// of the text, the whole text is invalid and nullopt is returned.
std::optional<std::string> FromBase64(std::string_view text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string ToBase64(const unsigned char* bytes, std::size_t length) {
    // The encoded length counts a terminating NUL: 32 bytes give 44 characters plus one, and 64
    // bytes give 88 plus one.
    std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace

std::string UpdateListCanonicalBytes(std::string_view appId, std::string_view downUrl,
                                     const std::vector<TUpdateListEntry>& entries) {
    // Example: appId "A", downUrl "d" and one entry (m, u, f) give
    // "tessaro-update-list-v1\nA\nd\nm\tu\tf\n".
    std::string bytes = "tessaro-update-list-v1\n";
    bytes.append(appId).append("\n").append(downUrl).append("\n");
    for (const TUpdateListEntry& entry : entries) {
        bytes.append(entry.urlmd5).append("\t").append(entry.urlname).append("\t");
        bytes.append(entry.filename).append("\n");
    }
    return bytes;
}

TUpdateKeyPair NewUpdateKeyPair() {
    InitSodium();
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    TUpdateKeyPair pair{ToBase64(publicKey, sizeof publicKey),
                        ToBase64(secretKey, sizeof secretKey)};
    // Only the stack copy of the secret key is wiped; the Base64 text in the returned pair still
    // holds it.
    sodium_memzero(secretKey, sizeof secretKey);
    return pair;
}

std::string SignUpdateList(std::string_view secretKeyBase64, std::string_view canonicalBytes) {
    InitSodium();
    std::optional<std::string> secretKey = FromBase64(secretKeyBase64);
    // A wrong length is refused before signing, since crypto_sign_detached reads a full 64-byte
    // key.
    if (!secretKey || secretKey->size() != crypto_sign_SECRETKEYBYTES) {
        throw std::invalid_argument("the update signing key is not a Base64 Ed25519 secret key");
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(
        signature, nullptr, reinterpret_cast<const unsigned char*>(canonicalBytes.data()),
        canonicalBytes.size(), reinterpret_cast<const unsigned char*>(secretKey->data()));
    sodium_memzero(secretKey->data(), secretKey->size());
    return ToBase64(signature, sizeof signature);
}

std::string CheckUpdateListSignature(std::string_view publicKeyBase64,
                                     std::string_view signatureBase64,
                                     std::string_view canonicalBytes) {
    InitSodium();
    const std::optional<std::string> publicKey = FromBase64(publicKeyBase64);
    if (!publicKey || publicKey->size() != crypto_sign_PUBLICKEYBYTES) {
        return "the update public key is not a Base64 Ed25519 public key";
    }
    // An empty signature gets its own reason, so an unsigned list can be told apart from a damaged
    // signature.
    if (signatureBase64.empty()) {
        return "the file list is not signed";
    }
    const std::optional<std::string> signature = FromBase64(signatureBase64);
    if (!signature || signature->size() != crypto_sign_BYTES) {
        return "the file list's signature is malformed";
    }
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature->data()),
            reinterpret_cast<const unsigned char*>(canonicalBytes.data()), canonicalBytes.size(),
            reinterpret_cast<const unsigned char*>(publicKey->data())) != 0) {
        return "the file list's signature does not match";
    }
    return {};
}

}  // namespace tessaro::update
