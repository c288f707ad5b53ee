// The SQLite database of the reference data server. One connection, used
// under a lock: the server's handlers run on many threads.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

namespace tessaro::platform {
class TempFolder;
}

namespace tessaro::dataserver {

class ServerDatabase {
  public:
    // Opens (creating when needed) the database file and brings its schema up
    // to date; ":memory:" gives a temporary database of this object's own. With
    // `demoData`, empty application tables receive a few demo rows.
    explicit ServerDatabase(const std::string& path, bool demoData = false);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    // Runs `work` with the connection while holding the database lock.
    template <class Work>
    auto Run(Work&& work) {
        std::lock_guard guard(FLock);
        return work(FDb);
    }

    // A further connection to the same database (the caller closes it), for
    // work that needs a transaction of its own.
    sqlite3* OpenConnection() const;

    // Records a successful sign-in (never its token or key).
    void RecordSignIn(const std::string& userCode, const std::string& peer);
    int SignInCount();

  private:
    std::unique_ptr<platform::TempFolder> FTemporary;  // holds the ":memory:" database
    std::string FOpenName;                             // what OpenConnection() opens
    std::mutex FLock;
    sqlite3* FDb = nullptr;
};

// Runs SQL text without parameters; throws std::runtime_error with SQLite's message.
void ExecSql(sqlite3* db, const std::string& sql);

// Runs one of the server's own transaction statements (BEGIN, COMMIT,
// SAVEPOINT, ...) like ExecSql. Every connection refuses such statements in
// any other SQL ("not authorized"): a client's statement must neither leave
// the shared connection inside a transaction nor end one the server holds.
void ExecTransactionControl(sqlite3* db, const std::string& sql);

}  // namespace tessaro::dataserver
