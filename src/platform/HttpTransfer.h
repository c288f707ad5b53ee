// One request's transfer on a libcurl easy handle, shared by the blocking
// client (HttpSend) and the asynchronous one (TAsyncHttp): the options of an
// HttpRequest applied to the handle, the state that libcurl's callbacks fill,
// and the lists that must live as long as the transfer. Internal to the
// platform layer.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "platform/HttpClient.h"

namespace tessaro::platform::detail {

void InitCurlOnce();

class EasyTransfer {
  public:
    // Sets every option of `request` on `curl`; both must outlive the
    // transfer. Throws HttpError when the request cannot be set up.
    EasyTransfer(CURL* curl, const HttpRequest& request);
    ~EasyTransfer();
    EasyTransfer(const EasyTransfer&) = delete;
    EasyTransfer& operator=(const EasyTransfer&) = delete;

    // The final response of a transfer that ended with `result`; throws
    // HttpAborted, or HttpError when there is no response.
    HttpResponse Finish(CURLcode result);

  private:
    struct State;
    std::unique_ptr<State> FState;
};

}  // namespace tessaro::platform::detail
