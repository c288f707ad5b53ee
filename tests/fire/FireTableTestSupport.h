// Builders and readers shared by the table and snapshot tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fire/FireMemTable.h"

namespace tessaro::testing {

using Row = std::vector<TFireValue>;

// Only name, type and size are set; every other member keeps TFireFieldDef's default, so callers
// set flags such as Required afterwards.
inline TFireFieldDef Field(std::string name, TFieldType type, int size = 0) {
    TFireFieldDef def;
    def.Name = std::move(name);
    def.DataType = type;
    def.Size = size;
    return def;
}

// An open table with the fields id (integer), name (string) and price (float).
inline TFireMemTable PeopleTable(const std::vector<Row>& rows = {}) {
    TFireMemTable table;
    table.FieldDefs() = {Field("id", TFieldType::ftInteger),
                         Field("name", TFieldType::ftString, 20),
                         Field("price", TFieldType::ftFloat)};
    // Rows are appended after Open and not committed, so each is a pending change; the tests call
    // CommitUpdates to make them unchanged.
    table.Open();
    for (const Row& row : rows) {
        table.AppendRecord(row);
    }
    return table;
}

// The visible rows, read through the cursor.
inline std::vector<Row> VisibleRows(TFireMemTable& table) {
    std::vector<Row> rows;
    // The loop moves the cursor and leaves it at Eof, which is why the table is taken by non-const
    // reference.
    for (table.First(); !table.Eof(); table.Next()) {
        Row row;
        for (int field = 0; field < table.FieldCount(); ++field) {
            row.push_back(table.Value(field));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

inline void ExpectSameChanges(const std::vector<TFireChange>& actual,
                              const std::vector<TFireChange>& expected) {
    // ASSERT stops the check on a size mismatch before any indexing; then state, current values
    // and original values are compared change by change.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].State, expected[i].State) << "change " << i;
        EXPECT_EQ(actual[i].Values, expected[i].Values) << "change " << i;
        EXPECT_EQ(actual[i].Original, expected[i].Original) << "change " << i;
    }
}

}  // namespace tessaro::testing
