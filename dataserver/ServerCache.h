// The server cache: text values under keys, until a key is expired or, when
// the cache is full, until it is the least recently used one. The dataset
// opens keep their replies here under the request's "Cache" key, so that
// expiring a key makes the next open run its SQL again, each with the
// versions of the tables it was read from (a reply is served only while they
// hold); "/Data/CacheData" reads and adds keys directly and reports how often
// a key was read.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "dataserver/TableVersions.h"
#include "platform/Mutex.h"

namespace tessaro::dataserver {

class ServerCache {
  public:
    // What one entry costs besides its key and value bytes (the entry, its
    // place in the use order): counted so that many small keys are bounded too.
    static constexpr std::size_t kEntryOverhead = 64;

    // Holds at most `maxBytes` of keys, values and entry overhead.
    explicit ServerCache(std::size_t maxBytes);

    struct Cached {
        std::string value;
        std::optional<TableStamp> stamp;  // the tables' versions a reply was read at
    };

    // The value of a key, counting the read as a hit and as a use.
    std::optional<std::string> Get(const std::string& key) EXCLUDES(FLock);
    // The same with the stamp the value was put with.
    std::optional<Cached> Read(const std::string& key) EXCLUDES(FLock);
    // Sets a key's value and starts its hit count again at 0, dropping the
    // least recently used keys as far as needed to make room. False (and
    // nothing changed) when the key and value alone exceed the bound.
    bool Put(const std::string& key, std::string value,
             std::optional<TableStamp> stamp = std::nullopt) EXCLUDES(FLock);
    // How often the key was read since it was put; empty when not cached.
    std::optional<long long> Hits(const std::string& key) const EXCLUDES(FLock);
    // Forgets the key; false when it was not cached.
    bool Expire(const std::string& key) EXCLUDES(FLock);

    // What a key and value would take of the bound.
    static std::size_t EntryBytes(const std::string& key, const std::string& value);
    std::size_t MaxBytes() const { return FMaxBytes; }

  private:
    using UseOrder = std::list<std::string>;  // most recently used first
    struct Item {
        std::string value;
        std::optional<TableStamp> stamp;
        long long hits = 0;
        UseOrder::iterator use;
    };

    void Remove(std::unordered_map<std::string, Item>::iterator item) REQUIRES(FLock);

    const std::size_t FMaxBytes;
    mutable platform::TMutex FLock;
    std::unordered_map<std::string, Item> FItems GUARDED_BY(FLock);
    UseOrder FUseOrder GUARDED_BY(FLock);
    std::size_t FBytes GUARDED_BY(FLock) = 0;
};

}  // namespace tessaro::dataserver
