/*
 * Keeps a change counter for each ordinary table in the TableVersions table, raised by AFTER
 * INSERT, UPDATE and DELETE triggers, so that a query's result can later be checked for staleness.
 * TrackAllTables must run first to create the table, its rows and the triggers. Around a query,
 * ReadTableVersions snapshots the schema version and every counter, and StampFor keeps only the
 * counters of the tables the query read. StillCurrent later compares that stamp against the live
 * values.
 */
#include "dataserver/TableVersions.h"

#include <stdexcept>

#include "dataserver/ServerDatabase.h"
#include "dataserver/SqliteTable.h"
#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

constexpr const char* kVersionTable = "TableVersions";

// COLLATE NOCASE makes "Orders" and "orders" one row, for INSERT OR IGNORE and for every lookup by
// Name.
constexpr const char* kVersionSchema =
    "CREATE TABLE IF NOT EXISTS TableVersions ("
    "Name TEXT PRIMARY KEY COLLATE NOCASE, Version INTEGER NOT NULL DEFAULT 0)";

// The three triggers of one table and its row, all created only when missing.
std::string TrackingSql(const std::string& table) {
    // INSERT OR IGNORE keeps an existing counter, so running TrackAllTables again never resets
    // versions to 0; the name is a quoted literal because trigger bodies cannot take bound values.
    std::string sql =
        "INSERT OR IGNORE INTO TableVersions (Name, Version) VALUES (" + QuoteText(table) + ", 0);";
    for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
        // Trigger names hold the change and the table, e.g. "TableVersion UPDATE Orders", so each
        // table gets three distinct triggers that IF NOT EXISTS skips on a rerun.
        sql += "CREATE TRIGGER IF NOT EXISTS " +
               QuoteIdentifier("TableVersion " + std::string(change) + " " + table) + " AFTER " +
               change + " ON " + QuoteIdentifier(table) +
               " BEGIN UPDATE TableVersions SET Version = Version + 1 WHERE Name = " +
               QuoteText(table) + "; END;";
    }
    return sql;
}

std::vector<std::string> OrdinaryTables(sqlite3* db) {
    // The underscore is escaped because it is a LIKE wildcard; excluding TableVersions keeps
    // triggers off the counter table itself.
    Statement list = Prepare(db,
                             "SELECT name FROM sqlite_master WHERE type = 'table' "
                             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> ?");
    sqlite3_bind_text(list.get(), 1, kVersionTable, -1, SQLITE_STATIC);
    std::vector<std::string> names;
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
        names.push_back(ColumnText(list.get(), 0));
    }
    return names;
}

bool IsOrdinaryMainTable(sqlite3* db, const std::string& name) {
    Statement find =
        Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    sqlite3_bind_text(find.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(find.get()) == SQLITE_ROW;
}

bool IsTemporaryTable(sqlite3* db, const std::string& name) {
    Statement find = Prepare(
        db, "SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    sqlite3_bind_text(find.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(find.get()) == SQLITE_ROW;
}

}  // namespace

void TrackAllTables(sqlite3* db) {
    ExecSql(db, kVersionSchema);
    for (const std::string& table : OrdinaryTables(db)) {
        ExecSql(db, TrackingSql(table));
    }
}

TableVersionSnapshot ReadTableVersions(sqlite3* db) {
    TableVersionSnapshot snapshot;
    snapshot.schema = SchemaVersion(db);
    Statement read = Prepare(db, "SELECT Name, Version FROM TableVersions");
    while (sqlite3_step(read.get()) == SQLITE_ROW) {
        // Keys are lower-cased so that StampFor's lower-cased lookup finds them whatever case the
        // query used.
        snapshot.tables.emplace(platform::LowerAscii(ColumnText(read.get(), 0)),
                                sqlite3_column_int64(read.get(), 1));
    }
    return snapshot;
}

std::optional<TableStamp> StampFor(sqlite3* db, const TableVersionSnapshot& before,
                                   const std::set<std::string>& tablesRead) {
    TableStamp stamp{before.schema, {}};
    for (const std::string& name : tablesRead) {
        if (platform::EqualIgnoringAsciiCase(name, kVersionTable)) {
            continue;  // read to make the stamp itself
        }
        // A tracked table adds its counter; a real main or temporary table without a counter
        // cannot be watched, so there is no stamp; a name found in neither catalog adds nothing.
        if (const auto tracked = before.tables.find(platform::LowerAscii(name));
            tracked != before.tables.end()) {
            stamp.tables.emplace_back(tracked->first, tracked->second);
        } else if (IsOrdinaryMainTable(db, name) || IsTemporaryTable(db, name)) {
            return std::nullopt;
        }
    }
    return stamp;
}

bool StillCurrent(sqlite3* db, const TableStamp& stamp) {
    // Checked first, so a changed schema makes the stamp stale without reading any counter.
    if (SchemaVersion(db) != stamp.schema) {
        return false;
    }
    Statement read = Prepare(db, "SELECT Version FROM TableVersions WHERE Name = ?");
    for (const auto& [table, version] : stamp.tables) {
        // One statement is reused, reset before each bind; a missing row or a changed counter
        // makes the stamp stale.
        sqlite3_reset(read.get());
        sqlite3_bind_text(read.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(read.get()) != SQLITE_ROW ||
            sqlite3_column_int64(read.get(), 0) != version) {
            return false;
        }
    }
    return true;
}

}  // namespace tessaro::dataserver
