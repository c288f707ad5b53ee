// Versions of the database's tables, kept by the database itself: every
// table carries triggers that raise its row of "TableVersions" on each
// insert, update and delete, whoever writes (this server, `--add-order`, an
// operator's tool or another program on the same file). A result read from
// some tables is still what its query would give while those tables, and the
// schema, keep the versions they had before it was read; the server cache
// serves a result only then.
#pragma once

#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::dataserver {

// The versions a result was read at.
struct TableStamp {
    long long schema = 0;
    std::vector<std::pair<std::string, long long>> tables;  // name, version

    bool operator==(const TableStamp&) const = default;
};

// Every tracked table's version and the schema's, as read at one moment.
struct TableVersionSnapshot {
    long long schema = 0;
    std::map<std::string, long long> tables;  // names as the schema spells them
};

// Creates the version table and the triggers of every ordinary table that
// lacks them (a server's own work; run on a read-write connection).
void TrackAllTables(sqlite3* db);

TableVersionSnapshot ReadTableVersions(sqlite3* db);

// The stamp of a result whose statements read `tablesRead`, given the
// versions read before they ran. Empty when a table it read is not tracked
// (created since the tables were last tracked, or temporary): such a result
// cannot be known to stay current. Names that are no ordinary table
// (sqlite_master, table-valued pragmas) change only with the schema.
std::optional<TableStamp> StampFor(sqlite3* db, const TableVersionSnapshot& before,
                                   const std::set<std::string>& tablesRead);

// Whether every table of the stamp, and the schema, still has its version.
bool StillCurrent(sqlite3* db, const TableStamp& stamp);

}  // namespace tessaro::dataserver
