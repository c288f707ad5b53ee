/*
 * Keeps a table of rows in memory with a cursor, an edit buffer and, when cached updates are on, a
 * change log held in the rows themselves. Rows deleted under the log stay in FRows as markers,
 * hidden from navigation and RecordCount, until CommitUpdates removes them. FCursor indexes FRows,
 * markers included, while FRecNo counts visible rows from 1, with 0 meaning no current row. Edit
 * or Append fills FBuffer, SetValue writes into it, and Post checks required fields and moves it
 * into a row; moving the cursor or appending posts a pending edit first. FWidth keeps the field
 * count from opening, so a change to FieldDefs while open is refused.
 */
#include "fire/FireMemTable.h"

#include <algorithm>

#include "fire/FireSnapshot.h"
#include "platform/AsciiText.h"

namespace tessaro {
namespace {

// Returned by Value when there is no current row; static storage keeps the returned reference
// valid.
const TFireValue kNullValue;

bool IsEditing(TDataSetState state) {
    return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
}

}  // namespace

std::vector<TFireFieldDef>& TFireMemTable::FieldDefs() {
    return FFieldDefs;
}

const std::vector<TFireFieldDef>& TFireMemTable::FieldDefs() const {
    return FFieldDefs;
}

int TFireMemTable::FieldCount() const {
    return static_cast<int>(FFieldDefs.size());
}

// Linear search ignoring ASCII case; with duplicate names the first one wins.
int TFireMemTable::FieldIndex(std::string_view name) const {
    for (std::size_t i = 0; i < FFieldDefs.size(); ++i) {
        if (platform::EqualIgnoringAsciiCase(FFieldDefs[i].Name, name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool TFireMemTable::HasInternalCalcField() const {
    return std::any_of(FFieldDefs.begin(), FFieldDefs.end(), [](const TFireFieldDef& def) {
        return def.Kind == TFieldKind::fkInternalCalc;
    });
}

// Every definition is checked before Close, so a refusal leaves the rows of an already open table
// untouched.
void TFireMemTable::Open() {
    // A snapshot cannot describe a row without fields, so neither can a table.
    if (FFieldDefs.empty()) {
        throw TFireDataError("a table needs at least one field definition to open");
    }
    for (const TFireFieldDef& def : FFieldDefs) {
        CheckFireFieldDef(def);
    }
    // Opening an open table starts it over empty, as creating it anew would.
    Close();
    // CheckActive compares FFieldDefs against this width on every call.
    FWidth = FFieldDefs.size();
    FState = TDataSetState::dsBrowse;
    MoveToFirst();
}

void TFireMemTable::Close() {
    FRows.clear();
    FBuffer.clear();
    FWidth = 0;
    FCursor = 0;
    FRecNo = 0;
    FEof = true;
    FDeletedCount = 0;
    FChangeCount = 0;
    FState = TDataSetState::dsInactive;
}

bool TFireMemTable::Active() const {
    return FState != TDataSetState::dsInactive;
}

TDataSetState TFireMemTable::State() const {
    return FState;
}

// Deleted markers stay in FRows: 5 rows with 2 markers give 3.
int TFireMemTable::RecordCount() const {
    return static_cast<int>(FRows.size()) - FDeletedCount;
}

void TFireMemTable::First() {
    CheckActive();
    CheckBrowseMode();
    MoveToFirst();
}

// At the last row only FEof is set, so the cursor and FRecNo stay on that row; with no current row
// it goes straight to Eof.
void TFireMemTable::Next() {
    CheckActive();
    CheckBrowseMode();
    const std::size_t next = HasCurrentRow() ? NextVisible(FCursor + 1) : FRows.size();
    if (next == FRows.size()) {
        FEof = true;
        return;
    }
    FCursor = next;
    ++FRecNo;
    FEof = false;
}

// An inactive table reads as Eof, so a read loop over it ends at once.
bool TFireMemTable::Eof() const {
    return !Active() || FEof;
}

int TFireMemTable::RecNo() const {
    // A row being appended has no number until it is posted.
    return FState == TDataSetState::dsInsert ? 0 : FRecNo;
}

// CheckBrowseMode may post a pending insert first, so recNo is checked against the count after
// that post.
bool TFireMemTable::Locate(int recNo) {
    CheckActive();
    CheckBrowseMode();
    if (recNo < 1 || recNo > RecordCount()) {
        return false;
    }
    // Without markers a record number maps straight to an index. Otherwise the loop walks visible
    // rows: for [A, marker, B, C] and recNo 3 the cursor goes 0, 2, 3.
    if (FDeletedCount == 0) {
        FCursor = static_cast<std::size_t>(recNo - 1);
    } else {
        FCursor = NextVisible(0);
        for (int visible = 1; visible < recNo; ++visible) {
            FCursor = NextVisible(FCursor + 1);
        }
    }
    FRecNo = recNo;
    FEof = false;
    return true;
}

// The reference points into FBuffer or FRows, so the next change to the table may invalidate it.
// While editing, it shows the pending value.
const TFireValue& TFireMemTable::Value(int field) const {
    CheckActive();
    CheckFieldIndex(field);
    const std::vector<TFireValue>& values = CurrentValues();
    return values.empty() ? kNullValue : values[static_cast<std::size_t>(field)];
}

const TFireValue& TFireMemTable::FieldByName(std::string_view name) const {
    const int field = FieldIndex(name);
    if (field < 0) {
        throw TFireDataError("field '" + std::string(name) + "' not found");
    }
    return Value(field);
}

// Only FBuffer changes; the row keeps its values until Post.
void TFireMemTable::SetValue(int field, TFireValue value) {
    CheckActive();
    CheckFieldIndex(field);
    if (!IsEditing(FState)) {
        throw TFireDataError("the table is not in edit or insert state");
    }
    const TFireFieldDef& def = FFieldDefs[static_cast<std::size_t>(field)];
    // A read-only field protects the value a row already has; a new row may
    // still be given one.
    if (FState == TDataSetState::dsEdit && def.ReadOnly) {
        throw TFireDataError("field '" + def.Name + "' is read-only");
    }
    FBuffer[static_cast<std::size_t>(field)] = std::move(value);
}

void TFireMemTable::SetFieldByName(std::string_view name, TFireValue value) {
    const int field = FieldIndex(name);
    if (field < 0) {
        throw TFireDataError("field '" + std::string(name) + "' not found");
    }
    SetValue(field, std::move(value));
}

// Nothing joins FRows yet; the cursor stays where it was, and RecNo reads 0 until Post.
void TFireMemTable::Append() {
    CheckActive();
    CheckBrowseMode();
    FBuffer.assign(FWidth, TFireValue{});
    FState = TDataSetState::dsInsert;
}

void TFireMemTable::Edit() {
    CheckActive();
    // A second Edit keeps the pending values instead of reloading the row.
    if (IsEditing(FState)) {
        return;
    }
    if (!HasCurrentRow()) {
        throw TFireDataError("there is no row to edit");
    }
    FBuffer = FRows[FCursor].Values;
    FState = TDataSetState::dsEdit;
}

void TFireMemTable::Post() {
    CheckActive();
    if (!IsEditing(FState)) {
        throw TFireDataError("Post needs the table in edit or insert state");
    }
    // Checked before anything moves, so a refusal leaves the table in its edit state with the
    // buffer intact.
    CheckRequired(FBuffer);
    if (FState == TDataSetState::dsInsert) {
        PostInsert(std::move(FBuffer));
    } else {
        PostEdit();
    }
    // Resets the moved-from buffer to a known empty state.
    FBuffer.clear();
    FState = TDataSetState::dsBrowse;
}

// Needs no open table; the row itself was never touched, so discarding the buffer is enough.
void TFireMemTable::Cancel() {
    if (IsEditing(FState)) {
        FBuffer.clear();
        FState = TDataSetState::dsBrowse;
    }
}

void TFireMemTable::Delete() {
    CheckActive();
    if (FState == TDataSetState::dsInsert) {
        // The row being appended does not exist yet: deleting it cancels it.
        Cancel();
        return;
    }
    // A pending edit is dropped, not posted, before the row goes.
    Cancel();
    if (!HasCurrentRow()) {
        throw TFireDataError("there is no row to delete");
    }
    TFireRow& row = FRows[FCursor];
    // Index from which MoveAfterDelete looks for the next visible row; after an erase the
    // following row has shifted into FCursor.
    std::size_t after = FCursor;
    if (row.State == TRowState::rsInserted) {
        // An inserted row that is deleted again leaves no trace in the log.
        FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(FCursor));
        // Its insert was counted once, so the count drops back.
        --FChangeCount;
    } else if (row.State == TRowState::rsModified || FCachedUpdates) {
        // A modified row keeps the values it had before its first change.
        if (row.State == TRowState::rsUnchanged) {
            row.Original = std::move(row.Values);
            ++FChangeCount;
        }
        // Changes reports a deleted row with empty values and, for logged rows, its Original.
        row.Values.clear();
        row.State = TRowState::rsDeleted;
        ++FDeletedCount;
        after = FCursor + 1;
    } else {
        // Without cached updates an unchanged row goes at once, with nothing logged.
        FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(FCursor));
    }
    MoveAfterDelete(after);
}

// Bypasses FBuffer but keeps Post's rules: width and required fields are checked, and a pending
// edit is posted first.
void TFireMemTable::AppendRecord(std::vector<TFireValue> values) {
    CheckActive();
    CheckBrowseMode();
    if (values.size() != FWidth) {
        throw TFireDataError("AppendRecord got " + std::to_string(values.size()) + " values for " +
                             std::to_string(FWidth) + " fields");
    }
    CheckRequired(values);
    PostInsert(std::move(values));
}

bool TFireMemTable::CachedUpdates() const {
    return FCachedUpdates;
}

// Turning cached updates off stops the recording of new changes; rows already
// in the change log stay there and follow its rules until CommitUpdates.
void TFireMemTable::SetCachedUpdates(bool on) {
    FCachedUpdates = on;
}

int TFireMemTable::ChangeCount() const {
    return FChangeCount;
}

// Inserted, modified and deleted rows in table order, each copied out.
std::vector<TFireChange> TFireMemTable::Changes() const {
    std::vector<TFireChange> changes;
    changes.reserve(static_cast<std::size_t>(FChangeCount));
    for (const TFireRow& row : FRows) {
        if (row.State != TRowState::rsUnchanged) {
            changes.push_back({row.State, row.Values, row.Original});
        }
    }
    return changes;
}

void TFireMemTable::CommitUpdates() {
    if (FChangeCount == 0) {
        return;
    }
    // The cursor drops by the markers before it so it stays on the same row: cursor 4 with markers
    // at 1 and 2 becomes 2. FRecNo counts only visible rows, so it needs no change.
    if (HasCurrentRow()) {
        const auto deletedBefore =
            std::count_if(FRows.begin(), FRows.begin() + static_cast<std::ptrdiff_t>(FCursor),
                          [](const TFireRow& row) { return row.State == TRowState::rsDeleted; });
        FCursor -= static_cast<std::size_t>(deletedBefore);
    }
    std::erase_if(FRows, [](const TFireRow& row) { return row.State == TRowState::rsDeleted; });
    for (TFireRow& row : FRows) {
        row.State = TRowState::rsUnchanged;
        row.Original.clear();
    }
    FDeletedCount = 0;
    FChangeCount = 0;
}

// Fields are matched by name ignoring case; a field the source lacks gets null, and source markers
// are skipped. All present rows are replaced and the change log is recounted.
void TFireMemTable::MergeDataSet(const TFireMemTable& source) {
    if (!source.Active()) {
        throw TFireDataError("the table to merge from is not open");
    }
    // Also refuses a source whose field definitions changed while it was open.
    source.CheckActive();
    if (!Active()) {
        Open();
    }
    CheckActive();
    std::vector<int> sourceField(FWidth);
    for (std::size_t i = 0; i < FWidth; ++i) {
        sourceField[i] = source.FieldIndex(FFieldDefs[i].Name);
    }
    std::vector<TFireRow> rows;
    rows.reserve(static_cast<std::size_t>(source.RecordCount()));
    for (const TFireRow& sourceRow : source.FRows) {
        if (sourceRow.State == TRowState::rsDeleted) {
            continue;
        }
        TFireRow& row = rows.emplace_back();
        row.Values.reserve(FWidth);
        for (const int from : sourceField) {
            row.Values.push_back(from < 0 ? TFireValue{}
                                          : sourceRow.Values[static_cast<std::size_t>(from)]);
        }
    }
    ReplaceRows(std::move(rows));
}

unsigned TFireMemTable::StoreItems() const {
    return FStoreItems;
}

void TFireMemTable::SetStoreItems(unsigned items) {
    // Any bit outside kStoreAll is refused.
    if ((items & ~kStoreAll) != 0) {
        throw TFireDataError("unknown store items " + std::to_string(items));
    }
    FStoreItems = items;
}

std::string TFireMemTable::SaveToSnapshot() const {
    CheckActive();
    // The pending buffer is not part of FRows, so saving now would lose it.
    if (IsEditing(FState)) {
        throw TFireDataError("post or cancel the pending edit before saving a snapshot");
    }
    return EncodeFireSnapshot(FStoreItems, FFieldDefs, FRows);
}

void TFireMemTable::LoadFromSnapshot(std::string_view snapshot) {
    // The decoder receives the current field count. When the snapshot carries siMeta its
    // definitions replace the current ones; otherwise the current ones are checked, since the rows
    // will use them. ReplaceRows leaves the table in browse state even if it was closed.
    TFireSnapshotContent content = DecodeFireSnapshot(snapshot, FFieldDefs.size());
    if (content.StoreItems & siMeta) {
        FFieldDefs = std::move(content.FieldDefs);
    } else {
        for (const TFireFieldDef& def : FFieldDefs) {
            CheckFireFieldDef(def);
        }
    }
    ReplaceRows(std::move(content.Rows));
}

void TFireMemTable::CheckActive() const {
    if (!Active()) {
        throw TFireDataError("the table is not open");
    }
    if (FFieldDefs.size() != FWidth) {
        throw TFireDataError("the field definitions were changed while the table was open");
    }
}

// Moving the cursor or starting another edit posts a pending one first.
void TFireMemTable::CheckBrowseMode() {
    if (IsEditing(FState)) {
        Post();
    }
}

void TFireMemTable::CheckFieldIndex(int field) const {
    if (field < 0 || static_cast<std::size_t>(field) >= FWidth) {
        throw TFireDataError("field index " + std::to_string(field) + " is out of range (" +
                             std::to_string(FWidth) + " fields)");
    }
}

// Only data fields must be non-null; calculated ones are exempt. `values` must hold FWidth items.
void TFireMemTable::CheckRequired(const std::vector<TFireValue>& values) const {
    for (std::size_t i = 0; i < FWidth; ++i) {
        const TFireFieldDef& def = FFieldDefs[i];
        if (def.Required && def.Kind == TFieldKind::fkData && values[i].IsNull()) {
            throw TFireDataError("field '" + def.Name + "' needs a value");
        }
    }
}

const std::vector<TFireValue>& TFireMemTable::CurrentValues() const {
    static const std::vector<TFireValue> kNoRow;
    if (IsEditing(FState)) {
        return FBuffer;
    }
    return HasCurrentRow() ? FRows[FCursor].Values : kNoRow;
}

// FCursor alone cannot tell, since 0 is also the index of the first row.
bool TFireMemTable::HasCurrentRow() const {
    return FRecNo > 0;
}

// Returns FRows.size() when no visible row follows.
std::size_t TFireMemTable::NextVisible(std::size_t from) const {
    while (from < FRows.size() && FRows[from].State == TRowState::rsDeleted) {
        ++from;
    }
    return from;
}

// Gives FRows.size() for none, the same signal NextVisible uses.
std::size_t TFireMemTable::PreviousVisible(std::size_t before) const {
    while (before > 0) {
        --before;
        if (FRows[before].State != TRowState::rsDeleted) {
            return before;
        }
    }
    return FRows.size();
}

void TFireMemTable::MoveToFirst() {
    FCursor = NextVisible(0);
    const bool empty = FCursor == FRows.size();
    FRecNo = empty ? 0 : 1;
    FEof = empty;
}

// After a delete the cursor goes to the following row; after the last row it
// goes to the new last row and Eof is set, so that a loop that deletes or
// moves on until Eof ends.
void TFireMemTable::MoveAfterDelete(std::size_t after) {
    const std::size_t next = NextVisible(after);
    if (next < FRows.size()) {
        FCursor = next;
        FEof = false;
        return;
    }
    const std::size_t previous = PreviousVisible(after);
    FEof = true;
    if (previous < FRows.size()) {
        FCursor = previous;
        --FRecNo;
    } else {
        FCursor = 0;
        FRecNo = 0;
    }
}

// A new row always goes to the end, whatever the cursor, and becomes current as the last visible
// record.
void TFireMemTable::PostInsert(std::vector<TFireValue> values) {
    const bool logged = FCachedUpdates;
    FRows.push_back(
        {logged ? TRowState::rsInserted : TRowState::rsUnchanged, std::move(values), {}});
    FChangeCount += logged ? 1 : 0;
    FCursor = FRows.size() - 1;
    FRecNo = RecordCount();
    FEof = false;
}

// A post that changes nothing records nothing.
void TFireMemTable::PostEdit() {
    TFireRow& row = FRows[FCursor];
    if (FBuffer == row.Values) {
        return;
    }
    // An inserted or modified row keeps its state and first Original; a second edit replaces only
    // Values.
    if (row.State == TRowState::rsUnchanged && FCachedUpdates) {
        row.Original = std::move(row.Values);
        row.State = TRowState::rsModified;
        ++FChangeCount;
    }
    row.Values = std::move(FBuffer);
}

// States are recounted from the incoming rows, so rows arriving as inserted, modified or deleted
// keep their place in the log.
void TFireMemTable::ReplaceRows(std::vector<TFireRow> rows) {
    FRows = std::move(rows);
    FBuffer.clear();
    FWidth = FFieldDefs.size();
    FDeletedCount = 0;
    FChangeCount = 0;
    for (const TFireRow& row : FRows) {
        FDeletedCount += row.State == TRowState::rsDeleted ? 1 : 0;
        FChangeCount += row.State != TRowState::rsUnchanged ? 1 : 0;
    }
    FState = TDataSetState::dsBrowse;
    MoveToFirst();
}

}  // namespace tessaro
