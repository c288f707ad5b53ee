// Requests that nobody waits for. The requests of one TAsyncHttp run on
// libcurl's multi interface on one worker thread, so a thousand requests in
// flight cost one thread and a bounded number of connections: beyond
// kMaxConnectionsPerHost to one server, requests wait in libcurl's queue for
// a connection to come free. Requests take the same options, limits and
// time-outs as HttpSend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/HttpClient.h"

namespace tessaro::platform {

// Connections that asynchronous requests open to one host at a time.
inline constexpr long kMaxConnectionsPerHost = 8;

// What HttpDone hears for a request that its TAsyncHttp's end cut short.
inline constexpr const char* kHttpCancelledText = "the request was cancelled";

// Called once per request on the worker thread: with the final response of
// any status, or with none and the error text (as HttpError's message). It
// must return quickly and not throw: every other request waits meanwhile.
// Nor may it end the TAsyncHttp that runs it, which waits for its worker.
using HttpDone = std::function<void(std::optional<HttpResponse> response, std::string error)>;

class TAsyncHttp {
  public:
    // The worker starts with the first request.
    TAsyncHttp();
    // Ends the requests under way, each with kHttpCancelledText, and waits
    // for the worker: no HttpDone runs once this returns. A peer that holds
    // its reply back does not delay it.
    ~TAsyncHttp();
    TAsyncHttp(const TAsyncHttp&) = delete;
    TAsyncHttp& operator=(const TAsyncHttp&) = delete;

    // Queues the request and returns at once; callable from any thread.
    // Throws std::system_error when the worker thread cannot be started.
    void Start(HttpRequest request, HttpDone done);

  private:
    class Worker;
    std::unique_ptr<Worker> FWorker;
};

}  // namespace tessaro::platform
