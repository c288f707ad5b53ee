/*
 * Wraps SQLite for the helpers: a connection opens an existing file read-write, a statement
 * prepares exactly one statement, binds values, steps and reads columns. A query reads every row
 * of its text into memory, decides each column's field type from its declared type or, for
 * expressions, from its first non-null value, converts the values to that type and appends them to
 * its table. TableColumns, QuoteIdentifier and FieldTypeOfDeclType serve the code that builds
 * statements from table and column names. Every failure is thrown as TLocalDbError with SQLite's
 * message appended.
 */
#include "helpers/LocalDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "platform/AsciiText.h"

namespace tessaro {
namespace {

// A busy file (another program writing it) is waited for this long.
constexpr int kBusyTimeoutMs = 5000;

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// What may follow the one statement of a text: blanks and empty statements.
bool OnlyBlanksAndSemicolons(std::string_view text) {
    // After "SELECT 1; ;" the tail is accepted; after "SELECT 1; SELECT 2" it is not.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return platform::IsBlankByte(c) || c == ';'; });
}

// The value as SQLite stores it, before the field type is known.
TFireValue StoredValue(sqlite3_stmt* statement, int column) {
    // SQLite types each value, not the column, so the kind is read per row; a null gives an empty
    // TFireValue.
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return TFireValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return TFireValue(sqlite3_column_double(statement, column));
        case SQLITE_TEXT:
            // The byte count keeps text with embedded zero bytes whole.
            return TFireValue(
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        case SQLITE_BLOB: {
            // A zero-length blob may come back as a null pointer, hence the empty string.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            return TFireValue(
                TFireBytes{bytes == nullptr ? std::string() : std::string(bytes, size)});
        }
        default:
            return {};
    }
}

bool IsIntegerType(TFieldType type) {
    using enum TFieldType;
    return type == ftLargeint || type == ftInteger || type == ftSmallint || type == ftAutoInc;
}

bool IsFloatType(TFieldType type) {
    using enum TFieldType;
    return type == ftFloat || type == ftCurrency || type == ftBCD;
}

// SQLite lets any column hold any kind of value; the field type decides how
// a value that fits it is presented (1 in a Boolean column is true).
TFireValue AsFieldValue(TFireValue stored, TFieldType type) {
    // Integers become true when nonzero; only the texts TRUE and FALSE, in any case, become
    // Booleans; anything else stays as stored.
    if (type == TFieldType::ftBoolean) {
        if (stored.Is<std::int64_t>()) {
            return TFireValue(stored.As<std::int64_t>() != 0);
        }
        if (stored.Is<std::string>()) {
            const std::string text = platform::UpperAscii(stored.As<std::string>());
            if (text == "TRUE" || text == "FALSE") {
                return TFireValue(text == "TRUE");
            }
        }
    } else if (IsFloatType(type) && stored.Is<std::int64_t>()) {
        // A float column holding the integer 3 presents it as 3.0.
        return TFireValue(static_cast<double>(stored.As<std::int64_t>()));
    } else if (IsIntegerType(type) && stored.Is<double>()) {
        const double value = stored.As<double>();
        // 5.0 becomes 5, while 5.5 or a value beyond the int64 range (about 9.22e18) stays a
        // double, so the cast never overflows.
        if (std::trunc(value) == value && std::abs(value) < 9.2e18) {
            return TFireValue(static_cast<std::int64_t>(value));
        }
    }
    return stored;
}

// A column without a declared type (an expression) takes the kind of its
// first non-null value.
TFieldType FieldTypeOfValues(const std::vector<std::vector<TFireValue>>& rows, std::size_t column) {
    // Null values are skipped; a column of only nulls, or with no rows, is text.
    for (const auto& row : rows) {
        const TFireValue& value = row[column];
        if (value.Is<std::int64_t>()) {
            return TFieldType::ftLargeint;
        }
        if (value.Is<double>()) {
            return TFieldType::ftFloat;
        }
        if (value.Is<TFireBytes>()) {
            return TFieldType::ftBlob;
        }
        if (value.Is<std::string>()) {
            return TFieldType::ftString;
        }
    }
    return TFieldType::ftString;
}

}  // namespace

TLocalConnection::~TLocalConnection() {
    Close();
}

void TLocalConnection::Open(const std::string& path) {
    // Closing first releases any earlier handle, so a connection can be reopened on another file.
    Close();
    sqlite3* handle = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file fails here instead of being created empty.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // When SQLite could not even allocate a handle there is no connection message, only the
        // one for the code.
        const std::string reason = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close_v2(handle);
        throw TLocalDbError("cannot open database " + path + ": " + reason);
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // Handle and path are stored before the check, because Run reaches the database through
    // Handle().
    FHandle = handle;
    FPath = path;
    try {
        // SQLite reads the file lazily: a file of another kind (an Access
        // database left from an older installation) shows itself here.
        Run("SELECT count(*) FROM sqlite_schema");
    } catch (const TLocalDbError& error) {
        // Closing clears handle and path, so a failed open leaves the connection closed.
        Close();
        throw TLocalDbError("cannot open database " + path + ": " + error.what());
    }
}

void TLocalConnection::Close() {
    if (FHandle != nullptr) {
        sqlite3_close_v2(FHandle);
        FHandle = nullptr;
    }
    FPath.clear();
}

sqlite3* TLocalConnection::Handle() const {
    // Callers get an exception instead of a null handle.
    if (FHandle == nullptr) {
        throw TLocalDbError("the database connection is closed");
    }
    return FHandle;
}

void TLocalConnection::Run(const std::string& sql) {
    // The temporary statement is finalized at the end of this line, after its last step.
    TLocalStatement(*this, sql).Execute();
}

TLocalStatement::TLocalStatement(const TLocalConnection& connection, const std::string& sql)
    : FDb(connection.Handle()) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(FDb, sql.c_str(), static_cast<int>(sql.size()), &FStatement, &tail) !=
        SQLITE_OK) {
        Fail("cannot prepare statement");
    }
    // Text holding only blanks or comments prepares successfully to a null statement.
    if (FStatement == nullptr) {
        throw TLocalDbError("no statement in the text");
    }
    if (tail != nullptr && !OnlyBlanksAndSemicolons(tail)) {
        // Finalized here because a constructor that throws never runs the destructor.
        sqlite3_finalize(FStatement);
        throw TLocalDbError("only one statement may be run at a time");
    }
}

TLocalStatement::~TLocalStatement() {
    sqlite3_finalize(FStatement);
}

void TLocalStatement::Fail(const std::string& what) const {
    throw TLocalDbError(what + ": " + sqlite3_errmsg(FDb));
}

void TLocalStatement::Bind(int index, const TFireValue& value) {
    // SQLITE_TRANSIENT makes SQLite copy text and bytes; BindRef's SQLITE_STATIC requires the
    // value to stay alive until the statement is reset or rebound.
    BindValue(index, value, SQLITE_TRANSIENT);
}

void TLocalStatement::BindRef(int index, const TFireValue& value) {
    BindValue(index, value, SQLITE_STATIC);
}

void TLocalStatement::BindValue(int index, const TFireValue& value, void (*lifetime)(void*)) {
    const TFireValue::Storage& stored = value.Get();
    int rc = SQLITE_OK;
    // Booleans are tested before integers and stored as 1 or 0.
    if (const auto* flag = std::get_if<bool>(&stored)) {
        rc = sqlite3_bind_int(FStatement, index, *flag ? 1 : 0);
    } else if (const auto* integer = std::get_if<std::int64_t>(&stored)) {
        rc = sqlite3_bind_int64(FStatement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&stored)) {
        rc = sqlite3_bind_double(FStatement, index, *real);
    } else if (const auto* bytes = std::get_if<TFireBytes>(&stored)) {
        rc = sqlite3_bind_blob64(FStatement, index, bytes->data.data(), bytes->data.size(),
                                 lifetime);
    } else if (const auto* text = std::get_if<std::string>(&stored)) {
        rc = sqlite3_bind_text64(FStatement, index, text->data(), text->size(), lifetime,
                                 SQLITE_UTF8);
    } else if (value.IsNull()) {
        rc = sqlite3_bind_null(FStatement, index);
    } else {
        // A date-time's text is made here, so it is always copied.
        const std::string dateText = value.AsText();
        rc = sqlite3_bind_text64(FStatement, index, dateText.data(), dateText.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) {
        Fail("cannot bind parameter " + std::to_string(index));
    }
}

bool TLocalStatement::Step() {
    const int rc = sqlite3_step(FStatement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc != SQLITE_DONE) {
        sqlite3_reset(FStatement);  // leaves no statement half run
        Fail("statement failed");
    }
    return false;
}

int TLocalStatement::Execute() {
    // Rows are stepped through and discarded; the result is sqlite3_changes of the connection.
    while (Step()) {
    }
    return sqlite3_changes(FDb);
}

void TLocalStatement::Reset() {
    // sqlite3_reset keeps the bound values, so the statement can run again with them.
    sqlite3_reset(FStatement);
}

int TLocalStatement::ColumnCount() const {
    return sqlite3_column_count(FStatement);
}

std::string TLocalStatement::ColumnName(int column) const {
    const char* name = sqlite3_column_name(FStatement, column);
    return name == nullptr ? std::string() : std::string(name);
}

std::string TLocalStatement::ColumnDeclType(int column) const {
    // Expressions have no declared type; the empty text tells OpenSQL to look at the values.
    const char* type = sqlite3_column_decltype(FStatement, column);
    return type == nullptr ? std::string() : std::string(type);
}

bool TLocalStatement::ColumnIsNull(int column) const {
    return sqlite3_column_type(FStatement, column) == SQLITE_NULL;
}

std::string TLocalStatement::ColumnText(int column) const {
    const unsigned char* text = sqlite3_column_text(FStatement, column);
    // A null value has no text and reads as "", the same as empty text; ColumnIsNull tells them
    // apart.
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(FStatement, column)));
}

TFireValue TLocalStatement::ColumnValue(int column, TFieldType type) const {
    return AsFieldValue(StoredValue(FStatement, column), type);
}

void TLocalQuery::OpenSQL(const std::string& sql) {
    Close();
    FSQL = sql;
    // Prepared after Close and the new FSQL, so a bad text leaves the query closed with that text
    // recorded.
    TLocalStatement statement(*FConnection, sql);
    const int width = statement.ColumnCount();
    std::vector<std::vector<TFireValue>> rows;
    while (statement.Step()) {
        auto& row = rows.emplace_back();
        for (int column = 0; column < width; ++column) {
            // Values are read raw (ftUnknown) because expression columns need all rows before
            // their type is known.
            row.push_back(statement.ColumnValue(column, TFieldType::ftUnknown));
        }
    }
    std::vector<TFireFieldDef> fields;
    for (int column = 0; column < width; ++column) {
        const std::string declType = statement.ColumnDeclType(column);
        fields.push_back({.Name = statement.ColumnName(column),
                          .DataType = declType.empty() ? FieldTypeOfValues(rows, column)
                                                       : FieldTypeOfDeclType(declType)});
    }
    // The fields are replaced before Open so the table opens with this column layout.
    FieldDefs() = fields;
    Open();
    // Rows are appended with cached updates off, then it is switched back on before First leaves
    // the cursor on the first row.
    SetCachedUpdates(false);
    for (auto& row : rows) {
        for (int column = 0; column < width; ++column) {
            // Converted only now that every column's type is fixed, e.g. 1 in a BOOLEAN column
            // becomes true.
            row[column] = AsFieldValue(std::move(row[column]), fields[column].DataType);
        }
        AppendRecord(std::move(row));
    }
    SetCachedUpdates(true);
    First();
}

std::vector<TLocalColumn> TableColumns(const TLocalConnection& connection, std::string_view table) {
    // The table name is bound as a parameter, so it needs no quoting.
    TLocalStatement statement(connection, "SELECT name, hidden FROM pragma_table_xinfo(?)");
    statement.Bind(1, TFireValue(std::string(table)));
    std::vector<TLocalColumn> columns;
    while (statement.Step()) {
        const std::string hidden = statement.ColumnText(1);
        // 1 marks the hidden columns of virtual tables, 2 and 3 generated ones.
        if (hidden == "1") {
            continue;
        }
        // Hidden values 2 and 3 are generated columns, kept but marked read-only.
        columns.push_back({.Name = statement.ColumnText(0), .ReadOnly = hidden != "0"});
    }
    // An unknown table yields no rows, so an empty list is reported as a missing table.
    if (columns.empty()) {
        throw TLocalDbError("no table named " + std::string(table));
    }
    return columns;
}

std::string QuoteIdentifier(std::string_view name) {
    // Embedded quotes are doubled: a"b becomes "a""b".
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

TFieldType FieldTypeOfDeclType(std::string_view declType) {
    using enum TFieldType;
    const std::string type = platform::UpperAscii(declType);
    // Tested before the affinity rules: "DECIMAL(10,2)" gives ftBCD, "BOOLEAN" ftBoolean, although
    // neither holds INT.
    if (Contains(type, "BOOL") || type == "BIT" || type == "YESNO") {
        return ftBoolean;
    }
    if (Contains(type, "MONEY") || Contains(type, "CURRENCY")) {
        return ftCurrency;
    }
    if (Contains(type, "DEC") || Contains(type, "NUMERIC")) {
        return ftBCD;
    }
    // SQLite's affinity rules, in their order.
    if (Contains(type, "INT")) {
        // "BIGINT" and any name containing INT, such as "POINT", give ftLargeint.
        return ftLargeint;
    }
    if (Contains(type, "CHAR") || Contains(type, "CLOB") || Contains(type, "TEXT")) {
        return ftString;
    }
    if (Contains(type, "BLOB")) {
        return ftBlob;
    }
    // FLOA matches FLOAT, DOUB matches DOUBLE.
    if (Contains(type, "REAL") || Contains(type, "FLOA") || Contains(type, "DOUB")) {
        return ftFloat;
    }
    // Dates and the other numeric-affinity names hold text as written.
    return ftString;
}

}  // namespace tessaro
