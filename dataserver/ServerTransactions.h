// Server transactions ("fire/datahelp/Tran"): each one lives on a database
// connection of its own, opened at its start, so that its uncommitted rows
// stay invisible to every other request. A transaction left idle longer than
// the time-out is rolled back and forgotten.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "dataserver/ServerDatabase.h"
#include "platform/Mutex.h"

namespace tessaro::dataserver {

class ServerTransactions {
  public:
    using Clock = std::chrono::steady_clock;

    ServerTransactions(const ServerDatabase& database, std::chrono::seconds idleTimeout);
    // Rolls back every open transaction.
    ~ServerTransactions();
    ServerTransactions(const ServerTransactions&) = delete;
    ServerTransactions& operator=(const ServerTransactions&) = delete;

    // Begins a transaction; returns its identifier (32 random hex digits).
    // A transaction holds the database's write lock from its start, so while
    // one is open a second Start waits for it up to the busy time-out and
    // then throws.
    std::string Start() EXCLUDES(FLock);
    // End a transaction; false when the identifier is unknown (never started,
    // already ended or timed out). A commit that fails rolls back and throws.
    bool Commit(const std::string& id);
    bool Rollback(const std::string& id);

    // Runs `work` on the transaction's connection, one request at a time,
    // within the statement time budget.
    // Throws when the identifier is unknown, and when the work ended the
    // transaction (a COMMIT or ROLLBACK statement, or an error after which
    // SQLite rolled back): the transaction is then forgotten.
    void Run(const std::string& id, const std::function<void(sqlite3*)>& work);

    // Rolls back the transactions idle since before `now` minus the time-out;
    // returns how many. A thread of the store calls it regularly.
    std::size_t RollBackIdle(Clock::time_point now) EXCLUDES(FLock);
    std::size_t OpenCount() const EXCLUDES(FLock);

  private:
    struct Transaction {
        // A begun transaction, used now.
        explicit Transaction(std::unique_ptr<Connection> begun)
            : connection(std::move(begun)), lastUsed(Clock::now()) {}

        platform::TMutex lock;                                    // one request at a time
        std::unique_ptr<Connection> connection GUARDED_BY(lock);  // null once ended
        Clock::time_point lastUsed GUARDED_BY(lock);
    };
    using Entry = std::shared_ptr<Transaction>;

    Entry Find(const std::string& id) const EXCLUDES(FLock);
    // Removes the entry and ends it (commit or rollback) under its lock.
    bool End(const std::string& id, bool commit) EXCLUDES(FLock);
    // After a request: marks the transaction used; true (and forgets it)
    // when the request ended it.
    bool Settle(const std::string& id, const Entry& entry) REQUIRES(entry->lock) EXCLUDES(FLock);
    void Forget(const std::string& id, const Entry& entry) EXCLUDES(FLock);
    static void Close(Transaction& transaction, bool commit) REQUIRES(transaction.lock);
    void WatchIdle() EXCLUDES(FLock);

    const ServerDatabase& FDatabase;
    const Clock::duration FIdleTimeout;
    mutable platform::TMutex FLock;
    std::map<std::string, Entry> FOpen GUARDED_BY(FLock);
    platform::TCondVar FWake;  // FStopping turned true
    bool FStopping GUARDED_BY(FLock) = false;
    std::thread FWatcher;
};

}  // namespace tessaro::dataserver
