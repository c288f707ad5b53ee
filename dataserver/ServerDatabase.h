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
    // to date; ":memory:" gives a private in-memory database.
    explicit ServerDatabase(const std::string& path);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    // Records a successful sign-in (never its token or key).
    void RecordSignIn(const std::string& userCode, const std::string& peer);
    int SignInCount();

  private:
    void Exec(const char* sql);

    std::mutex FLock;
    sqlite3* FDb = nullptr;
};

}  // namespace tessaro::dataserver
