#include "dataserver/SessionStore.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tessaro::dataserver {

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
    Session session{RandomHex32(), RandomHex32(), userCode};
    std::lock_guard guard(FLock);
    FOrder.push_front(session);
    FByToken[session.token] = FOrder.begin();
    while (FOrder.size() > FCapacity) {
        FByToken.erase(FOrder.back().token);
        FOrder.pop_back();
    }
    return session;
}

std::optional<Session> SessionStore::Find(const std::string& token) {
    std::lock_guard guard(FLock);
    const auto it = FByToken.find(token);
    if (it == FByToken.end()) {
        return std::nullopt;
    }
    FOrder.splice(FOrder.begin(), FOrder, it->second);
    return *it->second;
}

bool SessionStore::Close(const std::string& token) {
    std::lock_guard guard(FLock);
    const auto it = FByToken.find(token);
    if (it == FByToken.end()) {
        return false;
    }
    FOrder.erase(it->second);
    FByToken.erase(it);
    return true;
}

std::size_t SessionStore::Size() const {
    std::lock_guard guard(FLock);
    return FOrder.size();
}

}  // namespace tessaro::dataserver
