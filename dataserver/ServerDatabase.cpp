#include "dataserver/ServerDatabase.h"

#include <memory>
#include <stdexcept>

#include "platform/ZipArchive.h"

namespace tessaro::dataserver {
namespace {

// The server's own table and the application tables the program reads and
// writes: companies, orders and the second order table.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS SignIns (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    UserCode TEXT NOT NULL,
    Peer TEXT NOT NULL,
    SignedInAt TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS ClientDB (
    DWID INTEGER PRIMARY KEY,
    DWBH TEXT NOT NULL UNIQUE,
    BOSSPW TEXT NOT NULL,
    DWLX TEXT,
    CName TEXT
);
CREATE TABLE IF NOT EXISTS ZtddDB (
    GRID TEXT PRIMARY KEY,
    ComID TEXT NOT NULL,
    ywzt INTEGER NOT NULL DEFAULT 6,
    FSize INTEGER,
    FExt TEXT,
    FPath INTEGER,
    FCount INTEGER,
    OprRQ DATETIME,
    CName TEXT,
    YYZY TEXT,
    YYLM TEXT,
    YYKM TEXT,
    YYSL TEXT,
    DAMC TEXT,
    DAGY TEXT,
    JSRQ DATETIME,
    YYRQ TEXT
);
CREATE TABLE IF NOT EXISTS WsywHZ (
    grid TEXT PRIMARY KEY,
    ComID TEXT,
    ywzt INTEGER,
    YYRQ TEXT
);
CREATE TABLE IF NOT EXISTS ServerProcedures (
    Name TEXT PRIMARY KEY COLLATE NOCASE,
    SqlText TEXT NOT NULL,
    OutParams TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS ServerModules (
    Code TEXT PRIMARY KEY,
    SqlText TEXT NOT NULL,
    Description TEXT
);
CREATE TABLE IF NOT EXISTS VersionReports (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    ComID TEXT NOT NULL,
    AppVer TEXT NOT NULL,
    ReportedAt TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS Notices (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    Receivers TEXT NOT NULL,
    Message TEXT NOT NULL,
    Sender TEXT NOT NULL,
    SentAt TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS WeChatRequests (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    Path TEXT NOT NULL,
    Body TEXT NOT NULL,
    Sender TEXT NOT NULL,
    ReceivedAt TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS AccountSets (
    ZTCode TEXT PRIMARY KEY,
    ZTName TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ServerNumbers (
    ID INTEGER PRIMARY KEY AUTOINCREMENT
);
)SQL";

constexpr const char* kDemoData = R"SQL(
INSERT INTO ClientDB (DWID, DWBH, BOSSPW, DWLX, CName)
SELECT 1001, '10001', 'DEMOKEY', '1', '演示公司' WHERE NOT EXISTS (SELECT 1 FROM ClientDB);
INSERT INTO ZtddDB (GRID, ComID, ywzt, FSize, FExt, FPath, FCount, OprRQ, CName, YYZY, YYLM, YYKM, YYSL, DAMC, DAGY, JSRQ, YYRQ)
SELECT 'DEMO-0001', '1001', 6, 2048, '.pdf', 0, 0, '2026-12-01 09:30:00', '张三', '内科', '门诊', '一科', '1', '病历', '正常', '2026-12-01 10:00:00', '20261201'
WHERE NOT EXISTS (SELECT 1 FROM ZtddDB);
INSERT INTO ZtddDB (GRID, ComID, ywzt, FSize, FExt, FPath, FCount, OprRQ, CName, YYZY, YYLM, YYKM, YYSL, DAMC, DAGY, JSRQ, YYRQ)
SELECT 'DEMO-0002', '1001', 6, 4096, '.zip', 0, 2, '2026-12-02 14:00:00', '李四', '外科', '住院', '二科', '2', '影像', '正常', '2026-12-02 15:00:00', '20261202'
WHERE (SELECT COUNT(*) FROM ZtddDB) = 1;
INSERT INTO WsywHZ (grid, ComID, ywzt, YYRQ)
SELECT GRID, ComID, 6, YYRQ FROM ZtddDB WHERE NOT EXISTS (SELECT 1 FROM WsywHZ);
INSERT OR IGNORE INTO ServerModules (Code, SqlText, Description) VALUES
('10032', 'UPDATE ZtddDB SET ywzt = :ywzt WHERE GRID = :grid', '订单状态'),
('9503', 'INSERT INTO VersionReports (ComID, AppVer) VALUES (:comid, :appver)', '版本报告');
INSERT OR IGNORE INTO AccountSets (ZTCode, ZTName) VALUES ('Tess2', '演示账套');
)SQL";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Set while ExecTransactionControl runs the server's own statement; a
// connection is used by one thread at a time.
thread_local bool tServerTransactionControl = false;

int GuardTransactionControl(void*, int action, const char*, const char*, const char*, const char*) {
    const bool control = action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT;
    return control && !tServerTransactionControl ? SQLITE_DENY : SQLITE_OK;
}

}  // namespace

void ExecSql(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error("database error: " + why);
    }
}

namespace {

// ":memory:" becomes a file in a private temporary folder, removed with the
// database: server transactions open further connections to it, and only a
// file gives them SQLite's usual locking (readers go on while a transaction
// writes; SQLite's in-memory databases lock readers out instead).
std::unique_ptr<platform::TempFolder> TemporaryFolderFor(const std::string& path) {
    return path == ":memory:" ? std::make_unique<platform::TempFolder>("tessaro-dataserver-db")
                              : nullptr;
}

}  // namespace

ServerDatabase::ServerDatabase(const std::string& path, bool demoData)
    : FTemporary(TemporaryFolderFor(path)),
      FOpenName(FTemporary ? (FTemporary->Path() / "memory.db").string() : path) {
    FDb = OpenConnection();
    try {
        if (FTemporary) {
            ExecSql(FDb, "PRAGMA synchronous = OFF");  // nothing to keep across a crash
        }
        ExecSql(FDb, kSchema);
        if (demoData) {
            ExecSql(FDb, kDemoData);
        }
    } catch (...) {
        sqlite3_close(FDb);
        throw;
    }
}

sqlite3* ServerDatabase::OpenConnection() const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(FOpenName.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open the database " + FOpenName + ": " + why);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_set_authorizer(db, GuardTransactionControl, nullptr);
    // Client SQL runs on these connections: no ATTACH, which would open or
    // create any file the server may write.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    return db;
}

ServerDatabase::~ServerDatabase() {
    sqlite3_close(FDb);
}

void ExecTransactionControl(sqlite3* db, const std::string& sql) {
    tServerTransactionControl = true;
    try {
        ExecSql(db, sql);
    } catch (...) {
        tServerTransactionControl = false;
        throw;
    }
    tServerTransactionControl = false;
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
