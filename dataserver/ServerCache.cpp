/*
 * Keeps text values in a map whose items point into a list ordered from most to least recently
 * used, all under one lock. Read moves a key to the front, Put evicts from the back until the new
 * entry fits, and Remove keeps the map, the list and the byte count in step.
 */
#include "dataserver/ServerCache.h"

namespace tessaro::dataserver {

ServerCache::ServerCache(std::size_t maxBytes) : FMaxBytes(maxBytes) {}

std::size_t ServerCache::EntryBytes(const std::string& key, const std::string& value) {
    return key.size() + value.size() + kEntryOverhead;
}

std::optional<std::string> ServerCache::Get(const std::string& key) {
    auto cached = Read(key);
    if (!cached) {
        return std::nullopt;
    }
    return std::move(cached->value);
}

std::optional<ServerCache::Cached> ServerCache::Read(const std::string& key) {
    platform::TMutexLock guard(FLock);
    const auto it = FItems.find(key);
    if (it == FItems.end()) {
        return std::nullopt;
    }
    ++it->second.hits;
    // splice moves the list node without invalidating the iterator stored in the item.
    FUseOrder.splice(FUseOrder.begin(), FUseOrder, it->second.use);
    return Cached{it->second.value, it->second.stamp};
}

bool ServerCache::Put(const std::string& key, std::string value, std::optional<TableStamp> stamp) {
    const std::size_t bytes = EntryBytes(key, value);
    // Checked before locking: such an entry could never fit, and refusing it leaves the cache
    // unchanged.
    if (bytes > FMaxBytes) {
        return false;
    }
    platform::TMutexLock guard(FLock);
    if (const auto old = FItems.find(key); old != FItems.end()) {
        Remove(old);
    }
    // The list never runs empty here, because the new entry fits on its own. With a bound of 200,
    // 100 bytes in use and a 150-byte entry, the oldest entries go until 50 bytes or fewer remain.
    while (FBytes + bytes > FMaxBytes) {
        Remove(FItems.find(FUseOrder.back()));
    }
    FUseOrder.push_front(key);
    FItems.emplace(key, Item{std::move(value), std::move(stamp), 0, FUseOrder.begin()});
    FBytes += bytes;
    return true;
}

std::optional<long long> ServerCache::Hits(const std::string& key) const {
    platform::TMutexLock guard(FLock);
    const auto it = FItems.find(key);
    if (it == FItems.end()) {
        return std::nullopt;
    }
    return it->second.hits;
}

bool ServerCache::Expire(const std::string& key) {
    platform::TMutexLock guard(FLock);
    const auto it = FItems.find(key);
    if (it == FItems.end()) {
        return false;
    }
    Remove(it);
    return true;
}

void ServerCache::Remove(std::unordered_map<std::string, Item>::iterator item) {
    FBytes -= EntryBytes(item->first, item->second.value);
    FUseOrder.erase(item->second.use);
    FItems.erase(item);
}

}  // namespace tessaro::dataserver
