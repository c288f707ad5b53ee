// The reference server's cloud-disk token endpoint: one token per period,
// each accepted until its own expiry and not after, nothing stored per
// request however many come, and the same tokens accepted after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/CloudTokens.h"
#include "dataserver/DataServer.h"
#include "dataserver/SqliteTable.h"
#include "fire/FireClientConnect.h"
#include "platform/HttpClient.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

namespace fs = std::filesystem;
using tessaro::testing::TempFolder;
using tessaro::testing::TestDataServer;
using tessaro::testing::WriteFile;

// The token endpoint every test here calls; a GET reply's whole body is the token.
constexpr char kTokenPath[] = "/xz/baidu.ashx?o=token";

// Times are given as seconds since the epoch, so expiries in the cases can be written as plain
// sums.
std::chrono::system_clock::time_point At(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Sends one bare request to the server on the loopback address and returns the reply without
// checking its status.
platform::HttpResponse Send(int port, const std::string& method, const std::string& target) {
    platform::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    return platform::HttpSend(request);
}

// The number of rows of every table of the server's database.
std::map<std::string, std::string> RowsPerTable(TestDataServer& server) {
    // Counts are kept as the text the query returns, so two maps are equal only when every table
    // and every count match.
    std::map<std::string, std::string> rows;
    std::istringstream names(server.ScalarText(
        "SELECT group_concat(name, ' ') FROM sqlite_master WHERE type = 'table'"));
    for (std::string name; names >> name;) {
        rows[name] = server.ScalarText("SELECT COUNT(*) FROM \"" + name + "\"");
    }
    return rows;
}

TEST(CloudTokensTest, OneTokenPerPeriodEachValidUntilItsExpiryAndNoLonger) {
    TestDataServer server;
    const CloudTokenKey key = CloudTokenKey::Load(server.Server());
    const std::int64_t lifetime = server.Server().Settings().tokenLifetimeSeconds;
    // Every moment within one period gets the same token, expiring one lifetime after that
    // period's first second.
    const std::int64_t period = lifetime / kTokenPeriodsPerLifetime;
    // A whole multiple of period, so the cases start on a period boundary.
    const std::int64_t begun = 163499 * period;  // a period's first second
    const struct {
        std::int64_t at;
        std::int64_t expiresAt;
    } cases[] = {
        {begun, begun + lifetime},
        {begun + 1, begun + lifetime},
        {begun + period - 1, begun + lifetime},
        {begun + period, begun + period + lifetime},
        {begun + 5 * period + 7, begun + 5 * period + lifetime},
    };
    // A token asked for at begun+1 or at begun+period-1 carries the same expiry as one asked for
    // at begun, namely begun+lifetime. One asked for at begun+5*period+7 expires at
    // begun+5*period+lifetime.
    for (const auto& c : cases) {
        const std::string token = key.TokenAt(At(c.at));
        // The form is "21.", 64 lowercase hex digits, a dot, and the expiry in decimal seconds.
        EXPECT_THAT(token,
                    ::testing::MatchesRegex("21\\.[0-9a-f]{64}\\." + std::to_string(c.expiresAt)))
            << c.at;
        // A token is valid from issue up to the second before its expiry; the expiry second itself
        // and anything later are refused.
        EXPECT_TRUE(key.Valid(token, At(c.at))) << c.at;
        EXPECT_TRUE(key.Valid(token, At(c.expiresAt - 1))) << c.at;
        EXPECT_FALSE(key.Valid(token, At(c.expiresAt))) << c.at;
        EXPECT_FALSE(key.Valid(token, At(c.expiresAt + 86400))) << c.at;
        // Whenever it is handed out, a token lives nine tenths of the
        // lifetime at least: more than the client's day between renewals.
        EXPECT_GT(c.expiresAt - c.at, lifetime - period) << c.at;
        // At a period's first second the token lives the whole lifetime. At its last second it
        // lives period-1 seconds less, which is still above lifetime minus period.
        EXPECT_LE(c.expiresAt - c.at, lifetime) << c.at;
    }
    // The token is the same throughout one period and changes at the next boundary.
    EXPECT_EQ(key.TokenAt(At(begun)), key.TokenAt(At(begun + period - 1)));
    EXPECT_NE(key.TokenAt(At(begun)), key.TokenAt(At(begun + period)));
    // The previous period's token stays good while the next one is handed out.
    EXPECT_TRUE(key.Valid(key.TokenAt(At(begun)), At(begun + period)));

    const std::string good = key.TokenAt(At(begun));
    // Takes the 64 hex digits, skipping the three characters of "21.".
    const std::string digits = good.substr(3, 64);
    const std::string expiry = std::to_string(begun + lifetime);
    std::string upper = digits;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A second server with its own database, whose token for the same moment must not pass here.
    TestDataServer other;
    // Each entry changes the good token in one way: empty or cut short, an extra character, a
    // later expiry, uppercase digits, a zero or plus before the expiry, another prefix, a trailing
    // space, or the other server's token. All must be refused at a moment when the good token is
    // valid.
    const std::string forged[] = {
        "",
        "21.",
        good + "x",
        good.substr(0, good.size() - 1),
        "21." + digits + "." + std::to_string(begun + lifetime + period),
        "21." + upper + "." + expiry,
        "21." + digits + ".0" + expiry,
        "21." + digits + ".+" + expiry,
        "22." + digits + "." + expiry,
        "21." + digits + "." + expiry + " ",
        CloudTokenKey::Load(other.Server()).TokenAt(At(begun)),
    };
    for (const std::string& token : forged) {
        EXPECT_FALSE(key.Valid(token, At(begun))) << token;
    }
}

TEST(CloudTokensTest, AFloodOfTokenRequestsStoresNothingWhileSignInsGoOn) {
    TestDataServer server;
    // A first sign-in makes whatever rows a sign-in makes only once.
    ASSERT_TRUE(server.NewConnection()->DoConnect());
    // Counted after the first sign-in, so rows a sign-in makes only once do not show as changes.
    const auto before = RowsPerTable(server);

    // Four threads of 750 requests give 3000 in all. Every third request of a thread (i = 0, 3, 6,
    // …) is a HEAD, 250 per thread.
    constexpr int kThreads = 4;
    constexpr int kRequestsEach = 750;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::mutex lock;
    std::set<std::string> tokens;
    std::vector<std::thread> flood;
    for (int t = 0; t < kThreads; ++t) {
        flood.emplace_back([&] {
            for (int i = 0; i < kRequestsEach; ++i) {
                const bool head = i % 3 == 0;
                const auto response = Send(server.Port(), head ? "HEAD" : "GET", kTokenPath);
                // A GET must carry a body and a HEAD must not; a status other than 200 also counts
                // as wrong.
                if (response.status != 200 || response.body.empty() != head) {
                    ++wrong;
                } else if (!head) {
                    // The set is shared by all threads, so inserts are made under the mutex.
                    std::lock_guard guard(lock);
                    tokens.insert(response.body);
                }
                ++answered;
            }
        });
    }
    // Waiting for 200 answers puts the sign-in below in the middle of the running flood.
    while (answered < 200) {
        std::this_thread::yield();
    }
    auto connection = server.NewConnection();
    EXPECT_TRUE(connection->DoConnect()) << connection->ErrMsg();
    for (std::thread& thread : flood) {
        thread.join();
    }

    EXPECT_EQ(wrong, 0);
    // One token per period of three hours: two at most within one test.
    EXPECT_LE(tokens.size(), 2u);
    // Every token handed out during the flood must validate on the server that gave it.
    for (const std::string& token : tokens) {
        EXPECT_TRUE(CloudTokenValid(server.Server(), token)) << token;
    }
    auto after = RowsPerTable(server);
    // The sign-in in the middle of the flood adds its row; nothing else does.
    after.erase("SignIns");
    auto expected = before;
    expected.erase("SignIns");
    // Only SignIns may grow; a change in any other table's count means a token request stored
    // something.
    EXPECT_EQ(after, expected);
}

TEST(CloudTokensTest, ARestartedServerAcceptsTheTokensItHandedOut) {
    // The temporary folder holds both the cloud-disk file and the database, so both outlive the
    // first server.
    TempFolder temp{"tessaro-cloud-tokens"};
    WriteFile(temp / "cloud/A1.png.1", "cloud bytes");
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    // Port 0 lets each server take a free port, which Port() then reports.
    settings.port = 0;
    settings.databasePath = temp / "tokens.db";
    settings.secretKey = tessaro::testing::TestSecret();
    settings.logRequests = false;
    settings.cloudDiskFolder = temp / "cloud";
    {
        // A database of a server that stored every token it handed out.
        sqlite3* db = nullptr;
        // The database is written before any server opens it: an old CloudTokens table with 1000
        // stored tokens.
        ASSERT_EQ(sqlite3_open(settings.databasePath.c_str(), &db), SQLITE_OK);
        ExecSql(db,
                "CREATE TABLE CloudTokens (Token TEXT PRIMARY KEY, ExpiresAt INTEGER NOT NULL);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
                " INSERT INTO CloudTokens SELECT '21.' || i, 4102444800 FROM n");
        sqlite3_close(db);
    }
    std::string token;
    {
        DataServer first(settings);
        first.Start();
        // The token comes from the first server, which is stopped before the second starts on the
        // same database file.
        token = Send(first.Port(), "GET", kTokenPath).body;
        first.Stop();
    }
    DataServer second(settings);
    second.Start();
    // The token must pass on a server that did not hand it out; the two servers share only the
    // settings and the files.
    EXPECT_TRUE(CloudTokenValid(second, token));
    // The download maps the /apps/vexlo/ path onto the file in cloudDiskFolder and is authorised
    // by the token as access_token.
    const auto file = Send(second.Port(), "GET",
                           "/rest/2.0/pcs/file?method=download&path=/apps/vexlo/A1.png.1"
                           "&access_token=" +
                               token);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "cloud bytes");
    std::string tables;
    // group_concat gives NULL when no table matches, so the text is read only when non-null and
    // otherwise stays empty.
    second.Database().Read([&](sqlite3* db) {
        const Statement names = Prepare(
            db, "SELECT group_concat(name, ' ') FROM sqlite_master WHERE name LIKE 'Cloud%'");
        if (sqlite3_step(names.get()) == SQLITE_ROW &&
            sqlite3_column_type(names.get(), 0) != SQLITE_NULL) {
            tables = reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0));
        }
    });
    // After starting on this database, the CloudTokens table must be gone; only CloudTokenKey
    // matches Cloud%.
    EXPECT_EQ(tables, "CloudTokenKey") << "the rows of the stored tokens are gone";
    second.Stop();
}

}  // namespace
}  // namespace tessaro::dataserver
