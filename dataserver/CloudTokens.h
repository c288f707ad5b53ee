// The cloud-disk token endpoint of the service operator, as the reference
// server plays it: "GET /xz/baidu.ashx?o=token" hands out the current access
// token (text/plain) that the cloud-disk emulation accepts until it expires
// (--token-lifetime). Nothing is stored per request: a token is derived from
// its expiry with the server's token key, so however many are asked for,
// the database holds one row (the key) and a restarted server still accepts
// the tokens it handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

// Every requester within one period gets the same token; the next period
// brings the next. The period is this fraction of the lifetime, so a token
// handed out lives at least nine tenths of --token-lifetime: longer than a
// day at the default, as the client renews once a day.
inline constexpr std::int64_t kTokenPeriodsPerLifetime = 10;

// The secret that tokens are derived from, kept in the server's database
// (table CloudTokenKey, one row).
class CloudTokenKey {
  public:
    // Reads the key, making it first when the database holds none.
    static CloudTokenKey Load(DataServer& server);

    // The token handed out at `at`: the one of the period `at` falls in,
    // expiring --token-lifetime after that period began.
    std::string TokenAt(std::chrono::system_clock::time_point at) const;

    // True when `token` was derived from this key and has not expired at `now`.
    bool Valid(std::string_view token, std::chrono::system_clock::time_point now) const;

  private:
    CloudTokenKey(std::string secret, std::int64_t lifetimeSeconds);
    std::string TokenExpiringAt(std::int64_t expiresAt) const;

    std::string FSecret;
    std::int64_t FLifetimeSeconds;
};

void AddTokenRoutes(DataServer& server);

// True when `token` was handed out by this server (or by one before it on
// the same database) and has not expired at `now`.
bool CloudTokenValid(DataServer& server, const std::string& token,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tessaro::dataserver
