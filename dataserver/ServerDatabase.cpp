#include "dataserver/ServerDatabase.h"

#include <memory>
#include <stdexcept>

#include "dataserver/TableVersions.h"
#include "platform/AsciiText.h"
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
-- Every status stored for an order, in the order stored, whoever set it
-- (a client's report, a direct statement, the server itself): the record an
-- operator or a test reads to see how an order went, e.g. that it reached 8
-- once. An UPDATE naming ywzt is recorded even when the value stays.
CREATE TABLE IF NOT EXISTS ZtddStatusLog (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    GRID TEXT NOT NULL,
    ywzt INTEGER,
    ChangedAt TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TRIGGER IF NOT EXISTS ZtddStatusLogged AFTER UPDATE OF ywzt ON ZtddDB
BEGIN
    INSERT INTO ZtddStatusLog (GRID, ywzt) VALUES (NEW.GRID, NEW.ywzt);
END;
CREATE TABLE IF NOT EXISTS WsywHZ (
    grid TEXT PRIMARY KEY,
    ComID TEXT,
    ywzt INTEGER,
    YYRQ TEXT
);
-- The program's clean-up lists a company's orders in -1, deletes their files
-- and marks each -101 in WsywHZ. That mark takes the order out of -1 to -101
-- (removed on the company's computer, the end of an order's road), so the
-- next pass no longer lists it; without it every pass would delete and mark
-- again for ever.
CREATE TRIGGER IF NOT EXISTS ZtddCleanedUp AFTER UPDATE OF ywzt ON WsywHZ
WHEN NEW.ywzt = -101
BEGIN
    UPDATE ZtddDB SET ywzt = -101 WHERE GRID = NEW.grid AND ywzt = -1;
END;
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
('10032', 'UPDATE ZtddDB SET ywzt = :ywzt, JSRQ = CASE WHEN CAST(:ywzt AS INTEGER) = 8 THEN datetime(''now'', ''localtime'') ELSE JSRQ END WHERE GRID = :grid', '订单状态'),
('9503', 'INSERT INTO VersionReports (ComID, AppVer) VALUES (:comid, :appver)', '版本报告');
-- A received order (8) keeps its day of receipt in JSRQ, in the server's local
-- time like the list's TDAY, which names the day folder of the files; demo
-- databases made before that get the new status module.
UPDATE ServerModules SET SqlText =
    'UPDATE ZtddDB SET ywzt = :ywzt, JSRQ = CASE WHEN CAST(:ywzt AS INTEGER) = 8 THEN datetime(''now'', ''localtime'') ELSE JSRQ END WHERE GRID = :grid'
WHERE Code = '10032' AND SqlText = 'UPDATE ZtddDB SET ywzt = :ywzt WHERE GRID = :grid';
INSERT OR IGNORE INTO AccountSets (ZTCode, ZTName) VALUES ('Tess2', '演示账套');
)SQL";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Set while the server runs a statement of its own (transaction control,
// setup); a connection is used by one thread at a time.
thread_local bool tServerStatement = false;

// The recorder of the thread's current piece of work, if any.
thread_local std::set<std::string>* tTablesRead = nullptr;

class ServerStatement {
  public:
    ServerStatement() { tServerStatement = true; }
    ~ServerStatement() { tServerStatement = false; }
    ServerStatement(const ServerStatement&) = delete;
    ServerStatement& operator=(const ServerStatement&) = delete;
};

// The one pragma client SQL may use, statement or table-valued function
// alike: it only reads a table's columns, and the server's own lookups of
// keys and columns (pragma_table_info) run on client connections.
bool IsReadOnlyPragma(const char* name) {
    return name != nullptr && platform::EqualIgnoringAsciiCase(name, "table_info");
}

// How many virtual machine steps pass between two looks at the deadline:
// often enough to stop within a blink, rare enough to cost nothing.
constexpr int kProgressSteps = 1000;

}  // namespace

void ExecSql(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error("database error: " + why);
    }
}

void ExecTransactionControl(sqlite3* db, const std::string& sql) {
    const ServerStatement own;
    ExecSql(db, sql);
}

namespace {

// Runs a setting of the server's own; returns the first column of its
// first row ("" when it returns none).
std::string ServerSetting(sqlite3* db, const std::string& sql) {
    const ServerStatement own;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
    }
    Statement statement(raw, &sqlite3_finalize);
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
    }
    const auto* text = rc == SQLITE_ROW ? sqlite3_column_text(raw, 0) : nullptr;
    return text ? reinterpret_cast<const char*>(text) : "";
}

// ":memory:" becomes a file in a private temporary folder, removed with the
// database: server transactions and readers open further connections to it,
// and only a file gives them SQLite's usual locking.
std::unique_ptr<platform::TempFolder> TemporaryFolderFor(const std::string& path) {
    return path == ":memory:" ? std::make_unique<platform::TempFolder>("tessaro-dataserver-db")
                              : nullptr;
}

}  // namespace

void StatementLimits::Opened(sqlite3* db) {
    platform::TMutexLock guard(FLock);
    FOpen.insert(db);
}

void StatementLimits::Closing(sqlite3* db) {
    platform::TMutexLock guard(FLock);
    FOpen.erase(db);
}

void StatementLimits::BeginInterrupting() {
    ++FInterrupting;
    ++FInterruptions;
    // The progress handler would notice too, but a statement running now
    // keeps SQLite's own interruption until it ends, however late its thread
    // gets to run again.
    platform::TMutexLock guard(FLock);
    for (sqlite3* db : FOpen) {
        sqlite3_interrupt(db);
    }
}

void StatementLimits::EndInterrupting() {
    --FInterrupting;
}

Connection::Connection(const std::string& path, int openFlags, StatementLimits& limits)
    : FLimits(limits) {
    if (sqlite3_open_v2(path.c_str(), &FDb, openFlags, nullptr) != SQLITE_OK) {
        const std::string why = FDb ? sqlite3_errmsg(FDb) : "out of memory";
        sqlite3_close(FDb);
        throw std::runtime_error("cannot open the database " + path + ": " + why);
    }
    FLimits.Opened(FDb);
    sqlite3_busy_timeout(FDb, 5000);
    sqlite3_set_authorizer(FDb, &Connection::Authorize, this);
    sqlite3_progress_handler(FDb, kProgressSteps, &Connection::OnProgress, this);
    // Client SQL runs on these connections: no ATTACH, which would open or
    // create any file the server may write.
    sqlite3_limit(FDb, SQLITE_LIMIT_ATTACHED, 0);
}

Connection::~Connection() {
    FLimits.Closing(FDb);
    sqlite3_close_v2(FDb);  // rolls back a transaction still open
}

Connection::Budget::Budget(Connection& connection) : FConnection(connection) {
    FConnection.FDeadline = std::chrono::steady_clock::now() + FConnection.FLimits.Timeout();
    FConnection.FTimedOut = false;
    FConnection.FInterruptionsBefore = FConnection.FLimits.Interruptions();
    FConnection.FRefusedPragma.clear();
}

Connection::Budget::~Budget() {
    FConnection.FDeadline = std::chrono::steady_clock::time_point::max();
}

int Connection::OnProgress(void* self) {
    auto& connection = *static_cast<Connection*>(self);
    if (tServerStatement) {
        return 0;  // the server's own statements are short and must finish
    }
    if (connection.FLimits.Interrupting()) {
        return 1;
    }
    connection.FTimedOut = std::chrono::steady_clock::now() > connection.FDeadline;
    return connection.FTimedOut ? 1 : 0;
}

// Client SQL may neither control transactions (it must not leave the shared
// connection inside one, nor end one the server holds) nor change the
// connection's or the database's settings, which would reach every later
// request of every client.
int Connection::Authorize(void* self, int action, const char* first, const char*, const char*,
                          const char*) {
    if (tServerStatement) {
        return SQLITE_OK;
    }
    if (action == SQLITE_READ && tTablesRead != nullptr && first != nullptr) {
        tTablesRead->insert(first);
    }
    if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) {
        return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && !IsReadOnlyPragma(first)) {
        static_cast<Connection*>(self)->FRefusedPragma = first ? first : "";
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

std::optional<std::string> Connection::Refusal() const {
    // Work that failed while the server was stopping was interrupted, by the
    // progress handler or by SQLite itself.
    if (FLimits.Interruptions() != FInterruptionsBefore) {
        return std::string("服务器正在停止, 语句已中断");
    }
    if (FTimedOut) {
        return "语句执行超时(" + std::to_string(FLimits.Timeout().count()) + "秒), 已中断";
    }
    if (!FRefusedPragma.empty()) {
        return "客户端SQL不能使用PRAGMA: " + FRefusedPragma;
    }
    return std::nullopt;
}

TablesReadRecorder::TablesReadRecorder() : FOuter(tTablesRead) {
    tTablesRead = &FTables;
}

TablesReadRecorder::~TablesReadRecorder() {
    tTablesRead = FOuter;
}

long long SchemaVersion(sqlite3* db) {
    return std::stoll("0" + ServerSetting(db, "PRAGMA schema_version"));
}

ServerDatabase::ServerDatabase(const std::string& path, bool demoData,
                               std::chrono::seconds statementTimeout)
    : FTemporary(TemporaryFolderFor(path)),
      FOpenName(FTemporary ? (FTemporary->Path() / "memory.db").string() : path),
      FLimits(statementTimeout) {
    FWriter = OpenConnection();
    sqlite3* db = FWriter->Handle();
    if (FTemporary) {
        ServerSetting(db, "PRAGMA synchronous = OFF");  // nothing to keep across a crash
    }
    // WAL: readers see the last commit and never block the writer, nor it them.
    if (ServerSetting(db, "PRAGMA journal_mode = WAL") != "wal") {
        throw std::runtime_error("cannot switch the database " + FOpenName + " to WAL mode");
    }
    ExecSql(db, kSchema);
    if (demoData) {
        ExecSql(db, kDemoData);
    }
    TrackAllTables(db);
    FTrackedSchema = SchemaVersion(db);
}

ServerDatabase::~ServerDatabase() = default;

std::unique_ptr<Connection> ServerDatabase::OpenConnection() const {
    return std::make_unique<Connection>(
        FOpenName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, FLimits);
}

void ServerDatabase::Read(const std::function<void(sqlite3*)>& work) {
    struct Lease {
        ServerDatabase& database;
        std::unique_ptr<Connection> reader;
        ~Lease() { database.ReturnReader(std::move(reader)); }
    } lease{*this, TakeReader()};
    lease.reader->Run(work);
}

std::unique_ptr<Connection> ServerDatabase::TakeReader() {
    platform::TMutexLock guard(FReadersLock);
    while (FIdleReaders.empty() && FOpenReaders >= kReaders) {
        FReaderFree.Wait(FReadersLock);
    }
    if (!FIdleReaders.empty()) {
        std::unique_ptr<Connection> reader = std::move(FIdleReaders.back());
        FIdleReaders.pop_back();
        return reader;
    }
    ++FOpenReaders;
    guard.Unlock();
    try {
        return std::make_unique<Connection>(FOpenName, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                                            FLimits);
    } catch (...) {
        guard.Lock();
        --FOpenReaders;
        FReaderFree.NotifyOne();
        throw;
    }
}

void ServerDatabase::ReturnReader(std::unique_ptr<Connection> reader) {
    {
        platform::TMutexLock guard(FReadersLock);
        FIdleReaders.push_back(std::move(reader));
    }
    FReaderFree.NotifyOne();
}

ServerDatabase::Interrupting::Interrupting(StatementLimits& limits) : FLimits(limits) {
    FLimits.BeginInterrupting();
}

ServerDatabase::Interrupting::~Interrupting() {
    FLimits.EndInterrupting();
}

ServerDatabase::Interrupting ServerDatabase::InterruptStatements() {
    return Interrupting(FLimits);
}

void ServerDatabase::TrackNewTables(long long seenSchema) {
    platform::TMutexLock guard(FLock);
    if (seenSchema == FTrackedSchema) {
        return;
    }
    FTrackedSchema = FWriter->Run([](sqlite3* db) {
        TrackAllTables(db);
        return SchemaVersion(db);
    });
}

void ServerDatabase::RecordSignIn(const std::string& userCode, const std::string& peer) {
    Run([&](sqlite3* db) {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO SignIns (UserCode, Peer) VALUES (?, ?)", -1, &raw,
                           nullptr);
        Statement statement(raw, &sqlite3_finalize);
        sqlite3_bind_text(raw, 1, userCode.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, peer.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(raw) != SQLITE_DONE) {
            throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
        }
    });
}

int ServerDatabase::SignInCount() {
    int count = 0;
    Read([&](sqlite3* db) {
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM SignIns", -1, &raw, nullptr);
        Statement statement(raw, &sqlite3_finalize);
        count = sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : 0;
    });
    return count;
}

}  // namespace tessaro::dataserver
