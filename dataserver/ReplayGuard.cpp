#include "dataserver/ReplayGuard.h"

namespace tessaro::dataserver {

ReplayVerdict ReplayGuard::Use(const std::string& key, const std::string& scope, long long signedAt,
                               long long now) {
    std::lock_guard guard(FLock);
    Forget(now);
    const auto it = FSeen.find(key);
    if (it == FSeen.end()) {
        Remember(key, scope, signedAt, now);
        return ReplayVerdict::First;
    }
    const Seen& seen = it->second;
    const bool twin = seen.scope == scope && now - seen.firstSeen <= FPolicy.twinSeconds;
    return twin ? ReplayVerdict::Twin : ReplayVerdict::Replay;
}

void ReplayGuard::Forget(long long now) {
    while (!FByExpiry.empty() && FByExpiry.begin()->first < now) {
        FSeen.erase(FByExpiry.begin()->second);
        FByExpiry.erase(FByExpiry.begin());
    }
}

void ReplayGuard::Remember(const std::string& key, const std::string& scope, long long signedAt,
                           long long now) {
    // When full, the signature nearest to expiring makes room: the time check
    // is about to refuse it on its own.
    if (FSeen.size() >= FPolicy.capacity && !FByExpiry.empty()) {
        FSeen.erase(FByExpiry.begin()->second);
        FByExpiry.erase(FByExpiry.begin());
    }
    const long long expires = signedAt + FPolicy.toleranceSeconds;
    Seen seen;
    seen.scope = scope;
    seen.firstSeen = now;
    FByExpiry.emplace(expires, key);
    FSeen.emplace(key, std::move(seen));
}

std::string ReplayGuard::ValueOf(const std::string& key) const {
    std::lock_guard guard(FLock);
    const auto it = FSeen.find(key);
    return it == FSeen.end() ? std::string() : it->second.value;
}

void ReplayGuard::SetValue(const std::string& key, const std::string& value) {
    std::lock_guard guard(FLock);
    const auto it = FSeen.find(key);
    if (it != FSeen.end()) {
        it->second.value = value;
    }
}

std::size_t ReplayGuard::Size() const {
    std::lock_guard guard(FLock);
    return FSeen.size();
}

}  // namespace tessaro::dataserver
