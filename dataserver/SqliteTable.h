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

// A text column of the current row; empty for NULL.
std::string ColumnText(sqlite3_stmt* statement, int column);

// Steps the statement to its end, reading every row into a new open table
// whose fields follow the columns (declared type, or the first value's kind
// for expressions).
TFireMemTable ReadRows(sqlite3* db, sqlite3_stmt* statement);

// "yyyy-mm-dd[ hh:mm:ss[.fff]]" or "yyyy-mm-ddThh:mm:ss[.fff][Z]" as a
// date-time; false when the text is none of these.
bool ParseDateTimeText(std::string_view text, TFireDateTime& out);
// "yyyy-mm-dd hh:mm:ss", with ".fff" when there are milliseconds.
std::string DateTimeText(const TFireDateTime& value);

}  // namespace tessaro::dataserver
