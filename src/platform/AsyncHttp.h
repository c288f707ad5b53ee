// Requests that nobody waits for. Every such request of the process runs on
// libcurl's multi interface on one worker thread, so a thousand requests in
// flight cost one thread and a bounded number of connections: beyond
// kMaxConnectionsPerHost to one server, requests wait in libcurl's queue for
// a connection to come free. Requests take the same options, limits and
// time-outs as HttpSend.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/HttpClient.h"

namespace tessaro::platform {

// Connections that asynchronous requests open to one host at a time.
inline constexpr long kMaxConnectionsPerHost = 8;

// Called once per request on the worker thread: with the final response of
// any status, or with none and the error text (as HttpError's message). It
// must return quickly and not throw: every other request waits meanwhile.
using HttpDone = std::function<void(std::optional<HttpResponse> response, std::string error)>;

// Queues the request and returns at once; callable from any thread.
void HttpStart(HttpRequest request, HttpDone done);

}  // namespace tessaro::platform
