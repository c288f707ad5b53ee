// Hult's row writers: DBUpdate (update, else insert) and DBDelete. Table and
// column names come from the caller, so each is matched against the table's
// real columns before it is quoted into the statement; values are bound.
#include "helpers/Hultu.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "platform/AsciiText.h"

namespace tessaro {
namespace {

using nlohmann::ordered_json;

// A JSON value as it is bound: the texts "true" and "false" and JSON
// Booleans as Booleans, numbers as numbers, strings as text, nested values
// as their JSON text.
TFireValue BoundValue(const ordered_json& value) {
    // The switch covers every JSON kind; arrays, objects and any other kind reach the default and
    // are bound as their JSON text.
    switch (value.type()) {
        case ordered_json::value_t::null:
            return {};
        case ordered_json::value_t::boolean:
            return TFireValue(value.get<bool>());
        case ordered_json::value_t::number_integer:
            return TFireValue(value.get<std::int64_t>());
        // Unsigned numbers up to the int64 maximum stay integers; larger ones become doubles,
        // which can round them.
        case ordered_json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return TFireValue(static_cast<std::int64_t>(number));
            }
            return TFireValue(static_cast<double>(number));
        }
        case ordered_json::value_t::number_float:
            return TFireValue(value.get<double>());
        case ordered_json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Only the exact lowercase texts become Booleans, so "True" stays text. A text column
            // therefore receives a Boolean for the value "true".
            if (text == "true" || text == "false") {
                return TFireValue(text == "true");
            }
            return TFireValue(text);
        }
        default:
            return TFireValue(value.dump());
    }
}

// A row set as the writers read it: column names, and per row one value for
// each name.
class TRowSet {
  public:
    virtual ~TRowSet() = default;
    // Names() decides the value slots: Read writes values[i] for the i-th name, and the writers
    // size their value vector to it.
    virtual const std::vector<std::string>& Names() const = 0;
    virtual std::size_t Count() const = 0;
    // Fills values[i] for each i of `needed` (indexes into Names()).
    virtual void Read(std::size_t row, const std::vector<std::size_t>& needed,
                      std::vector<TFireValue>& values) = 0;
};

// A JSON array of objects; the first object's members name the columns.
class TJsonRows final : public TRowSet {
  public:
    // Only a reference to the JSON is kept, so the rows must outlive this object; anything other
    // than an array throws here.
    explicit TJsonRows(const ordered_json& rows) : FRows(rows) {
        if (!FRows.is_array()) {
            throw TLocalDbError("the rows must be a JSON array of objects");
        }
        // An empty array gives no names and a Count of 0, which the writers treat as nothing to
        // do. Members that only later objects have are never read.
        if (!FRows.empty()) {
            for (const auto& member : Object(0).items()) {
                FNames.push_back(member.key());
            }
        }
    }
    const std::vector<std::string>& Names() const override { return FNames; }
    std::size_t Count() const override { return FRows.size(); }
    void Read(std::size_t row, const std::vector<std::size_t>& needed,
              std::vector<TFireValue>& values) override {
        const ordered_json& object = Object(row);
        for (const std::size_t i : needed) {
            // A row that lacks a needed member throws, which rolls back the rows already written
            // in this call. Members that are not needed may be absent.
            const auto member = object.find(FNames[i]);
            if (member == object.end()) {
                throw TLocalDbError("row " + std::to_string(row) + " has no member " + FNames[i]);
            }
            values[i] = BoundValue(*member);
        }
    }

  private:
    // Throws for an element that is not an object; this is checked both when the names are taken
    // and each time a row is read.
    const ordered_json& Object(std::size_t row) const {
        const ordered_json& object = FRows[row];
        if (!object.is_object()) {
            throw TLocalDbError("row " + std::to_string(row) + " is not a JSON object");
        }
        return object;
    }

    const ordered_json& FRows;
    std::vector<std::string> FNames;
};

// The rows of a table; its fields name the columns. Moves the cursor.
class TTableRows final : public TRowSet {
  public:
    explicit TTableRows(TFireMemTable& table) : FTable(table) {
        for (const TFireFieldDef& field : table.FieldDefs()) {
            FNames.push_back(field.Name);
        }
    }
    const std::vector<std::string>& Names() const override { return FNames; }
    std::size_t Count() const override {
        // An inactive table counts as empty.
        return FTable.Active() ? static_cast<std::size_t>(FTable.RecordCount()) : 0;
    }
    void Read(std::size_t row, const std::vector<std::size_t>& needed,
              std::vector<TFireValue>& values) override {
        // Record numbers start at 1, so row 0 is record 1; each read moves the table's cursor.
        FTable.Locate(static_cast<int>(row) + 1);
        for (const std::size_t i : needed) {
            values[i] = FTable.Value(static_cast<int>(i));
        }
    }

  private:
    TFireMemTable& FTable;
    std::vector<std::string> FNames;
};

// A column of the statements: its quoted name and the row value it takes.
struct TBoundColumn {
    // Already passed through QuoteIdentifier, so it is pasted into the SQL as it is.
    std::string Quoted;
    std::size_t Source;  // index into the row set's names and values
};

// Built once per call by PlanWrites and shared by every row: Set is Insert without the key
// columns.
struct TWritePlan {
    std::string Table;  // quoted
    std::vector<TBoundColumn> Keys;
    std::vector<TBoundColumn> Set;     // written by the update
    std::vector<TBoundColumn> Insert;  // written by the insert, keys included
};

// The match ignores ASCII case; when two columns differ only in case, the first in the list is
// returned.
const TLocalColumn* FindColumn(const std::vector<TLocalColumn>& columns, std::string_view name) {
    const auto found = std::find_if(columns.begin(), columns.end(), [&](const TLocalColumn& c) {
        return platform::EqualIgnoringAsciiCase(c.Name, name);
    });
    return found == columns.end() ? nullptr : &*found;
}

std::vector<std::string> SplitKeys(const std::string& keyFieldName) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    // The test is <= so the text after the last comma is also taken; an empty text yields one
    // empty piece, which is then dropped.
    while (start <= keyFieldName.size()) {
        const std::size_t comma = std::min(keyFieldName.find(',', start), keyFieldName.size());
        std::string key = keyFieldName.substr(start, comma - start);
        // Only spaces are trimmed: " id , code" gives "id" and "code", and a tab stays part of the
        // name.
        key.erase(0, key.find_first_not_of(' '));
        key.erase(key.find_last_not_of(' ') + 1);
        if (!key.empty()) {
            keys.push_back(std::move(key));
        }
        start = comma + 1;
    }
    // A text made only of commas and spaces, such as " , ", ends with no keys and throws.
    if (keys.empty()) {
        throw TLocalDbError("no key column given");
    }
    return keys;
}

// Finds which row value feeds a key. A key that is not among the row names throws, even when the
// table has that column.
std::size_t SourceOf(const std::vector<std::string>& names, std::string_view column) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (platform::EqualIgnoringAsciiCase(names[i], column)) {
            return i;
        }
    }
    throw TLocalDbError("the rows have no value for the key column " + std::string(column));
}

std::vector<TBoundColumn> KeyColumns(const std::vector<TLocalColumn>& columns,
                                     const std::string& table, const std::string& keyFieldName,
                                     const std::vector<std::string>& names) {
    std::vector<TBoundColumn> keys;
    for (const std::string& key : SplitKeys(keyFieldName)) {
        const TLocalColumn* column = FindColumn(columns, key);
        if (column == nullptr) {
            throw TLocalDbError("no column " + key + " in table " + table);
        }
        // The column's own spelling is what gets quoted, not the caller's, so "ID" given for the
        // column "id" uses "id".
        keys.push_back({QuoteIdentifier(column->Name), SourceOf(names, key)});
    }
    return keys;
}

TWritePlan PlanWrites(const TLocalConnection& connection, const std::string& table,
                      const std::string& keyFieldName, const std::vector<std::string>& names) {
    // The table's real columns: only names found among them ever reach the SQL text.
    const std::vector<TLocalColumn> columns = TableColumns(connection, table);
    TWritePlan plan;
    plan.Table = QuoteIdentifier(table);
    plan.Keys = KeyColumns(columns, table, keyFieldName, names);
    std::vector<const TLocalColumn*> taken;  // a column named twice (in another case) once
    for (std::size_t i = 0; i < names.size(); ++i) {
        const TLocalColumn* column = FindColumn(columns, names[i]);
        // Row names with no matching column, read-only columns, and a second spelling of a column
        // already taken are skipped, so they are neither inserted nor updated.
        if (column == nullptr || column->ReadOnly ||
            std::find(taken.begin(), taken.end(), column) != taken.end()) {
            continue;
        }
        taken.push_back(column);
        const TBoundColumn bound{QuoteIdentifier(column->Name), i};
        plan.Insert.push_back(bound);
        // Both quoted names come from QuoteIdentifier applied to columns of the same list, so
        // equal text means the same column.
        const bool isKey =
            std::any_of(plan.Keys.begin(), plan.Keys.end(),
                        [&](const TBoundColumn& k) { return k.Quoted == bound.Quoted; });
        if (!isKey) {
            plan.Set.push_back(bound);
        }
    }
    // Throws when no row name is writable, even when the keys alone would match.
    if (plan.Insert.empty()) {
        throw TLocalDbError("no member of the rows names a writable column of table " + table);
    }
    return plan;
}

// A numbered parameter is the row value's index plus one, so a value that appears in SET, WHERE
// and VALUES keeps one number. With the names id, skip and name and the key id, the update is
// UPDATE ... SET "name"=?3 WHERE "id"=?1, and ?2 is unused.
std::string Parameter(const TBoundColumn& column) {
    return "?" + std::to_string(column.Source + 1);
}

std::string Joined(const std::vector<TBoundColumn>& columns, const std::string& separator,
                   std::string (*part)(const TBoundColumn&)) {
    std::string out;
    for (const TBoundColumn& column : columns) {
        out += (out.empty() ? "" : separator) + part(column);
    }
    return out;
}

std::string Assignment(const TBoundColumn& column) {
    return column.Quoted + "=" + Parameter(column);
}

std::string QuotedName(const TBoundColumn& column) {
    return column.Quoted;
}

std::string KeyCondition(const TWritePlan& plan) {
    return " WHERE " + Joined(plan.Keys, " AND ", Assignment);
}

std::string UpdateSql(const TWritePlan& plan) {
    // With every column a key there is nothing to change, but the update
    // still tells whether the row exists.
    const std::string set = plan.Set.empty()
                                ? plan.Keys.front().Quoted + "=" + plan.Keys.front().Quoted
                                : Joined(plan.Set, ",", Assignment);
    return "UPDATE " + plan.Table + " SET " + set + KeyCondition(plan);
}

std::string InsertSql(const TWritePlan& plan) {
    // With the names id and name the result is INSERT INTO t ("id","name") VALUES (?1,?2), with
    // the keys included.
    return "INSERT INTO " + plan.Table + " (" + Joined(plan.Insert, ",", QuotedName) +
           ") VALUES (" + Joined(plan.Insert, ",", Parameter) + ")";
}

std::string DeleteSql(const TWritePlan& plan) {
    return "DELETE FROM " + plan.Table + KeyCondition(plan);
}

void BindColumns(TLocalStatement& statement, const std::vector<TBoundColumn>& columns,
                 const std::vector<TFireValue>& values) {
    for (const TBoundColumn& column : columns) {
        // BindRef is handed the row value in place, so values must not be resized or destroyed
        // before the statement has run; the index matches Parameter's ?N.
        statement.BindRef(static_cast<int>(column.Source) + 1, values[column.Source]);
    }
}

// The row values the statements of these columns take, each once.
std::vector<std::size_t> SourcesOf(std::initializer_list<const std::vector<TBoundColumn>*> lists) {
    // Set is a subset of Insert, so the update passes only Keys and Insert. A key on a read-only
    // column is only in Keys and is still read.
    std::vector<std::size_t> sources;
    for (const auto* columns : lists) {
        for (const TBoundColumn& column : *columns) {
            if (std::find(sources.begin(), sources.end(), column.Source) == sources.end()) {
                sources.push_back(column.Source);
            }
        }
    }
    return sources;
}

// Every row of one call is written, or none: a savepoint works inside a
// transaction of the caller's as well as on its own.
class TRowsTransaction {
  public:
    explicit TRowsTransaction(TLocalConnection& connection) : FConnection(connection) {
        // The savepoint opens at once. If this throws, no object exists and the destructor never
        // runs.
        FConnection.Run("SAVEPOINT hult_rows");
    }
    ~TRowsTransaction() {
        // Only reached without Commit, when a row write or the callback threw.
        if (!FDone) {
            try {
                // ROLLBACK TO undoes the writes but keeps the savepoint open, so the RELEASE after
                // it is what closes it.
                FConnection.Run("ROLLBACK TO hult_rows");
                FConnection.Run("RELEASE hult_rows");
            } catch (const TLocalDbError&) {
                // The connection is gone; nothing was written then.
            }
        }
    }
    TRowsTransaction(const TRowsTransaction&) = delete;
    TRowsTransaction& operator=(const TRowsTransaction&) = delete;
    void Commit() {
        // If RELEASE throws, FDone stays false and the destructor still rolls back.
        FConnection.Run("RELEASE hult_rows");
        FDone = true;
    }

  private:
    TLocalConnection& FConnection;
    bool FDone = false;
};

// Runs `writeRow(values)` for every row inside one transaction, each
// followed by its progress report.
template <class WriteRow>
void WriteEachRow(TLocalConnection& connection, TRowSet& rows,
                  const std::vector<std::size_t>& needed, const Hult::TJsonCallback& callback,
                  WriteRow&& writeRow) {
    // The transaction starts before the first row is read, so a bad row, a failed statement or a
    // throwing callback undoes every row of this call.
    TRowsTransaction transaction(connection);
    // Bound without copies: each row's values stay put until its statements ran.
    std::vector<TFireValue> values(rows.Names().size());
    // Count is taken once; for a table it is the record count at the moment the writes begin.
    const std::size_t count = rows.Count();
    ordered_json progress{{"len", count}, {"cur", 0}};  // one object, its "cur" renewed
    for (std::size_t row = 0; row < count; ++row) {
        rows.Read(row, needed, values);
        writeRow(values);
        if (callback) {
            // cur is the zero-based index of the row just written, so three rows report 0, 1 and
            // 2, each with len 3.
            progress["cur"] = row;
            callback(progress);
        }
    }
    transaction.Commit();
}

void UpdateRows(TRowSet& rows, const std::string& table, const std::string& keyFieldName,
                TLocalConnection& connection, const Hult::TJsonCallback& callback) {
    // No rows means no plan, so an unknown table or key is not reported for an empty row set.
    if (rows.Count() == 0) {
        return;
    }
    // The plan and both statements are made once and reused for every row, with a Reset after each
    // run.
    const TWritePlan plan = PlanWrites(connection, table, keyFieldName, rows.Names());
    TLocalStatement update(connection, UpdateSql(plan));
    TLocalStatement insert(connection, InsertSql(plan));
    const std::vector<std::size_t> needed = SourcesOf({&plan.Keys, &plan.Insert});
    WriteEachRow(connection, rows, needed, callback, [&](const std::vector<TFireValue>& values) {
        BindColumns(update, plan.Set, values);
        BindColumns(update, plan.Keys, values);
        // The update runs first, and its change count tells whether a row with these keys already
        // exists.
        const int changed = update.Execute();
        update.Reset();
        // Only when no row matched does the insert run, binding every writable column with the
        // keys included; a key on a read-only column is not inserted.
        if (changed == 0) {
            BindColumns(insert, plan.Insert, values);
            insert.Execute();
            insert.Reset();
        }
    });
}

void DeleteRows(TRowSet& rows, const std::string& table, const std::string& keyFieldName,
                TLocalConnection& connection, const Hult::TJsonCallback& callback) {
    if (rows.Count() == 0) {
        return;
    }
    const TWritePlan plan = PlanWrites(connection, table, keyFieldName, rows.Names());
    TLocalStatement remove(connection, DeleteSql(plan));
    // Only key values are read for a delete, so the other members of the rows may be missing.
    const std::vector<std::size_t> needed = SourcesOf({&plan.Keys});
    WriteEachRow(connection, rows, needed, callback, [&](const std::vector<TFireValue>& values) {
        BindColumns(remove, plan.Keys, values);
        remove.Execute();
        remove.Reset();
    });
}

ordered_json ParseRows(const std::string& text) {
    try {
        // Parser errors become TLocalDbError carrying the parser's text.
        return ordered_json::parse(text);
    } catch (const ordered_json::exception& error) {
        throw TLocalDbError(std::string("the rows are not JSON: ") + error.what());
    }
}

// Keeps the text of any error on the connection, then lets it go on.
template <class Work>
void Reported(TLocalConnection& connection, Work&& work) {
    // Unlike Guarded in HultDb.cpp, this rethrows after storing the text, so the writers report a
    // failure as an exception.
    try {
        work();
        connection.ClearLastError();
    } catch (const std::exception& error) {
        connection.SetLastError(error.what());
        throw;
    }
}

}  // namespace

int Hult::DBUpdate(const std::string& rows, const std::string& TableName,
                   const std::string& KeyFieldName, TLocalConnection& conn,
                   const TJsonCallback& callback) {
    Reported(conn, [&] {
        const ordered_json parsed = ParseRows(rows);
        DBUpdate(parsed, TableName, KeyFieldName, conn, callback);
    });
    // 0 is returned whenever the call returns; failures arrive as exceptions, the text first kept
    // on conn.
    return 0;
}

int Hult::DBUpdate(const ordered_json& rows, const std::string& TableName,
                   const std::string& KeyFieldName, TLocalConnection& conn,
                   const TJsonCallback& callback) {
    Reported(conn, [&] {
        TJsonRows source(rows);
        UpdateRows(source, TableName, KeyFieldName, conn, callback);
    });
    return 0;
}

int Hult::DBUpdate(TFireMemTable& rows, const std::string& TableName,
                   const std::string& KeyFieldName, TLocalConnection& conn,
                   const TJsonCallback& callback) {
    // The cursor is noted before the rows are read, since each read locates another record.
    const int recNo = rows.Active() ? rows.RecNo() : 0;
    Reported(conn, [&] {
        TTableRows source(rows);
        UpdateRows(source, TableName, KeyFieldName, conn, callback);
    });
    // Only reached when nothing was thrown; after an error the cursor stays where the last read
    // left it.
    if (recNo > 0) {
        rows.Locate(recNo);
    }
    return 0;
}

int Hult::DBDelete(const std::string& rows, const std::string& TableName,
                   const std::string& KeyFieldName, TLocalConnection& conn,
                   const TJsonCallback& callback) {
    Reported(conn, [&] {
        const ordered_json parsed = ParseRows(rows);
        DBDelete(parsed, TableName, KeyFieldName, conn, callback);
    });
    // 1 is returned whenever the call returns; failures arrive as exceptions.
    return 1;
}

int Hult::DBDelete(const ordered_json& rows, const std::string& TableName,
                   const std::string& KeyFieldName, TLocalConnection& conn,
                   const TJsonCallback& callback) {
    Reported(conn, [&] {
        TJsonRows source(rows);
        DeleteRows(source, TableName, KeyFieldName, conn, callback);
    });
    return 1;
}

}  // namespace tessaro
