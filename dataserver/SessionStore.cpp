/*
 * Keeps sign-ins under one lock in three linked structures: FByToken maps a token to its session
 * and to iterators into FOrder, which holds every token, and into the user's list in FByUser, both
 * most recent first. Find moves a token to the front of both lists. Drop is the one place that
 * unlinks a token from all three, so they always hold the same tokens.
 */
#include "dataserver/SessionStore.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tessaro::dataserver {

// Each of the 16 random bytes gives two digits, high nibble first, so the text is always 32
// characters long. A failing random source throws instead of returning text.
std::string RandomHex32() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("the random source failed");
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

Session SessionStore::Open(const std::string& userCode) {
    // Token and key are drawn before FLock is taken, so the random source is never called under
    // the lock.
    Session session{RandomHex32(), RandomHex32(), userCode};
    platform::TMutexLock guard(FLock);
    // Room is made before inserting, so the counts checked there do not include the new sign-in.
    MakeRoomFor(userCode);
    FOrder.push_front(session.token);
    Order& own = FByUser[userCode];
    own.push_front(session.token);
    // List iterators survive other insertions, erasures and splices, so the stored begin()
    // positions stay usable until Drop erases them.
    FByToken.emplace(session.token, Entry{session, FOrder.begin(), own.begin()});
    return session;
}

void SessionStore::MakeRoomFor(const std::string& userCode) {
    const auto own = FByUser.find(userCode);
    const std::size_t ownCount = own == FByUser.end() ? 0 : own->second.size();
    // The ownCount > 0 test keeps own->second from being read for a user with no list. With
    // perUser 2 and two sign-ins, a third drops the older one.
    if (ownCount > 0 && ownCount >= FPerUser) {
        Drop(own->second.back());
    }
    if (FByToken.size() < FCapacity) {
        return;
    }
    // At the global capacity the caller's own oldest sign-in goes first.
    const auto stillOwn = FByUser.find(userCode);
    Drop(stillOwn != FByUser.end() ? stillOwn->second.back() : FOrder.back());
}

void SessionStore::Drop(const std::string& token) {
    const auto it = FByToken.find(token);
    if (it == FByToken.end()) {
        return;
    }
    // Copied because FByToken.erase below destroys the entry that holds it.
    const std::string userCode = it->second.session.userCode;
    Order& own = FByUser[userCode];
    own.erase(it->second.ofUser);
    if (own.empty()) {
        FByUser.erase(userCode);
    }
    FOrder.erase(it->second.everyone);
    FByToken.erase(it);
}

std::optional<Session> SessionStore::Find(const std::string& token) {
    platform::TMutexLock guard(FLock);
    const auto it = FByToken.find(token);
    if (it == FByToken.end()) {
        return std::nullopt;
    }
    Entry& entry = it->second;
    FOrder.splice(FOrder.begin(), FOrder, entry.everyone);
    Order& own = FByUser[entry.session.userCode];
    own.splice(own.begin(), own, entry.ofUser);
    return entry.session;
}

bool SessionStore::Close(const std::string& token) {
    platform::TMutexLock guard(FLock);
    if (FByToken.count(token) == 0) {
        return false;
    }
    Drop(token);
    return true;
}

std::size_t SessionStore::Size() const {
    platform::TMutexLock guard(FLock);
    return FByToken.size();
}

}  // namespace tessaro::dataserver
