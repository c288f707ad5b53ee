#include "dataserver/SqliteTable.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "fire/FireCrypto.h"
#include "fire/FireStreamString.h"
#include "platform/AsciiText.h"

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

// The size in "NAME(size)" or "NAME(size, scale)"; 0 when there is none or
// it is no positive int.
int DeclaredSize(const std::string& declared) {
    const auto open = declared.find('(');
    if (open == std::string::npos) {
        return 0;
    }
    std::size_t at = open + 1;
    while (at < declared.size() && declared[at] == ' ') {
        ++at;
    }
    int size = 0;
    const auto [end, error] =
        std::from_chars(declared.data() + at, declared.data() + declared.size(), size);
    return error == std::errc() && size > 0 ? size : 0;
}

// The type name before any "(...)", in upper case, without blanks around it.
std::string DeclaredName(const std::string& declared) {
    return platform::UpperAscii(
        platform::Trim(std::string_view(declared).substr(0, declared.find('('))));
}

// The field type of a column from its declared SQL type. The first rule that
// matches wins; "INT" before the rest follows SQLite's own affinity rules, so
// that a column's field type and the values SQLite stores in it agree.
TFieldType TypeFromDeclaration(const std::string& declared) {
    const std::string name = DeclaredName(declared);
    if (Contains(name, "BOOL") || name == "BIT") {
        return TFieldType::ftBoolean;
    }
    if (Contains(name, "INT")) {
        return TFieldType::ftLargeint;
    }
    if (Contains(name, "DATETIME") || Contains(name, "TIMESTAMP")) {
        return TFieldType::ftDateTime;
    }
    if (name == "DATE") {
        return TFieldType::ftDate;
    }
    if (Contains(name, "MONEY")) {
        return TFieldType::ftCurrency;
    }
    if (Contains(name, "REAL") || Contains(name, "FLOA") || Contains(name, "DOUB") ||
        Contains(name, "DEC") || Contains(name, "NUMERIC")) {
        return TFieldType::ftFloat;
    }
    if (Contains(name, "BLOB") || Contains(name, "BINARY") || Contains(name, "IMAGE")) {
        return TFieldType::ftBlob;
    }
    return DeclaredSize(declared) > 0 ? TFieldType::ftWideString : TFieldType::ftWideMemo;
}

// The field type of an expression column from the kind of its first
// non-null value; text when every value is null or there is no row.
TFieldType TypeFromValue(const TFireValue& value) {
    if (value.Is<std::int64_t>()) {
        return TFieldType::ftLargeint;
    }
    if (value.Is<double>()) {
        return TFieldType::ftFloat;
    }
    if (value.Is<TFireBytes>()) {
        return TFieldType::ftBlob;
    }
    return TFieldType::ftWideMemo;
}

// Reads a text from left to right; every step either takes what it wants
// or leaves the position where it was.
class TextScanner {
  public:
    explicit TextScanner(std::string_view text) : FText(text) {}

    bool AtEnd() const { return FAt == FText.size(); }

    bool Take(char c) {
        if (AtEnd() || FText[FAt] != c) {
            return false;
        }
        ++FAt;
        return true;
    }

    // From `least` to `most` decimal digits as a number.
    bool Digits(std::size_t least, std::size_t most, int& out) {
        std::size_t count = 0;
        int number = 0;
        while (count < most && FAt + count < FText.size() && IsDigit(FText[FAt + count])) {
            number = number * 10 + (FText[FAt + count] - '0');
            ++count;
        }
        if (count < least) {
            return false;
        }
        FAt += count;
        out = number;
        return true;
    }

    // A fraction of a second after its ".": one or more digits, of which the
    // first three give the milliseconds.
    bool Milliseconds(int& out) {
        const std::size_t start = FAt;
        int scale = 100;
        out = 0;
        for (; !AtEnd() && IsDigit(FText[FAt]); ++FAt, scale /= 10) {
            out += (FText[FAt] - '0') * scale;
        }
        return FAt > start;
    }

  private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    std::string_view FText;
    std::size_t FAt = 0;
};

// The parts of a date-time text as written, before any range check.
struct CivilParts {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int zoneSign = 0, zoneHour = 0, zoneMinute = 0;  // sign 0: no zone, read as UTC
};

// "Z", "+HH:MM", "-HH:MM" or nothing.
bool ScanZone(TextScanner& in, CivilParts& parts) {
    if (in.AtEnd() || in.Take('Z')) {
        return true;
    }
    if (in.Take('+')) {
        parts.zoneSign = 1;
    } else if (in.Take('-')) {
        parts.zoneSign = -1;
    } else {
        return false;
    }
    return in.Digits(2, 2, parts.zoneHour) && in.Take(':') && in.Digits(2, 2, parts.zoneMinute);
}

// "YYYY-M[M]-D[D]", optionally followed by " " or "T" and
// "H[H]:MM[:SS[.fraction]]" with an optional zone.
bool ScanDateTime(std::string_view text, CivilParts& parts) {
    TextScanner in(text);
    if (!(in.Digits(4, 4, parts.year) && in.Take('-') && in.Digits(1, 2, parts.month) &&
          in.Take('-') && in.Digits(1, 2, parts.day))) {
        return false;
    }
    if (in.AtEnd()) {
        return true;
    }
    if (!(in.Take(' ') || in.Take('T')) || !in.Digits(1, 2, parts.hour) || !in.Take(':') ||
        !in.Digits(2, 2, parts.minute)) {
        return false;
    }
    if (in.Take(':')) {
        if (!in.Digits(2, 2, parts.second)) {
            return false;
        }
        if (in.Take('.') && !in.Milliseconds(parts.millisecond)) {
            return false;
        }
    }
    return ScanZone(in, parts) && in.AtEnd();
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether the parts name a moment that exists (no 30 February, no hour 24,
// no leap second) with a zone of at most 14:59.
bool IsPossible(const CivilParts& p) {
    return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= DaysInMonth(p.year, p.month) &&
           p.hour <= 23 && p.minute <= 59 && p.second <= 59 && p.zoneHour <= 14 &&
           p.zoneMinute <= 59;
}

using Rows = std::vector<std::vector<TFireValue>>;

// A column value as SQLite stores it: integer, real, text, blob or null.
TFireValue StoredValue(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, column);
        case SQLITE_TEXT:
            return ColumnText(statement, column);
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            return TFireBytes{
                std::string(bytes ? bytes : "", sqlite3_column_bytes(statement, column))};
        }
        default:
            return {};
    }
}

// Every double of at most 2^53 in magnitude is an exact integer and back.
constexpr std::int64_t kLargestExactDouble = std::int64_t{1} << 53;

[[noreturn]] void RefuseValue(std::size_t row, const TFireFieldDef& def, const std::string& why) {
    throw std::runtime_error("第" + std::to_string(row + 1) + "行字段" + def.Name +
                             "的值无法按其类型保存: " + why);
}

// The value a field of a declared type carries for a stored value: the
// field's own kind where the change is exact, else the value as stored.
TFireValue FieldValue(TFireValue stored, const TFireFieldDef& def, std::size_t row) {
    if (def.DataType == TFieldType::ftBoolean && stored.Is<std::int64_t>()) {
        const std::int64_t number = stored.As<std::int64_t>();
        return number == 0 || number == 1 ? TFireValue(number == 1) : stored;
    }
    if ((def.DataType == TFieldType::ftFloat || def.DataType == TFieldType::ftCurrency) &&
        stored.Is<std::int64_t>()) {
        const std::int64_t number = stored.As<std::int64_t>();
        return number >= -kLargestExactDouble && number <= kLargestExactDouble
                   ? TFireValue(static_cast<double>(number))
                   : stored;
    }
    if (IsDateType(def.DataType) && stored.Is<std::string>()) {
        const std::string& text = stored.As<std::string>();
        TFireDateTime when;
        switch (ParseDateTimeText(text, when)) {
            case TDateTimeText::dtDateTime:
                return when;
            case TDateTimeText::dtImpossible:
                RefuseValue(row, def, "日期时间不存在: " + text);
            case TDateTimeText::dtNotDateTime:
                break;
        }
    }
    return stored;
}

// The column's declared type; null for an expression and for a table column
// declared without a type, whose values have no type to follow.
const char* DeclaredType(sqlite3_stmt* statement, int column) {
    const char* declared = sqlite3_column_decltype(statement, column);
    return declared != nullptr && *declared != '\0' ? declared : nullptr;
}

// Field definitions of the result's columns: from the declared type, or for
// an expression from the kind of its first non-null value.
std::vector<TFireFieldDef> ResultFields(sqlite3_stmt* statement, const Rows& rows) {
    std::vector<TFireFieldDef> defs;
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
        TFireFieldDef def;
        def.Name = sqlite3_column_name(statement, column);
        if (const char* declared = DeclaredType(statement, column)) {
            def.DataType = TypeFromDeclaration(declared);
            def.Size = def.DataType == TFieldType::ftWideString ? DeclaredSize(declared) : 0;
        } else {
            const auto at = static_cast<std::size_t>(column);
            const auto first = std::find_if(rows.begin(), rows.end(),
                                            [at](const auto& row) { return !row[at].IsNull(); });
            def.DataType = TypeFromValue(first == rows.end() ? TFireValue() : (*first)[at]);
        }
        defs.push_back(std::move(def));
    }
    return defs;
}

// Gives each declared column's values the kind of their field, where exact.
void ConvertDeclaredColumns(sqlite3_stmt* statement, const std::vector<TFireFieldDef>& defs,
                            Rows& rows) {
    for (std::size_t column = 0; column < defs.size(); ++column) {
        if (DeclaredType(statement, static_cast<int>(column)) == nullptr) {
            continue;
        }
        for (std::size_t row = 0; row < rows.size(); ++row) {
            rows[row][column] = FieldValue(std::move(rows[row][column]), defs[column], row);
        }
    }
}

Rows StepAllRows(sqlite3* db, sqlite3_stmt* statement) {
    const int columns = sqlite3_column_count(statement);
    Rows rows;
    int rc = sqlite3_step(statement);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(statement)) {
        std::vector<TFireValue>& values = rows.emplace_back();
        values.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column) {
            values.push_back(StoredValue(statement, column));
        }
    }
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("SQL error: ") + sqlite3_errmsg(db));
    }
    return rows;
}

std::string JsonParamText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : JsonDump(value);
}

// The client writes a date-time parameter as "yyyy-mm-ddThh:nn:ss.<ms>Z",
// the milliseconds as a plain number without leading zeros: ".5Z" is 5 ms,
// not half a second. Any other form is read as a stored text is.
bool ParseParamDateTime(const std::string& text, TFireDateTime& when) {
    constexpr std::size_t kDot = 19;  // after "yyyy-mm-ddThh:nn:ss"
    const std::size_t digits = text.size() - kDot - 2;
    if (text.size() > kDot + 2 && text.size() <= kDot + 5 && text[kDot] == '.' &&
        text.back() == 'Z' && std::all_of(text.begin() + kDot + 1, text.end() - 1, [](char c) {
            return c >= '0' && c <= '9';
        })) {
        if (ParseDateTimeText(text.substr(0, kDot) + "Z", when) != TDateTimeText::dtDateTime) {
            return false;
        }
        when.msSinceEpoch += std::stoi(text.substr(kDot + 1, digits));
        return true;
    }
    return ParseDateTimeText(text, when) == TDateTimeText::dtDateTime;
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
        if (IsDateType(static_cast<TFieldType>(fieldType)) && ParseParamDateTime(text, when)) {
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
        if (!platform::IsBlankByte(*p) && *p != ';') {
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
                if (platform::EqualIgnoringAsciiCase(JsonText(param, "ParamName"), name)) {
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

namespace {

// `text` between two `quote`s, each quote inside doubled.
std::string Quoted(const std::string& text, char quote) {
    std::string quoted(1, quote);
    for (const char c : text) {
        quoted += c;
        if (c == quote) {
            quoted += quote;
        }
    }
    return quoted + quote;
}

}  // namespace

std::string QuoteIdentifier(const std::string& name) {
    return Quoted(name, '"');
}

std::string QuoteText(const std::string& text) {
    return Quoted(text, '\'');
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, sqlite3_column_bytes(statement, column)) : std::string();
}

TFireMemTable ReadRows(sqlite3* db, sqlite3_stmt* statement) {
    // Checked before the statement runs: a snapshot needs at least one field,
    // and a statement that returns nothing must not change data on the way.
    if (sqlite3_column_count(statement) == 0) {
        throw std::runtime_error("语句不返回任何列,不能作为数据集打开");
    }
    Rows rows = StepAllRows(db, statement);
    TFireMemTable table;
    table.FieldDefs() = ResultFields(statement, rows);
    ConvertDeclaredColumns(statement, table.FieldDefs(), rows);
    table.Open();
    for (std::vector<TFireValue>& values : rows) {
        table.AppendRecord(std::move(values));
    }
    table.CommitUpdates();
    return table;
}

TDateTimeText ParseDateTimeText(std::string_view text, TFireDateTime& out) {
    CivilParts parts;
    if (!ScanDateTime(text, parts)) {
        return TDateTimeText::dtNotDateTime;
    }
    if (!IsPossible(parts)) {
        return TDateTimeText::dtImpossible;
    }
    const long long zoneSeconds =
        parts.zoneSign * (parts.zoneHour * 3600LL + parts.zoneMinute * 60);
    const long long utcSeconds =
        CivilSeconds(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second) -
        zoneSeconds;
    out.msSinceEpoch = utcSeconds * 1000 + parts.millisecond;
    return TDateTimeText::dtDateTime;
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
