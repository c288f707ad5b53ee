/*
 * Serves the three dataset routes that AddDatasetRoutes registers. OpenDatas runs each query entry
 * of a request's "Datas" array, on a read-only pooled connection or inside the request's server
 * transaction. It returns each result as an inline Base64 snapshot or as a published file, and may
 * serve or keep the whole reply in the server cache under a table-version stamp. SaveDatas and
 * SaveDataAll parse the same "Datas" array and apply every entry inside one Atomically block. Each
 * change log goes through a ChangeApplier, which checks table and column names against
 * sqlite_master before building SQL. SaveDatas then reads the saved rows back.
 */
#include "dataserver/DatasetService.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "dataserver/SqlScript.h"
#include "dataserver/SqlTranslate.h"
#include "dataserver/SqliteTable.h"
#include "dataserver/TableVersions.h"
#include "fire/FireCrypto.h"
#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

// A statement or key without blanks around it and without the ";" that end it.
std::string TrimBlanksAndTrailingSemicolons(std::string_view text) {
    while (!text.empty() && (platform::IsBlankByte(text.back()) || text.back() == ';')) {
        text.remove_suffix(1);
    }
    return std::string(platform::Trim(text));
}

// SQL of a request: transport-decoded, then translated for SQLite.
std::string RequestSql(const std::string& encoded) {
    // Trailing semicolons must go before translation and wrapping, because OpenEntry embeds this
    // text inside "SELECT * FROM (...)" and "SELECT COUNT(*) FROM (...)".
    return TranslateSql(TrimBlanksAndTrailingSemicolons(DecodeSQL(encoded)));
}

// One open entry of "Datas": runs the query (a page of it when asked) and
// describes the result.
Json OpenEntry(DataServer& server, sqlite3* db, const Json& entry) {
    const std::string sql = RequestSql(JsonText(entry, "OpenSQL"));
    const long long pageSize = JsonInt(entry, "PageSize");
    const long long pageIndex = JsonInt(entry, "PageIndex");
    // Paging needs both a positive page size and a page index from 1 up; any other pair returns
    // the whole query.
    const bool paged = pageSize > 0 && pageIndex >= 1;
    const Json params = entry.contains("Params") ? entry["Params"] : Json::array();

    // A page is taken by wrapping the query. PageSize 20 with PageIndex 3 gives LIMIT 20 OFFSET
    // 40, which covers rows 41 to 60.
    Statement query =
        Prepare(db, paged ? "SELECT * FROM (" + sql + ") LIMIT " + std::to_string(pageSize) +
                                " OFFSET " + std::to_string((pageIndex - 1) * pageSize)
                          : sql);
    // The check runs on the prepared, possibly wrapped, statement, so a statement that writes is
    // refused before anything is bound or stepped.
    if (!sqlite3_stmt_readonly(query.get())) {
        throw std::runtime_error("打开数据只能执行查询语句");
    }
    BindRequestParams(query.get(), params);
    TFireMemTable table = ReadRows(db, query.get());

    Json out;
    if (paged) {
        // The total counts the unpaged query with the same parameters, so the client learns how
        // many pages there are.
        Statement count = Prepare(db, "SELECT COUNT(*) FROM (" + sql + ")");
        BindRequestParams(count.get(), params);
        sqlite3_step(count.get());
        out["OutTotal"] = sqlite3_column_int64(count.get(), 0);
    }
    out["OutCount"] = table.RecordCount();
    table.SetStoreItems(siMeta | siData);
    const std::string snapshot = table.SaveToSnapshot();
    // Only a row count strictly above fileRowsAbove goes to a file. A result with exactly that
    // many rows still travels inline as "data0".
    if (static_cast<std::size_t>(table.RecordCount()) > server.Settings().fileRowsAbove) {
        out["OutMode"] = "filestream";
        out["OutFileGuid"] = server.PublishResultFile(snapshot);
    } else {
        out["OutMode"] = "stream";
        out["data0"] = Base64Encode(snapshot, true);
    }
    return out;
}

// Opens only read: outside a server transaction they run on a read-only
// connection of the pool, so a slow query holds up neither writes nor
// sign-ins.
void RunRead(DataServer& server, const std::string& tranId,
             const std::function<void(sqlite3*)>& work) {
    if (tranId.empty()) {
        server.Database().Read(work);
    } else {
        server.RunDatabase(tranId, work);
    }
}

// A cached reply under `key` while the tables it was read from are as they
// were; a reply they have outgrown is dropped.
std::optional<std::string> CurrentCachedReply(DataServer& server, const std::string& key) {
    // A reply with no stamp is served as it is. Only a stamped reply is checked against the
    // current table versions, on a read connection.
    auto cached = server.Cache().Read(key);
    if (!cached) {
        return std::nullopt;
    }
    if (cached->stamp) {
        bool current = false;
        server.Database().Read([&](sqlite3* db) { current = StillCurrent(db, *cached->stamp); });
        if (!current) {
            server.Cache().Expire(key);
            return std::nullopt;
        }
    }
    return std::move(cached->value);
}

FireReply OpenDatas(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const auto datas = body.find("Datas");
    // A missing or non-array "Datas" is answered with a failure reply rather than an exception.
    if (datas == body.end() || !datas->is_array()) {
        return FireReply::Fail("请求缺少Datas");
    }
    const std::string tranId = RequestTranId(*datas);
    // Inside a server transaction the rows may be uncommitted: such a reply
    // is neither served from nor kept in the cache.
    const std::string cacheKey = tranId.empty() ? JsonText(body, "Cache") : "";
    if (!cacheKey.empty()) {
        if (auto cached = CurrentCachedReply(server, cacheKey)) {
            return FireReply::Ok(std::move(*cached));
        }
    }
    Json out;
    Json& results = out["Datas"] = Json::array();
    bool hasFile = false;
    TableVersionSnapshot before;
    std::optional<TableStamp> stamp;
    // The read-only check in OpenEntry matters here: outside a transaction the work runs on a read
    // connection, and inside one it must not change data.
    RunRead(server, tranId, [&](sqlite3* db) {
        // The recorder lives for the whole callback, so the tables that StampFor later stamps are
        // those that every entry's queries read.
        const TablesReadRecorder reads;
        // The versions are read before the rows: a write in between makes the
        // reply look older than it is, never newer.
        if (!cacheKey.empty()) {
            before = ReadTableVersions(db);
        }
        for (const Json& entry : *datas) {
            results.push_back(OpenEntry(server, db, entry));
            // One file result in any entry is enough to keep the whole reply out of the cache.
            hasFile = hasFile || JsonText(results.back(), "OutMode") == "filestream";
        }
        if (!cacheKey.empty()) {
            stamp = StampFor(db, before, reads.Tables());
        }
    });
    const std::string text = JsonDump(out);
    // A file result is fetched once and then gone, so it is not cached; nor
    // is a reply larger than the whole cache (Put declines it), nor one read
    // from a table whose versions are not kept yet (they are from now on).
    if (!cacheKey.empty() && !hasFile) {
        if (stamp) {
            server.Cache().Put(cacheKey, text, std::move(stamp));
        } else {
            // Without a stamp, the schema seen before the reads is handed over so that these
            // tables' versions are tracked from now on. A later identical request can then be
            // cached.
            server.Database().TrackNewTables(before.schema);
        }
    }
    return FireReply::Ok(text);
}

// The table's real name and columns; a table the database does not have is
// refused, so no name from a request reaches SQL text unchecked.
struct TableInfo {
    std::string name;
    std::vector<std::string> columns;

    // Case-insensitive linear search. It returns the column's position, or -1 when the table has
    // no such column.
    int Column(const std::string& field) const {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (platform::EqualIgnoringAsciiCase(columns[i], field)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

TableInfo LookUpTable(sqlite3* db, const std::string& requested) {
    // The lookup binds the requested name and matches it with NOCASE, so "orders" finds a table
    // created as "Orders". No row found means the request is refused.
    Statement find = Prepare(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    sqlite3_bind_text(find.get(), 1, requested.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find.get()) != SQLITE_ROW) {
        throw std::runtime_error("表不存在: " + requested);
    }
    TableInfo info;
    info.name = reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0));
    Statement columns = Prepare(db, "SELECT name FROM pragma_table_info(?)");
    sqlite3_bind_text(columns.get(), 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
        info.columns.emplace_back(
            reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0)));
    }
    return info;
}

// Splits on both "," and ";". Blank pieces are dropped: "ID; Code ,," gives ["ID", "Code"]. A ","
// is appended so that the last key is flushed.
std::vector<std::string> SplitKeys(const std::string& keys) {
    std::vector<std::string> out;
    std::string current;
    for (const char c : keys + ",") {
        if (c == ',' || c == ';') {
            const std::string key = TrimBlanksAndTrailingSemicolons(current);
            if (!key.empty()) {
                out.push_back(key);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    return out;
}

// Applies one change log to a table inside the caller's transaction.
class ChangeApplier {
  public:
    // FChanges is kept by reference, so the snapshot must outlive the applier. SaveDatas calls
    // ApplyAll on each applier before pushing the next table into its vector.
    ChangeApplier(sqlite3* db, const Json& entry, const TFireMemTable& changes)
        : FDb(db), FTable(LookUpTable(db, JsonText(entry, "TabName"))), FChanges(changes) {
        // FKeys holds field positions in the change snapshot, not in the table. A key must exist
        // in both, and a request with no keys at all is refused.
        for (const std::string& key : SplitKeys(JsonText(entry, "Primarykey"))) {
            const int field = changes.FieldIndex(key);
            if (field < 0 || FTable.Column(key) < 0) {
                throw std::runtime_error("主键字段不存在: " + key);
            }
            FKeys.push_back(field);
        }
        if (FKeys.empty()) {
            throw std::runtime_error("主键为空");
        }
        for (int field = 0; field < changes.FieldCount(); ++field) {
            const TFireFieldDef& def = changes.FieldDefs()[static_cast<std::size_t>(field)];
            if (def.Kind == TFieldKind::fkData && FTable.Column(def.Name) >= 0) {
                FColumns.push_back(field);  // fields the table lacks (computed ones) are skipped
            }
        }
    }

    // Changes are applied in the snapshot's order. Any state other than inserted, modified or
    // deleted is skipped.
    void ApplyAll() {
        for (const TFireChange& change : FChanges.Changes()) {
            switch (change.State) {
                case TRowState::rsInserted:
                    Insert(change.Values);
                    break;
                case TRowState::rsModified:
                    Update(change);
                    break;
                case TRowState::rsDeleted:
                    Delete(change.Original);
                    break;
                default:
                    break;
            }
        }
    }

  private:
    std::string Column(int field) const {
        return QuoteIdentifier(FChanges.FieldDefs()[static_cast<std::size_t>(field)].Name);
    }

    // "IS" rather than "=" lets a NULL key value match a NULL in the row. With keys ID and Code
    // this gives "ID IS ? AND Code IS ?", with the names quoted.
    std::string KeyCondition() const {
        std::string where;
        for (const int key : FKeys) {
            where += (where.empty() ? "" : " AND ") + Column(key) + " IS ?";
        }
        return where;
    }

    // Every data field the table has is inserted. An insert is not held to touching exactly one
    // row.
    void Insert(const std::vector<TFireValue>& values) {
        std::string names;
        std::string marks;
        for (const int field : FColumns) {
            names += (names.empty() ? "" : ", ") + Column(field);
            marks += marks.empty() ? "?" : ", ?";
        }
        Statement insert = Prepare(FDb, "INSERT INTO " + QuoteIdentifier(FTable.name) + " (" +
                                            names + ") VALUES (" + marks + ")");
        int index = 1;
        for (const int field : FColumns) {
            BindValue(insert.get(), index++, values.at(static_cast<std::size_t>(field)));
        }
        Step(insert.get(), false);
    }

    void Update(const TFireChange& change) {
        std::string assignments;
        std::vector<int> changed;
        for (const int field : FColumns) {
            const auto at = static_cast<std::size_t>(field);
            // Only fields whose value differs from the original are set. A row with no such field
            // issues no statement, so it gets no conflict check either.
            if (!(change.Values.at(at) == change.Original.at(at))) {
                assignments += (assignments.empty() ? "" : ", ") + Column(field) + " = ?";
                changed.push_back(field);
            }
        }
        if (changed.empty()) {
            return;
        }
        Statement update = Prepare(FDb, "UPDATE " + QuoteIdentifier(FTable.name) + " SET " +
                                            assignments + " WHERE " + KeyCondition());
        int index = 1;
        for (const int field : changed) {
            BindValue(update.get(), index++, change.Values.at(static_cast<std::size_t>(field)));
        }
        // Keys are bound from the original values, so a row whose key field was itself edited is
        // still found under the key it was read with.
        for (const int key : FKeys) {
            BindValue(update.get(), index++, change.Original.at(static_cast<std::size_t>(key)));
        }
        Step(update.get(), true);
    }

    void Delete(const std::vector<TFireValue>& original) {
        Statement remove = Prepare(
            FDb, "DELETE FROM " + QuoteIdentifier(FTable.name) + " WHERE " + KeyCondition());
        int index = 1;
        for (const int key : FKeys) {
            BindValue(remove.get(), index++, original.at(static_cast<std::size_t>(key)));
        }
        Step(remove.get(), true);
    }

    // A row changed or deleted by someone else since it was read is a
    // conflict: the whole save is rolled back rather than half applied.
    void Step(sqlite3_stmt* statement, bool mustTouchOne) {
        if (sqlite3_step(statement) != SQLITE_DONE) {
            throw std::runtime_error(std::string("保存失败: ") + sqlite3_errmsg(FDb));
        }
        // Zero changed rows means the row is gone or its key values changed. More than one means
        // the keys do not single out a row. Both abort the save.
        if (mustTouchOne && sqlite3_changes(FDb) != 1) {
            throw std::runtime_error("记录不存在或已被他人修改: " + FTable.name);
        }
    }

    sqlite3* FDb;
    TableInfo FTable;
    const TFireMemTable& FChanges;
    std::vector<int> FKeys;
    std::vector<int> FColumns;
};

// The snapshot is decoded from the entry's Base64 "SaveData" field.
TFireMemTable LoadChanges(const Json& entry) {
    TFireMemTable changes;
    changes.LoadFromSnapshot(Base64Decode(JsonText(entry, "SaveData")));
    return changes;
}

// The saved rows as the database now has them, in the snapshot's field layout.
std::string SavedRows(sqlite3* db, const Json& entry, TFireMemTable& saved) {
    // The keys here are quoted as the request names them. The ChangeApplier that ran first on the
    // same entry has already refused any key the table lacks.
    const TableInfo table = LookUpTable(db, JsonText(entry, "TabName"));
    const std::vector<std::string> keys = SplitKeys(JsonText(entry, "Primarykey"));
    std::string where;
    for (const std::string& key : keys) {
        where += (where.empty() ? "" : " AND ") + QuoteIdentifier(key) + " IS ?";
    }
    TFireMemTable result;
    result.FieldDefs() = saved.FieldDefs();
    // The result takes the change snapshot's field layout, so the client can read it back the way
    // it sent it.
    result.Open();
    Statement select =
        Prepare(db, "SELECT * FROM " + QuoteIdentifier(table.name) + " WHERE " + where);
    for (saved.First(); !saved.Eof(); saved.Next()) {
        // One prepared select is reset and rebound for each saved row instead of being prepared
        // again for each.
        sqlite3_reset(select.get());
        int index = 1;
        for (const std::string& key : keys) {
            BindValue(select.get(), index++, saved.FieldByName(key));
        }
        TFireMemTable row = ReadRows(db, select.get());
        std::vector<TFireValue> values;
        for (int field = 0; field < saved.FieldCount(); ++field) {
            const int column =
                row.FieldIndex(saved.FieldDefs()[static_cast<std::size_t>(field)].Name);
            // A field is taken from the database only when the row still exists and the table has
            // that column. Otherwise the snapshot's own value is kept, for example for a deleted
            // row or a computed field.
            values.push_back(row.RecordCount() > 0 && column >= 0 ? row.Value(column)
                                                                  : saved.Value(field));
        }
        result.AppendRecord(std::move(values));
    }
    // Committing the appended records lets the snapshot carry them as plain data rather than as
    // pending changes.
    result.CommitUpdates();
    result.SetStoreItems(siMeta | siData);
    return Base64Encode(result.SaveToSnapshot(), true);
}

const Json& RequestDatas(const Json& body) {
    const auto datas = body.find("Datas");
    if (datas == body.end() || !datas->is_array()) {
        throw std::runtime_error("请求缺少Datas");
    }
    return *datas;
}

FireReply SaveDatas(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const Json& datas = RequestDatas(body);
    Json out;
    Json& results = out["Datas"] = Json::array();
    // A thrown exception from any entry escapes Atomically, so a conflict in one entry leaves none
    // of the entries saved.
    server.RunDatabase(RequestTranId(datas), [&](sqlite3* db) {
        std::vector<TFireMemTable> tables;
        Atomically(db, [&] {
            // All change logs are applied before any rows are read back, so each read-back sees
            // the effects of every entry in the request.
            for (const Json& entry : datas) {
                tables.push_back(LoadChanges(entry));
                ChangeApplier(db, entry, tables.back()).ApplyAll();
            }
            for (std::size_t i = 0; i < datas.size(); ++i) {
                Json result = Json::object();
                // Only the exact text "true" asks for the saved rows. Every entry still gets an
                // object in Datas, keeping results aligned with the request by index.
                if (JsonText(datas[i], "ReturnData") == "true") {
                    result["data"] = SavedRows(db, datas[i], tables[i]);
                }
                results.push_back(std::move(result));
            }
        });
    });
    return FireReply::Ok(JsonDump(out));
}

// Runs a save-all statement and enforces its row limits.
void RunLimitedStatement(sqlite3* db, const Json& entry) {
    const std::string encoded = JsonText(entry, "RawSQL");
    // An entry without RawSQL runs no statement and goes straight to its change log, if it has
    // one.
    if (encoded.empty()) {
        return;
    }
    Statement statement = Prepare(db, RequestSql(encoded));
    BindRequestParams(statement.get(), entry.contains("Params") ? entry["Params"] : Json::array());
    // Stepped once to its end: a statement stepped again after it is done
    // runs a second time.
    CheckRowLimits(entry, StepToEnd(db, statement.get()));
}

FireReply SaveDataAll(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const Json& datas = RequestDatas(body);
    // Unlike SaveDatas, this returns no rows and an empty reply body. It only succeeds or throws.
    server.RunDatabase(RequestTranId(datas), [&](sqlite3* db) {
        Atomically(db, [&] {
            for (const Json& entry : datas) {
                RunLimitedStatement(db, entry);
                // In each entry the statement runs before the change log, so the log is applied to
                // rows the statement may already have changed.
                if (JsonText(entry, "SaveMode") == "data") {
                    const TFireMemTable changes = LoadChanges(entry);
                    ChangeApplier(db, entry, changes).ApplyAll();
                }
            }
        });
    });
    return FireReply::Ok("");
}

}  // namespace

// The handlers capture server by reference, so the server must outlive its own routes.
void AddDatasetRoutes(DataServer& server) {
    server.AddFireRoute("fire/datahelp/opendatas",
                        [&server](const FireRequest& r) { return OpenDatas(server, r); });
    server.AddFireRoute("fire/datahelp/savedatas",
                        [&server](const FireRequest& r) { return SaveDatas(server, r); });
    server.AddFireRoute("fire/datahelp/savedataall",
                        [&server](const FireRequest& r) { return SaveDataAll(server, r); });
}

}  // namespace tessaro::dataserver
