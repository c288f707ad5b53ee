// The in-memory table: structure, cursor, editing, change log and merging.
#include <gtest/gtest.h>

#include "FireTableTestSupport.h"
#include "fire/FireMemTable.h"

namespace tessaro {
namespace {

using testing::ExpectSameChanges;
using testing::Field;
using testing::PeopleTable;
using testing::Row;
using testing::VisibleRows;

// Fixture rows hold an id, a name and a floating value; their ids 1 to 3 equal their record
// numbers in CommittedPeople, so tests can check the cursor position by reading Value(0).
const Row kAnn = {1, "Ann", 1.5};
const Row kBob = {2, "Bob", 2.5};
const Row kCid = {3, "Cid", 3.5};

// Commits right after filling so the change log starts empty, and each test's ChangeCount and
// Changes then show only the edits that test makes.
TFireMemTable CommittedPeople() {
    TFireMemTable table = PeopleTable({kAnn, kBob, kCid});
    table.CommitUpdates();
    return table;
}

// FieldIndex matches the whole name without regard to ASCII case, so the prefix "nam" gives -1.
// HasInternalCalcField sees a definition pushed after Close without reopening, so it reads
// FieldDefs directly.
TEST(FireMemTableStructureTest, FindsFieldsByNameWithoutRegardToAsciiCase) {
    TFireMemTable table = PeopleTable();
    EXPECT_EQ(table.FieldCount(), 3);
    EXPECT_EQ(table.FieldIndex("NAME"), 1);
    EXPECT_EQ(table.FieldIndex("nam"), -1);
    EXPECT_FALSE(table.HasInternalCalcField());
    // Definitions are changed only after Close; changing them while open makes later cursor calls
    // throw, as DefinitionsChangedWhileOpenAreRefused shows.
    table.Close();
    table.FieldDefs().push_back(Field("calc", TFieldType::ftString));
    table.FieldDefs().back().Kind = TFieldKind::fkInternalCalc;
    EXPECT_TRUE(table.HasInternalCalcField());
}

// Open throws on an empty definition list, on a type past kLastFieldType and on a negative size,
// and after each failure the table stays inactive.
TEST(FireMemTableStructureTest, OpenRefusesDefinitionsThatCannotBeStored) {
    TFireMemTable table;
    EXPECT_THROW(table.Open(), TFireDataError);
    table.FieldDefs() = {Field("bad", static_cast<TFieldType>(kLastFieldType + 1))};
    EXPECT_THROW(table.Open(), TFireDataError);
    table.FieldDefs() = {Field("bad", TFieldType::ftString, -1)};
    EXPECT_THROW(table.Open(), TFireDataError);
    EXPECT_FALSE(table.Active());
}

// A closed table still answers counts (zero rows, Eof true) and FieldCount from its definitions,
// but navigating, reading, appending and snapshots throw.
TEST(FireMemTableStructureTest, OperationsOnAClosedTableFail) {
    TFireMemTable table = PeopleTable({kAnn});
    table.Close();
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.State(), TDataSetState::dsInactive);
    EXPECT_EQ(table.RecordCount(), 0);
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.FieldCount(), 3);
    EXPECT_THROW(table.First(), TFireDataError);
    EXPECT_THROW(table.Value(0), TFireDataError);
    EXPECT_THROW(table.Append(), TFireDataError);
    EXPECT_THROW(table.AppendRecord(kAnn), TFireDataError);
    EXPECT_THROW(table.SaveToSnapshot(), TFireDataError);
}

// After a definition is added while open, cursor and snapshot calls throw until Open runs again;
// reopening applies the 4-field layout and starts with no rows.
TEST(FireMemTableStructureTest, DefinitionsChangedWhileOpenAreRefused) {
    TFireMemTable table = PeopleTable({kAnn});
    table.FieldDefs().push_back(Field("extra", TFieldType::ftInteger));
    EXPECT_THROW(table.First(), TFireDataError);
    EXPECT_THROW(table.SaveToSnapshot(), TFireDataError);
    table.Open();
    EXPECT_EQ(table.FieldCount(), 4);
    EXPECT_EQ(table.RecordCount(), 0);
}

// With no rows, RecNo is 0 and Value on a valid index gives null instead of throwing, while an
// index outside 0..2 or an unknown name throws; Edit and Delete need a current row.
TEST(FireMemTableCursorTest, EmptyTableHasNoCurrentRow) {
    TFireMemTable table = PeopleTable();
    EXPECT_EQ(table.RecordCount(), 0);
    EXPECT_EQ(table.RecNo(), 0);
    EXPECT_TRUE(table.Eof());
    EXPECT_TRUE(table.Value(0).IsNull());
    EXPECT_FALSE(table.Locate(1));
    table.Next();
    EXPECT_TRUE(table.Eof());
    EXPECT_THROW(table.Edit(), TFireDataError);
    EXPECT_THROW(table.Delete(), TFireDataError);
    EXPECT_THROW(table.Value(3), TFireDataError);
    EXPECT_THROW(table.Value(-1), TFireDataError);
    EXPECT_THROW(table.FieldByName("nope"), TFireDataError);
}

// Next on the last row sets Eof but keeps RecNo 3 and its values, so Eof here means a move past
// the end was tried, not that there is no row; First clears it.
TEST(FireMemTableCursorTest, NextPastTheLastRowStaysThereWithEof) {
    TFireMemTable table = CommittedPeople();
    table.First();
    EXPECT_EQ(table.RecNo(), 1);
    table.Next();
    table.Next();
    EXPECT_EQ(table.RecNo(), 3);
    EXPECT_FALSE(table.Eof());
    table.Next();
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecNo(), 3);
    EXPECT_EQ(table.FieldByName("Name"), TFireValue("Cid"));
    table.First();
    EXPECT_FALSE(table.Eof());
}

// Locate takes 1-based numbers of visible rows only; each failed call leaves the cursor where it
// was, here on RecNo 2.
TEST(FireMemTableCursorTest, LocateAcceptsOnlyExistingRecordNumbers) {
    TFireMemTable table = CommittedPeople();
    ASSERT_TRUE(table.Locate(2));
    for (const int outside : {-1, 0, 4, 1000}) {
        EXPECT_FALSE(table.Locate(outside)) << outside;
        EXPECT_EQ(table.RecNo(), 2);
    }
    EXPECT_TRUE(table.Locate(3));
    EXPECT_EQ(table.Value(0), TFireValue(3));
    EXPECT_TRUE(table.Locate(1));
    EXPECT_EQ(table.Value(0), TFireValue(1));
}

// Deleting row 2 of 3 leaves RecNo at 2, which now shows Cid, because record numbers count visible
// rows only; that is also why Locate(3) fails.
TEST(FireMemTableCursorTest, DeletedRowsAreHiddenFromCursorAndCount) {
    TFireMemTable table = CommittedPeople();
    table.Locate(2);
    table.Delete();
    EXPECT_EQ(table.RecordCount(), 2);
    EXPECT_EQ(table.RecNo(), 2);
    EXPECT_EQ(table.Value(0), TFireValue(3));
    ASSERT_TRUE(table.Locate(2));
    EXPECT_EQ(table.Value(0), TFireValue(3));
    EXPECT_FALSE(table.Locate(3));
    EXPECT_EQ(VisibleRows(table), (std::vector<Row>{kAnn, kCid}));
}

// Deleting the last visible row moves the cursor back to the new last row (RecNo 2, Bob) and sets
// Eof, so a loop that runs while not Eof ends.
TEST(FireMemTableCursorTest, DeletingTheLastRowMovesBackAndSetsEof) {
    TFireMemTable table = CommittedPeople();
    table.Locate(3);
    table.Delete();
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecNo(), 2);
    EXPECT_EQ(table.Value(0), TFireValue(2));
}

// Delete moves no cursor but lets the next row slide into place, so this loop still sees every row
// once. Trace: Ann deleted, cursor on Bob; Next to Cid; Cid deleted as the last row, Eof set;
// visited is 3. Only cached mode logs the 2 deletes.
TEST(FireMemTableCursorTest, DeleteWhileNotEofLoopVisitsEveryRow) {
    for (const bool cached : {true, false}) {
        TFireMemTable table = CommittedPeople();
        table.SetCachedUpdates(cached);
        int visited = 0;
        for (table.First(); !table.Eof(); ++visited) {
            if (table.Value(0) != TFireValue(2)) {
                table.Delete();
            } else {
                table.Next();
            }
        }
        EXPECT_EQ(visited, 3);
        EXPECT_EQ(VisibleRows(table), (std::vector<Row>{kBob}));
        EXPECT_EQ(table.ChangeCount(), cached ? 2 : 0);
    }
}

// After Ann is deleted Cid is RecNo 2, and CommitUpdates must leave the cursor on that same row
// and number.
TEST(FireMemTableCursorTest, CommitUpdatesKeepsTheCursorOnItsRow) {
    TFireMemTable table = CommittedPeople();
    table.First();
    table.Delete();
    table.Locate(2);
    EXPECT_EQ(table.Value(0), TFireValue(3));
    table.CommitUpdates();
    EXPECT_EQ(table.RecNo(), 2);
    EXPECT_EQ(table.Value(0), TFireValue(3));
    EXPECT_EQ(table.RecordCount(), 2);
}

// Append enters dsInsert with all values null, and Post adds the row at the end (RecNo 4).
// Cancelling an append drops it and goes back to the row before (id 4); cancelling an edit
// restores the old values.
TEST(FireMemTableEditTest, AppendPostAndCancel) {
    TFireMemTable table = CommittedPeople();
    table.Append();
    EXPECT_EQ(table.State(), TDataSetState::dsInsert);
    EXPECT_TRUE(table.Value(0).IsNull());
    table.SetFieldByName("ID", 4);
    table.SetValue(1, "Dee");
    table.Post();
    EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(table.RecNo(), 4);
    EXPECT_EQ(table.Value(1), TFireValue("Dee"));

    table.Append();
    table.SetValue(0, 5);
    table.Cancel();
    EXPECT_EQ(table.RecordCount(), 4);
    EXPECT_EQ(table.Value(0), TFireValue(4));

    table.Locate(1);
    table.Edit();
    table.SetValue(1, "Anne");
    EXPECT_EQ(table.Value(1), TFireValue("Anne"));
    table.Cancel();
    EXPECT_EQ(table.Value(1), TFireValue("Ann"));
}

// Next posts a pending edit. A second Append posts the row being inserted first, so the count is
// 4: three old rows plus id 9, with the newest insert still pending and not counted.
TEST(FireMemTableEditTest, MovingTheCursorPostsAPendingEdit) {
    TFireMemTable table = CommittedPeople();
    table.First();
    table.Edit();
    table.SetValue(1, "Anne");
    table.Next();
    EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
    table.First();
    EXPECT_EQ(table.Value(1), TFireValue("Anne"));
    table.Append();
    table.SetValue(0, 9);
    table.Append();
    EXPECT_EQ(table.RecordCount(), 4);
}

// Post and SetValue throw in browse state, and AppendRecord throws when given fewer values than
// fields. In edit state, snapshots are refused and a bad index or name still throws.
TEST(FireMemTableEditTest, StateErrorsAreDataErrors) {
    TFireMemTable table = CommittedPeople();
    EXPECT_THROW(table.Post(), TFireDataError);
    EXPECT_THROW(table.SetValue(0, 1), TFireDataError);
    EXPECT_THROW(table.AppendRecord({1, "short"}), TFireDataError);
    table.Edit();
    EXPECT_THROW(table.SaveToSnapshot(), TFireDataError);
    EXPECT_THROW(table.SetValue(7, 1), TFireDataError);
    EXPECT_THROW(table.SetFieldByName("nope", 1), TFireDataError);
}

// A required stored field blocks Post and the table stays in dsInsert; Required on an internal
// calc field is not enforced, since Post succeeds with calc null. A failed AppendRecord leaves the
// count and browse state as they were.
TEST(FireMemTableEditTest, RequiredFieldsNeedAValueToPost) {
    TFireMemTable table;
    table.FieldDefs() = {Field("id", TFieldType::ftInteger), Field("calc", TFieldType::ftString)};
    table.FieldDefs()[0].Required = true;
    table.FieldDefs()[1].Required = true;
    table.FieldDefs()[1].Kind = TFieldKind::fkInternalCalc;
    table.Open();
    table.Append();
    EXPECT_THROW(table.Post(), TFireDataError);
    EXPECT_EQ(table.State(), TDataSetState::dsInsert);
    table.SetValue(0, 1);
    table.Post();
    EXPECT_EQ(table.RecordCount(), 1);
    EXPECT_THROW(table.AppendRecord({TFireValue{}, "x"}), TFireDataError);
    EXPECT_EQ(table.RecordCount(), 1);
    EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
}

// A read-only field may be set while inserting a row, but once the row exists Edit refuses it and
// other fields stay editable.
TEST(FireMemTableEditTest, ReadOnlyFieldsKeepTheValueOfAnExistingRow) {
    TFireMemTable table = PeopleTable();
    table.Close();
    table.FieldDefs()[0].ReadOnly = true;
    table.Open();
    table.Append();
    table.SetValue(0, 1);
    table.Post();
    table.Edit();
    EXPECT_THROW(table.SetValue(0, 2), TFireDataError);
    table.SetValue(1, "ok");
    table.Post();
    EXPECT_EQ(table.Value(0), TFireValue(1));
}

// Entries come in order of each row's first change, each with its state, current values and
// original values; a deleted row has no current values and an inserted row no original.
TEST(FireMemTableChangeLogTest, RecordsInsertsEditsAndDeletesWithOriginalValues) {
    TFireMemTable table = CommittedPeople();
    table.Locate(1);
    table.Edit();
    table.SetValue(2, 9.5);
    table.Post();
    table.Locate(2);
    table.Delete();
    table.AppendRecord({4, "Dee", TFireValue{}});
    EXPECT_EQ(table.ChangeCount(), 3);
    ExpectSameChanges(table.Changes(), {{TRowState::rsModified, {1, "Ann", 9.5}, kAnn},
                                        {TRowState::rsDeleted, {}, kBob},
                                        {TRowState::rsInserted, {4, "Dee", TFireValue{}}, {}}});
}

// An inserted row edited later stays rsInserted with the new values, and deleting it removes the
// entry altogether instead of logging a delete.
TEST(FireMemTableChangeLogTest, InsertedRowDeletedAgainLeavesNoTrace) {
    TFireMemTable table = CommittedPeople();
    table.AppendRecord({4, "Dee", 4.5});
    table.Edit();
    table.SetValue(1, "Dee2");
    table.Post();
    ExpectSameChanges(table.Changes(), {{TRowState::rsInserted, {4, "Dee2", 4.5}, {}}});
    table.Delete();
    EXPECT_EQ(table.ChangeCount(), 0);
    EXPECT_TRUE(table.Changes().empty());
    EXPECT_EQ(table.RecordCount(), 3);
}

// Repeated edits keep kAnn, the values from before the first edit, as the original; deleting the
// row turns the same entry into rsDeleted, so there is still one entry.
TEST(FireMemTableChangeLogTest, ModifiedRowKeepsItsFirstOriginalThroughEditsAndDelete) {
    TFireMemTable table = CommittedPeople();
    table.First();
    for (const char* name : {"A1", "A2"}) {
        table.Edit();
        table.SetValue(1, name);
        table.Post();
    }
    ExpectSameChanges(table.Changes(), {{TRowState::rsModified, {1, "A2", 1.5}, kAnn}});
    table.Delete();
    ExpectSameChanges(table.Changes(), {{TRowState::rsDeleted, {}, kAnn}});
    EXPECT_EQ(table.ChangeCount(), 1);
}

// Posting a value equal to the stored one records no change.
TEST(FireMemTableChangeLogTest, PostWithoutChangeRecordsNothing) {
    TFireMemTable table = CommittedPeople();
    table.First();
    table.Edit();
    table.SetValue(1, "Ann");
    table.Post();
    EXPECT_EQ(table.ChangeCount(), 0);
}

// CommitUpdates empties the log and keeps the visible rows in their order: Bob's delete is applied
// and Dee stays last.
TEST(FireMemTableChangeLogTest, CommitUpdatesEmptiesTheLogAndKeepsCurrentRows) {
    TFireMemTable table = CommittedPeople();
    table.First();
    table.Edit();
    table.SetValue(1, "Anne");
    table.Post();
    table.Next();
    table.Delete();
    table.AppendRecord({4, "Dee", 4.5});
    table.CommitUpdates();
    EXPECT_EQ(table.ChangeCount(), 0);
    EXPECT_TRUE(table.Changes().empty());
    EXPECT_EQ(VisibleRows(table), (std::vector<Row>{{1, "Anne", 1.5}, kCid, {4, "Dee", 4.5}}));
}

// With cached updates off, the append and Bob's delete go unlogged, but Ann, who already had an
// entry, still has that entry changed to rsDeleted.
TEST(FireMemTableChangeLogTest, WithoutCachedUpdatesNothingNewIsRecorded) {
    TFireMemTable table = CommittedPeople();
    table.First();
    table.Edit();
    table.SetValue(1, "Anne");
    table.Post();
    table.SetCachedUpdates(false);
    EXPECT_FALSE(table.CachedUpdates());
    table.AppendRecord({4, "Dee", 4.5});
    table.Locate(2);
    table.Delete();
    table.First();
    table.Delete();
    // The row modified before stays in the log, now as deleted.
    ExpectSameChanges(table.Changes(), {{TRowState::rsDeleted, {}, kAnn}});
    EXPECT_EQ(VisibleRows(table), (std::vector<Row>{kCid, {4, "Dee", 4.5}}));
}

// Close discards rows and log, but the definitions survive, so reopening gives an empty 3-field
// table.
TEST(FireMemTableChangeLogTest, CloseDropsRowsAndLogButKeepsDefinitions) {
    TFireMemTable table = PeopleTable({kAnn});
    table.Close();
    EXPECT_EQ(table.ChangeCount(), 0);
    table.Open();
    EXPECT_EQ(table.RecordCount(), 0);
    EXPECT_EQ(table.FieldCount(), 3);
}

// Fields are matched by name without regard to case: "other" has no match and is dropped, and calc
// has no source and stays null. Bob, deleted in the source, is not copied. The closed target is
// opened with its own definitions.
TEST(FireMemTableMergeTest, KeepsOwnDefinitionsAndMapsFieldsByName) {
    TFireMemTable source;
    source.FieldDefs() = {Field("NAME", TFieldType::ftWideString, 50),
                          Field("id", TFieldType::ftLargeint),
                          Field("other", TFieldType::ftString)};
    source.Open();
    source.AppendRecord({"Ann", 1, "x"});
    source.AppendRecord({"Bob", 2, "y"});
    source.AppendRecord({"Cid", 3, "z"});
    source.Locate(2);
    source.Delete();

    TFireMemTable target;
    target.FieldDefs() = {Field("id", TFieldType::ftInteger),
                          Field("name", TFieldType::ftString, 20),
                          Field("calc", TFieldType::ftString)};
    target.FieldDefs()[2].Kind = TFieldKind::fkInternalCalc;
    const std::vector<TFireFieldDef> ownDefs = target.FieldDefs();

    target.MergeDataSet(source);
    EXPECT_TRUE(target.Active());
    EXPECT_EQ(target.FieldDefs(), ownDefs);
    EXPECT_EQ(target.ChangeCount(), 0);
    EXPECT_EQ(target.RecNo(), 1);
    EXPECT_EQ(VisibleRows(target),
              (std::vector<Row>{{1, "Ann", TFireValue{}}, {3, "Cid", TFireValue{}}}));
}

// Merging into an open table discards the pending edit, replaces all rows and empties the log.
TEST(FireMemTableMergeTest, ReplacesRowsAndLogOfAnOpenTable) {
    TFireMemTable target = PeopleTable({kAnn, kBob});
    target.First();
    target.Edit();
    target.SetValue(1, "pending");
    const TFireMemTable source = PeopleTable({kCid});
    target.MergeDataSet(source);
    EXPECT_EQ(target.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(target.ChangeCount(), 0);
    EXPECT_EQ(VisibleRows(target), (std::vector<Row>{kCid}));

    // A table merged into itself keeps its rows.
    target.MergeDataSet(target);
    EXPECT_EQ(VisibleRows(target), (std::vector<Row>{kCid}));

    TFireMemTable closed;
    closed.FieldDefs() = target.FieldDefs();
    // A closed source throws, as does a target that has no definitions to open with.
    EXPECT_THROW(target.MergeDataSet(closed), TFireDataError);
    EXPECT_THROW(TFireMemTable().MergeDataSet(source), TFireDataError);
}

}  // namespace
}  // namespace tessaro
