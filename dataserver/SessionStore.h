// Sign-ins of the reference data server: token -> private key, kept in
// memory only. A token stays valid until its disconnect (clients do not
// notice a token that stops working), so the store is bounded by count and
// drops the least recently used sign-in beyond it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaro::dataserver {

struct Session {
    std::string token;
    std::string privateKey;
    std::string userCode;
};

class SessionStore {
  public:
    explicit SessionStore(std::size_t capacity) : FCapacity(capacity) {}

    // Issues a fresh random token and private key.
    Session Open(const std::string& userCode);
    // The session of a token, marking it as used; empty when unknown.
    std::optional<Session> Find(const std::string& token);
    // Forgets a token; false when it was unknown.
    bool Close(const std::string& token);
    std::size_t Size() const;

  private:
    using Order = std::list<Session>;
    std::size_t FCapacity;
    mutable std::mutex FLock;
    Order FOrder;  // most recently used first
    std::unordered_map<std::string, Order::iterator> FByToken;
};

// 32 upper-case hexadecimal digits from the system's random source.
std::string RandomHex32();

}  // namespace tessaro::dataserver
