// The HTTP front of the reference data server: cpp-httplib's request
// handling over connections this server reads itself, so that what a peer
// may cost before its request is even routed is bounded:
//  - the request head must arrive within `headerTimeout` and is at most
//    `maxHeadBytes` long; the whole request, body included, within
//    `requestTimeout` (the library's own time-out applies to each read only,
//    so a peer sending a byte every few seconds would hold a worker for ever);
//  - a peer address holds at most `maxConnectionsPerPeer` connections being
//    served; a connection beyond that is closed at once;
//  - a kept-alive connection waiting idle for its next request gives its
//    worker up as soon as another connection waits for one;
//  - a server that is stopping ends every connection within a moment;
//  - the library never sees a Range field, so it neither refuses one it
//    cannot parse nor applies one to an answer: the handlers get the field
//    and answer ranges themselves (StreamFile).
// The TLS front does the same over OpenSSL.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/Mutex.h"

namespace tessaro::dataserver {

struct FrontOptions {
    std::size_t workers = 8;  // connections served at once
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds requestTimeout{60000};
    std::chrono::milliseconds keepAliveTimeout{5000};  // idle wait for a connection's next request
    std::chrono::milliseconds writeTimeout{5000};      // each write of a reply
    std::size_t keepAliveMaxCount = 5;
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxConnectionsPerPeer = 32;
};

// Counts the connections each peer address holds.
class PeerCounter {
  public:
    explicit PeerCounter(std::size_t limit) : FLimit(limit) {}
    // False (and nothing counted) when the peer already holds `limit`.
    bool Enter(const std::string& peer) EXCLUDES(FLock);
    void Leave(const std::string& peer) EXCLUDES(FLock);

  private:
    std::size_t FLimit;
    platform::TMutex FLock;
    std::map<std::string, std::size_t> FCount GUARDED_BY(FLock);
};

// For a pre-routing handler, on the thread serving the request. The head has
// been read: the body may now take until `requestTimeout` after the request
// began to arrive.
void AllowRequestBody();
// The request is answered without reading its body: the connection is closed
// once the reply is written.
void CloseAfterReply();

// A plain HTTP server with the front's limits.
std::unique_ptr<httplib::Server> MakeHttpFront(const FrontOptions& options);
// An HTTPS server with the front's limits and the PEM certificate (chain) and
// private key files. Throws std::runtime_error when they cannot be loaded.
std::unique_ptr<httplib::Server> MakeHttpsFront(const FrontOptions& options,
                                                const std::string& certFile,
                                                const std::string& keyFile);

}  // namespace tessaro::dataserver
