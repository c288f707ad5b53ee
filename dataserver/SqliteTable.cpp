#include "dataserver/SqliteTable.h"

#include <strings.h>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "fire/FireCrypto.h"
#include "fire/FireStreamString.h"

namespace tessaro::dataserver {
namespace {

bool Contains(const std::string& upper, const char* part) {
    return upper.find(part) != std::string::npos;
}

bool IsBlobType(int fieldType) {
    const auto type = static_cast<TFieldType>(fieldType);
    return type == TFieldType::ftBlob || type == TFieldType::ftOraBlob ||
           type == TFieldType::ftStream || type == TFieldType::ftBytes ||
           type == TFieldType::ftVarBytes || type == TFieldType::ftGraphic;
}

bool IsDateType(TFieldType type) {
    return type == TFieldType::ftDate || type == TFieldType::ftTime ||
           type == TFieldType::ftDateTime || type == TFieldType::ftTimeStamp;
}

// The field type of a column from its declared SQL type.
TFieldType TypeFromDeclaration(const char* declared, int& size) {
    std::string upper = declared;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (const auto open = upper.find('('); open != std::string::npos) {
        size = std::atoi(upper.c_str() + open + 1);
    }
    if (Contains(upper, "BOOL") || upper == "BIT")
        return TFieldType::ftBoolean;
    if (Contains(upper, "BIGINT"))
        return TFieldType::ftLargeint;
    if (Contains(upper, "INT"))
        return TFieldType::ftLargeint;
    if (Contains(upper, "DATETIME") || Contains(upper, "TIMESTAMP"))
        return TFieldType::ftDateTime;
    if (upper == "DATE")
        return TFieldType::ftDate;
    if (Contains(upper, "MONEY"))
        return TFieldType::ftCurrency;
    if (Contains(upper, "REAL") || Contains(upper, "FLOA") || Contains(upper, "DOUB") ||
        Contains(upper, "DEC") || Contains(upper, "NUMERIC")) {
        return TFieldType::ftFloat;
    }
    if (Contains(upper, "BLOB") || Contains(upper, "BINARY") || Contains(upper, "IMAGE")) {
        return TFieldType::ftBlob;
    }
    return size > 0 ? TFieldType::ftWideString : TFieldType::ftWideMemo;
}

// The field type of an expression column from its first value.
TFieldType TypeFromValue(int storageClass) {
    switch (storageClass) {
        case SQLITE_INTEGER:
            return TFieldType::ftLargeint;
        case SQLITE_FLOAT:
            return TFieldType::ftFloat;
        case SQLITE_BLOB:
            return TFieldType::ftBlob;
        default:
            return TFieldType::ftWideMemo;
    }
}

TFireValue ReadValue(sqlite3_stmt* statement, int column, TFieldType type) {
    const int storage = sqlite3_column_type(statement, column);
    if (storage == SQLITE_NULL) {
        return {};
    }
    switch (type) {
        case TFieldType::ftBoolean:
            return sqlite3_column_int64(statement, column) != 0;
        case TFieldType::ftLargeint:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case TFieldType::ftFloat:
        case TFieldType::ftCurrency:
            return sqlite3_column_double(statement, column);
        case TFieldType::ftBlob: {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            return TFireBytes{
                std::string(bytes ? bytes : "", sqlite3_column_bytes(statement, column))};
        }
        default:
            break;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const std::string value(text ? text : "", sqlite3_column_bytes(statement, column));
    if (IsDateType(type)) {
        TFireDateTime when;
        if (!ParseDateTimeText(value, when)) {
            throw std::runtime_error("column " +
                                     std::string(sqlite3_column_name(statement, column)) +
                                     " holds no date-time: " + value);
        }
        return when;
    }
    return value;
}

void DefineFields(sqlite3_stmt* statement, bool hasRow, TFireMemTable& table) {
    auto& defs = table.FieldDefs();
    defs.clear();
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
        TFireFieldDef def;
        def.Name = sqlite3_column_name(statement, i);
        int size = 0;
        const char* declared = sqlite3_column_decltype(statement, i);
        def.DataType = declared != nullptr ? TypeFromDeclaration(declared, size)
                       : hasRow            ? TypeFromValue(sqlite3_column_type(statement, i))
                                           : TFieldType::ftWideMemo;
        def.Size = def.DataType == TFieldType::ftWideString ? size : 0;
        defs.push_back(std::move(def));
    }
}

std::string JsonParamText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : JsonDump(value);
}

void BindJson(sqlite3_stmt* statement, int index, const Json& value, int fieldType) {
    if (value.is_null()) {
        sqlite3_bind_null(statement, index);
    } else if (value.is_boolean()) {
        sqlite3_bind_int(statement, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
        sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
    } else if (value.is_number()) {
        sqlite3_bind_double(statement, index, value.get<double>());
    } else if (IsBlobType(fieldType)) {
        const std::string bytes = Base64Decode(JsonParamText(value));
        sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    } else {
        std::string text = JsonParamText(value);
        TFireDateTime when;
        // Date-times travel in the writer's UTC form; stored as plain text.
        if (IsDateType(static_cast<TFieldType>(fieldType)) && ParseDateTimeText(text, when)) {
            text = DateTimeText(when);
        }
        sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    }
}

}  // namespace

Statement Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) !=
        SQLITE_OK) {
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    Statement statement(raw, &sqlite3_finalize);
    if (raw == nullptr) {
        throw std::runtime_error("the SQL text holds no statement");
    }
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
            throw std::runtime_error("the SQL text holds more than one statement");
        }
    }
    return statement;
}

void BindRequestParams(sqlite3_stmt* statement, const Json& params) {
    const int count = sqlite3_bind_parameter_count(statement);
    for (int i = 1; i <= count; ++i) {
        const char* marker = sqlite3_bind_parameter_name(statement, i);
        if (marker == nullptr) {
            throw std::runtime_error(
                "anonymous parameter markers are not accepted; name every parameter");
        }
        const char* name = marker + 1;  // after ":", "@" or "$"
        const Json* found = nullptr;
        if (params.is_array()) {
            for (const Json& param : params) {
                if (strcasecmp(JsonText(param, "ParamName").c_str(), name) == 0) {
                    found = &param;
                }
            }
        }
        if (found == nullptr) {
            throw std::runtime_error(std::string("missing parameter ") + name);
        }
        const auto value = found->find("ParamValue");
        BindJson(statement, i, value == found->end() ? Json() : *value,
                 static_cast<int>(JsonInt(*found, "ParamFieldType")));
    }
}

void BindValue(sqlite3_stmt* statement, int index, const TFireValue& value) {
    if (value.IsNull()) {
        sqlite3_bind_null(statement, index);
    } else if (value.Is<bool>()) {
        sqlite3_bind_int(statement, index, value.As<bool>() ? 1 : 0);
    } else if (value.Is<std::int64_t>()) {
        sqlite3_bind_int64(statement, index, value.As<std::int64_t>());
    } else if (value.Is<double>()) {
        sqlite3_bind_double(statement, index, value.As<double>());
    } else if (value.Is<TFireBytes>()) {
        const std::string& bytes = value.As<TFireBytes>().data;
        sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    } else {
        const std::string text = value.Is<TFireDateTime>() ? DateTimeText(value.As<TFireDateTime>())
                                                           : value.As<std::string>();
        sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    }
}

std::string QuoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, sqlite3_column_bytes(statement, column)) : std::string();
}

TFireMemTable ReadRows(sqlite3* db, sqlite3_stmt* statement) {
    TFireMemTable table;
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    DefineFields(statement, rc == SQLITE_ROW, table);
    table.Open();
    const int columns = table.FieldCount();
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
        std::vector<TFireValue> values;
        values.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            values.push_back(
                ReadValue(statement, i, table.FieldDefs()[static_cast<std::size_t>(i)].DataType));
        }
        table.AppendRecord(std::move(values));
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    table.CommitUpdates();
    return table;
}

bool ParseDateTimeText(std::string_view text, TFireDateTime& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) {
        return false;
    }
    std::size_t at = 10;
    int ms = 0;
    if (at < copy.size()) {
        if (copy[at] != ' ' && copy[at] != 'T') {
            return false;
        }
        if (std::sscanf(copy.c_str() + at + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &consumed) != 3 ||
            consumed != 8) {
            return false;
        }
        at += 9;
        if (at < copy.size() && copy[at] == '.') {
            std::size_t digits = 0;
            int scale = 100;
            for (++at; at < copy.size() && std::isdigit(static_cast<unsigned char>(copy[at]));
                 ++at, ++digits) {
                ms += (copy[at] - '0') * scale;
                scale /= 10;
            }
            if (digits == 0) {
                return false;
            }
        }
        if (at < copy.size() && copy[at] == 'Z') {
            ++at;
        }
        if (at != copy.size()) {
            return false;
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return false;
    }
    out.msSinceEpoch = CivilSeconds(y, mo, d, h, mi, s) * 1000 + ms;
    return true;
}

std::string DateTimeText(const TFireDateTime& value) {
    long long seconds = value.msSinceEpoch / 1000;
    long long ms = value.msSinceEpoch % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil from days (inverse of CivilSeconds).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", year, month, day,
                  rest / 3600, rest % 3600 / 60, rest % 60);
    std::string out = text;
    if (ms != 0) {
        std::snprintf(text, sizeof text, ".%03lld", ms);
        out += text;
    }
    return out;
}

}  // namespace tessaro::dataserver
