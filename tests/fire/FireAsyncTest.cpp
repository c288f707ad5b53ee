// Asynchronous requests: signed posts and dataset fetches that return at once
// and complete on the main thread, driven here by a queue dispatcher on the
// test's thread. Against the reference data server, and a scripted server for
// statuses and wire details it never shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/ServerDatabase.h"
#include "fire/FireClientConnect.h"
#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireNetHttpClient.h"
#include "platform/MainThreadDispatcher.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

// Runs the main-thread queue on this thread until `done` holds; false only
// when it never does (a hang).
bool DriveUntil(platform::TQueueDispatcher& dispatcher, const std::function<bool()>& done) {
    // The deadline is checked only when a pass finds nothing queued, so a queue that keeps
    // yielding work never times out, while an idle one is polled every millisecond for up to 120
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        // Zero means nothing was run on this pass, so it sleeps briefly instead of spinning while
        // it waits for work to be queued.
        if (dispatcher.RunPending() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool DriveUntilEnded(platform::TQueueDispatcher& dispatcher, const TFireHttpHandlePtr& handle) {
    // A null handle, as a refused fetch returns, fails at once without running the queue; any
    // other handle is driven until it reports Done.
    return handle != nullptr && DriveUntil(dispatcher, [&] { return handle->Done(); });
}

// Outcomes of the fetch callbacks, and the thread each ran on.
struct Outcomes {
    std::vector<std::pair<bool, std::string>> calls;
    bool allOnMainThread = true;
    // Captured when the struct is built, so the thread that constructs an Outcomes is the one
    // every recorded callback must run on; each test builds it on the thread that drives the
    // dispatcher.
    std::thread::id mainThread = std::this_thread::get_id();

    // The callback keeps a pointer to this struct, so the Outcomes must outlive every request that
    // may still call it back; the AND keeps allOnMainThread false once any call has run elsewhere.
    TFireConnection::TAsynCallback Record() {
        return [this](bool ok, const std::string& text) {
            allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
            calls.emplace_back(ok, text);
        };
    }
};

struct SeenRequest {
    std::string path;
    std::string contentEncoding;
    std::string contentType;
    // True whenever the header is present, whatever its value.
    bool askedForCompression = false;
    std::string body;
};

// Answers every request with a status and text of the test's; records them.
class ScriptedReplies {
  public:
    ScriptedReplies()
        : FServer([this](const httplib::Request& r, httplib::Response& res) {
              std::lock_guard guard(FLock);
              // Sign-in gets a fixed token and is never recorded, so DoConnect succeeds whatever
              // status is scripted and Seen holds only the requests under test.
              if (r.path == "/fire/author/Connect") {
                  res.set_content(R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})",
                                  "text/plain");
                  return;
              }
              FSeen.push_back({r.path, r.get_header_value("Content-Encoding"),
                               r.get_header_value("Content-Type"), r.has_header("Accept-Encoding"),
                               r.body});
              res.status = FStatus;
              // A 204 reply carries no body; any other status gets the scripted text.
              if (FStatus != 204) {
                  res.set_content(FText, "text/plain");
              }
          }) {}

    void Answer(int status, const std::string& text) {
        std::lock_guard guard(FLock);
        FStatus = status;
        FText = text;
    }
    // Returns a copy taken under the lock, because the server's handler may still append while the
    // test reads.
    std::vector<SeenRequest> Seen() {
        std::lock_guard guard(FLock);
        return FSeen;
    }
    int Port() const { return FServer.Port(); }

  private:
    std::mutex FLock;
    int FStatus = 200;
    std::string FText;
    std::vector<SeenRequest> FSeen;
    // Declared after the fields its handler uses, so it is destroyed first and those fields still
    // exist while it shuts down.
    testing::ScriptedServer FServer;
};

std::unique_ptr<TFireConnection> ConnectionTo(int port,
                                              platform::TMainThreadDispatcher* dispatcher) {
    auto connection = std::make_unique<TFireConnection>("FireConnection1");
    connection->SetServerPort(port);
    connection->SetConnectSecretkey("K");
    connection->SetDispatcher(dispatcher);
    return connection;
}

// A query holding one local row, to see that a refused fetch leaves it alone.
void FillLocal(TFireQuery& query) {
    query.FieldDefs() = {{.Name = "A", .DataType = TFieldType::ftInteger}};
    query.Open();
    query.AppendRecord({7});
    query.CommitUpdates();
}

TEST(AsyncRefusalTest, RefusedFetchesCallBackAtOnceSendNothingAndTouchNoDataset) {
    ScriptedReplies server;
    platform::TQueueDispatcher dispatcher;
    auto connected = ConnectionTo(server.Port(), &dispatcher);
    ASSERT_TRUE(connected->DoConnect()) << connected->ErrMsg();
    // Never connected, so the first case checks a refusal from a connection that is not active.
    auto inactive = ConnectionTo(server.Port(), &dispatcher);
    // Connected but given no dispatcher, so only the missing main-thread queue can refuse it.
    auto withoutDispatcher = ConnectionTo(server.Port(), nullptr);
    ASSERT_TRUE(withoutDispatcher->DoConnect());

    TFireQuery query("Q");
    query.DataInfo().SetSQLText("select 1");
    FillLocal(query);
    struct Case {
        const char* what;
        TFireConnection* connection;
        std::vector<TFireQuery*> list;
        std::string text;
    };
    const Case cases[] = {
        {"not active, no reconnect", inactive.get(), {&query}, "FireConnection1未与服务器连接"},
        {"an element that is no query",
         connected.get(),
         {&query, nullptr},
         "FireConnection1非FireDataSet不可使用"},
        {"no main-thread dispatcher",
         withoutDispatcher.get(),
         {&query},
         TFireQuery::kAsynUnavailable},
        {"nothing to open", connected.get(), {}, "没有需要打开的数据集"},
    };
    for (const Case& c : cases) {
        Outcomes outcomes;
        // The callback is checked straight after the call, without running the dispatcher, so a
        // refusal must call back synchronously, exactly once, with false and the case's text.
        EXPECT_EQ(c.connection->OpenDatasAsyn(c.list, outcomes.Record()), nullptr) << c.what;
        EXPECT_THAT(outcomes.calls, ElementsAre(Pair(false, c.text))) << c.what;
        // The refused fetch must leave the query's one local row from FillLocal in place.
        EXPECT_TRUE(query.Active()) << c.what;
        EXPECT_EQ(query.RecordCount(), 1) << c.what;
    }
    // Had the refusal tried to reconnect, the scripted server would have signed it in and it would
    // now be active.
    EXPECT_FALSE(inactive->Active()) << "no connect was tried";
    EXPECT_FALSE(withoutDispatcher->PostAsyn(withoutDispatcher->Url() + "/x", "{}", nullptr));
    // Nothing was queued for the main thread by any refusal.
    EXPECT_EQ(dispatcher.RunPending(), 0u);
    // Sign-ins are not recorded, so empty means no fetch or post reached the server.
    EXPECT_THAT(server.Seen(), IsEmpty());
}

// What PostAsyn's callback receives for each status, and that every client
// is let go of with what its callback holds.
TEST(AsyncPostTest, StatusDecidesTheCallbackTextAndTheClientIsAlwaysReleased) {
    ScriptedReplies server;
    platform::TQueueDispatcher dispatcher;
    platform::TAsyncHttp http;
    auto connection = ConnectionTo(server.Port(), &dispatcher);
    ASSERT_TRUE(connection->DoConnect());
    struct Case {
        int status;
        std::optional<std::string> text;  // none: no call at all
    };
    // 200 calls back with "true", 204 and 301 do not call back at all, and 400, 404 and 503 all
    // call back with "err".
    const Case cases[] = {{200, "true"}, {204, std::nullopt}, {301, std::nullopt},
                          {400, "err"},  {404, "err"},        {503, "err"}};
    for (const Case& c : cases) {
        server.Answer(c.status, "reply");
        std::vector<std::pair<int, std::string>> calls;
        // A copy rides in the callback, so a use count of 1 afterwards shows the callback, and the
        // client holding it, was destroyed.
        const auto held = std::make_shared<int>(0);
        auto client = TFireNetHttpClient::Create(dispatcher, http);
        const TFireHttpHandlePtr handle = client->PostAsyn(
            connection->Url() + "/fire/x", "{}",
            [&, held](platform::HttpResponse* response, const std::string& text) {
                // Status 0 stands for a call made without a response object.
                calls.emplace_back(response != nullptr ? response->status : 0, text);
            });
        // The caller's client is dropped right after posting, so the request must complete without
        // the caller keeping it alive.
        client.reset();
        ASSERT_TRUE(DriveUntilEnded(dispatcher, handle)) << c.status;
        if (c.text) {
            EXPECT_THAT(calls, ElementsAre(Pair(c.status, *c.text))) << c.status;
        } else {
            EXPECT_THAT(calls, IsEmpty()) << c.status;
        }
        EXPECT_EQ(held.use_count(), 1) << "client of status " << c.status << " still held";
    }
}

TEST(AsyncPostTest, NetworkFailureGivesNoResponseAndTheErrorTextAndNoFetchCallback) {
    platform::TQueueDispatcher dispatcher;
    auto server = std::make_unique<ScriptedReplies>();
    auto connection = ConnectionTo(server->Port(), &dispatcher);
    ASSERT_TRUE(connection->DoConnect());
    // Destroying the server after sign-in leaves the connection active but pointing at a port
    // nobody serves.
    server.reset();  // signed in, and then the server is gone

    std::vector<std::pair<bool, std::string>> posts;
    const auto held = std::make_shared<int>(0);
    ASSERT_TRUE(
        connection->PostAsyn(connection->Url() + "/fire/x", "{}",
                             [&, held](platform::HttpResponse* response, const std::string& text) {
                                 posts.emplace_back(response != nullptr, text);
                             }));
    TFireQuery query("Q");
    query.DataInfo().SetSQLText("select 1");
    Outcomes outcomes;
    // A fetch sent to the same dead server; the test expects it to end without ever calling its
    // callback.
    const TFireHttpHandlePtr fetch = connection->OpenDataAsyn(&query, outcomes.Record());
    ASSERT_TRUE(DriveUntilEnded(dispatcher, fetch));
    // The post's callback can arrive after the fetch handle is done, so the queue is driven
    // separately until it does.
    ASSERT_TRUE(DriveUntil(dispatcher, [&] { return !posts.empty(); }));

    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(posts[0].first) << "no response object after a network failure";
    EXPECT_THAT(posts[0].second, Not(IsEmpty()));
    // A network failure carries its own error text, not the "err" that a failing status gives.
    EXPECT_NE(posts[0].second, "err");
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_THAT(outcomes.calls, IsEmpty());
    EXPECT_FALSE(query.Active());
}

// The connection ends while its post waits for a reply that the server
// holds back: the end does not wait for it, and its completion, still
// queued for the main thread, reaches neither the connection nor the
// callback; the client is let go of.
TEST(AsyncEndTest, EndingTheConnectionCancelsItsRequestsAndNoCompletionReachesIt) {
    testing::HeldReplyServer held;
    platform::TQueueDispatcher dispatcher;
    auto connection = ConnectionTo(held.Port(), &dispatcher);
    const auto token = std::make_shared<int>(0);
    bool called = false;
    ASSERT_TRUE(connection->PostAsyn(
        held.BaseUrl() + "/fire/x", "{}",
        [&called, token](platform::HttpResponse*, const std::string&) { called = true; }));
    // Waits until the server holds the request, so the connection ends with a post truly in
    // flight.
    ASSERT_TRUE(held.WaitForRequests(1));
    connection.reset();
    // The completion is already queued when reset returns; running it here must not call the
    // callback.
    EXPECT_GE(dispatcher.RunPending(), 1u) << "the cancellation is posted before the end returns";
    EXPECT_FALSE(called);
    // The callback, with its copy of token, was destroyed along with the client.
    EXPECT_EQ(token.use_count(), 1);
}

// This path never compresses, whatever the length, and asks for no
// compressed reply; a descriptor's empty database code is sent empty. A reply
// that is no JSON reaches the callback as a failure instead of escaping into
// the main thread's loop.
TEST(AsyncPostTest, LongBodyGoesAsPlainUtf8AndAnUnreadableReplyIsReported) {
    ScriptedReplies server;
    server.Answer(200, "not json");
    platform::TQueueDispatcher dispatcher;
    auto connection = ConnectionTo(server.Port(), &dispatcher);
    // The connection's main code is set, yet the first query's empty code is still sent as empty.
    connection->SetMainDatabaseCode("Main");
    ASSERT_TRUE(connection->DoConnect());
    std::string sql = "select '";
    // 3000 copies of a 3-byte UTF-8 character give 9000 bytes, which is why the body must exceed
    // 9000 bytes when sent uncompressed.
    for (int i = 0; i < 3000; ++i) {
        sql += "订";
    }
    sql += "'";
    TFireQuery first("First");
    first.DataInfo().SetSQLText(sql);
    TFireQuery second("Second");
    second.DataInfo().SetSQLText("select 2");
    second.DataInfo().DatabaseCode = "02";
    Outcomes outcomes;
    // Both queries go in one request, so the server sees a single call.
    ASSERT_TRUE(DriveUntilEnded(dispatcher,
                                connection->OpenDatasAsyn({&first, &second}, outcomes.Record())));

    const std::vector<SeenRequest> seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/fire/datahelp/opendatas");
    EXPECT_EQ(seen[0].contentEncoding, "");
    EXPECT_EQ(seen[0].contentType, "text/plain; charset=utf-8");
    EXPECT_FALSE(seen[0].askedForCompression);
    const Json body = ParseJsonObject(seen[0].body);
    ASSERT_EQ(body.at("Datas").size(), 2u);
    EXPECT_GT(seen[0].body.size(), 9000u);
    // The empty code is sent as it is, not replaced by the connection's "Main".
    EXPECT_EQ(JsonText(body.at("Datas")[0], "ZTCode"), "");
    EXPECT_EQ(JsonText(body.at("Datas")[1], "ZTCode"), "02");
    ASSERT_EQ(outcomes.calls.size(), 1u);
    // The non-JSON reply arrives as one failed callback with a non-empty text.
    EXPECT_FALSE(outcomes.calls[0].first);
    EXPECT_THAT(outcomes.calls[0].second, Not(IsEmpty()));
}

class AsyncServerTest : public ::testing::Test {
  protected:
    AsyncServerTest() : server(DemoSettings()) {
        connection = server.NewConnection();
        connection->SetDispatcher(&dispatcher);
        EXPECT_TRUE(connection->DoConnect()) << connection->ErrMsg();
        // Five rows with IDs 1 to 5 and names item1 to item5, which the tests below count on.
        server.Exec("CREATE TABLE Items (ID INTEGER PRIMARY KEY, Name TEXT)");
        for (int i = 1; i <= 5; ++i) {
            server.Exec("INSERT INTO Items VALUES (" + std::to_string(i) + ", 'item" +
                        std::to_string(i) + "')");
        }
    }
    static dataserver::ServerSettings DemoSettings() {
        dataserver::ServerSettings settings;
        settings.demoData = true;
        return settings;
    }
    std::unique_ptr<TFireQuery> Query(const std::string& name, const std::string& sql) {
        auto query = std::make_unique<TFireQuery>(name);
        query->SetConnection(connection.get());
        query->DataInfo().SetSQLText(sql);
        query->DataInfo().DatabaseCode = "Tess2";
        return query;
    }

    // Declared first, so it is built before, and destroyed after, the connection that holds a
    // pointer to it.
    platform::TQueueDispatcher dispatcher;
    testing::TestDataServer server;
    std::unique_ptr<TFireConnection> connection;
};

TEST_F(AsyncServerTest, TwoDatasetsInOneBodyAreFilledBeforeOneCallback) {
    auto items = Query("Items", "select ID from Items where ID <= :n order by ID");
    // With n = 3 the first query yields rows 1 to 3; the demo data gives the second query 2 rows,
    // as filledAtCallback checks.
    items->DataInfo().Params().ParamByName("n").Value = 3;
    auto orders = Query("Orders", "select GRID from ZtddDB where ComID = 1001 order by GRID");
    Outcomes outcomes;
    bool filledAtCallback = false;
    const TFireHttpHandlePtr handle =
        connection->OpenDatasAsyn({items.get(), orders.get()}, [&](bool ok, const std::string& t) {
            // The counts are read inside the callback, showing both datasets are filled before it
            // runs.
            filledAtCallback = items->RecordCount() == 3 && orders->RecordCount() == 2;
            outcomes.Record()(ok, t);
        });
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(DriveUntilEnded(dispatcher, handle));
    EXPECT_THAT(outcomes.calls, ElementsAre(Pair(true, "")));
    EXPECT_TRUE(outcomes.allOnMainThread);
    EXPECT_TRUE(filledAtCallback);
    // Rows filled by the fetch are not counted as pending changes.
    EXPECT_EQ(items->ChangeCount(), 0);
    orders->First();
    EXPECT_EQ(orders->FieldByName("GRID"), TFireValue("DEMO-0001"));
}

// The dataset's own entry points: OpenData in asynchronous mode answers
// false at once and fills the dataset later; OpenDataAsyn reports.
TEST_F(AsyncServerTest, QueryEntryPointsFetchWithoutBlocking) {
    auto silent = Query("Silent", "select Name from Items where ID = 2");
    silent->DataInfo().AsynMode = true;
    // In asynchronous mode false with an empty ErrMsg means the fetch was started, not that it
    // failed.
    EXPECT_FALSE(silent->OpenData());
    EXPECT_EQ(silent->DataInfo().ErrMsg, "");
    auto reported = Query("Reported", "select Name from Items order by ID");
    Outcomes outcomes;
    reported->OpenDataAsyn(outcomes.Record());
    ASSERT_TRUE(
        DriveUntil(dispatcher, [&] { return silent->Active() && !outcomes.calls.empty(); }));
    EXPECT_EQ(silent->FieldByName("Name"), TFireValue("item2"));
    EXPECT_THAT(outcomes.calls, ElementsAre(Pair(true, "")));
    EXPECT_EQ(reported->RecordCount(), 5);
}

TEST_F(AsyncServerTest, TwoHundredFetchesInFlightCompleteOnTheMainThreadAndReleaseEveryClient) {
    constexpr int kFetches = 200;
    std::vector<std::unique_ptr<TFireQuery>> queries;
    std::vector<TFireHttpHandlePtr> handles;
    Outcomes outcomes;
    const auto held = std::make_shared<int>(0);
    for (int i = 0; i < kFetches; ++i) {
        // Each query selects its own index as N and the row ID cycles through i % 5 + 1, so every
        // query finds exactly one row, for example i = 7 reads ID 3 and must return N = 7.
        queries.push_back(Query("Q" + std::to_string(i), "select " + std::to_string(i) +
                                                             " as N, Name from Items where ID = " +
                                                             std::to_string(i % 5 + 1)));
        handles.push_back(connection->OpenDataAsyn(
            queries.back().get(),
            [record = outcomes.Record(), held](bool ok, const std::string& t) { record(ok, t); }));
    }
    // All 200 requests were sent before the queue first ran, so they are in flight together.
    ASSERT_TRUE(DriveUntil(dispatcher, [&] { return outcomes.calls.size() == kFetches; }));
    EXPECT_TRUE(outcomes.allOnMainThread);
    for (int i = 0; i < kFetches; ++i) {
        EXPECT_TRUE(outcomes.calls[static_cast<std::size_t>(i)].first)
            << outcomes.calls[static_cast<std::size_t>(i)].second;
        EXPECT_TRUE(handles[static_cast<std::size_t>(i)]->Done());
        // N matching i shows each reply filled its own query and none were crossed.
        EXPECT_EQ(queries[static_cast<std::size_t>(i)]->FieldByName("N"), TFireValue(i));
    }
    EXPECT_EQ(held.use_count(), 1) << "a client still holds its callback";
}

// PostBlock needs no main-thread queue: its handle is waited on directly.
TEST_F(AsyncServerTest, PostBlockHandleCanBeWaitedOnFromTheMainThread) {
    platform::TAsyncHttp http;
    auto client = TFireNetHttpClient::Create(dispatcher, http);
    const TFireHttpHandlePtr handle =
        client->PostBlock(connection->SignUrl(connection->Url() + "/fire/func/getguid", ""), "");
    // The client is dropped before waiting, so the handle must stay valid without it.
    client.reset();
    ASSERT_TRUE(handle->WaitFor(std::chrono::seconds(120)));
    ASSERT_NE(handle->Response(), nullptr) << handle->Error();
    EXPECT_EQ(handle->Response()->status, 200);
    // The blocking post completed without queueing anything for the main thread.
    EXPECT_EQ(dispatcher.RunPending(), 0u);
}

}  // namespace
}  // namespace tessaro
