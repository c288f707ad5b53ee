// The SQLite database of the reference data server: one shared read-write
// connection used under a lock (writes, sign-ins), a small pool of read-only
// connections for queries, and further read-write connections for server
// transactions. The database runs in WAL mode, so readers and the writer do
// not block each other. Every connection refuses client SQL that would
// control transactions, change settings (PRAGMA) or attach files, and
// interrupts a request's statements when they outlast the time budget or the
// server stops.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace tessaro::platform {
class TempFolder;
}

namespace tessaro::dataserver {

// What every connection of one database shares: how long one request's
// statements may run, and the means to interrupt them all.
class StatementLimits {
  public:
    explicit StatementLimits(std::chrono::seconds timeout) : FTimeout(timeout) {}

    std::chrono::seconds Timeout() const { return FTimeout; }

    // Connections are known from opening to closing, so that they can be
    // interrupted from another thread.
    void Opened(sqlite3* db) EXCLUDES(FLock);
    void Closing(sqlite3* db) EXCLUDES(FLock);

    // Interrupts the statements running now; until EndInterrupting, every
    // statement that starts is interrupted as well.
    void BeginInterrupting() EXCLUDES(FLock);
    void EndInterrupting();
    bool Interrupting() const { return FInterrupting > 0; }
    // Counts BeginInterrupting calls: work that saw it change was interrupted.
    unsigned Interruptions() const { return FInterruptions; }

  private:
    const std::chrono::seconds FTimeout;
    std::atomic<int> FInterrupting{0};
    std::atomic<unsigned> FInterruptions{0};
    platform::TMutex FLock;  // keeps connections from closing while they are interrupted
    std::set<sqlite3*> FOpen GUARDED_BY(FLock);
};

// One SQLite connection with the server's guards installed.
class Connection {
  public:
    // Opens `path` with `openFlags` (sqlite3_open_v2); throws std::runtime_error.
    Connection(const std::string& path, int openFlags, StatementLimits& limits);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Handle() const { return FDb; }

    // Runs `work` with the connection, its statements within the time
    // budget. When a statement failed because it was interrupted or used a
    // PRAGMA, the error says so in clear text instead of SQLite's terse one.
    template <class Work>
    auto Run(Work&& work) {
        const Budget budget(*this);
        try {
            return work(FDb);
        } catch (const std::exception&) {
            if (auto why = Refusal()) {
                throw std::runtime_error(*why);
            }
            throw;
        }
    }

  private:
    // Arms the deadline for one piece of work and disarms it afterwards.
    class Budget {
      public:
        explicit Budget(Connection& connection);
        ~Budget();
        Budget(const Budget&) = delete;
        Budget& operator=(const Budget&) = delete;

      private:
        Connection& FConnection;
    };

    static int OnProgress(void* self);
    static int Authorize(void* self, int action, const char* first, const char* second,
                         const char* database, const char* trigger);
    std::optional<std::string> Refusal() const;

    StatementLimits& FLimits;
    sqlite3* FDb = nullptr;
    // Used by the thread that runs the work only (the progress handler and
    // the authorizer run on it too).
    std::chrono::steady_clock::time_point FDeadline = std::chrono::steady_clock::time_point::max();
    bool FTimedOut = false;
    unsigned FInterruptionsBefore = 0;
    std::string FRefusedPragma;
};

class ServerDatabase {
  public:
    // At most this many read-only connections are open at once; further
    // reads wait for one to come free.
    static constexpr std::size_t kReaders = 4;

    // Opens (creating when needed) the database file, switches it to WAL and
    // brings its schema up to date; ":memory:" gives a temporary database of
    // this object's own. With `demoData`, empty application tables receive a
    // few demo rows. A request's statements may run `statementTimeout`.
    explicit ServerDatabase(const std::string& path, bool demoData = false,
                            std::chrono::seconds statementTimeout = std::chrono::seconds(30));
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    // The file every connection opens (a temporary one for ":memory:").
    const std::string& FileName() const { return FOpenName; }

    // Runs `work` with the shared read-write connection while holding the
    // database lock.
    template <class Work>
    auto Run(Work&& work) EXCLUDES(FLock) {
        platform::TMutexLock guard(FLock);
        return FWriter->Run(std::forward<Work>(work));
    }

    // Runs `work` on a read-only connection of the pool: a slow query holds
    // up neither the writer nor the sign-ins.
    void Read(const std::function<void(sqlite3*)>& work) EXCLUDES(FReadersLock);

    // A further read-write connection to the same database, for work that
    // needs a transaction of its own.
    std::unique_ptr<Connection> OpenConnection() const;

    // Interrupts every running statement, and every statement started, until
    // the returned guard ends: stopping the server must not wait for a long
    // query.
    class Interrupting {
      public:
        explicit Interrupting(StatementLimits& limits);
        ~Interrupting();
        Interrupting(const Interrupting&) = delete;
        Interrupting& operator=(const Interrupting&) = delete;

      private:
        StatementLimits& FLimits;
    };
    [[nodiscard]] Interrupting InterruptStatements();

    // Tracks the versions of tables created since the schema had the version
    // `seenSchema` (by a client's statement or another program); nothing when
    // the tables were tracked at that version already.
    void TrackNewTables(long long seenSchema) EXCLUDES(FLock);

    // Records a successful sign-in (never its token or key).
    void RecordSignIn(const std::string& userCode, const std::string& peer);
    int SignInCount();

  private:
    std::unique_ptr<Connection> TakeReader() EXCLUDES(FReadersLock);
    void ReturnReader(std::unique_ptr<Connection> reader) EXCLUDES(FReadersLock);

    std::unique_ptr<platform::TempFolder> FTemporary;  // holds the ":memory:" database
    std::string FOpenName;                             // what the connections open
    mutable StatementLimits FLimits;                   // connections register themselves
    platform::TMutex FLock;
    std::unique_ptr<Connection> FWriter PT_GUARDED_BY(FLock);
    long long FTrackedSchema GUARDED_BY(FLock) =
        0;  // the schema's version when tables were tracked

    platform::TMutex FReadersLock;
    platform::TCondVar FReaderFree;  // a reader came free, or room for one more
    std::vector<std::unique_ptr<Connection>> FIdleReaders GUARDED_BY(FReadersLock);
    std::size_t FOpenReaders GUARDED_BY(FReadersLock) = 0;
};

// Collects the names of the tables that statements prepared on this thread
// read while it lives, so that a result can name what it depends on.
class TablesReadRecorder {
  public:
    TablesReadRecorder();
    ~TablesReadRecorder();
    TablesReadRecorder(const TablesReadRecorder&) = delete;
    TablesReadRecorder& operator=(const TablesReadRecorder&) = delete;

    const std::set<std::string>& Tables() const { return FTables; }

  private:
    std::set<std::string> FTables;
    std::set<std::string>* FOuter;
};

// The schema's version (PRAGMA schema_version): it changes with every
// change of a table, index or trigger definition.
long long SchemaVersion(sqlite3* db);

// Runs SQL text without parameters; throws std::runtime_error with SQLite's message.
void ExecSql(sqlite3* db, const std::string& sql);

// Runs one of the server's own transaction statements (BEGIN, COMMIT,
// SAVEPOINT, ...) like ExecSql. Every connection refuses such statements in
// any other SQL ("not authorized"): a client's statement must neither leave
// the shared connection inside a transaction nor end one the server holds.
void ExecTransactionControl(sqlite3* db, const std::string& sql);

}  // namespace tessaro::dataserver
