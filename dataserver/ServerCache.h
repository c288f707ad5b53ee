// The server cache: text values under keys, until a key is expired. The
// dataset opens keep their replies here under the request's "Cache" key, so
// that expiring a key makes the next open run its SQL again; "/Data/CacheData"
// reads and adds keys directly and reports how often a key was read.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaro::dataserver {

class ServerCache {
  public:
    // The value of a key, counting the read as a hit.
    std::optional<std::string> Get(const std::string& key);
    // Sets a key's value and starts its hit count again at 0.
    void Put(const std::string& key, std::string value);
    // How often the key was read since it was put; empty when not cached.
    std::optional<long long> Hits(const std::string& key) const;
    // Forgets the key; false when it was not cached.
    bool Expire(const std::string& key);

  private:
    struct Item {
        std::string value;
        long long hits = 0;
    };
    mutable std::mutex FLock;
    std::unordered_map<std::string, Item> FItems;
};

}  // namespace tessaro::dataserver
