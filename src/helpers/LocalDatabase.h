// The local database of the helper class: a SQLite file reached through a
// connection and queries that own their handles. Values always travel as
// bound parameters; table and column names that reach statement text are
// first checked against the table's real columns and then quoted.
//
// A connection belongs to one thread at a time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fire/FireMemTable.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro {

// A failure of the local database: the file cannot be opened, a statement
// does not compile or fails, a name is not a column of the table.
class TLocalDbError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TLocalConnection {
  public:
    TLocalConnection() = default;
    ~TLocalConnection();
    TLocalConnection(const TLocalConnection&) = delete;
    TLocalConnection& operator=(const TLocalConnection&) = delete;

    // Opens an existing database file for reading and writing; never creates
    // one. Throws TLocalDbError, also for a file that is not a database.
    void Open(const std::string& path);
    void Close();
    bool Connected() const { return FHandle != nullptr; }
    const std::string& Path() const { return FPath; }
    // The open handle; throws TLocalDbError when closed.
    sqlite3* Handle() const;

    // What the most recent failing call on this connection said; functions
    // whose result alone cannot tell why (false, -1, empty text) leave it here.
    const std::string& LastError() const { return FLastError; }
    void SetLastError(std::string text) { FLastError = std::move(text); }
    void ClearLastError() { FLastError.clear(); }

    // Runs statements that take no parameters (BEGIN, SAVEPOINT, ...).
    void Run(const std::string& sql);

  private:
    sqlite3* FHandle = nullptr;
    std::string FPath;
    std::string FLastError;
};

// One prepared statement. Parameters are numbered from 1 in the order of
// their "?" in the text.
class TLocalStatement {
  public:
    // Compiles exactly one statement; trailing text other than white space
    // or a ";" is refused, so that no second statement rides along.
    TLocalStatement(const TLocalConnection& connection, const std::string& sql);
    ~TLocalStatement();
    TLocalStatement(const TLocalStatement&) = delete;
    TLocalStatement& operator=(const TLocalStatement&) = delete;

    // Booleans are bound as 1 or 0, date-times as "yyyy-mm-dd hh:mm:ss".
    void Bind(int index, const TFireValue& value);
    // The same without a copy of text and bytes: `value` must stay alive and
    // unchanged until the statement has been stepped for the last time with it.
    void BindRef(int index, const TFireValue& value);
    // Steps once: true while a row is at hand.
    bool Step();
    // Steps to the end and returns the rows this statement changed.
    int Execute();
    // Ready to run again; the bound values stay.
    void Reset();

    int ColumnCount() const;
    std::string ColumnName(int column) const;
    // The column's declared type ("" for an expression).
    std::string ColumnDeclType(int column) const;
    bool ColumnIsNull(int column) const;
    std::string ColumnText(int column) const;
    // The current row's value of the column as a value of the field type.
    TFireValue ColumnValue(int column, TFieldType type) const;

  private:
    [[noreturn]] void Fail(const std::string& what) const;
    void BindValue(int index, const TFireValue& value, void (*lifetime)(void*));

    sqlite3* FDb;
    sqlite3_stmt* FStatement = nullptr;
};

// A query: the rows of one statement loaded into an in-memory table, so that
// the dataset helpers (ToJson, DBUpdate, ...) read it like any other table.
class TLocalQuery : public TFireMemTable {
  public:
    explicit TLocalQuery(TLocalConnection& connection) : FConnection(&connection) {}

    TLocalConnection& Connection() const { return *FConnection; }
    const std::string& SQL() const { return FSQL; }

    // Runs `sql` and replaces fields and rows by its result; the cursor is
    // on the first row. Throws TLocalDbError and leaves the table closed.
    void OpenSQL(const std::string& sql);

  private:
    TLocalConnection* FConnection;
    std::string FSQL;
};

// A column of a table as the database describes it.
struct TLocalColumn {
    std::string Name;
    bool ReadOnly = false;  // a generated column
};

// The columns of `table` in their order; throws TLocalDbError when no table
// (or view) of that name exists. The name itself travels as a parameter.
std::vector<TLocalColumn> TableColumns(const TLocalConnection& connection, std::string_view table);

// `name` as a quoted SQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// The field type a column of this declared type is read as (SQLite's own
// affinity rules, with Boolean, currency, decimal and date types kept apart).
TFieldType FieldTypeOfDeclType(std::string_view declType);

}  // namespace tessaro
