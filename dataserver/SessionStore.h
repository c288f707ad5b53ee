// Sign-ins of the reference data server: token -> private key, kept in
// memory only. A token stays valid until its disconnect (clients do not
// notice a token that stops working), so the store is bounded by count: each
// user code keeps at most `perUser` sign-ins, and at the global capacity a
// new sign-in drops its own user's least recently used one before it drops
// anybody else's, so one user signing in again and again cannot push every
// other user out.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"

namespace tessaro::dataserver {

struct Session {
    std::string token;
    std::string privateKey;
    std::string userCode;
};

class SessionStore {
  public:
    SessionStore(std::size_t capacity, std::size_t perUser)
        : FCapacity(capacity), FPerUser(perUser) {}

    // Issues a fresh random token and private key.
    Session Open(const std::string& userCode) EXCLUDES(FLock);
    // The session of a token, marking it as used; empty when unknown.
    std::optional<Session> Find(const std::string& token) EXCLUDES(FLock);
    // Forgets a token; false when it was unknown.
    bool Close(const std::string& token) EXCLUDES(FLock);
    std::size_t Size() const EXCLUDES(FLock);

  private:
    using Order = std::list<std::string>;  // tokens, most recently used first
    struct Entry {
        Session session;
        Order::iterator everyone;  // place in FOrder
        Order::iterator ofUser;    // place in FByUser[userCode]
    };

    void MakeRoomFor(const std::string& userCode) REQUIRES(FLock);
    void Drop(const std::string& token) REQUIRES(FLock);

    std::size_t FCapacity;
    std::size_t FPerUser;
    mutable platform::TMutex FLock;
    Order FOrder GUARDED_BY(FLock);
    std::unordered_map<std::string, Order> FByUser GUARDED_BY(FLock);
    std::unordered_map<std::string, Entry> FByToken GUARDED_BY(FLock);
};

// 32 upper-case hexadecimal digits from the system's random source.
std::string RandomHex32();

}  // namespace tessaro::dataserver
