// Table snapshots: round trips of every field type under every store-items
// choice, the exact bytes of the format, and strict rejection of damage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FireTableTestSupport.h"
#include "fire/FireMemTable.h"
#include "fire/FireSnapshot.h"

namespace tessaro {
namespace {

using testing::ExpectSameChanges;
using testing::Field;
using testing::PeopleTable;
using testing::Row;
using testing::VisibleRows;

// Lists the type codes whose SampleValue is a string, so SampleValue can check them after its own
// switch; a type not listed here falls to the integer range or the final fallback.
bool IsTextType(TFieldType type) {
    switch (type) {
        case TFieldType::ftString:
        case TFieldType::ftFixedChar:
        case TFieldType::ftWideString:
        case TFieldType::ftFixedWideChar:
        case TFieldType::ftMemo:
        case TFieldType::ftWideMemo:
        case TFieldType::ftFmtMemo:
        case TFieldType::ftGuid:
            return true;
        default:
            return false;
    }
}

// A value of the kind a field of this type holds.
TFireValue SampleValue(TFieldType type, int variant) {
    // Variant 0 gives the extreme or empty value of each kind and other variants give ordinary
    // ones; for variant 3, EveryTypeRow keeps the result only for the required field.
    const auto code = static_cast<int>(type);
    switch (type) {
        case TFieldType::ftBoolean:
            return variant % 2 == 0;
        case TFieldType::ftFloat:
        case TFieldType::ftCurrency:
        case TFieldType::ftBCD:
        case TFieldType::ftFMTBcd:
        case TFieldType::ftExtended:
        case TFieldType::ftSingle:
            // Variant 0 is negative zero, which equals 0.0 under ==, so only an exact bit copy
            // keeps its sign; variant 1 is infinity; any other variant gives the smallest
            // subnormal.
            return variant == 0 ? -0.0
                                : (variant == 1 ? std::numeric_limits<double>::infinity()
                                                : std::numeric_limits<double>::denorm_min());
        case TFieldType::ftDate:
        case TFieldType::ftTime:
        case TFieldType::ftDateTime:
        case TFieldType::ftTimeStamp:
        case TFieldType::ftOraTimeStamp:
        case TFieldType::ftTimeStampOffset:
            // Variant 0 is the lowest int64, so the most negative timestamp must survive; others
            // step by variant, e.g. variant 2 gives 1709210096791.
            return TFireDateTime{variant == 0 ? std::numeric_limits<std::int64_t>::min()
                                              : 1709210096789 + variant};
        case TFieldType::ftBytes:
        case TFieldType::ftVarBytes:
        case TFieldType::ftBlob:
        case TFieldType::ftGraphic:
        case TFieldType::ftTypedBinary:
        case TFieldType::ftOraBlob:
        case TFieldType::ftStream:
            // Variant 0 is empty; the others hold three bytes with a zero byte and bytes above
            // 0x7f, so a zero or high byte must pass through unchanged.
            return TFireBytes{variant == 0 ? std::string() : std::string("\0\xff\x80", 3)};
        default:
            break;
    }
    if (IsTextType(type)) {
        // Non-empty text mixes multibyte characters, the type code and a NUL followed by 'x', so
        // the length must be carried with the text rather than found by a terminator.
        return variant == 0 ? std::string()
                            : "订单 " + std::to_string(code) + std::string("\0x", 2);
    }
    // Codes 2 through 44 that no case above caught get an integer, e.g. code 3 with variant 2
    // gives 3 * 1000003 * 2 = 6000018; variant 0 gives the lowest int64.
    if (code >= 2 && code <= 44) {
        return variant == 0 ? std::numeric_limits<std::int64_t>::min()
                            : std::int64_t{code} * 1000003 * variant;
    }
    // Codes that neither the switch nor the checks above caught get their own number as text.
    return std::to_string(code);
}

// One field of every type code, with varied sizes, flags and kinds.
std::vector<TFireFieldDef> EveryTypeFields() {
    // There is one field per code from 0 to kLastFieldType, so a field's index equals its code,
    // and defs[1] and defs[3] address codes 1 and 3.
    std::vector<TFireFieldDef> defs;
    for (int code = 0; code <= kLastFieldType; ++code) {
        TFireFieldDef def = Field("f" + std::to_string(code), static_cast<TFieldType>(code),
                                  code % 3 == 0 ? code * 10 : 0);
        def.ReadOnly = code % 4 == 1;
        def.Kind = code % 5 == 2 ? TFieldKind::fkInternalCalc : TFieldKind::fkData;
        defs.push_back(def);
    }
    // The non-ASCII name makes field names carry multibyte text; field 3 becomes the only required
    // field, which EveryTypeRow keeps non-null in variant 3.
    defs[1].Name = "名称";
    defs[3].Required = true;
    return defs;
}

Row EveryTypeRow(const std::vector<TFireFieldDef>& defs, int variant) {
    Row row;
    for (const TFireFieldDef& def : defs) {
        // In variant 3 every field except the required one is null, so nulls of every type are
        // written alongside one real value.
        row.push_back(variant == 3 && !def.Required ? TFireValue{}
                                                    : SampleValue(def.DataType, variant));
    }
    return row;
}

// Four committed rows, then one modified, one deleted and one inserted.
TFireMemTable EveryTypeTableWithChanges() {
    // Rows from variants 0 to 3 are committed so they count as unchanged; then row 2 is modified,
    // row 3 is deleted and another variant 2 row is appended, giving the three changes the first
    // round-trip test asserts.
    TFireMemTable table;
    table.FieldDefs() = EveryTypeFields();
    table.Open();
    for (int variant = 0; variant < 4; ++variant) {
        table.AppendRecord(EveryTypeRow(table.FieldDefs(), variant));
    }
    table.CommitUpdates();
    table.Locate(2);
    table.Edit();
    // One field gets a new value and another becomes null, so the modified change differs from its
    // original both in a value and in nullness.
    table.SetValue(3, 77);
    table.SetValue(2, TFireValue{});
    table.Post();
    table.Locate(3);
    // Row 3 holds variant 2, the same values as the row appended next, so the reader must tell the
    // deleted row and the inserted row apart by state alone.
    table.Delete();
    table.AppendRecord(EveryTypeRow(table.FieldDefs(), 2));
    return table;
}

// Collects current values in change-log order and skips deletions; with delta but no data, the
// reader's visible rows are expected to equal these.
std::vector<Row> CurrentValuesOfChanges(const TFireMemTable& table) {
    std::vector<Row> rows;
    for (const TFireChange& change : table.Changes()) {
        if (change.State != TRowState::rsDeleted) {
            rows.push_back(change.Values);
        }
    }
    return rows;
}

TEST(FireSnapshotRoundTripTest, EveryStoreItemsChoiceReadsBackWhatItHolds) {
    TFireMemTable writer = EveryTypeTableWithChanges();
    const std::vector<Row> writerRows = VisibleRows(writer);
    ASSERT_EQ(writer.ChangeCount(), 3);
    // Each pass saves the same writer under another store-items value and loads it into a fresh
    // table, so every combination up to kStoreAll is checked.
    for (unsigned items = 0; items <= kStoreAll; ++items) {
        SCOPED_TRACE("store items " + std::to_string(items));
        writer.SetStoreItems(items);
        const std::string snapshot = writer.SaveToSnapshot();

        TFireMemTable reader;
        // Without siMeta the snapshot has no field definitions, so the reader gets them
        // beforehand; the next check expects the same definitions on both paths.
        if (!(items & siMeta)) {
            reader.FieldDefs() = writer.FieldDefs();
        }
        reader.LoadFromSnapshot(snapshot);
        EXPECT_TRUE(reader.Active());
        EXPECT_EQ(reader.FieldDefs(), writer.FieldDefs());

        const bool withData = items & siData;
        const bool withDelta = items & siDelta;
        // With siDelta the whole change log arrives, states and original values included; without
        // it the reader starts with no pending changes.
        if (withDelta) {
            ExpectSameChanges(reader.Changes(), writer.Changes());
            EXPECT_EQ(reader.ChangeCount(), writer.ChangeCount());
        } else {
            EXPECT_EQ(reader.ChangeCount(), 0);
        }
        // siData brings every visible row; delta alone brings only the non-deleted changes, here
        // the modified row and the inserted one; with neither, the table opens empty.
        if (withData) {
            EXPECT_EQ(VisibleRows(reader), writerRows);
        } else if (withDelta) {
            EXPECT_EQ(VisibleRows(reader), CurrentValuesOfChanges(writer));
        } else {
            EXPECT_EQ(reader.RecordCount(), 0);
        }

        // The format has one encoding per content: saving again gives the same bytes.
        reader.SetStoreItems(items);
        EXPECT_EQ(reader.SaveToSnapshot(), snapshot);
    }
}

// Reduces a change log to its row states, so whole orders can be compared in one check.
std::vector<TRowState> States(const std::vector<TFireChange>& changes) {
    std::vector<TRowState> states;
    for (const TFireChange& change : changes) {
        states.push_back(change.State);
    }
    return states;
}

// Edits made out of row order: the change log, the snapshot and the reader
// all list the changed rows in row order, whatever order they were made in.
TEST(FireSnapshotRoundTripTest, ChangesTravelInRowOrderNotInTheOrderTheyWereMade) {
    TFireMemTable writer =
        PeopleTable({{1, "a", 1.0}, {2, "b", 2.0}, {3, "c", 3.0}, {4, "d", 4.0}});
    writer.CommitUpdates();
    writer.AppendRecord({5, "e", 5.0});
    writer.Locate(3);
    writer.Edit();
    writer.SetValue(1, "c2");
    writer.Post();
    writer.Locate(1);
    writer.Delete();
    writer.Locate(1);  // the row that held 2
    writer.Edit();
    writer.SetValue(1, "b2");
    writer.Post();
    // The order of editing was insert 5, modify 3, delete 1, modify 2; row order puts deleted id 1
    // first, then ids 2 and 3, then appended id 5.
    const std::vector<TRowState> rowOrder = {TRowState::rsDeleted, TRowState::rsModified,
                                             TRowState::rsModified, TRowState::rsInserted};
    ASSERT_EQ(States(writer.Changes()), rowOrder);

    // The check runs both with the data section and without it, so the order cannot come from the
    // data rows.
    for (const unsigned items : {kStoreAll, siMeta | siDelta}) {
        writer.SetStoreItems(items);
        TFireMemTable reader;
        reader.LoadFromSnapshot(writer.SaveToSnapshot());
        EXPECT_EQ(States(reader.Changes()), rowOrder) << "store items " << items;
        ExpectSameChanges(reader.Changes(), writer.Changes());
    }
    writer.SetStoreItems(kStoreAll);
    TFireMemTable reader;
    reader.LoadFromSnapshot(writer.SaveToSnapshot());
    // The deleted row is gone and both edits show, in row order.
    EXPECT_EQ(VisibleRows(reader),
              (std::vector<Row>{{2, "b2", 2.0}, {3, "c2", 3.0}, {4, "d", 4.0}, {5, "e", 5.0}}));
}

TEST(FireSnapshotRoundTripTest, ExtremeValuesSurviveBitForBit) {
    TFireMemTable table;
    // A variant field lets one column hold integers, floats, text, bytes and timestamps in turn.
    table.FieldDefs() = {Field("v", TFieldType::ftVariant)};
    table.Open();
    // The 70000-character text is longer than 65535, and 256 zero bytes must not be cut short at a
    // NUL.
    const std::vector<TFireValue> values = {
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(),
        std::string(70000, 'x'),
        TFireBytes{std::string(256, '\0')},
        TFireDateTime{std::numeric_limits<std::int64_t>::max()}};
    for (const TFireValue& value : values) {
        table.AppendRecord({value});
    }
    TFireMemTable copy;
    copy.LoadFromSnapshot(table.SaveToSnapshot());
    ASSERT_EQ(copy.RecordCount(), static_cast<int>(values.size()));
    copy.Locate(2);
    // NaN never equals itself under ==, so record 2 is checked with isnan and left out of the loop
    // below.
    EXPECT_TRUE(std::isnan(copy.Value(0).As<double>()));
    for (int recNo : {1, 3, 4, 5, 6, 7}) {
        copy.Locate(recNo);
        // Record numbers start at 1 and the vector at 0, hence recNo - 1.
        EXPECT_EQ(copy.Value(0), values[static_cast<std::size_t>(recNo - 1)]) << recNo;
    }
}

TEST(FireSnapshotRoundTripTest, LoadingOpensOnTheFirstRowAndKeepsSettings) {
    const std::string snapshot = PeopleTable({{1, "Ann", 1.5}, {2, "Bob", 2.5}}).SaveToSnapshot();
    TFireMemTable table = PeopleTable({{9, "old", 0.0}});
    // Before loading, the target is closed and gets another field list, cached updates off and
    // store items meta|delta, to show which of these the load replaces.
    table.Close();
    table.FieldDefs() = {Field("x", TFieldType::ftString)};
    table.SetCachedUpdates(false);
    table.SetStoreItems(siMeta | siDelta);
    table.LoadFromSnapshot(snapshot);
    // The snapshot's three fields replace the single field set before, and the cursor opens in
    // browse mode on record 1.
    EXPECT_EQ(table.FieldCount(), 3);
    EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(table.RecNo(), 1);
    EXPECT_EQ(table.FieldByName("name"), TFireValue("Ann"));
    // Both source rows were appended without a commit, so they arrive as two pending changes;
    // after a commit the two records remain.
    EXPECT_EQ(table.ChangeCount(), 2);
    // Cached updates and store items keep the values set before the load, so they are table
    // settings and not snapshot content.
    EXPECT_FALSE(table.CachedUpdates());
    EXPECT_EQ(table.StoreItems(), siMeta | siDelta);
    table.CommitUpdates();
    EXPECT_EQ(table.RecordCount(), 2);
}

TEST(FireSnapshotRoundTripTest, SnapshotWithoutMetaNeedsAMatchingTable) {
    TFireMemTable writer = PeopleTable({{1, "Ann", 1.5}});
    writer.SetStoreItems(siData | siDelta);
    const std::string snapshot = writer.SaveToSnapshot();

    TFireMemTable noFields;
    // Loading fails into a table with no definitions and into one with two fields, and the failed
    // load leaves twoFields closed.
    EXPECT_THROW(noFields.LoadFromSnapshot(snapshot), TFireDataError);
    TFireMemTable twoFields;
    twoFields.FieldDefs() = {Field("a", TFieldType::ftInteger), Field("b", TFieldType::ftString)};
    EXPECT_THROW(twoFields.LoadFromSnapshot(snapshot), TFireDataError);
    EXPECT_FALSE(twoFields.Active());

    TFireMemTable matching;
    matching.FieldDefs() = {Field("k", TFieldType::ftLargeint), Field("n", TFieldType::ftMemo),
                            Field("p", TFieldType::ftCurrency)};
    // The load succeeds even though names and types differ from the writer's id, name and price,
    // and the reader's own names are kept.
    matching.LoadFromSnapshot(snapshot);
    EXPECT_EQ(matching.FieldDefs()[0].Name, "k");
    EXPECT_EQ(matching.FieldByName("n"), TFireValue("Ann"));
}

TEST(FireSnapshotRoundTripTest, InvalidStoreItemsAreRefused) {
    TFireMemTable table = PeopleTable();
    // A refused value leaves the setting at kStoreAll; EncodeFireSnapshot refuses 16 on its own
    // too.
    EXPECT_THROW(table.SetStoreItems(8), TFireDataError);
    EXPECT_EQ(table.StoreItems(), kStoreAll);
    EXPECT_THROW(EncodeFireSnapshot(16, table.FieldDefs(), {}), TFireDataError);
}

// The example of docs/snapshot-format.md: fields id (integer, required) and
// name (string of 10), rows {1,"a"} unchanged, {2,"b"} modified from
// {2,null}, {3,"c"} deleted, {4,true} inserted; store items meta+data+delta.
std::string DocumentExampleSnapshot() {
    TFireMemTable table;
    table.FieldDefs() = {Field("id", TFieldType::ftInteger),
                         Field("name", TFieldType::ftString, 10)};
    table.FieldDefs()[0].Required = true;
    table.Open();
    // Row 2 starts null and becomes "b" after the commit, so its change has a null original; row 4
    // is appended after the commit, with a boolean in the string field.
    table.AppendRecord({1, "a"});
    table.AppendRecord({2, TFireValue{}});
    table.AppendRecord({3, "c"});
    table.CommitUpdates();
    table.Locate(2);
    table.Edit();
    table.SetValue(1, "b");
    table.Post();
    table.Locate(3);
    table.Delete();
    table.AppendRecord({4, true});
    return table.SaveToSnapshot();
}

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // The cast to unsigned char keeps bytes above 0x7f from sign-extending into a negative
        // index; each byte becomes two digits, high nibble first, e.g. 10 gives "0a".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

TEST(FireSnapshotFormatTest, BytesMatchTheDocumentedExample) {
    // Multi-byte integers are stored low byte first, as in the field count 02000000 = 2.
    const std::string expected =
        "5446534e"  // magic "TFSN"
        "0100"      // version 1
        "07"        // store items meta | data | delta
        "02000000"  // 2 fields
        "02000000"
        "6964"  // name "id"
        "03"
        "00000000"  // ftInteger, size 0
        "01"
        "00"  // required, data field
        "04000000"
        "6e616d65"
        "01"
        "0a000000"  // ftString, size 10
        "00"
        "00"
        "04000000"  // 4 rows
        "00"        // unchanged
        "03"
        "0100000000000000"
        "05"
        "01000000"
        "61"
        "02"  // modified: current values, then original values
        "03"
        "0200000000000000"
        "05"
        "01000000"
        "62"
        "03"
        "0200000000000000"
        "00"
        "03"  // deleted: original values only
        "03"
        "0300000000000000"
        "05"
        "01000000"
        "63"
        "01"  // inserted
        "03"
        "0400000000000000"
        "02";
    EXPECT_EQ(Hex(DocumentExampleSnapshot()), expected);
}

TEST(FireSnapshotCorruptionTest, EveryTruncationIsADataErrorAndLeavesTheTableAsItWas) {
    const std::string snapshot = EveryTypeTableWithChanges().SaveToSnapshot();
    TFireMemTable table = PeopleTable({{1, "keep", 1.0}});
    // Every proper prefix, from empty to one byte short, stops inside some item and must throw;
    // the full snapshot is left out.
    for (std::size_t length = 0; length < snapshot.size(); ++length) {
        EXPECT_THROW(table.LoadFromSnapshot(std::string_view(snapshot).substr(0, length)),
                     TFireDataError)
            << "length " << length;
    }
    // The same table took every failed load, yet its fields, its row and its one pending insert
    // are unchanged, so a failed load must not partly apply.
    EXPECT_EQ(table.FieldCount(), 3);
    EXPECT_EQ(VisibleRows(table), (std::vector<Row>{{1, "keep", 1.0}}));
    EXPECT_EQ(table.ChangeCount(), 1);
}

// One corruption case: the given bytes overwrite the example in place from the offset, keeping its
// length.
struct Damage {
    const char* what;
    std::size_t offset;
    std::string bytes;        // written over the example from `offset`
    const char* messagePart;  // expected in the error text
};

TEST(FireSnapshotCorruptionTest, DamagedSnapshotsFailWithATextNamingTheFaultyItemsFirstByte) {
    // Offsets in the documented example: header 0..10, field "id" 11..23,
    // field "name" 24..38, row count 39..42, first row from 43, its second
    // value (text "a") from 53.
    const std::vector<Damage> cases = {
        {"magic", 0, "TFSX", "not a table snapshot"},
        {"version", 4, std::string("\x02\x00", 2), "version 2 is not supported"},
        {"store items", 6, "\x0f", "at byte 6: unknown store items 15"},
        {"no fields", 7, std::string(4, '\0'), "at byte 7: no fields"},
        {"absurd field count", 7, "\xff\xff\xff\xff", "at byte 7: field count 4294967295 exceeds"},
        {"absurd name length", 11, "\xff\xff\xff\x7f",
         "at byte 11: truncated: field name needs 2147483647 bytes"},
        {"field type", 17, "\x34", "at byte 17: unknown field data type 52"},
        {"negative size", 18, "\xff\xff\xff\xff", "at byte 18: negative field size -1"},
        {"flags", 22, "\x04", "at byte 22: unknown field flags 4"},
        {"kind", 23, "\x02", "at byte 23: unknown field kind 2"},
        {"absurd row count", 39, "\xff\xff\xff\xff", "at byte 39: row count 4294967295 exceeds"},
        {"row state", 43, "\x04", "at byte 43 (row 1, field 1): unknown row state 4"},
        {"value tag", 44, "\x08", "at byte 44 (row 1, field 1): unknown value tag 8"},
        {"text length", 54, "\xff\xff\xff\xff",
         "at byte 54 (row 1, field 2): truncated: text value needs 4294967295 bytes"},
        {"second row's tag", 60, "\x09", "at byte 60 (row 2, field 1): unknown value tag 9"},
        {"original value's tag", 84, "\x08", "at byte 84 (row 2, field 2): unknown value tag 8"},
        {"row count too small", 39, std::string("\x03\x00\x00\x00", 4),
         "at byte 101: 11 bytes after the last row"},
    };
    // For "row count too small", rows occupy 43..58, 59..84 and 85..100; the reader stops there
    // and finds row 4's 11 bytes (state, tag, 8 bytes, tag) left from offset 101.
    const std::string example = DocumentExampleSnapshot();
    for (const Damage& damage : cases) {
        std::string bytes = example;
        // Replacing exactly as many bytes as are written keeps every later offset where the
        // example puts it.
        bytes.replace(damage.offset, damage.bytes.size(), damage.bytes);
        try {
            TFireMemTable table;
            table.LoadFromSnapshot(bytes);
            // A load that succeeds fails the case; only TFireDataError is caught, so any other
            // exception ends the test as a failure.
            ADD_FAILURE() << damage.what << ": no error";
        } catch (const TFireDataError& error) {
            EXPECT_NE(std::string(error.what()).find(damage.messagePart), std::string::npos)
                << damage.what << ": " << error.what();
        }
    }
}

TEST(FireSnapshotCorruptionTest, RowStatesMustMatchTheStoreItems) {
    TFireMemTable table = PeopleTable({{1, "a", 1.0}});
    table.SetStoreItems(siMeta | siDelta);
    std::string deltaOnly = table.SaveToSnapshot();
    // Header 11 bytes, fields 3 x (4 + name + 7), row count 4: the first state byte.
    const std::size_t state = 11 + (4 + 2 + 7) + (4 + 4 + 7) + (4 + 5 + 7) + 4;
    // The row was never committed, so a delta-only snapshot stores it with state 1; marking it 0
    // without siData must be refused, as must state 1 without siDelta below.
    ASSERT_EQ(deltaOnly[state], '\x01');
    deltaOnly[state] = '\x00';
    EXPECT_THROW(TFireMemTable().LoadFromSnapshot(deltaOnly), TFireDataError);

    table.SetStoreItems(siMeta | siData);
    std::string dataOnly = table.SaveToSnapshot();
    ASSERT_EQ(dataOnly[state], '\x00');
    dataOnly[state] = '\x01';
    EXPECT_THROW(TFireMemTable().LoadFromSnapshot(dataOnly), TFireDataError);

    table.SetStoreItems(siMeta);
    std::string metaOnly = table.SaveToSnapshot();
    // The row count becomes 1 and a row is appended, which a snapshot without data or delta is
    // expected to refuse.
    metaOnly.replace(state - 4, 4, std::string("\x01\x00\x00\x00", 4));
    metaOnly += std::string("\x00\x03\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
    EXPECT_THROW(TFireMemTable().LoadFromSnapshot(metaOnly), TFireDataError);
}

TEST(FireSnapshotCorruptionTest, MutatedSnapshotsLoadExactlyOrFailAsDataErrors) {
    TFireMemTable writer = EveryTypeTableWithChanges();
    // The fixed seed makes every run mutate the same positions, so a failure can be reproduced.
    std::mt19937 rng(20240229);
    for (unsigned items = 0; items <= kStoreAll; ++items) {
        writer.SetStoreItems(items);
        const std::string original = writer.SaveToSnapshot();
        // Damage need not be detected, but whatever loads must save back to exactly the damaged
        // bytes, so nothing can be read that the bytes don't say.
        for (int round = 0; round < 300; ++round) {
            std::string bytes = original;
            // One to three bytes are overwritten; a write may leave a byte unchanged or hit a
            // position twice.
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int edit = 0; edit < edits; ++edit) {
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
            }
            TFireMemTable reader;
            // Definitions are preset so that store-items values without siMeta can load as well.
            reader.FieldDefs() = writer.FieldDefs();
            try {
                reader.LoadFromSnapshot(bytes);
            } catch (const TFireDataError&) {
                continue;
            }
            // What loads is exactly what the bytes say: it saves back to them.
            reader.SetStoreItems(items);
            EXPECT_EQ(reader.SaveToSnapshot(), bytes);
        }
    }
}

}  // namespace
}  // namespace tessaro
