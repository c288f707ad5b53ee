// The cloud-disk token endpoint of the service operator, as the reference
// server plays it: "GET /xz/baidu.ashx?o=token" hands out a new access token
// (text/plain) that the cloud-disk emulation accepts until it expires
// (--token-lifetime). Tokens are kept in the server's database, so a
// restarted server still accepts the tokens it handed out.
#pragma once

#include <chrono>
#include <string>

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

void AddTokenRoutes(DataServer& server);

// True when `token` was handed out by this server and has not expired at
// `now`.
bool CloudTokenValid(DataServer& server, const std::string& token,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tessaro::dataserver
