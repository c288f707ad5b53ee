// TFireNetHttpClient: the HTTP client of one asynchronous request. It owns
// the buffers of its request, starts it without waiting and, when it has
// ended, hands the outcome to its callback on the main thread (through the
// main-thread dispatcher); the client is released as soon as that callback
// has run. Requests travel on an asynchronous client of the platform's (one
// worker thread for all its requests), which the creator owns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AsyncHttp.h"
#include "platform/HttpClient.h"
#include "platform/MainThreadDispatcher.h"
#include "platform/Mutex.h"

namespace tessaro {

// A started request that can be waited on.
class TFireHttpHandle {
  public:
    // True once the request has ended and its handler has run.
    bool Done() const EXCLUDES(FLock);
    void Wait() const EXCLUDES(FLock);
    // False when the request has not ended within `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout) const EXCLUDES(FLock);
    // After PostBlock has ended: the response, or null. After either kind
    // of request has ended without a response: the error text.
    const platform::HttpResponse* Response() const EXCLUDES(FLock);
    std::string Error() const EXCLUDES(FLock);

  private:
    friend class TFireNetHttpClient;
    void Finish(std::optional<platform::HttpResponse> response, std::string error) EXCLUDES(FLock);

    mutable platform::TMutex FLock;
    mutable platform::TCondVar FEnded;  // FDone turned true
    bool FDone GUARDED_BY(FLock) = false;
    std::optional<platform::HttpResponse> FResponse GUARDED_BY(FLock);
    std::string FError GUARDED_BY(FLock);
};
using TFireHttpHandlePtr = std::shared_ptr<TFireHttpHandle>;

class TFireNetHttpClient : public std::enable_shared_from_this<TFireNetHttpClient> {
  public:
    // Receives the response (absent when the request ended without one) and
    // a text: "true" for status 200, "err" for 400 and above, else the error
    // text of the failed request.
    using TCallProc =
        std::function<void(platform::HttpResponse* AResponse, const std::string& AText)>;

    // Requests travel on `http`; completions run on `dispatcher`'s thread.
    // The end of `http` ends the requests under way (with
    // platform::kHttpCancelledText); the dispatcher must outlive `http`.
    static std::shared_ptr<TFireNetHttpClient> Create(platform::TMainThreadDispatcher& dispatcher,
                                                      platform::TAsyncHttp& http);

    // Options of the requests this client starts: headers, time-outs, proxy,
    // trusted authorities and the largest reply. URL, method and body are set
    // by the calls below.
    platform::HttpRequest& Request() { return FRequest; }

    // Posts QPostData as UTF-8 text ("text/plain; charset=utf-8", never
    // compressed) to AURL and returns at once; CallProc runs on the main
    // thread when the request ends. The client keeps itself alive until then.
    TFireHttpHandlePtr PostAsyn(const std::string& AURL, const std::string& QPostData,
                                TCallProc CallProc);
    // Completion and error handlers, on the main thread: the callback (status
    // 200 or 400 and above only), then the client lets go of it.
    void DefaultRequestCompleted(platform::HttpResponse& AResponse);
    void DefaultRequestError(const std::string& AError);

    // Posts ASource to AURL without a completion handler; the caller waits on
    // the handle (from any thread, the main thread too) and reads the
    // response there.
    TFireHttpHandlePtr PostBlock(const std::string& AURL, std::string ASource);

  private:
    TFireNetHttpClient(platform::TMainThreadDispatcher& dispatcher, platform::TAsyncHttp& http)
        : FDispatcher(dispatcher), FHttp(http) {}
    platform::HttpRequest Prepared(const std::string& AURL, std::string body) const;
    void RunCallback(platform::HttpResponse* AResponse, const std::string& AText);

    platform::TMainThreadDispatcher& FDispatcher;
    platform::TAsyncHttp& FHttp;
    platform::HttpRequest FRequest;
    TCallProc FCallProc;
};

}  // namespace tessaro
