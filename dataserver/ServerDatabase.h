// The SQLite database of the reference data server. One connection, used
// under a lock: the server's handlers run on many threads.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

namespace tessaro::dataserver {

class ServerDatabase {
  public:
    // Opens (creating when needed) the database file and brings its schema up
    // to date; ":memory:" gives a private in-memory database. With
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

    // Records a successful sign-in (never its token or key).
    void RecordSignIn(const std::string& userCode, const std::string& peer);
    int SignInCount();

  private:
    std::mutex FLock;
    sqlite3* FDb = nullptr;
};

// Runs SQL text without parameters; throws std::runtime_error with SQLite's message.
void ExecSql(sqlite3* db, const std::string& sql);

}  // namespace tessaro::dataserver
