// One connection shared by many threads, as the program's workers share it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fire/FireClientConnect.h"
#include "fire/FireJson.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

TEST(FireConnectionConcurrency, ManyThreadsPostAtOnce) {
    testing::TestDataServer server;
    server.Server().AddFireRoute("fire/datahelp/echo", [](const dataserver::FireRequest& r) {
        // Echoes the posted body back as ResultOut, so each thread can check it got its own reply.
        return dataserver::FireReply::Ok(r.body);
    });
    auto c = server.NewConnection();
    ASSERT_TRUE(c->DoConnect()) << c->ErrMsg();
    std::atomic<int> errEvents{0};
    c->SetOnErrMsg([&](const std::string&) { ++errEvents; });

    constexpr int kThreads = 12;
    constexpr int kRounds = 15;
    std::atomic<int> good{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Short bodies go plain, long ones compressed.
                std::string body = std::to_string(t) + ":" + std::to_string(i) + ":";
                // t % 3 adds 0, 700 or 1400 characters plus i; for example t = 2 and i = 3 adds
                // 1403 copies of "中", about 4200 bytes, while t = 0 adds at most 14.
                for (int n = 0; n < (t % 3) * 700 + i; ++n) {
                    body += i % 2 ? "中" : "a";
                }
                std::string reply;
                // Threads 3, 7 and 11 post to port 1, where the connection is refused, so 3 of the
                // 12 threads only ever fail.
                if (t % 4 == 3) {
                    // A failing call writes ErrMsg while others post.
                    c->Post(reply, "http://127.0.0.1:1/fire/x", body);
                    (void)c->ErrMsg();
                    continue;
                }
                if (c->Post(reply, c->Url() + "/fire/datahelp/echo", body) &&
                    JsonText(ParseJsonObject(reply), "ResultOut") == body) {
                    ++good;
                } else {
                    ++wrong;
                }
                (void)c->Token();
                (void)c->Active();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The 9 threads that never fail each make 15 good posts, 135 in all.
    EXPECT_EQ(good.load(), kThreads * kRounds * 3 / 4);
    // One error event for each of the 45 failing posts, and none from the successful ones.
    EXPECT_EQ(errEvents.load(), kThreads / 4 * kRounds);
}

}  // namespace
}  // namespace tessaro
