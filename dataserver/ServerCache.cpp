#include "dataserver/ServerCache.h"

namespace tessaro::dataserver {

std::optional<std::string> ServerCache::Get(const std::string& key) const {
    std::lock_guard guard(FLock);
    const auto it = FValues.find(key);
    if (it == FValues.end()) {
        return std::nullopt;
    }
    return it->second;
}

void ServerCache::Put(const std::string& key, std::string value) {
    std::lock_guard guard(FLock);
    FValues[key] = std::move(value);
}

bool ServerCache::Expire(const std::string& key) {
    std::lock_guard guard(FLock);
    return FValues.erase(key) > 0;
}

}  // namespace tessaro::dataserver
