// The snapshot codec of TFireMemTable: field definitions, rows and change log
// as bytes, in the format that docs/snapshot-format.md describes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fire/FireMemTable.h"

namespace tessaro {

// Throws TFireDataError when a field definition cannot be stored: a data
// type outside the known codes or a negative size.
void CheckFireFieldDef(const TFireFieldDef& def);

// Writes what `storeItems` selects: siMeta the field definitions; siData the
// rows that are not deleted; siDelta the change log. With siData and siDelta
// every row goes with its state; with siData alone every row is written as
// unchanged with its current values; with siDelta alone only changed rows.
std::string EncodeFireSnapshot(unsigned storeItems, const std::vector<TFireFieldDef>& fieldDefs,
                               const std::vector<TFireRow>& rows);

struct TFireSnapshotContent {
    unsigned StoreItems = 0;
    std::vector<TFireFieldDef> FieldDefs;  // empty when the snapshot has no siMeta
    std::vector<TFireRow> Rows;
};

// Reads a snapshot. `readerFieldCount` is the number of fields of the table
// that reads it, which a snapshot without field definitions must match.
// Throws TFireDataError on anything truncated, oversized or inconsistent.
TFireSnapshotContent DecodeFireSnapshot(std::string_view snapshot, std::size_t readerFieldCount);

}  // namespace tessaro
