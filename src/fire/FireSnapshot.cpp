/*
 * Encodes a table's field definitions, rows and change log into one byte string and decodes such a
 * string back, checking everything it reads. SnapshotWriter appends little-endian integers, IEEE
 * doubles, length-prefixed byte strings and tagged values to a growing string. SnapshotReader
 * walks a string_view with an offset and throws TFireDataError naming the failing byte and, once
 * rows are read, its row and field. The layout is magic, version, store-item bits, field count,
 * field definitions when siMeta is set, row count, then each row as a state byte with current
 * and/or original values. The encoder and decoder apply the same store-item rules, so RowIsWritten
 * and WriteRow match ReadRowState and ReadRow.
 */
#include "fire/FireSnapshot.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tessaro {
namespace {

// The first four bytes of every snapshot; ReadHeader refuses any other start before it reads
// anything else.
constexpr char kMagic[4] = {'T', 'F', 'S', 'N'};
// Written after the magic; the reader accepts only this exact value, so any change to the layout
// needs a new number.
constexpr std::uint16_t kVersion = 1;
// Store-item bits outside this mask are refused by both EncodeFireSnapshot and ReadHeader.
constexpr unsigned kKnownStoreItems = kStoreAll;
// Bits of the flags byte of a field definition; ReadFieldDef refuses a byte with any other bit
// set.
constexpr std::uint8_t kFlagRequired = 1;
constexpr std::uint8_t kFlagReadOnly = 2;
// Name length, data type, size, flags and kind of a field definition.
constexpr std::size_t kMinFieldDefBytes = 4 + 1 + 4 + 1 + 1;

// One byte before each value selects its payload: none for Null, False and True; 8 bytes for
// Integer, Float and DateTime; a 4-byte length plus bytes for Text and Bytes. The numbers are part
// of the stored format.
enum class ValueTag : std::uint8_t {
    Null = 0,
    False = 1,
    True = 2,
    Integer = 3,
    Float = 4,
    Text = 5,
    Bytes = 6,
    DateTime = 7,
};

// F64 and the reader's F64 reinterpret the 8 bytes of a double as a uint64_t, which matches the
// format only for 8-byte IEEE doubles; any other platform fails to compile here.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

// Collects the whole snapshot in FOut; Take moves the buffer out, so it is the last call on a
// writer.
class SnapshotWriter {
  public:
    // Only a capacity hint: a wrong estimate costs reallocations, never a different output.
    explicit SnapshotWriter(std::size_t expectedBytes) { FOut.reserve(expectedBytes); }

    void U8(std::uint8_t value) { FOut.push_back(static_cast<char>(value)); }
    void U16(std::uint16_t value) { Fixed(value); }
    void U32(std::uint32_t value) { Fixed(value); }
    // Signed values go out as their two's complement bits through the unsigned path, e.g. -1 as FF
    // FF FF FF.
    void I32(std::int32_t value) { Fixed(static_cast<std::uint32_t>(value)); }
    void I64(std::int64_t value) { Fixed(static_cast<std::uint64_t>(value)); }
    void F64(double value) { Fixed(std::bit_cast<std::uint64_t>(value)); }
    void Raw(std::string_view bytes) { FOut.append(bytes); }

    // A 4-byte length followed by the bytes; a longer value is refused because its length would
    // not fit the length field.
    void Sized(std::string_view bytes) {
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw TFireDataError("a value of " + std::to_string(bytes.size()) +
                                 " bytes does not fit into a snapshot (4 GiB at most)");
        }
        U32(static_cast<std::uint32_t>(bytes.size()));
        Raw(bytes);
    }

    // std::visit dispatches on the variant's alternative to the Typed overload that writes its tag
    // and payload.
    void Value(const TFireValue& value) {
        std::visit([this](const auto& v) { Typed(v); }, value.Get());
    }

    std::string Take() { return std::move(FOut); }

  private:
    template <class Unsigned>
    void Fixed(Unsigned value) {
        char bytes[sizeof(Unsigned)];
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(bytes, &value, sizeof value);
        } else {
            for (std::size_t i = 0; i < sizeof value; ++i) {
                bytes[i] = static_cast<char>(value >> (8 * i));
            }
        }
        FOut.append(bytes, sizeof bytes);
    }

    void Tag(ValueTag tag) { U8(static_cast<std::uint8_t>(tag)); }
    void Typed(std::monostate) { Tag(ValueTag::Null); }
    // No payload: the tag alone carries the boolean.
    void Typed(bool v) { Tag(v ? ValueTag::True : ValueTag::False); }
    void Typed(std::int64_t v) {
        Tag(ValueTag::Integer);
        I64(v);
    }
    void Typed(double v) {
        Tag(ValueTag::Float);
        F64(v);
    }
    void Typed(const std::string& v) {
        Tag(ValueTag::Text);
        Sized(v);
    }
    void Typed(const TFireBytes& v) {
        Tag(ValueTag::Bytes);
        Sized(v.data);
    }
    // Same 8 bytes as an integer, but its own tag lets the reader restore a date-time rather than
    // a number.
    void Typed(TFireDateTime v) {
        Tag(ValueTag::DateTime);
        I64(v.msSinceEpoch);
    }

    std::string FOut;
};

// Reads forward from FInput at FOffset; every read calls Need before it advances, so the offset
// never passes the end of the input.
class SnapshotReader {
  public:
    explicit SnapshotReader(std::string_view input) : FInput(input) {}

    // Cannot wrap, since FOffset never exceeds FInput.size().
    std::size_t Remaining() const { return FInput.size() - FOffset; }

    // Where the reader is, for error texts: "row 3, field 2" once rows are read.
    void SetPlace(std::size_t row, std::size_t field) {
        FRow = row;
        FField = field;
    }

    // Error texts name the first byte of the item that is wrong: the tag of
    // a value, the state of a row, the length field of a sized item.
    [[noreturn]] void Fail(const std::string& what) const {
        // Row and field are shown one-based: row index 2 and field index 1 read as "row 3, field
        // 2".
        std::string text = "invalid snapshot at byte " + std::to_string(FItemStart);
        if (FRow != kNoPlace) {
            text +=
                " (row " + std::to_string(FRow + 1) + ", field " + std::to_string(FField + 1) + ")";
        }
        throw TFireDataError(text + ": " + what);
    }

    // For bytes left over after the last row: named by where they begin.
    [[noreturn]] void FailAfterEnd(const std::string& what) {
        // Clearing the row keeps leftover bytes from being reported as part of the last row.
        FItemStart = FOffset;
        FRow = kNoPlace;
        Fail(what);
    }

    void Need(std::size_t bytes, const char* what) const {
        if (Remaining() < bytes) [[unlikely]] {
            FailTruncated(bytes, what);
        }
    }

    std::uint8_t U8(const char* what) {
        // Set before Need, so a truncation error names the first byte of this item.
        FItemStart = FOffset;
        Need(1, what);
        return static_cast<std::uint8_t>(FInput[FOffset++]);
    }
    std::uint16_t U16(const char* what) { return Fixed<std::uint16_t>(what); }
    std::uint32_t U32(const char* what) { return Fixed<std::uint32_t>(what); }
    std::int32_t I32(const char* what) { return static_cast<std::int32_t>(U32(what)); }
    std::int64_t I64(const char* what) {
        return static_cast<std::int64_t>(Fixed<std::uint64_t>(what));
    }
    double F64(const char* what) { return std::bit_cast<double>(Fixed<std::uint64_t>(what)); }

    std::string_view Raw(std::size_t bytes, const char* what) {
        // Raw starts a new item, while Sized keeps the FItemStart set by its length field, so
        // errors in a sized body point at that length field.
        FItemStart = FOffset;
        return Body(bytes, what);
    }

    // A sized item is one item from its length field on.
    std::string_view Sized(const char* what) {
        const std::uint32_t length = U32(what);
        return Body(length, what);
    }

    TFireValue Value() {
        // The tag is read as a raw byte; a byte with no enumerator, e.g. 9, matches no case and
        // reaches the Fail after the switch.
        const std::uint8_t tag = U8("value tag");
        switch (static_cast<ValueTag>(tag)) {
            case ValueTag::Null:
                return {};
            case ValueTag::False:
                return false;
            case ValueTag::True:
                return true;
            case ValueTag::Integer:
                return I64("integer value");
            case ValueTag::Float:
                return F64("float value");
            case ValueTag::Text:
                // The view points into the input, so the text is copied before the input can go
                // away.
                return std::string(Sized("text value"));
            case ValueTag::Bytes:
                return TFireBytes{std::string(Sized("bytes value"))};
            case ValueTag::DateTime:
                return TFireDateTime{I64("date-time value")};
        }
        Fail("unknown value tag " + std::to_string(tag));
    }

  private:
    // The row value meaning "not in a row yet": header and field-definition errors carry no row
    // and field.
    static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);

    // Kept out of line so that the checks on the hot path stay small.
    [[noreturn, gnu::noinline, gnu::cold]] void FailTruncated(std::size_t bytes,
                                                              const char* what) const {
        Fail(std::string("truncated: ") + what + " needs " + std::to_string(bytes) + " bytes, " +
             std::to_string(Remaining()) + " remain");
    }

    // Checks the length before taking the substring, so a forged length larger than the input
    // throws instead of reading past it.
    std::string_view Body(std::size_t bytes, const char* what) {
        Need(bytes, what);
        const std::string_view body = FInput.substr(FOffset, bytes);
        FOffset += bytes;
        return body;
    }

    template <class Unsigned>
    Unsigned Fixed(const char* what) {
        // Mirrors the writer's Fixed: byte i contributes bits 8*i to 8*i+7 on any host.
        FItemStart = FOffset;
        Need(sizeof(Unsigned), what);
        Unsigned value = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&value, FInput.data() + FOffset, sizeof value);
        } else {
            for (std::size_t i = 0; i < sizeof value; ++i) {
                value |= static_cast<Unsigned>(static_cast<unsigned char>(FInput[FOffset + i]))
                         << (8 * i);
            }
        }
        FOffset += sizeof value;
        return value;
    }

    std::string_view FInput;
    std::size_t FOffset = 0;
    std::size_t FItemStart = 0;  // where the item being read begins
    std::size_t FRow = kNoPlace;
    std::size_t FField = 0;
};

// Unchanged rows belong to the data, deleted rows only to the change log, and any other state to
// either. E.g. with siDelta alone unchanged rows are skipped, and with siData alone deleted rows
// are skipped.
bool RowIsWritten(unsigned storeItems, TRowState state) {
    const bool withData = (storeItems & siData) != 0;
    const bool withDelta = (storeItems & siDelta) != 0;
    if (state == TRowState::rsUnchanged) {
        return withData;
    }
    if (state == TRowState::rsDeleted) {
        return withDelta;
    }
    return withData || withDelta;
}

// Name, type, size, flags and kind in this order, the order ReadFieldDef reads them; the fixed
// part is kMinFieldDefBytes plus the name's bytes.
void WriteFieldDef(SnapshotWriter& out, const TFireFieldDef& def) {
    out.Sized(def.Name);
    out.U8(static_cast<std::uint8_t>(def.DataType));
    out.I32(def.Size);
    out.U8(static_cast<std::uint8_t>((def.Required ? kFlagRequired : 0) |
                                     (def.ReadOnly ? kFlagReadOnly : 0)));
    out.U8(static_cast<std::uint8_t>(def.Kind));
}

void WriteValues(SnapshotWriter& out, const std::vector<TFireValue>& values) {
    for (const TFireValue& value : values) {
        out.Value(value);
    }
}

void WriteRow(SnapshotWriter& out, unsigned storeItems, const TFireRow& row) {
    // Without the change log a row is written as the reader should see it:
    // unchanged, with its current values.
    const TRowState state = (storeItems & siDelta) ? row.State : TRowState::rsUnchanged;
    // Current values unless deleted, then original values for modified and deleted rows: the order
    // ReadRow expects.
    out.U8(static_cast<std::uint8_t>(state));
    if (state != TRowState::rsDeleted) {
        WriteValues(out, row.Values);
    }
    if (state == TRowState::rsModified || state == TRowState::rsDeleted) {
        WriteValues(out, row.Original);
    }
}

// Every byte is range-checked before its cast, so no enumerator outside the known codes reaches
// TFireFieldDef.
TFireFieldDef ReadFieldDef(SnapshotReader& in) {
    TFireFieldDef def;
    def.Name = std::string(in.Sized("field name"));
    const std::uint8_t type = in.U8("field data type");
    if (type > kLastFieldType) {
        in.Fail("unknown field data type " + std::to_string(type));
    }
    def.DataType = static_cast<TFieldType>(type);
    def.Size = in.I32("field size");
    if (def.Size < 0) {
        in.Fail("negative field size " + std::to_string(def.Size));
    }
    const std::uint8_t flags = in.U8("field flags");
    if ((flags & ~(kFlagRequired | kFlagReadOnly)) != 0) {
        in.Fail("unknown field flags " + std::to_string(flags));
    }
    def.Required = (flags & kFlagRequired) != 0;
    def.ReadOnly = (flags & kFlagReadOnly) != 0;
    const std::uint8_t kind = in.U8("field kind");
    if (kind > static_cast<std::uint8_t>(TFieldKind::fkInternalCalc)) {
        in.Fail("unknown field kind " + std::to_string(kind));
    }
    def.Kind = static_cast<TFieldKind>(kind);
    return def;
}

std::vector<TFireValue> ReadValues(SnapshotReader& in, std::size_t row, std::size_t width) {
    std::vector<TFireValue> values;
    values.reserve(width);
    for (std::size_t field = 0; field < width; ++field) {
        // Original values of a modified row reuse the same field indices, so their errors name the
        // same row and field numbers.
        in.SetPlace(row, field);
        values.push_back(in.Value());
    }
    return values;
}

// Refuses any state the encoder could not have written with these store items: an unchanged row
// needs siData, any other state needs siDelta.
TRowState ReadRowState(SnapshotReader& in, unsigned storeItems) {
    const std::uint8_t state = in.U8("row state");
    if (state > static_cast<std::uint8_t>(TRowState::rsDeleted)) {
        in.Fail("unknown row state " + std::to_string(state));
    }
    const bool unchanged = state == static_cast<std::uint8_t>(TRowState::rsUnchanged);
    if (unchanged && !(storeItems & siData)) {
        in.Fail("unchanged row in a snapshot without data");
    }
    if (!unchanged && !(storeItems & siDelta)) {
        in.Fail("changed row (state " + std::to_string(state) + ") in a snapshot without delta");
    }
    return static_cast<TRowState>(state);
}

TFireRow ReadRow(SnapshotReader& in, unsigned storeItems, std::size_t row, std::size_t width) {
    // Set before the state byte, so a bad state is reported as field 1 of this row.
    in.SetPlace(row, 0);
    TFireRow result;
    result.State = ReadRowState(in, storeItems);
    if (result.State != TRowState::rsDeleted) {
        result.Values = ReadValues(in, row, width);
    }
    if (result.State == TRowState::rsModified || result.State == TRowState::rsDeleted) {
        result.Original = ReadValues(in, row, width);
    }
    return result;
}

void ReadHeader(SnapshotReader& in, TFireSnapshotContent& content) {
    // Magic and version errors concern the whole input and are thrown without a byte offset.
    if (in.Raw(sizeof kMagic, "magic") != std::string_view(kMagic, sizeof kMagic)) {
        throw TFireDataError("not a table snapshot (the first 4 bytes are not \"TFSN\")");
    }
    const std::uint16_t version = in.U16("version");
    if (version != kVersion) {
        throw TFireDataError("snapshot version " + std::to_string(version) +
                             " is not supported (this reader knows version " +
                             std::to_string(kVersion) + ")");
    }
    content.StoreItems = in.U8("store items");
    if ((content.StoreItems & ~kKnownStoreItems) != 0) {
        in.Fail("unknown store items " + std::to_string(content.StoreItems));
    }
}

// Returns the number of values per row. Without siMeta nothing else says how values map to fields,
// so the count must equal the reading table's.
std::size_t ReadFieldDefs(SnapshotReader& in, TFireSnapshotContent& content,
                          std::size_t readerFieldCount) {
    const std::uint32_t fieldCount = in.U32("field count");
    if (fieldCount == 0) {
        in.Fail("no fields");
    }
    if (!(content.StoreItems & siMeta)) {
        if (fieldCount != readerFieldCount) {
            in.Fail("holds " + std::to_string(fieldCount) +
                    " fields without their definitions, the table has " +
                    std::to_string(readerFieldCount));
        }
        return fieldCount;
    }
    // Every definition takes at least kMinFieldDefBytes (11) bytes, e.g. 110 remaining bytes allow
    // at most 10; a forged count fails here before reserve can ask for huge memory.
    if (fieldCount > in.Remaining() / kMinFieldDefBytes) {
        in.Fail("field count " + std::to_string(fieldCount) + " exceeds what the remaining " +
                std::to_string(in.Remaining()) + " bytes can hold");
    }
    content.FieldDefs.reserve(fieldCount);
    for (std::uint32_t i = 0; i < fieldCount; ++i) {
        content.FieldDefs.push_back(ReadFieldDef(in));
    }
    return fieldCount;
}

void ReadRows(SnapshotReader& in, TFireSnapshotContent& content, std::size_t width) {
    const std::uint32_t rowCount = in.U32("row count");
    // Rows exist only with data or change log; an empty row list is fine either way.
    if (rowCount != 0 && !(content.StoreItems & (siData | siDelta))) {
        in.Fail(std::to_string(rowCount) + " rows in a snapshot without data or delta");
    }
    // Every row takes at least its state byte and one tag byte per field.
    if (rowCount > in.Remaining() / (1 + width)) {
        in.Fail("row count " + std::to_string(rowCount) + " exceeds what the remaining " +
                std::to_string(in.Remaining()) + " bytes can hold");
    }
    content.Rows.reserve(rowCount);
    for (std::uint32_t row = 0; row < rowCount; ++row) {
        content.Rows.push_back(ReadRow(in, content.StoreItems, row, width));
    }
}

}  // namespace

// Casting to int also catches negative enum values; the encoder calls it so that every definition
// it writes passes ReadFieldDef.
void CheckFireFieldDef(const TFireFieldDef& def) {
    const int type = static_cast<int>(def.DataType);
    if (type < 0 || type > kLastFieldType) {
        throw TFireDataError("field '" + def.Name + "' has the unknown data type " +
                             std::to_string(type));
    }
    if (def.Size < 0) {
        throw TFireDataError("field '" + def.Name + "' has the negative size " +
                             std::to_string(def.Size));
    }
}

std::string EncodeFireSnapshot(unsigned storeItems, const std::vector<TFireFieldDef>& fieldDefs,
                               const std::vector<TFireRow>& rows) {
    // Unknown bits are refused before any output is made.
    if ((storeItems & ~kKnownStoreItems) != 0) {
        throw TFireDataError("unknown store items " + std::to_string(storeItems));
    }
    const bool withRows = (storeItems & (siData | siDelta)) != 0;
    // A rough size (9 bytes per value) saves most reallocations of large tables.
    SnapshotWriter out(64 + (withRows ? rows.size() * (1 + fieldDefs.size() * 9) : 0));
    out.Raw(std::string_view(kMagic, sizeof kMagic));
    out.U16(kVersion);
    out.U8(static_cast<std::uint8_t>(storeItems));
    // Written even without siMeta: the reader compares it with its own table's field count.
    out.U32(static_cast<std::uint32_t>(fieldDefs.size()));
    if (storeItems & siMeta) {
        for (const TFireFieldDef& def : fieldDefs) {
            CheckFireFieldDef(def);
            WriteFieldDef(out, def);
        }
    }
    // The count precedes the rows, so it is computed first with the same predicate the writing
    // loop uses, keeping count and rows in step.
    std::size_t rowCount = 0;
    for (const TFireRow& row : rows) {
        rowCount += RowIsWritten(storeItems, row.State) ? 1 : 0;
    }
    if (rowCount > std::numeric_limits<std::uint32_t>::max()) {
        throw TFireDataError("a snapshot holds at most 4294967295 rows");
    }
    out.U32(static_cast<std::uint32_t>(rowCount));
    for (const TFireRow& row : rows) {
        if (RowIsWritten(storeItems, row.State)) {
            WriteRow(out, storeItems, row);
        }
    }
    return out.Take();
}

TFireSnapshotContent DecodeFireSnapshot(std::string_view snapshot, std::size_t readerFieldCount) {
    // Header, definitions and rows are read in this fixed order, each step needing the one before:
    // store items decide the definitions, their count decides the row width.
    SnapshotReader in(snapshot);
    TFireSnapshotContent content;
    ReadHeader(in, content);
    const std::size_t width = ReadFieldDefs(in, content, readerFieldCount);
    ReadRows(in, content, width);
    // Bytes after the last row make the whole snapshot invalid rather than being ignored.
    if (in.Remaining() != 0) {
        in.FailAfterEnd(std::to_string(in.Remaining()) + " bytes after the last row");
    }
    return content;
}

}  // namespace tessaro
