#include "dataserver/ServerDatabase.h"

#include <memory>
#include <stdexcept>

namespace tessaro::dataserver {
namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS SignIns (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    UserCode TEXT NOT NULL,
    Peer TEXT NOT NULL,
    SignedInAt TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
)SQL";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

}  // namespace

ServerDatabase::ServerDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &FDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = FDb ? sqlite3_errmsg(FDb) : "out of memory";
        sqlite3_close(FDb);
        throw std::runtime_error("cannot open the database " + path + ": " + why);
    }
    sqlite3_busy_timeout(FDb, 5000);
    try {
        Exec(kSchema);
    } catch (...) {
        sqlite3_close(FDb);
        throw;
    }
}

ServerDatabase::~ServerDatabase() {
    sqlite3_close(FDb);
}

void ServerDatabase::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(FDb, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("database error: " + why);
    }
}

void ServerDatabase::RecordSignIn(const std::string& userCode, const std::string& peer) {
    std::lock_guard guard(FLock);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(FDb, "INSERT INTO SignIns (UserCode, Peer) VALUES (?, ?)", -1, &raw,
                       nullptr);
    Statement statement(raw, &sqlite3_finalize);
    sqlite3_bind_text(raw, 1, userCode.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, peer.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) {
        throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(FDb));
    }
}

int ServerDatabase::SignInCount() {
    std::lock_guard guard(FLock);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(FDb, "SELECT COUNT(*) FROM SignIns", -1, &raw, nullptr);
    Statement statement(raw, &sqlite3_finalize);
    return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : 0;
}

}  // namespace tessaro::dataserver
