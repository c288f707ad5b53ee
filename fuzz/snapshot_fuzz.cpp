// The snapshot reader on arbitrary bytes: it loads them or refuses them with
// TFireDataError, and whatever it loads it writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fire/FireMemTable.h"

namespace {

using namespace tessaro;

constexpr std::size_t kFieldCountOffset = 7;
constexpr std::size_t kStoreItemsOffset = 6;
constexpr std::uint32_t kMostReaderFields = 64;

// A snapshot without field definitions is read by a table of its own; give it
// as many fields as the snapshot claims (within reason), so that those
// snapshots reach the row reader too.
TFireMemTable ReaderFor(std::string_view input) {
    TFireMemTable table;
    if (input.size() >= kFieldCountOffset + 4) {
        std::uint32_t fields = 0;
        for (int i = 3; i >= 0; --i) {
            fields = fields << 8 | static_cast<unsigned char>(input[kFieldCountOffset + i]);
        }
        for (std::uint32_t i = 0; i < fields && i < kMostReaderFields; ++i) {
            table.FieldDefs().push_back({"f" + std::to_string(i)});
        }
    }
    return table;
}

void WalkAndCommit(TFireMemTable& table) {
    for (table.First(); !table.Eof(); table.Next()) {
        for (int field = 0; field < table.FieldCount(); ++field) {
            (void)table.Value(field).AsText();
        }
    }
    if (static_cast<int>(table.Changes().size()) != table.ChangeCount()) {
        std::abort();
    }
    table.CommitUpdates();
    if (table.ChangeCount() != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TFireMemTable table = ReaderFor(input);
    try {
        table.LoadFromSnapshot(input);
    } catch (const TFireDataError&) {
        return 0;
    }
    table.SetStoreItems(static_cast<unsigned char>(input[kStoreItemsOffset]));
    if (table.SaveToSnapshot() != input) {
        std::abort();
    }
    WalkAndCommit(table);
    return 0;
}
