#include "dataserver/ServerCache.h"

namespace tessaro::dataserver {

std::optional<std::string> ServerCache::Get(const std::string& key) {
    std::lock_guard guard(FLock);
    const auto it = FItems.find(key);
    if (it == FItems.end()) {
        return std::nullopt;
    }
    ++it->second.hits;
    return it->second.value;
}

void ServerCache::Put(const std::string& key, std::string value) {
    std::lock_guard guard(FLock);
    FItems[key] = Item{std::move(value), 0};
}

std::optional<long long> ServerCache::Hits(const std::string& key) const {
    std::lock_guard guard(FLock);
    const auto it = FItems.find(key);
    if (it == FItems.end()) {
        return std::nullopt;
    }
    return it->second.hits;
}

bool ServerCache::Expire(const std::string& key) {
    std::lock_guard guard(FLock);
    return FItems.erase(key) > 0;
}

}  // namespace tessaro::dataserver
