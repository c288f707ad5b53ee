/*
 * Seals text with AES-256-GCM under a 32-byte key kept in a file, creating the key on the first
 * Protect. The stored form is the prefix followed by base64 of nonce, ciphertext and tag in that
 * order; Unprotect splits the same layout, so a change to the sizes or order makes values stored
 * before unreadable. A new key is written through DurableFile, and whichever key reaches the file
 * first is the one both racing processes use.
 */
#include "platform/ProtectedText.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/DurableFile.h"
#include "platform/XdgFolders.h"

namespace tessaro::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using TKey = std::array<unsigned char, kKeySize>;
using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

TCipherContext NewContext() {
    TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw std::runtime_error("no cipher context");
    }
    return context;
}

std::string ToBase64(const std::vector<unsigned char>& bytes) {
    // Four characters per started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8
    // characters, the last one padding.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::optional<std::vector<unsigned char>> FromBase64(std::string_view text) {
    // Only whole four-character groups decode; empty text has none.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t padding = (text.back() == '=') + (text[text.size() - 2] == '=');
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

std::optional<TKey> ReadKey(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the key's name.
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return std::nullopt;
    }
    TKey key{};
    // A file that does not give all 32 bytes in this one read counts as no key.
    if (read(file.Get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
        return std::nullopt;
    }
    return key;
}

// Gives `key` the name `path` unless a key is there already; false then,
// and when the key cannot be written.
bool StoreNewKey(const std::string& path, const TKey& key) {
    std::optional<DurableFile> file;
    try {
        // Failing to create the file is an error for the caller, not a lost race, so it throws
        // instead of returning false.
        file.emplace(path, 0600);
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot create the protection key " + path + ": " +
                                 error.code().message());
    }
    try {
        file->Write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        return file->CommitIfAbsent();
    } catch (const std::system_error&) {
        return false;
    }
}

// A fresh key, never put over an existing one: two processes starting at
// once end up with one and the same key.
TKey CreateKey(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    // Only a folder made just now is narrowed to 0700; an existing one keeps its mode.
    if (std::filesystem::create_directories(folder, ignored)) {
        chmod(folder.c_str(), 0700);
    }
    TKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("no random bytes for the protection key");
    }
    if (StoreNewKey(path, key)) {
        return key;
    }
    // A false from StoreNewKey covers both a taken name and a failed write; reading the file tells
    // them apart.
    if (auto existing = ReadKey(path)) {
        return *existing;  // another process was first
    }
    throw std::runtime_error("cannot write the protection key " + path);
}

}  // namespace

std::string DefaultProtectionKeyPath() {
    return XdgConfigHome() + "tessaro/key";
}

bool IsProtectedText(std::string_view stored) {
    return stored.starts_with(kProtectedPrefix);
}

TTextProtector::TTextProtector(std::string keyFilePath) : FKeyFilePath(std::move(keyFilePath)) {}

std::string TTextProtector::Protect(std::string_view plain) const {
    // The key is read on every call, so one created since by another process is picked up.
    const std::optional<TKey> existing = ReadKey(FKeyFilePath);
    const TKey key = existing ? *existing : CreateKey(FKeyFilePath);
    // Layout for a 5-byte text: nonce at 0..11, ciphertext at 12..16, tag at 17..32, 33 bytes in
    // all.
    std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = sealed.data();
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plain.size();
    // A fresh random nonce for every value, since GCM must never reuse a nonce under the same key.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        throw std::runtime_error("no random bytes for the nonce");
    }
    TCipherContext context = NewContext();
    int n = 0;
    // GCM is a stream mode: Update writes all of plain, Final writes nothing more, and n serves
    // Final only as an out-parameter.
    const bool sealedOk =
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), cipher, &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), cipher + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) ==
            1;
    if (!sealedOk) {
        throw std::runtime_error("encryption failed");
    }
    return std::string(kProtectedPrefix) + ToBase64(sealed);
}

TTextProtector::TUnprotected TTextProtector::Unprotect(std::string_view stored) const {
    if (!IsProtectedText(stored)) {
        return {true, std::string(stored), {}};
    }
    const auto sealed = FromBase64(stored.substr(kProtectedPrefix.size()));
    // Fewer bytes than a nonce and a tag cannot be a sealed value; exactly 28 bytes is a sealed
    // empty text.
    if (!sealed || sealed->size() < kNonceSize + kTagSize) {
        return {false, {}, "the protected value is damaged"};
    }
    // The key is only read here, so reading a value never creates a key.
    const auto key = ReadKey(FKeyFilePath);
    if (!key) {
        return {false, {}, "the protection key " + FKeyFilePath + " cannot be read"};
    }
    const std::size_t cipherSize = sealed->size() - kNonceSize - kTagSize;
    const unsigned char* nonce = sealed->data();
    const unsigned char* cipher = nonce + kNonceSize;
    std::vector<unsigned char> tag(cipher + cipherSize, cipher + cipherSize + kTagSize);
    std::string plain(cipherSize, '\0');
    TCipherContext context = NewContext();
    int n = 0;
    // The expected tag is set before DecryptFinal, which checks it; a wrong key or any changed
    // byte fails there, and the partly decrypted text is dropped.
    const bool opened =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, cipher,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                            &n) == 1;
    if (!opened) {
        return {false, {}, "the protected value does not match this user's key"};
    }
    return {true, std::move(plain), {}};
}

}  // namespace tessaro::platform
