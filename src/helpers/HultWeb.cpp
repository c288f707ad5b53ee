// Hult's simple web requests on the platform's HTTP client: the body as
// text, optionally with progress objects, and an asynchronous form whose
// callbacks run on the main-thread dispatcher, one request at a time.
#include "helpers/Hultu.h"

#include "platform/HttpClient.h"
#include "platform/MainThreadDispatcher.h"
#include "platform/Mutex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

namespace tessaro {
namespace {

using nlohmann::ordered_json;
using TReport = std::function<void(ordered_json)>;

constexpr long kConnectTimeoutMs = 10000;
constexpr long kResponseTimeoutMs = 60000;
constexpr const char* kNoResponse = "{}";

platform::HttpRequest WebRequest(const std::string& url, const std::string& postdata) {
    platform::HttpRequest request;
    request.method = postdata.empty() ? "GET" : "POST";
    request.url = url;
    request.body = postdata;
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.responseTimeoutMs = kResponseTimeoutMs;
    request.maxResponseBytes = Hult::kWebdataMaxBytes;
    return request;
}

// Bytes read so far in kilobytes, one decimal: "12.3 kb".
std::string KilobytesText(std::size_t bytes) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.1f kb", static_cast<double>(bytes) / 1000.0);
    return buffer;
}

ordered_json ProgressObject(std::int64_t announced, std::size_t read) {
    return {{"state", "download"},
            {"datasize", std::to_string(std::max<std::int64_t>(announced, 0))},
            {"hasread", KilobytesText(read)}};
}

ordered_json FinishObject(const std::optional<std::string>& body) {
    return {{"state", "finish"},
            {"datasize", body ? body->size() : 0},
            {"data", body ? *body : std::string(kNoResponse)}};
}

// The body, reporting every piece; none when no response arrived, the body
// passed the bound or `stop` was set.
std::optional<std::string> FetchWithProgress(const std::string& url, const std::string& postdata,
                                             const TReport& report, const std::atomic<bool>& stop) {
    platform::HttpRequest request = WebRequest(url, postdata);
    std::string body;
    request.onBody = [&](const platform::HttpBodyPiece& piece) {
        if (stop || body.size() + piece.bytes.size() > Hult::kWebdataMaxBytes) {
            return false;
        }
        body.append(piece.bytes);
        report(ProgressObject(piece.contentLength, body.size()));
        return true;
    };
    try {
        platform::HttpSend(request);
        return body;
    } catch (const platform::HttpError&) {
        return std::nullopt;
    }
}

// The one asynchronous request of the process and the dispatcher it reports to.
class TWebdataRunner {
  public:
    static TWebdataRunner& Instance() {
        static TWebdataRunner runner;
        return runner;
    }
    ~TWebdataRunner() {
        FStop = true;  // a transfer under way ends at its next piece
        platform::TMutexLock lock(FLock);
        JoinWorker();
    }

    // Ends the request under way, if any, and waits until its worker has
    // left the old dispatcher, which the caller may then destroy; reports it
    // had not delivered stay in that dispatcher's queue.
    void SetDispatcher(platform::TMainThreadDispatcher* dispatcher) EXCLUDES(FLock) {
        platform::TMutexLock lock(FLock);
        FStop = true;
        JoinWorker();
        FStop = false;
        FDispatcher = dispatcher;
        FBusy = false;
        ++FRequest;  // a finish report still queued no longer ends anything
    }

    // False, nothing started, while a request is under way or without a dispatcher.
    bool Start(const std::string& url, const std::string& postdata,
               const Hult::TJsonCallback& callback) EXCLUDES(FLock) {
        platform::TMutexLock lock(FLock);
        if (FBusy || FDispatcher == nullptr) {
            return false;
        }
        JoinWorker();  // the previous request has posted its last report
        FBusy = true;
        FWorker = std::thread(&TWebdataRunner::Run, this, FDispatcher, ++FRequest, url, postdata,
                              callback);
        return true;
    }

  private:
    TWebdataRunner() = default;

    // The worker never takes FLock, so it may be joined while FLock is held.
    void JoinWorker() REQUIRES(FLock) {
        if (FWorker.joinable()) {
            FWorker.join();
        }
    }

    // The request is under way until its finish object reaches the main
    // thread, so that callbacks of two requests never interleave and the
    // finish callback may start the next request.
    void Run(platform::TMainThreadDispatcher* dispatcher, std::uint64_t request,
             const std::string& url, const std::string& postdata,
             const Hult::TJsonCallback& callback) {
        const TReport report = [dispatcher, &callback](ordered_json object) {
            dispatcher->Post([callback, object = std::move(object)] { Deliver(callback, object); });
        };
        ordered_json finish = FinishObject(FetchWithProgress(url, postdata, report, FStop));
        dispatcher->Post([this, request, callback, finish = std::move(finish)] {
            {
                platform::TMutexLock lock(FLock);
                if (FRequest == request) {
                    FBusy = false;
                }
            }
            Deliver(callback, finish);
        });
    }

    static void Deliver(const Hult::TJsonCallback& callback, const ordered_json& object) {
        if (callback) {
            callback(object);
        }
    }

    platform::TMutex FLock;
    platform::TMainThreadDispatcher* FDispatcher GUARDED_BY(FLock) = nullptr;
    bool FBusy GUARDED_BY(FLock) = false;
    std::uint64_t FRequest GUARDED_BY(FLock) = 0;  // number of the latest request
    std::thread FWorker GUARDED_BY(FLock);
    std::atomic<bool> FStop{false};
};

}  // namespace

std::string Hult::Webdata(const std::string& aUrl) {
    return Webdata(aUrl, std::string());
}

std::string Hult::Webdata(const std::string& aUrl, const std::string& postdata) {
    try {
        return platform::HttpSend(WebRequest(aUrl, postdata)).body;
    } catch (const platform::HttpError&) {
        return kNoResponse;
    }
}

std::string Hult::Webdata(const std::string& aUrl, const TJsonCallback& callback, bool Sync) {
    return Webdata(aUrl, std::string(), callback, Sync);
}

std::string Hult::Webdata(const std::string& aUrl, const std::string& postdata,
                          const TJsonCallback& callback, bool Sync) {
    if (!Sync) {
        return TWebdataRunner::Instance().Start(aUrl, postdata, callback) ? "" : kNoResponse;
    }
    const TReport report = [&callback](const ordered_json& object) {
        if (callback) {
            callback(object);
        }
    };
    const std::atomic<bool> never{false};
    const std::optional<std::string> body = FetchWithProgress(aUrl, postdata, report, never);
    report(FinishObject(body));
    return body.value_or(kNoResponse);
}

void Hult::SetWebdataDispatcher(platform::TMainThreadDispatcher* dispatcher) {
    TWebdataRunner::Instance().SetDispatcher(dispatcher);
}

}  // namespace tessaro
