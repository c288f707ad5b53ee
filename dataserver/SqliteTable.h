// Conversions between SQLite rows and the client's in-memory tables:
// statements run with bound parameters (never spliced into the text), their
// rows read into a TFireMemTable, and TFireValues bound back.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "fire/FireJson.h"
#include "fire/FireMemTable.h"

namespace tessaro::dataserver {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Prepares exactly one statement; throws std::runtime_error with SQLite's
// message, or when the text holds more than one statement.
Statement Prepare(sqlite3* db, std::string_view sql);

// Binds the request's "Params" (array of {"ParamName","ParamValue",
// "ParamFieldType",...}) to the statement's named markers (":name", names
// compared without case). A marker without a parameter, or an anonymous "?"
// marker, is an error: nothing is ever left unbound by accident.
void BindRequestParams(sqlite3_stmt* statement, const Json& params);

// Binds one value to a marker position.
void BindValue(sqlite3_stmt* statement, int index, const TFireValue& value);

// An SQL identifier in double quotes (inner quotes doubled). Callers check
// the name against the schema first; quoting keeps it one identifier.
std::string QuoteIdentifier(const std::string& name);

// An SQL text literal in single quotes (inner quotes doubled), for SQL that
// cannot take bound values, such as a trigger's body.
std::string QuoteText(const std::string& text);

// A text column of the current row; empty for NULL.
std::string ColumnText(sqlite3_stmt* statement, int column);

// Steps the statement to its end, reading every row into a new open table
// whose fields follow the columns (declared type, or the first non-null
// value's kind for expressions). Values keep the kind SQLite stores them as,
// except where the field's own kind holds them exactly (0 and 1 in a Boolean
// field, integers up to 2^53 in a float field, date-time texts in a date-time
// field). Throws std::runtime_error, before running it, for a statement
// without columns, and for a date-time text that names no real moment
// ("第N行字段X的值无法按其类型保存: ...").
TFireMemTable ReadRows(sqlite3* db, sqlite3_stmt* statement);

// What a text holds as a date-time.
enum class TDateTimeText { dtDateTime, dtImpossible, dtNotDateTime };

// Reads "YYYY-M[M]-D[D]", optionally followed by " " or "T" and
// "H[H]:MM[:SS[.fraction]]" and a zone "Z", "+HH:MM" or "-HH:MM" (converted
// to UTC; no zone is UTC). Milliseconds are the first three fraction digits.
// dtImpossible: the form fits but the moment does not exist (2024-02-30,
// 24:00, zone beyond 14:59); `out` is set only for dtDateTime.
TDateTimeText ParseDateTimeText(std::string_view text, TFireDateTime& out);
// "yyyy-mm-dd hh:mm:ss", with ".fff" when there are milliseconds.
std::string DateTimeText(const TFireDateTime& value);

}  // namespace tessaro::dataserver
