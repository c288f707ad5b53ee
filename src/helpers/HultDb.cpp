// Hult's local database functions: finding, opening and compacting the
// database file, and the small query helpers that answer with a failure
// value instead of throwing.
#include "helpers/Hultu.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/DurableFile.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The program folder's "<name>.mdb", else its "<name>.db"; empty when neither.
std::string FindDatabaseFile(const std::string& fileName) {
    // Looks only in the folder that ExeFilePath returns, and tries ".mdb" before ".db", so when
    // both exist the ".mdb" file is used. For "stock" the candidates are <folder>/stock.mdb and
    // then <folder>/stock.db.
    const fs::path folder = Hult::ExeFilePath();
    for (const char* extension : {".mdb", ".db"}) {
        const fs::path candidate = folder / (fileName + extension);
        // The error_code overload keeps a folder that cannot be examined from throwing; such a
        // candidate just counts as absent.
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            return candidate.string();
        }
    }
    return {};
}

// Runs `work`; an error becomes `failure` with its text kept on the connection.
template <class Result, class Work>
Result Guarded(TLocalConnection& connection, Result failure, Work&& work) {
    // Only std::exception and its subclasses become the failure value; anything else passes on to
    // the caller. A success clears the last error, so after each call of this helper the
    // connection's error text belongs to that call.
    try {
        Result result = work();
        connection.ClearLastError();
        return result;
    } catch (const std::exception& error) {
        connection.SetLastError(error.what());
        return failure;
    }
}

int RunStatement(TLocalConnection& connection, const std::string& sql) {
    TLocalStatement statement(connection, sql);
    // A statement with result columns is refused before it runs, so ExecSQL cannot be used as a
    // query; the refusal becomes ExecSQL's -1.
    if (statement.ColumnCount() > 0) {
        throw TLocalDbError("the statement returns rows");
    }
    return statement.Execute();
}

std::string FirstValue(TLocalConnection& connection, const std::string& sql) {
    TLocalStatement statement(connection, sql);
    // Only the first column of the first row is read. No row gives an empty string, which looks
    // the same as an empty value or, through ExecScalar, a failure.
    return statement.Step() ? statement.ColumnText(0) : std::string();
}

// Calls `onRow` for every row of `sql`, which must have at least `columns` columns.
template <class OnRow>
void ForEachRow(TLocalConnection& connection, const std::string& sql, int columns, OnRow&& onRow) {
    TLocalStatement statement(connection, sql);
    // The column count is checked before any row is stepped, so a query that is too narrow fails
    // without calling onRow at all.
    if (statement.ColumnCount() < columns) {
        throw TLocalDbError("the query must return at least " + std::to_string(columns) +
                            " columns");
    }
    while (statement.Step()) {
        onRow(statement);
    }
}

// VACUUM INTO a fresh copy beside the file, then the copy over the file in
// one rename: a crash leaves either the old file or the compact one.
void CompactInto(const fs::path& source, const fs::path& copy) {
    // Without an error_code this remove throws when it fails, and that happens before the try, so
    // no cleanup runs for a copy that was never made.
    fs::remove(copy);  // VACUUM INTO refuses an existing file
    try {
        {
            // The statement and then the connection are destroyed when this inner block ends,
            // which is before the rename replaces the source.
            TLocalConnection connection;
            connection.Open(source.string());
            TLocalStatement vacuum(connection, "VACUUM INTO ?");
            vacuum.Bind(1, TFireValue(copy.string()));
            vacuum.Execute();
        }
        platform::DurableRename(copy.string(), source.string());
    } catch (...) {
        // The error_code overload keeps a failed cleanup from throwing over the original error,
        // which is then rethrown unchanged.
        std::error_code ignored;
        fs::remove(copy, ignored);
        throw;
    }
}

}  // namespace

bool Hult::DBConnect(const std::string& fileName, const std::string& /*passwd*/,
                     TLocalConnection& Conn, std::string& DataFile) {
    // DataFile is an out parameter: the caller gets the path that was found, even when the open
    // below then fails.
    DataFile = FindDatabaseFile(fileName);
    if (DataFile.empty()) {
        // A missing database is not reported as false: the warning is shown and the whole process
        // ends with exit status 0.
        ShowDialog(kMissingDatabaseText, "WARNING", "");
        std::exit(0);
    }
    // Closing first lets the same connection be pointed at the file again; the password argument
    // is not used.
    Conn.Close();
    return Guarded(Conn, false, [&] {
        Conn.Open(DataFile);
        return Conn.Connected();
    });
}

bool Hult::DBCompact(const std::string& fileName, const std::string& /*Passwd*/) {
    const std::string source = FindDatabaseFile(fileName);
    if (source.empty()) {
        return false;
    }
    try {
        // The copy is "<name>x.db" in the program folder (for example "stock" gives stockx.db)
        // whatever the source's extension; the rename then puts it back under the source's own
        // name.
        CompactInto(source, fs::path(ExeFilePath()) / (fileName + "x.db"));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<TLocalQuery> Hult::OpenQuery(TLocalConnection& AConn, const std::string& SQL) {
    // On failure the result is null and the error text is on AConn.
    return Guarded(AConn, std::unique_ptr<TLocalQuery>(), [&] {
        auto query = std::make_unique<TLocalQuery>(AConn);
        query->OpenSQL(SQL);
        return query;
    });
}

bool Hult::OpenQuery(TLocalQuery& Query, const std::string& SQL) {
    return Guarded(Query.Connection(), false, [&] {
        Query.OpenSQL(SQL);
        return true;
    });
}

int Hult::ExecSQL(TLocalQuery& Query, const std::string& SQL) {
    return ExecSQL(Query.Connection(), SQL);
}

int Hult::ExecSQL(TLocalConnection& AConn, const std::string& SQL) {
    // -1 marks a failure, including a statement that returns rows; otherwise the value is whatever
    // Execute returns.
    return Guarded(AConn, -1, [&] { return RunStatement(AConn, SQL); });
}

std::string Hult::ExecScalar(TLocalQuery& Query, const std::string& SQL) {
    return ExecScalar(Query.Connection(), SQL);
}

std::string Hult::ExecScalar(TLocalConnection& AConn, const std::string& SQL) {
    return Guarded(AConn, std::string(), [&] { return FirstValue(AConn, SQL); });
}

int Hult::RecordCount(TLocalConnection& AConn, const std::string& SQL) {
    // For example, "42" gives 42, while "42.0", "4x" or a number beyond the int range gives 0 with
    // "not an integer: ..." as the last error.
    const std::string text = ExecScalar(AConn, SQL);
    int count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size()) {
        // An empty text means no row or a failed query; then ExecScalar's own error state is left
        // as it is and only 0 is returned.
        if (!text.empty()) {
            AConn.SetLastError("not an integer: " + text);
        }
        return 0;
    }
    return count;
}

bool Hult::AddItems(TLocalConnection& Conn, const std::string& SQL,
                    std::vector<std::string>& AItem) {
    // Cleared up front so the result never mixes with the vector's earlier content.
    AItem.clear();
    const bool done = Guarded(Conn, false, [&] {
        ForEachRow(Conn, SQL, 1,
                   [&](const TLocalStatement& row) { AItem.push_back(row.ColumnText(0)); });
        return true;
    });
    if (!done) {
        AItem.clear();  // no half list
    }
    return done;
}

bool Hult::AddItems(TLocalConnection& Conn, const std::string& SQL, std::vector<std::string>& AItem,
                    std::vector<std::string>& AKey) {
    AItem.clear();
    AKey.clear();
    const bool done = Guarded(Conn, false, [&] {
        ForEachRow(Conn, SQL, 2, [&](const TLocalStatement& row) {
            AItem.push_back(row.ColumnText(0));
            AKey.push_back(row.ColumnText(1));
        });
        return true;
    });
    if (!done) {
        AItem.clear();
        AKey.clear();
    }
    return done;
}

std::optional<std::vector<std::string>> Hult::DBKeyVal(TLocalConnection& Conn,
                                                       const std::string& SQL) {
    using TLines = std::optional<std::vector<std::string>>;
    // Each row becomes one "key=value" line built from its first two columns. An empty vector
    // means the query found no rows, while nullopt means the query failed.
    return Guarded(Conn, TLines(), [&] {
        std::vector<std::string> lines;
        ForEachRow(Conn, SQL, 2, [&](const TLocalStatement& row) {
            lines.push_back(row.ColumnText(0) + "=" + row.ColumnText(1));
        });
        return TLines(std::move(lines));
    });
}

}  // namespace tessaro
