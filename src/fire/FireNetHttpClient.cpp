/*
 * Runs HTTP POSTs on the platform's asynchronous client and reports their end through a shared
 * handle. PostAsyn keeps the client alive by capturing a shared pointer to it. It then hands the
 * completion to the main thread through the dispatcher, runs the stored callback there through
 * RunCallback, and only after that finishes the handle. PostBlock skips the dispatcher and
 * finishes the handle directly with the response, so a waiter reads the response from the handle.
 * The handle's state is guarded by one mutex, and a condition variable wakes its waiters.
 */
#include "fire/FireNetHttpClient.h"

#include <utility>

namespace tessaro {

bool TFireHttpHandle::Done() const {
    platform::TMutexLock guard(FLock);
    return FDone;
}

void TFireHttpHandle::Wait() const {
    platform::TMutexLock lock(FLock);
    // The loop guards against wake-ups that come before FDone is set.
    while (!FDone) {
        FEnded.Wait(FLock);
    }
}

bool TFireHttpHandle::WaitFor(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::TMutexLock lock(FLock);
    // Ends when FDone is set or when WaitUntil returns false at the deadline; either way the
    // result is read under the lock.
    while (!FDone && FEnded.WaitUntil(FLock, deadline)) {
    }
    return FDone;
}

const platform::HttpResponse* TFireHttpHandle::Response() const {
    platform::TMutexLock guard(FLock);
    // Set once, before FDone; never changed afterwards.
    return FDone && FResponse ? &*FResponse : nullptr;
}

std::string TFireHttpHandle::Error() const {
    platform::TMutexLock guard(FLock);
    return FError;
}

void TFireHttpHandle::Finish(std::optional<platform::HttpResponse> response, std::string error) {
    {
        platform::TMutexLock guard(FLock);
        FResponse = std::move(response);
        FError = std::move(error);
        FDone = true;
    }
    // Waiters are notified after the lock is released, so they can take it at once; FDone is
    // already set by then.
    FEnded.NotifyAll();
}

std::shared_ptr<TFireNetHttpClient> TFireNetHttpClient::Create(
    platform::TMainThreadDispatcher& dispatcher, platform::TAsyncHttp& http) {
    // The constructor is private, so every client is owned by a shared_ptr, which shared_from_this
    // in PostAsyn needs.
    return std::shared_ptr<TFireNetHttpClient>(new TFireNetHttpClient(dispatcher, http));
}

platform::HttpRequest TFireNetHttpClient::Prepared(const std::string& AURL,
                                                   std::string body) const {
    // Starts from the options in FRequest, so headers, time-outs and proxy carry over; only the
    // method, URL and body are replaced.
    platform::HttpRequest request = FRequest;
    request.method = "POST";
    request.url = AURL;
    request.body = std::move(body);
    return request;
}

TFireHttpHandlePtr TFireNetHttpClient::PostAsyn(const std::string& AURL,
                                                const std::string& QPostData, TCallProc CallProc) {
    FCallProc = std::move(CallProc);
    auto handle = std::make_shared<TFireHttpHandle>();
    platform::HttpRequest request = Prepared(AURL, QPostData);
    request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    // Captures a shared pointer to the client, so the client is not destroyed while the request is
    // under way or while its completion waits in the dispatcher.
    auto toMainThread = [self = shared_from_this(), handle](
                            std::optional<platform::HttpResponse> response, std::string error) {
        self->FDispatcher.Post(
            [self, handle, response = std::move(response), error = std::move(error)]() mutable {
                // Whatever the callback does, the handle ends after the client
                // has been let go of (locals go in reverse order).
                struct EndsHandle {
                    TFireHttpHandle& handle;
                    const std::string& error;
                    // A PostAsyn handle never gets the response, only the error text, which is
                    // empty when a response came.
                    ~EndsHandle() { handle.Finish(std::nullopt, error); }
                } ends{*handle, error};
                // Moving self out of the mutable lambda lets the client go when this body ends,
                // rather than when the dispatcher drops the lambda.
                const std::shared_ptr<TFireNetHttpClient> client = std::move(self);
                if (response) {
                    client->DefaultRequestCompleted(*response);
                } else {
                    client->DefaultRequestError(error);
                }
            });
    };
    FHttp.Start(std::move(request), std::move(toMainThread));
    return handle;
}

void TFireNetHttpClient::DefaultRequestCompleted(platform::HttpResponse& AResponse) {
    // Statuses from 201 to 399 reach nobody.
    if (AResponse.status == 200) {
        RunCallback(&AResponse, "true");
    } else if (AResponse.status >= 400) {
        RunCallback(&AResponse, "err");
    } else {
        // For statuses 201 to 399 the callback is dropped without running, which releases what it
        // captured.
        FCallProc = nullptr;
    }
}

void TFireNetHttpClient::DefaultRequestError(const std::string& AError) {
    RunCallback(nullptr, AError);
}

// The callback is let go of as it runs, with what it holds, also when it
// throws: nothing of the request outlives its end.
void TFireNetHttpClient::RunCallback(platform::HttpResponse* AResponse, const std::string& AText) {
    // The callback is taken out before it is called, so a new PostAsyn made from inside it sets a
    // fresh callback that is not cleared afterwards.
    const TCallProc callback = std::exchange(FCallProc, nullptr);
    if (callback) {
        callback(AResponse, AText);
    }
}

TFireHttpHandlePtr TFireNetHttpClient::PostBlock(const std::string& AURL, std::string ASource) {
    auto handle = std::make_shared<TFireHttpHandle>();
    // No Content-Type header is added here, unlike in PostAsyn.
    FHttp.Start(Prepared(AURL, std::move(ASource)),
                [handle](std::optional<platform::HttpResponse> response, std::string error) {
                    // The handle is finished from the completion itself, without going through the
                    // dispatcher, which is what lets the main thread be the one that waits on it.
                    handle->Finish(std::move(response), std::move(error));
                });
    return handle;
}

}  // namespace tessaro
