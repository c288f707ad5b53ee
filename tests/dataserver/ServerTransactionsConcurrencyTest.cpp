// Server transactions under concurrent use: requests of one transaction from
// several threads, readers outside it and the idle sweep at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/SqlScript.h"
#include "dataserver/SqliteTable.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

using tessaro::testing::TestDataServer;

// Returns the single COUNT(*) of T as seen through connection db, which is either inside the
// transaction or outside it, depending on the caller.
long long CountRows(sqlite3* db) {
    Statement count = Prepare(db, "SELECT COUNT(*) FROM T");
    sqlite3_step(count.get());
    return sqlite3_column_int64(count.get(), 0);
}

// Four writers each insert 25 rows into one transaction, while a fifth thread reads outside the
// transaction and runs the idle sweep. The outside reader must never see uncommitted rows, and the
// transaction must survive the sweep and commit all 100 rows.
TEST(ServerTransactionsConcurrency, OneTransactionManyThreads) {
    TestDataServer server;
    DataServer& data = server.Server();
    data.Database().Run([](sqlite3* db) {
        ExecSql(db, "CREATE TABLE T (ID INTEGER PRIMARY KEY AUTOINCREMENT, Worker INTEGER)");
    });
    ServerTransactions& transactions = data.Transactions();
    // The one transaction id that every writer thread shares.
    const std::string id = transactions.Start();

    constexpr int kWriters = 4;
    constexpr int kRowsEach = 25;
    std::atomic<bool> outsideSawUncommitted{false};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < kWriters; ++worker) {
        threads.emplace_back([&, worker] {
            for (int i = 0; i < kRowsEach; ++i) {
                // A non-empty id sends the work to that transaction's connection; the reader below
                // passes "" for the connection outside any transaction.
                data.RunDatabase(id, [&](sqlite3* db) {
                    Atomically(db, [&] {
                        ExecSql(db,
                                "INSERT INTO T (Worker) VALUES (" + std::to_string(worker) + ")");
                    });
                });
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            data.RunDatabase("", [&](sqlite3* db) {
                if (CountRows(db) != 0) {
                    outsideSawUncommitted = true;
                }
            });
            // Nothing is idle for an hour: the sweep must leave it alone.
            transactions.RollBackIdle(ServerTransactions::Clock::now());
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(outsideSawUncommitted);
    long long inside = 0;
    data.RunDatabase(id, [&](sqlite3* db) { inside = CountRows(db); });
    // 4 writers × 25 rows = 100 rows seen inside the transaction before the commit.
    EXPECT_EQ(inside, kWriters * kRowsEach);
    ASSERT_TRUE(transactions.Commit(id));
    long long committed = 0;
    data.RunDatabase("", [&](sqlite3* db) { committed = CountRows(db); });
    // After the commit the same 100 rows are visible outside.
    EXPECT_EQ(committed, kWriters * kRowsEach);
}

// In each of 10 rounds, three threads use one transaction and then race to roll it back. Exactly
// one Rollback may return true.
TEST(ServerTransactionsConcurrency, EndingRacesWithRequests) {
    TestDataServer server;
    ServerTransactions& transactions = server.Server().Transactions();
    for (int round = 0; round < 10; ++round) {
        const std::string id = transactions.Start();
        std::atomic<int> ended{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                try {
                    // A thread that arrives after a sibling has ended the transaction gets
                    // std::runtime_error here instead of running the statement.
                    transactions.Run(id, [](sqlite3* db) { ExecSql(db, "SELECT 1"); });
                } catch (const std::runtime_error&) {
                    // Ended first by a sibling thread: refused, never run outside.
                }
                if (transactions.Rollback(id)) {
                    ++ended;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(ended, 1);
    }
    // Every round's transaction was ended, so none is left open.
    EXPECT_EQ(transactions.OpenCount(), 0u);
}

}  // namespace
}  // namespace tessaro::dataserver
