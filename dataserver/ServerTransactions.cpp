/*
 * Keeps server transactions open across requests, each on its own read-write connection from
 * ServerDatabase::OpenConnection and known by the id that Start returns. Run executes work inside
 * a transaction by id, and Commit or Rollback end it. A watcher thread rolls back transactions
 * left idle longer than the time-out. FLock guards only the id map, while each entry's own lock
 * serialises its use; a reset connection marks an entry as ended for anyone who found it before.
 * Locks are taken in the order entry lock, then FLock, never the reverse.
 */
#include "dataserver/ServerTransactions.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "dataserver/SessionStore.h"

namespace tessaro::dataserver {

ServerTransactions::ServerTransactions(const ServerDatabase& database,
                                       std::chrono::seconds idleTimeout)
    : FDatabase(database), FIdleTimeout(idleTimeout), FWatcher([this] { WatchIdle(); }) {}

// FStopping is set under FLock so the watcher cannot miss the wake-up. After the join, every
// transaction still open is closed without commit, which rolls it back.
ServerTransactions::~ServerTransactions() {
    {
        platform::TMutexLock guard(FLock);
        FStopping = true;
    }
    FWake.NotifyAll();
    FWatcher.join();
    for (auto& [id, entry] : FOpen) {
        platform::TMutexLock guard(entry->lock);
        Close(*entry, false);
    }
}

std::string ServerTransactions::Start() {
    std::unique_ptr<Connection> connection = FDatabase.OpenConnection();
    // IMMEDIATE: the transaction holds the write lock from its start, so its
    // statements never fail halfway because another writer came first. Other
    // writers wait for it up to the connection's busy time-out.
    try {
        ExecTransactionControl(connection->Handle(), "BEGIN IMMEDIATE");
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("无法开始事务: ") + e.what());
    }
    // Registered only after BEGIN succeeded, so a failed start leaves nothing in the map, and the
    // connection is closed by its unique_ptr.
    auto entry = std::make_shared<Transaction>(std::move(connection));
    const std::string id = RandomHex32();
    platform::TMutexLock guard(FLock);
    FOpen.emplace(id, std::move(entry));
    return id;
}

bool ServerTransactions::Commit(const std::string& id) {
    return End(id, true);
}

bool ServerTransactions::Rollback(const std::string& id) {
    return End(id, false);
}

ServerTransactions::Entry ServerTransactions::Find(const std::string& id) const {
    platform::TMutexLock guard(FLock);
    const auto it = FOpen.find(id);
    return it == FOpen.end() ? nullptr : it->second;
}

void ServerTransactions::Forget(const std::string& id, const Entry& entry) {
    platform::TMutexLock guard(FLock);
    const auto it = FOpen.find(id);
    if (it != FOpen.end() && it->second == entry) {
        FOpen.erase(it);
    }
}

bool ServerTransactions::End(const std::string& id, bool commit) {
    const Entry entry = Find(id);
    if (!entry) {
        return false;
    }
    platform::TMutexLock guard(entry->lock);
    // Another request or the watcher may have ended the entry between Find and taking its lock.
    if (!entry->connection) {
        return false;  // ended by another request meanwhile
    }
    // Removed before closing, so the id is gone even when COMMIT fails and Close throws.
    Forget(id, entry);
    Close(*entry, commit);
    return true;
}

void ServerTransactions::Close(Transaction& transaction, bool commit) {
    std::string failure;
    if (commit) {
        try {
            ExecTransactionControl(transaction.connection->Handle(), "COMMIT");
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    }
    // Closing a connection with an open transaction rolls it back.
    transaction.connection.reset();
    // The connection is reset whether or not COMMIT failed, so a failed commit still ends the
    // transaction before the error is reported.
    if (!failure.empty()) {
        throw std::runtime_error("事务提交失败, 已回滚: " + failure);
    }
}

void ServerTransactions::Run(const std::string& id, const std::function<void(sqlite3*)>& work) {
    const Entry entry = Find(id);
    if (!entry) {
        throw std::runtime_error("事务不存在或已结束: " + id);
    }
    platform::TMutexLock guard(entry->lock);
    if (!entry->connection) {
        throw std::runtime_error("事务不存在或已结束: " + id);
    }
    try {
        // Connection::Run applies the statement time budget and the clearer error texts.
        entry->connection->Run(work);
    } catch (...) {
        // The transaction may have been ended by the failing work; Settle closes it if so, and the
        // original error is re-thrown.
        Settle(id, entry);
        throw;
    }
    if (Settle(id, entry)) {
        throw std::runtime_error("事务已被请求中的语句结束: " + id);
    }
}

bool ServerTransactions::Settle(const std::string& id, const Entry& entry) {
    // Stamped even after a failure, so any use restarts the idle time. sqlite3_get_autocommit
    // returns non-zero when no transaction is open on the connection.
    entry->lastUsed = Clock::now();
    // A transaction that the work ended (a COMMIT or ROLLBACK statement, an
    // error after which SQLite rolled back) must not let later requests run
    // outside it unnoticed.
    if (sqlite3_get_autocommit(entry->connection->Handle()) == 0) {
        return false;
    }
    Forget(id, entry);
    Close(*entry, false);
    return true;
}

std::size_t ServerTransactions::RollBackIdle(Clock::time_point now) {
    std::vector<std::pair<std::string, Entry>> open;
    {
        platform::TMutexLock guard(FLock);
        // A copy, so FLock is not held while waiting for an entry that a long request is using;
        // the shared_ptrs keep the entries alive.
        open.assign(FOpen.begin(), FOpen.end());
    }
    std::size_t rolledBack = 0;
    for (const auto& [id, entry] : open) {
        platform::TMutexLock guard(entry->lock);
        // Strictly longer than the time-out: with 300 s, an entry last used 301 s ago is rolled
        // back.
        if (entry->connection && now - entry->lastUsed > FIdleTimeout) {
            Forget(id, entry);
            Close(*entry, false);
            ++rolledBack;
        }
    }
    return rolledBack;
}

std::size_t ServerTransactions::OpenCount() const {
    platform::TMutexLock guard(FLock);
    return FOpen.size();
}

void ServerTransactions::WatchIdle() {
    // A tenth of the time-out is precise enough and costs next to nothing.
    const auto interval = std::clamp<Clock::duration>(FIdleTimeout / 10, std::chrono::seconds(1),
                                                      std::chrono::seconds(30));
    platform::TMutexLock guard(FLock);
    while (true) {
        const Clock::time_point due = Clock::now() + interval;
        // Keeps waiting while WaitUntil returns true and FStopping is not set, so the loop ends
        // only when stopping or once WaitUntil reports the deadline has passed.
        while (!FStopping && FWake.WaitUntil(FLock, due)) {
        }
        if (FStopping) {
            return;
        }
        // Unlocked because RollBackIdle and Forget take FLock themselves.
        guard.Unlock();
        RollBackIdle(Clock::now());
        guard.Lock();
    }
}

}  // namespace tessaro::dataserver
