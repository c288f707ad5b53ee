/*
 * Parses a Repr-Digest header value into the strongest digest it can check, and hashes data held
 * in memory or the first bytes of a file with OpenSSL. ParseReprDigest splits the value on commas
 * and lets ParseMember check each member's algorithm, its colon-wrapped base64 and its decoded
 * length. TRunningDigest keeps an EVP context in a hidden State that its constructor creates and
 * initialises. Add and AddFile feed that context, and Finish closes it, so Finish comes last.
 */
#include "reception/ContentDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "fire/FireCrypto.h"
#include "platform/AsciiText.h"
#include "platform/DurableFile.h"

namespace tessaro {
namespace {

std::size_t DigestLength(const std::string& algorithm) {
    // A length of 0 marks an algorithm that cannot be checked, and ParseReprDigest also ranks
    // members by this length.
    return algorithm == "sha-256" ? 32 : algorithm == "sha-512" ? 64 : 0;
}

const EVP_MD* Method(const std::string& algorithm) {
    // Any name other than "sha-512" selects SHA-256.
    return algorithm == "sha-512" ? EVP_sha512() : EVP_sha256();
}

// One member "alg=:base64:" of the dictionary; nothing when it is not one we
// can check.
std::optional<TExpectedDigest> ParseMember(std::string_view member) {
    const std::size_t equals = member.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    TExpectedDigest digest{
        platform::LowerAscii(platform::TrimSpacesAndTabs(member.substr(0, equals))), {}};
    std::string_view value = platform::TrimSpacesAndTabs(member.substr(equals + 1));
    // Parameters after ";" do not change the digest.
    value = platform::TrimSpacesAndTabs(value.substr(0, value.find(';')));
    // "sha-256=:abc=:" passes this shape check; only its decoded length decides after that.
    if (DigestLength(digest.algorithm) == 0 || value.size() < 2 || value.front() != ':' ||
        value.back() != ':') {
        return std::nullopt;
    }
    try {
        digest.bytes = Base64Decode(value.substr(1, value.size() - 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A sha-256 value that decodes to 31 bytes is dropped here.
    if (digest.bytes.size() != DigestLength(digest.algorithm)) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace

std::optional<TExpectedDigest> ParseReprDigest(std::string_view header) {
    std::optional<TExpectedDigest> best;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::optional<TExpectedDigest> member = ParseMember(header.substr(0, comma));
        // The comparison is strict, so among several sha-256 members the first valid one stays,
        // while a sha-512 member (64) replaces a sha-256 one (32).
        if (member && (!best || DigestLength(member->algorithm) > DigestLength(best->algorithm))) {
            best = member;
        }
        // Without a comma the member just parsed was the last, so the loop ends.
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    }
    return best;
}

struct TRunningDigest::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

TRunningDigest::TRunningDigest(const std::string& algorithm) : FState(std::make_unique<State>()) {
    if (FState->context == nullptr ||
        EVP_DigestInit_ex(FState->context, Method(algorithm), nullptr) != 1) {
        throw std::runtime_error("cannot start a " + algorithm + " digest");
    }
}

TRunningDigest::~TRunningDigest() = default;

void TRunningDigest::Add(std::string_view bytes) {
    EVP_DigestUpdate(FState->context, bytes.data(), bytes.size());
}

bool TRunningDigest::AddFile(const std::string& path, std::uint64_t length) {
    const platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    std::array<char, 1 << 16> block;
    while (length > 0) {
        const ssize_t got =
            read(file.Get(), block.data(), std::min<std::uint64_t>(length, block.size()));
        // An interrupted read is retried, and length stays unchanged.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means the file ends before length; bytes already added stay in the hash.
        if (got <= 0) {
            return false;
        }
        Add(std::string_view(block.data(), static_cast<std::size_t>(got)));
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

std::string TRunningDigest::Finish() {
    // The buffer is sized for the largest digest and then trimmed to the real size, 32 or 64.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    EVP_DigestFinal_ex(FState->context, reinterpret_cast<unsigned char*>(digest.data()), &size);
    digest.resize(size);
    return digest;
}

}  // namespace tessaro
