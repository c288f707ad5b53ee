// Hult's JSON helpers: table rows as JSON objects, small JSON text
// operations, and in-memory tables described by JSON.
#include "helpers/Hultu.h"

#include "fire/FireCrypto.h"
#include "platform/AsciiText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

namespace tessaro {
namespace {

using nlohmann::ordered_json;

// Field types whose values FieldJson writes as whole JSON numbers; ftBoolean is handled on its
// own.
bool IsIntegerType(TFieldType type) {
    using enum TFieldType;
    switch (type) {
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftAutoInc:
        case ftLargeint:
        case ftLongWord:
        case ftShortint:
        case ftByte:
            return true;
        default:
            return false;
    }
}

// Field types for which FieldJson rounds to four decimal places, including integer values stored
// in such a field.
bool IsDecimalType(TFieldType type) {
    using enum TFieldType;
    switch (type) {
        case ftFloat:
        case ftCurrency:
        case ftBCD:
        case ftFMTBcd:
        case ftExtended:
        case ftSingle:
            return true;
        default:
            return false;
    }
}

// Currency precision: four decimal places.
double CurrencyRounded(double value) {
    // For example, 1.23456 becomes 12345.6, rounds to 12346 and divides back to 1.2346; halves
    // round away from zero.
    return std::round(value * 10000.0) / 10000.0;
}

// The value in the JSON kind its field type asks for; a value that does not
// fit its field type keeps its own kind.
ordered_json FieldJson(const TFireValue& value, TFieldType type) {
    // The checks run in this order, so a Boolean or byte value wins over any field type; bytes
    // become Base64 text.
    if (value.IsNull()) {
        return nullptr;
    }
    if (value.Is<bool>()) {
        return value.As<bool>();
    }
    if (value.Is<TFireBytes>()) {
        return Base64Encode(value.As<TFireBytes>().data, false);
    }
    if (IsDecimalType(type) && value.Is<std::int64_t>()) {
        return CurrencyRounded(static_cast<double>(value.As<std::int64_t>()));
    }
    // A double goes to the nearest whole number in an integer field (2.5 gives 3) and to four
    // decimal places in every other field type.
    if (value.Is<double>()) {
        return IsIntegerType(type) ? ordered_json(std::llround(value.As<double>()))
                                   : ordered_json(CurrencyRounded(value.As<double>()));
    }
    // An int64 in a Boolean field becomes true when nonzero; an int64 in a text field falls
    // through and is written as text, such as "7".
    if (value.Is<std::int64_t>() && (IsIntegerType(type) || type == TFieldType::ftBoolean)) {
        return type == TFieldType::ftBoolean ? ordered_json(value.As<std::int64_t>() != 0)
                                             : ordered_json(value.As<std::int64_t>());
    }
    return value.AsText();
}

bool WantsField(const std::string& lowerFieldList, const std::string& fieldName) {
    // An empty list wants every field. Matching is by substring of the lowered list, not by whole
    // item, so the list "Width" also wants a field named "Id".
    return lowerFieldList.empty() ||
           lowerFieldList.find(platform::LowerAscii(fieldName)) != std::string::npos;
}

// `text` without the "[" and "]" that stand outside string literals.
std::string WithoutBrackets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped character is copied together with its backslash, so \" inside a string does
        // not end it.
        if (inString && c == '\\' && i + 1 < text.size()) {
            out += c;
            out += text[++i];
            continue;
        }
        // For example, [{"a":"[x]"}] becomes {"a":"[x]"}: the brackets inside the string stay.
        if (c == '"') {
            inString = !inString;
        } else if (!inString && (c == '[' || c == ']')) {
            continue;
        }
        out += c;
    }
    return out;
}

// The names of TFieldType without their "ft", indexed by the type's code.
constexpr std::array<std::string_view, kLastFieldType + 1> kFieldTypeNames{
    "Unknown",    "String",          "Smallint",      "Integer",     "Word",         "Boolean",
    "Float",      "Currency",        "BCD",           "Date",        "Time",         "DateTime",
    "Bytes",      "VarBytes",        "AutoInc",       "Blob",        "Memo",         "Graphic",
    "FmtMemo",    "ParadoxOle",      "DBaseOle",      "TypedBinary", "Cursor",       "FixedChar",
    "WideString", "Largeint",        "ADT",           "Array",       "Reference",    "DataSet",
    "OraBlob",    "OraClob",         "Variant",       "Interface",   "IDispatch",    "Guid",
    "TimeStamp",  "FMTBcd",          "FixedWideChar", "WideMemo",    "OraTimeStamp", "OraInterval",
    "LongWord",   "Shortint",        "Byte",          "Extended",    "Connection",   "Params",
    "Stream",     "TimeStampOffset", "Object",        "Single"};

TFieldType FieldTypeNamed(const std::string& name) {
    // The name's index in kFieldTypeNames is taken as the enum code. The comparison ignores ASCII
    // case, so "integer" and "INTEGER" both match.
    for (std::size_t code = 0; code < kFieldTypeNames.size(); ++code) {
        if (platform::EqualIgnoringAsciiCase(kFieldTypeNames[code], name)) {
            const auto type = static_cast<TFieldType>(code);
            // An AutoInc description creates an ordinary Integer field.
            return type == TFieldType::ftAutoInc ? TFieldType::ftInteger : type;
        }
    }
    throw TLocalDbError("unknown field type " + name);
}

// "FieldSize" and "Required" as a number or Boolean, or as their text.
int SizeOf(const ordered_json& column) {
    // An absent FieldSize counts as 0, and both 20 and "20" give 20, while "20px", 20.5 or an
    // array throw.
    const ordered_json size = column.value("FieldSize", ordered_json(0));
    if (size.is_number_integer()) {
        return size.get<int>();
    }
    int number = 0;
    if (size.is_string()) {
        const std::string& text = size.get_ref<const std::string&>();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size()) {
            return number;
        }
    }
    throw TLocalDbError("FieldSize must be a number");
}

bool RequiredOf(const ordered_json& column) {
    // Absent means false, 0 is false and any other number true. The strings "true" and "1" are
    // true in any case, every other string such as "yes" is false, and arrays and objects throw.
    const ordered_json required = column.value("Required", ordered_json(false));
    if (required.is_boolean()) {
        return required.get<bool>();
    }
    if (required.is_number()) {
        return required.get<double>() != 0;
    }
    if (required.is_string()) {
        const std::string text = platform::LowerAscii(required.get_ref<const std::string&>());
        return text == "true" || text == "1";
    }
    throw TLocalDbError("Required must be a Boolean");
}

TFireFieldDef FieldDefOf(const ordered_json& column) {
    // All four checks come before any member is read, so each lookup below finds a string.
    if (!column.is_object() || !column.contains("FieldName") || !column["FieldName"].is_string() ||
        !column.contains("FieldType") || !column["FieldType"].is_string()) {
        throw TLocalDbError("every element of Cols needs the texts FieldName and FieldType");
    }
    return {.Name = column["FieldName"].get<std::string>(),
            .DataType = FieldTypeNamed(column["FieldType"].get<std::string>()),
            .Size = SizeOf(column),
            .Required = RequiredOf(column)};
}

ordered_json ParseDescription(const std::string& text) {
    try {
        // Only the parser's own exceptions are turned into TLocalDbError, and the new error
        // carries the parser's message.
        ordered_json description = ordered_json::parse(text);
        if (!description.is_object() || !description.contains("Cols") ||
            !description["Cols"].is_array()) {
            throw TLocalDbError("the table description needs the array Cols");
        }
        return description;
    } catch (const ordered_json::exception& error) {
        throw TLocalDbError(std::string("the table description is not JSON: ") + error.what());
    }
}

}  // namespace

ordered_json Hult::ToJson(const TFireMemTable& dst, const std::string& FieldList) {
    ordered_json row = ordered_json::object();
    // An inactive table, or one with no current record (RecNo 0), gives an empty object rather
    // than an error.
    if (!dst.Active() || dst.RecNo() == 0) {
        return row;
    }
    const std::string lowerFieldList = platform::LowerAscii(FieldList);
    // Field definitions and values are matched by position, so FieldDefs()[i] must describe
    // Value(i).
    for (int field = 0; field < dst.FieldCount(); ++field) {
        const TFireFieldDef& def = dst.FieldDefs()[static_cast<std::size_t>(field)];
        if (WantsField(lowerFieldList, def.Name)) {
            row[def.Name] = FieldJson(dst.Value(field), def.DataType);
        }
    }
    return row;
}

ordered_json Hult::ToJson(TLocalConnection& conn, const std::string& SQL,
                          const std::string& FieldList) {
    std::unique_ptr<TLocalQuery> query = OpenQuery(conn, SQL);
    // OpenQuery returns its failure as null with the text on the connection; here that text
    // becomes an exception again.
    if (!query) {
        throw TLocalDbError(conn.LastError());
    }
    return ToJson(*query, FieldList);
}

std::string Hult::toJsonDB(TFireMemTable& srcCDS, const std::string& FieldList) {
    if (!srcCDS.Active()) {
        srcCDS.Open();
    }
    // The current record is noted so that it can be put back after the scan below, which moves the
    // cursor.
    const int recNo = srcCDS.RecNo();
    std::string out = "[";
    for (srcCDS.First(); !srcCDS.Eof(); srcCDS.Next()) {
        // The size test works because out holds only "[" before the first row, so two rows give
        // [{"a":1},{"a":2}].
        out += (out.size() > 1 ? "," : "") + ToJson(srcCDS, FieldList).dump();
    }
    // A table that had no current record is left wherever the scan ended.
    if (recNo > 0) {
        srcCDS.Locate(recNo);
    }
    return out + "]";
}

std::string Hult::ToJsonAdd(const std::string& JsonStr, const std::string& newstr) {
    if (JsonStr.empty()) {
        return "[" + newstr + "]";
    }
    // An empty array gets no separator: "[]" becomes "[new]", not "[new,]".
    const std::size_t next = JsonStr.find_first_not_of(" \t\r\n", 1);
    // Whitespace after the opening character is skipped, so "[ ]" also counts as empty.
    const bool emptyArray = next != std::string::npos && JsonStr[next] == ']';
    // The new element goes first, right after the opening character, so "[1,2]" plus "0" gives
    // "[0,1,2]".
    return JsonStr.substr(0, 1) + newstr + (emptyArray ? "" : ",") + JsonStr.substr(1);
}

ordered_json Hult::Json(const std::string& jsonstr) {
    // Because every bracket outside strings is removed first, [{"a":1},{"a":2}] is read as {"a":1}
    // and only that first object is returned.
    std::istringstream in(WithoutBrackets(jsonstr));
    try {
        ordered_json value;
        in >> value;  // reads the first value; what follows it is left
        return value;
    } catch (const ordered_json::exception&) {
        // Text that does not parse gives JSON null instead of throwing.
        return nullptr;
    }
}

std::vector<std::string> Hult::getJsonFieldNames(const ordered_json& res) {
    std::vector<std::string> names;
    // Member names come in their stored order; anything that is not an object gives an empty list.
    if (res.is_object()) {
        for (const auto& member : res.items()) {
            names.push_back(member.key());
        }
    }
    return names;
}

bool Hult::DBCreate(TFireMemTable& CDS, const std::string& Jsonstr) {
    const ordered_json description = ParseDescription(Jsonstr);
    std::vector<TFireFieldDef> fields;
    // Every column is turned into a definition before the table is touched, so a bad description
    // throws and leaves CDS as it was.
    for (const ordered_json& column : description["Cols"]) {
        fields.push_back(FieldDefOf(column));
    }
    CDS.Close();
    CDS.FieldDefs() = std::move(fields);
    // An empty Cols array leaves CDS closed with no field definitions and gives false.
    if (CDS.FieldDefs().empty()) {
        return false;
    }
    CDS.Open();
    return true;
}

}  // namespace tessaro
