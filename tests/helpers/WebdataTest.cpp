// Hult's Webdata family against the reference server's file web server and
// a scripted server, with its progress objects, synchronous and on the
// main-thread dispatcher.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "helpers/Hultu.h"
#include "platform/MainThreadDispatcher.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using nlohmann::ordered_json;

// Runs the dispatcher's tasks until `done` holds; fails on a hang only.
template <class Done>
bool RunUntil(platform::TQueueDispatcher& dispatcher, Done&& done) {
    // The 60-second bound only ends a hang, returning false; a normal run returns as soon as
    // `done` holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // RunPending's result is used as the number of tasks it ran. The loop sleeps only when
        // none ran, so it does not spin while the worker is busy.
        if (dispatcher.RunPending() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

// Every download object reports the announced size and the bytes read so
// far; the finish object, last, carries the body.
void ExpectProgressOf(const std::vector<ordered_json>& reports, const std::string& body) {
    // At least one download report plus the finish report.
    ASSERT_GE(reports.size(), 2u);
    double lastRead = 0;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        const ordered_json& report = reports[i];
        EXPECT_EQ(Hult::getJsonFieldNames(report),
                  (std::vector<std::string>{"state", "datasize", "hasread"}));
        EXPECT_EQ(report["state"], "download");
        EXPECT_EQ(report["datasize"], std::to_string(body.size()));
        const std::string hasread = report["hasread"];
        // hasread is a decimal number followed by " kb"; std::stod reads the number, which must
        // never fall from one report to the next.
        ASSERT_EQ(hasread.substr(hasread.size() - 3), " kb");
        EXPECT_GE(std::stod(hasread), lastRead);
        lastRead = std::stod(hasread);
    }
    char last[32];
    // The full size in thousands of bytes with one decimal: 300017 bytes give 300.017, printed as
    // "300.0 kb".
    std::snprintf(last, sizeof last, "%.1f kb", static_cast<double>(body.size()) / 1000.0);
    EXPECT_EQ(reports[reports.size() - 2]["hasread"], last);
    // In the finish object datasize is a number, while the download reports carry it as a string.
    const ordered_json expectedFinish = {
        {"state", "finish"}, {"datasize", body.size()}, {"data", body}};
    EXPECT_EQ(reports.back(), expectedFinish);
}

class WebdataTest : public ::testing::Test {
  protected:
    // FBody is already sized by its default member initializer. Here it is filled with a repeating
    // a..z pattern and written to disk before any test fetches it.
    WebdataTest() : FServer(Settings(FFiles)) {
        for (std::size_t i = 0; i < FBody.size(); ++i) {
            FBody[i] = static_cast<char>('a' + i % 26);
        }
        testing::WriteFile(FFiles / "order.txt", FBody);
    }
    static dataserver::ServerSettings Settings(const testing::TempFolder& files) {
        dataserver::ServerSettings settings;
        settings.filesFolder = files.Path();
        return settings;
    }
    std::string FileUrl() const { return FServer.BaseUrl() + "/files/order.txt"; }

    // FFiles is declared before FServer, so the folder exists when Settings reads its path in the
    // constructor's initializer list.
    testing::TempFolder FFiles;
    testing::TestDataServer FServer;
    std::string FBody = std::string(300 * 1000 + 17, ' ');
};

TEST_F(WebdataTest, ReturnsTheBodyWithProgressOrNoResponseAsEmptyObject) {
    EXPECT_EQ(Hult::Webdata(FileUrl()), FBody);

    std::vector<ordered_json> reports;
    EXPECT_EQ(Hult::Webdata(
                  FileUrl(), [&](const ordered_json& ret) { reports.push_back(ret); }, true),
              FBody);
    ExpectProgressOf(reports, FBody);

    // Port 1 on loopback is expected to refuse the connection. With no response, Webdata returns
    // "{}", and the callback hears only a finish with datasize 0 and data "{}".
    const std::string unreachable = "http://127.0.0.1:1/none";
    EXPECT_EQ(Hult::Webdata(unreachable), "{}");
    reports.clear();
    EXPECT_EQ(Hult::Webdata(
                  unreachable, [&](const ordered_json& ret) { reports.push_back(ret); }, true),
              "{}");
    EXPECT_EQ(reports,
              (std::vector<ordered_json>{{{"state", "finish"}, {"datasize", 0}, {"data", "{}"}}}));
}

TEST(WebdataPostTest, PostsOnlyWhenThereIsData) {
    testing::ScriptedServer server([](const httplib::Request& request, httplib::Response& reply) {
        reply.set_content(request.method + ":" + request.body, "text/plain");
    });
    // With no body Webdata sends GET; any body, even one character, makes it a POST carrying that
    // body.
    EXPECT_EQ(Hult::Webdata(server.BaseUrl() + "/echo"), "GET:");
    EXPECT_EQ(Hult::Webdata(server.BaseUrl() + "/echo", "a=1&b=中"), "POST:a=1&b=中");
    std::vector<ordered_json> reports;
    EXPECT_EQ(Hult::Webdata(
                  server.BaseUrl() + "/echo", "x",
                  [&](const ordered_json& ret) { reports.push_back(ret); }, true),
              "POST:x");
    ExpectProgressOf(reports, "POST:x");
}

TEST_F(WebdataTest, AsynchronousRequestsReportOnTheDispatcherOneAtATime) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    testing::ScriptedServer slow([&](const httplib::Request&, httplib::Response& reply) {
        released.wait_for(std::chrono::seconds(60));
        reply.set_content("late", "text/plain");
    });
    platform::TQueueDispatcher dispatcher;
    // Before a dispatcher is set, an asynchronous call returns "{}" at once.
    EXPECT_EQ(Hult::Webdata(
                  FileUrl(), [](const ordered_json&) {}, false),
              "{}")
        << "no dispatcher, nothing sent";
    Hult::SetWebdataDispatcher(&dispatcher);
    // Locals are destroyed in reverse order, so this guard clears the dispatcher first, even when
    // an ASSERT returns early.
    struct Withdraw {
        ~Withdraw() { Hult::SetWebdataDispatcher(nullptr); }  // before the dispatcher goes
    } withdraw;

    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<ordered_json> reports;
    const auto record = [&](const ordered_json& ret) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        reports.push_back(ret);
    };
    // An accepted asynchronous call returns "" at once; the slow server holds this request open
    // until `release` is set.
    EXPECT_EQ(Hult::Webdata(slow.BaseUrl() + "/wait", "q", record, false), "");
    EXPECT_EQ(Hult::Webdata(FileUrl(), record, false), "{}") << "one request at a time";
    release.set_value();
    // Callbacks run only while RunUntil pumps the dispatcher on this thread, which `record` checks
    // by thread id.
    ASSERT_TRUE(RunUntil(dispatcher,
                         [&] { return !reports.empty() && reports.back()["state"] == "finish"; }));
    ExpectProgressOf(reports, "late");

    // The finish callback may start the next request.
    reports.clear();
    std::optional<std::string> next;
    // The second request is started from inside the first one's finish callback, so the first must
    // already count as done there. `next` stops the second finish from starting a third.
    const auto chain = [&](const ordered_json& ret) {
        record(ret);
        if (ret["state"] == "finish" && !next) {
            next = Hult::Webdata(FileUrl(), record, false);
        }
    };
    EXPECT_EQ(Hult::Webdata(FileUrl(), "", chain, false), "");
    ASSERT_TRUE(RunUntil(dispatcher, [&] {
        return std::count_if(reports.begin(), reports.end(),
                             [](const ordered_json& r) { return r["state"] == "finish"; }) == 2;
    }));
    // "" shows that the request started in the callback was accepted rather than refused as busy.
    EXPECT_EQ(next, "");
    EXPECT_EQ(reports.back()["data"], FBody);
}

}  // namespace
}  // namespace tessaro
