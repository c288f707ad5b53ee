// Running the client's statements on SQLite: atomically (a transaction, or a
// savepoint inside a server transaction), a script statement by statement,
// and the text of a "RawSQL" that may or may not be transport-encoded.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>

#include "fire/FireJson.h"
#include "fire/FireMemTable.h"

namespace tessaro::dataserver {

// Runs `work` so that all of its changes land or none: in a transaction of
// its own, or, on a connection already inside a server transaction, in a
// savepoint, so that a failed request undoes only its own part and the
// server transaction goes on.
void Atomically(sqlite3* db, const std::function<void()>& work);

// Prepares the statements of a script one after the other (each only after
// the previous one ran, so later statements see earlier schema changes) and
// hands each to `run`. Empty statements are skipped.
void ForEachStatement(sqlite3* db, std::string_view script,
                      const std::function<void(sqlite3_stmt*)>& run);

// Steps a statement to its end; returns the rows it changed (0 for a
// statement that only reads).
long long StepToEnd(sqlite3* db, sqlite3_stmt* statement);

// Runs every statement of a script with the parameters bound by name (see
// BindRequestParams); each result set (a statement returning columns) is
// read into a table and handed to `onRows`, which may change `params` for
// the statements after it. Returns the rows changed in all.
long long RunScript(sqlite3* db, std::string_view script, const Json& params,
                    const std::function<void(TFireMemTable&)>& onRows);

// Refuses (throws) when a statement touched more rows than the entry's
// "MaxCount" (when present and 0 or more) or, with "MustOne", not exactly one.
void CheckRowLimits(const Json& entry, long long touched);

// A result table as the Base64 snapshot (meta and data, CR LF line breaks)
// that replies carry.
std::string SnapshotBase64(TFireMemTable& table);

// A table value as a JSON parameter value: bytes as Base64, date-times as
// "yyyy-mm-dd hh:mm:ss[.fff]".
Json ValueToJson(const TFireValue& value);

// The SQL of a "RawSQL": statements built from queries send it
// transport-encoded, raw statement records as it is, with no flag telling
// which. Statement text holds blanks or punctuation, encoded text only Base64
// characters; so the text is decoded when it consists of Base64 characters
// only, does not itself prepare as SQL (a lone keyword such as "VACUUM" may)
// and decodes to valid UTF-8. Otherwise it is taken as it is. Returns the
// text translated for SQLite.
std::string RequestStatementText(sqlite3* db, const std::string& rawSql);

// The server transaction of a request's "Datas" entries: one request runs on
// one connection, so its entries must name the same "TranID" (or none);
// throws when they differ.
std::string RequestTranId(const Json& datas);

// The request's "Params" array, or an empty one.
Json RequestParams(const Json& entry);

}  // namespace tessaro::dataserver
