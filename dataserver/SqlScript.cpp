/*
 * Runs request SQL through the SQLite C API. Atomically picks a transaction or a savepoint from
 * the connection's autocommit state. ForEachStatement prepares a script one statement at a time,
 * and RunScript binds the request parameters, steps or reads each statement and totals the changed
 * rows, which CheckRowLimits then judges. The other helpers convert tables and values for replies,
 * and decide whether a RawSQL must be decoded before it is translated.
 */
#include "dataserver/SqlScript.h"

#include <cctype>
#include <stdexcept>

#include "dataserver/ServerDatabase.h"
#include "dataserver/SqlTranslate.h"
#include "dataserver/SqliteTable.h"
#include "fire/FireCrypto.h"
#include "fire/FireStreamString.h"
#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

// Base64 comes in groups of four characters, so an empty text or one of the wrong length fails
// before the character scan.
bool IsBase64Text(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    for (const char c : text) {
        if (!platform::IsAsciiAlnum(c) && c != '+' && c != '/' && c != '=') {
            return false;
        }
    }
    return true;
}

// Only the first statement of `sql` is prepared. `raw` stays null for text that holds only white
// space or a comment, and such text counts as not preparing.
bool Prepares(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    sqlite3_finalize(raw);
    return rc == SQLITE_OK && raw != nullptr;
}

}  // namespace

void Atomically(sqlite3* db, const std::function<void()>& work) {
    // Autocommit is off only while a transaction is open on this connection, here a server
    // transaction. A nested BEGIN would fail there, so a named savepoint is used instead.
    const bool inTransaction = sqlite3_get_autocommit(db) == 0;
    // IMMEDIATE takes the write lock up front: a statement that reads first
    // and writes later cannot fail halfway on a lock another writer holds.
    ExecTransactionControl(db, inTransaction ? "SAVEPOINT request" : "BEGIN IMMEDIATE");
    try {
        work();
        ExecTransactionControl(db, inTransaction ? "RELEASE request" : "COMMIT");
    } catch (...) {
        // After some errors (a full disk) SQLite has rolled back already.
        if (sqlite3_get_autocommit(db) == 0) {
            ExecTransactionControl(
                db, inTransaction ? "ROLLBACK TO request; RELEASE request" : "ROLLBACK");
        }
        throw;
    }
}

void ForEachStatement(sqlite3* db, std::string_view script,
                      const std::function<void(sqlite3_stmt*)>& run) {
    const char* at = script.data();
    const char* const end = script.data() + script.size();
    while (at < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // The explicit byte count limits the parse to the view, so the script does not need a
        // terminating null.
        if (sqlite3_prepare_v2(db, at, static_cast<int>(end - at), &raw, &tail) != SQLITE_OK) {
            throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
        }
        // Owned before `run` is called, so the statement is finalized even when `run` throws.
        Statement statement(raw, &sqlite3_finalize);
        // `tail` points just past the compiled statement, so the loop ends once the script is used
        // up.
        at = tail;
        if (raw != nullptr) {  // null for white space or a comment
            run(raw);
        }
    }
}

long long StepToEnd(sqlite3* db, sqlite3_stmt* statement) {
    int rc = SQLITE_ROW;
    // Rows are discarded. Stepping stops at the first result other than SQLITE_ROW.
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(statement);
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    // sqlite3_changes() keeps the count of the last writing statement, so a
    // statement that only reads reports 0 itself.
    return sqlite3_stmt_readonly(statement) ? 0 : sqlite3_changes64(db);
}

long long RunScript(sqlite3* db, std::string_view script, const Json& params,
                    const std::function<void(TFireMemTable&)>& onRows) {
    long long touched = 0;
    ForEachStatement(db, script, [&](sqlite3_stmt* statement) {
        BindRequestParams(statement, params);
        // Statements without result columns are only stepped. The others are read through
        // ReadRows.
        if (sqlite3_column_count(statement) == 0) {
            touched += StepToEnd(db, statement);
            return;
        }
        TFireMemTable rows = ReadRows(db, statement);
        // A writing statement that returns columns adds its changes too. For example, an UPDATE
        // ... RETURNING that returns 3 rows adds 3.
        if (!sqlite3_stmt_readonly(statement)) {
            touched += sqlite3_changes64(db);  // "... RETURNING"
        }
        onRows(rows);
    });
    return touched;
}

void CheckRowLimits(const Json& entry, long long touched) {
    // A MaxCount that is missing, not an integer or negative sets no limit. With MaxCount 5,
    // touching 6 rows throws.
    const auto maxCount = entry.find("MaxCount");
    if (maxCount != entry.end() && maxCount->is_number_integer() &&
        maxCount->get<long long>() >= 0 && touched > maxCount->get<long long>()) {
        throw std::runtime_error("语句影响了" + std::to_string(touched) + "行,超过上限" +
                                 std::to_string(maxCount->get<long long>()));
    }
    // Only the text "true" turns on the exactly-one rule. With it, touching 0 or 2 rows throws.
    if (JsonText(entry, "MustOne") == "true" && touched != 1) {
        throw std::runtime_error("语句影响了" + std::to_string(touched) + "行,必须恰好一行");
    }
}

std::string SnapshotBase64(TFireMemTable& table) {
    // Meta is stored along with data, so the snapshot carries the column definitions as well as
    // the rows.
    table.SetStoreItems(siMeta | siData);
    return Base64Encode(table.SaveToSnapshot(), true);
}

Json ValueToJson(const TFireValue& value) {
    // Types are tested in the order null, bool, integer, double, bytes, date-time. Anything else
    // is read as a string.
    if (value.IsNull()) {
        return nullptr;
    }
    if (value.Is<bool>()) {
        return value.As<bool>();
    }
    if (value.Is<std::int64_t>()) {
        return value.As<std::int64_t>();
    }
    if (value.Is<double>()) {
        return value.As<double>();
    }
    if (value.Is<TFireBytes>()) {
        return Base64Encode(value.As<TFireBytes>().data, false);
    }
    if (value.Is<TFireDateTime>()) {
        return DateTimeText(value.As<TFireDateTime>());
    }
    return value.As<std::string>();
}

std::string RequestStatementText(sqlite3* db, const std::string& rawSql) {
    // The translated plain text is the answer unless decoding below succeeds.
    std::string asItIs = TranslateSql(rawSql);
    // Short-circuit order: text that is not Base64-shaped is returned without a trial prepare.
    if (!IsBase64Text(rawSql) || Prepares(db, asItIs)) {
        return asItIs;
    }
    try {
        const std::string decoded = DecodeSQL(rawSql);
        if (IsValidUtf8(decoded)) {
            return TranslateSql(decoded);
        }
    } catch (const std::runtime_error&) {
        // Not encoded after all: taken as it is below.
    }
    return asItIs;
}

std::string RequestTranId(const Json& datas) {
    std::string tranId;
    // The first entry sets the identifier, and each later one must match it. An empty Datas gives
    // an empty identifier.
    for (std::size_t i = 0; i < datas.size(); ++i) {
        const std::string entryTranId = JsonText(datas[i], "TranID");
        if (i > 0 && entryTranId != tranId) {
            throw std::runtime_error("同一请求的TranID不一致");
        }
        tranId = entryTranId;
    }
    return tranId;
}

Json RequestParams(const Json& entry) {
    const auto params = entry.find("Params");
    // A Params value that is not an array is treated as absent.
    return params != entry.end() && params->is_array() ? *params : Json::array();
}

}  // namespace tessaro::dataserver
