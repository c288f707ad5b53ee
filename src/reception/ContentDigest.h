// The digest a file server sends with a file (RFC 9530 Repr-Digest, e.g.
// "sha-256=:<base64>:"), and the running hash a part is checked against while
// it streams to disk.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

struct TExpectedDigest {
    std::string algorithm;  // "sha-256" or "sha-512"
    std::string bytes;      // the raw digest
};

// The strongest digest of a Repr-Digest value that we can check; nothing when
// the value is empty, malformed or names only algorithms we do not know.
std::optional<TExpectedDigest> ParseReprDigest(std::string_view header);

// A hash fed piece by piece.
class TRunningDigest {
  public:
    explicit TRunningDigest(const std::string& algorithm);
    ~TRunningDigest();
    TRunningDigest(const TRunningDigest&) = delete;
    TRunningDigest& operator=(const TRunningDigest&) = delete;

    void Add(std::string_view bytes);
    // Adds the first `length` bytes of the file at `path`; false when they
    // cannot all be read.
    bool AddFile(const std::string& path, std::uint64_t length);
    // The digest of everything added; the object is spent afterwards.
    std::string Finish();

  private:
    struct State;
    std::unique_ptr<State> FState;
};

}  // namespace tessaro
