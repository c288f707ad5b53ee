// The signed file list of the update service. When a deployment holds an
// update public key, the 9501 reply must carry "datassign": the Base64 text
// of an Ed25519 detached signature (64 bytes) over the canonical bytes below.
// The signature covers the application id, the download base address and
// every entry in order, so a list cannot be replayed for another
// application, pointed at another server, reordered or cut short.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::update {

// One element of the 9501 "datas" array.
struct TUpdateListEntry {
    std::string urlmd5;
    std::string urlname;
    std::string filename;
};

inline constexpr char kListSignMember[] = "datassign";

// "tessaro-update-list-v1\n" appid "\n" downUrl "\n", then for every entry
// urlmd5 "\t" urlname "\t" filename "\n" (UTF-8, no other bytes).
std::string UpdateListCanonicalBytes(std::string_view appId, std::string_view downUrl,
                                     const std::vector<TUpdateListEntry>& entries);

// A key pair as Base64 texts: the 32-byte public key and the 64-byte secret
// key (seed followed by the public key, libsodium's form).
struct TUpdateKeyPair {
    std::string publicKey;
    std::string secretKey;
};
TUpdateKeyPair NewUpdateKeyPair();

// Base64 of the detached signature. Throws std::invalid_argument when the
// secret key is not a Base64 64-byte key.
std::string SignUpdateList(std::string_view secretKeyBase64, std::string_view canonicalBytes);

// Empty when the signature is valid for the key; otherwise why not.
std::string CheckUpdateListSignature(std::string_view publicKeyBase64,
                                     std::string_view signatureBase64,
                                     std::string_view canonicalBytes);

}  // namespace tessaro::update
