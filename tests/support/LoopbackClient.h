// An HTTP client of a server on this machine, for tests: its time-outs only
// bound a hung server. The library's own five seconds for a reply are not
// enough on a loaded machine, where an unoptimised sanitizer build may take
// longer to refuse a large body.
#pragma once

#include <httplib.h>

#include <chrono>

namespace tessaro::testing {

inline httplib::Client LoopbackClient(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(60));
    client.set_read_timeout(std::chrono::minutes(5));
    client.set_write_timeout(std::chrono::minutes(5));
    return client;
}

}  // namespace tessaro::testing
