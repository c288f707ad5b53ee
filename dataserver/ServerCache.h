// The server cache: text values under keys, until a key is expired. The
// dataset opens keep their replies here under the request's "Cache" key, so
// that expiring a key makes the next open run its SQL again.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaro::dataserver {

class ServerCache {
  public:
    std::optional<std::string> Get(const std::string& key) const;
    void Put(const std::string& key, std::string value);
    // Forgets the key; false when it was not cached.
    bool Expire(const std::string& key);

  private:
    mutable std::mutex FLock;
    std::unordered_map<std::string, std::string> FValues;
};

}  // namespace tessaro::dataserver
