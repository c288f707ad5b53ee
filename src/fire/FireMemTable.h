// TFireMemTable: the in-memory table of the remote data client. Field
// definitions, rows of typed values, a cursor, editing with cached updates
// and a change log (inserted, modified and deleted rows with their values
// before the change), merging, and snapshots in the format described in
// docs/snapshot-format.md.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fire/FireValue.h"

namespace tessaro {

enum class TFieldKind : std::uint8_t { fkData = 0, fkInternalCalc = 1 };

struct TFireFieldDef {
    std::string Name;
    TFieldType DataType = TFieldType::ftString;
    int Size = 0;  // characters or bytes for sized types, else 0
    bool Required = false;
    bool ReadOnly = false;
    TFieldKind Kind = TFieldKind::fkData;
    friend bool operator==(const TFireFieldDef&, const TFireFieldDef&) = default;
};

// State of a row in the change log.
enum class TRowState : std::uint8_t {
    rsUnchanged = 0,
    rsInserted = 1,
    rsModified = 2,
    rsDeleted = 3
};

// What a snapshot holds: field definitions, current rows, change log.
enum TStoreItem : unsigned { siMeta = 1, siData = 2, siDelta = 4 };
constexpr unsigned kStoreAll = siMeta | siData | siDelta;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// One changed row, as the change log holds it.
struct TFireChange {
    TRowState State = TRowState::rsUnchanged;
    std::vector<TFireValue> Values;    // current values (inserted, modified)
    std::vector<TFireValue> Original;  // values before the change (modified, deleted)
};

// One stored row of a table, as the table and its snapshot codec keep it:
// deleted rows stay (hidden) until CommitUpdates, holding only Original.
struct TFireRow {
    TRowState State = TRowState::rsUnchanged;
    std::vector<TFireValue> Values;    // current values; empty for a deleted row
    std::vector<TFireValue> Original;  // values before the change (modified, deleted)
    friend bool operator==(const TFireRow&, const TFireRow&) = default;
};

// A snapshot that is truncated, oversized, inconsistent or of another
// version; or a table operation in the wrong state (e.g. Post while browsing).
class TFireDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TFireMemTable {
  public:
    TFireMemTable() = default;

    // Structure. Field definitions can change only while the table is closed.
    std::vector<TFireFieldDef>& FieldDefs();
    const std::vector<TFireFieldDef>& FieldDefs() const;
    int FieldCount() const;
    // Index of the field of this name, compared without regard to ASCII case; -1 when none.
    int FieldIndex(std::string_view name) const;
    bool HasInternalCalcField() const;

    // Opens with the current field definitions and no rows (CreateDataSet).
    void Open();
    // Closes: rows and change log are dropped, field definitions kept.
    void Close();
    bool Active() const;
    TDataSetState State() const;

    // Cursor over the visible rows (deleted rows are hidden).
    int RecordCount() const;
    void First();
    void Next();
    bool Eof() const;
    int RecNo() const;  // 1-based; 0 when there is no row
    // Moves to the row with this 1-based number; false (cursor unchanged) when out of range.
    bool Locate(int recNo);

    // Values of the current row (the edit buffer while editing).
    const TFireValue& Value(int field) const;
    const TFireValue& FieldByName(std::string_view name) const;  // throws TFireDataError when none
    void SetValue(int field, TFireValue value);                  // needs dsEdit or dsInsert
    void SetFieldByName(std::string_view name, TFireValue value);

    // Editing. With cached updates on (the default), every Post and Delete is
    // recorded in the change log.
    void Append();  // new row at the end, state dsInsert, values null
    void Edit();
    void Post();
    void Cancel();
    void Delete();  // the current row
    // Appends and posts one row in one step (values in field order).
    void AppendRecord(std::vector<TFireValue> values);

    bool CachedUpdates() const;
    void SetCachedUpdates(bool on);
    int ChangeCount() const;  // rows in the change log
    // The change log in row order.
    std::vector<TFireChange> Changes() const;
    // Empties the change log; rows stay as they now are.
    void CommitUpdates();

    // Replaces this table's rows by the source's rows, mapping fields by name
    // and keeping this table's own field definitions (fields the source lacks
    // stay null); the table is opened when closed; the change log is emptied.
    void MergeDataSet(const TFireMemTable& source);

    unsigned StoreItems() const;
    void SetStoreItems(unsigned items);
    // Writes a snapshot under the current store items.
    std::string SaveToSnapshot() const;
    // Reads a snapshot: replaces the field definitions (when it holds them),
    // the rows and the change log, and opens the table. Throws TFireDataError
    // and leaves the table as it was when the snapshot is not valid.
    void LoadFromSnapshot(std::string_view snapshot);

  private:
    void CheckActive() const;
    void CheckBrowseMode();
    void CheckFieldIndex(int field) const;
    void CheckRequired(const std::vector<TFireValue>& values) const;
    const std::vector<TFireValue>& CurrentValues() const;
    bool HasCurrentRow() const;
    std::size_t NextVisible(std::size_t from) const;
    std::size_t PreviousVisible(std::size_t before) const;
    void MoveToFirst();
    void MoveAfterDelete(std::size_t after);
    void PostInsert(std::vector<TFireValue> values);
    void PostEdit();
    void ReplaceRows(std::vector<TFireRow> rows);

    std::vector<TFireFieldDef> FFieldDefs;
    // Every row in order, deleted ones included while the change log holds them.
    std::vector<TFireRow> FRows;
    std::vector<TFireValue> FBuffer;  // the edit buffer in dsEdit and dsInsert
    std::size_t FWidth = 0;           // number of fields when the table was opened
    std::size_t FCursor = 0;          // index into FRows of the current row
    int FRecNo = 0;
    bool FEof = true;
    int FDeletedCount = 0;
    int FChangeCount = 0;
    TDataSetState FState = TDataSetState::dsInactive;
    bool FCachedUpdates = true;
    unsigned FStoreItems = kStoreAll;
};

}  // namespace tessaro
