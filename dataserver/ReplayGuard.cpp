/*
 * Decides, under one lock, whether each signature is a first use, a twin or a replay. FSeen holds
 * each key's first sighting and its use count. FByExpiry orders the same keys by signed time plus
 * tolerance, so Forget can drop expired keys from the front before each decision.
 */
#include "dataserver/ReplayGuard.h"

namespace tessaro::dataserver {

ReplayVerdict ReplayGuard::Use(const std::string& key, long long signedAt, long long now,
                               std::size_t maxUses) {
    platform::TMutexLock guard(FLock);
    Forget(now);
    const auto it = FSeen.find(key);
    if (it == FSeen.end()) {
        Remember(key, signedAt, now);
        return ReplayVerdict::First;
    }
    Seen& seen = it->second;
    // With twinSeconds 10, a key first seen at 100 is still a twin at 110 but a replay at 111, or
    // sooner once its uses reach maxUses.
    if (now - seen.firstSeen > FPolicy.twinSeconds || seen.uses >= maxUses) {
        return ReplayVerdict::Replay;
    }
    ++seen.uses;
    return ReplayVerdict::Twin;
}

void ReplayGuard::Forget(long long now) {
    while (!FByExpiry.empty() && FByExpiry.begin()->first < now) {
        FSeen.erase(FByExpiry.begin()->second);
        FByExpiry.erase(FByExpiry.begin());
    }
}

void ReplayGuard::Remember(const std::string& key, long long signedAt, long long now) {
    // When full, the signature nearest to expiring makes room: the time check
    // is about to refuse it on its own.
    if (FSeen.size() >= FPolicy.capacity && !FByExpiry.empty()) {
        FSeen.erase(FByExpiry.begin()->second);
        FByExpiry.erase(FByExpiry.begin());
    }
    const long long expires = signedAt + FPolicy.toleranceSeconds;
    FByExpiry.emplace(expires, key);
    FSeen.emplace(key, Seen{now, 1});
}

std::size_t ReplayGuard::Size() const {
    platform::TMutexLock guard(FLock);
    return FSeen.size();
}

}  // namespace tessaro::dataserver
