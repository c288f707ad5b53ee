// TAsyncHttp: requests that complete on the worker thread, and the end of
// the client while a peer holds its reply back.
#include "platform/AsyncHttp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/TestServer.h"

namespace tessaro::platform {
namespace {

// The outcomes HttpDone hears, in order; `token` is held by every callback,
// so that a test sees whether one is still kept somewhere.
class Outcomes {
  public:
    HttpDone Record() {
        return [this, token = Token](std::optional<HttpResponse> response, std::string error) {
            std::lock_guard guard(FLock);
            FSeen.push_back(response ? response->body : "error: " + error);
            FChanged.notify_all();
        };
    }
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FSeen.size() >= count; });
        return FSeen;
    }
    std::vector<std::string> Seen() {
        std::lock_guard guard(FLock);
        return FSeen;
    }

    const std::shared_ptr<int> Token = std::make_shared<int>(0);

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FSeen;
};

HttpRequest Get(const std::string& url) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    // A transfer that only a time-out ended would take an hour.
    request.responseTimeoutMs = 3600 * 1000;
    return request;
}

TEST(AsyncHttp, CompletesRequestsOnTheWorker) {
    testing::ScriptedServer server([](const httplib::Request& r, httplib::Response& response) {
        response.set_content("reply to " + r.path, "text/plain");
    });
    TAsyncHttp http;
    Outcomes outcomes;
    http.Start(Get(server.BaseUrl() + "/a"), outcomes.Record());
    EXPECT_EQ(outcomes.WaitFor(1), std::vector<std::string>{"reply to /a"});
}

// The end cancels what runs and what waits in the queue, at once although
// the peer holds its reply back; afterwards no callback is kept anywhere.
TEST(AsyncHttp, EndingCancelsRequestsInFlightAndKeepsNoCallback) {
    testing::HeldReplyServer held;
    Outcomes outcomes;
    auto http = std::make_unique<TAsyncHttp>();
    http->Start(Get(held.BaseUrl() + "/held"), outcomes.Record());
    ASSERT_TRUE(held.WaitForRequests(1));
    http->Start(Get(held.BaseUrl() + "/queued"), outcomes.Record());
    http.reset();
    const std::string cancelled = std::string("error: ") + kHttpCancelledText;
    EXPECT_EQ(outcomes.Seen(), (std::vector<std::string>{cancelled, cancelled}));
    EXPECT_EQ(outcomes.Token.use_count(), 1);
}

TEST(AsyncHttp, EndingAnIdleClientReturns) {
    TAsyncHttp never;
    auto used = std::make_unique<TAsyncHttp>();
    testing::ScriptedServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    Outcomes outcomes;
    used->Start(Get(server.BaseUrl() + "/"), outcomes.Record());
    ASSERT_EQ(outcomes.WaitFor(1).size(), 1u);
    used.reset();
    EXPECT_EQ(outcomes.Seen(), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace tessaro::platform
