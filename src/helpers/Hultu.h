// Hult: the application's static helper class (paths, text, dates and
// permission strings; the local database, JSON rows and simple web requests).
// The functions it shares with Zm come from CommonHelpers.
#pragma once

#include "helpers/CommonHelpers.h"
#include "helpers/LocalDatabase.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

namespace platform {
class TMainThreadDispatcher;
}

class Hult : public CommonHelpers {
  public:
    // The two alphabets of permission strings, each 18 characters, together
    // every upper-case letter and digit once. A position holding a character
    // of the granted alphabet grants its permission. Every component that
    // reads or writes permission strings uses these two.
    static constexpr std::string_view kGrantedChars = "123678BDHIJKNOPRWX";
    static constexpr std::string_view kDeniedChars = "0459ACEFGLMQSTUVYZ";

    // Folder of the running program, without a trailing "/".
    static std::string ExeFilePath();

    // The file name without its extension (from the last "." of the final
    // name component on); the folder part stays.
    static std::string ExtractFileNameNoExt(std::string_view fileName);

    // Deletes every file below `dir`, keeping the folders themselves, and
    // ignores files that cannot be deleted. Symbolic links are deleted as
    // links: nothing outside the tree is touched. Always returns true.
    static bool DeleteDirectory(const std::string& dir);

    // Percent-encodes the UTF-8 bytes of every character above U+00FF; all
    // other characters, reserved ones included, stay as they are.
    static std::string urlencode(std::string_view aurl);

    // Milliseconds from 1970-01-01 00:00:00 to now, both read as local time.
    static std::string Times();
    static std::string Times(std::chrono::system_clock::time_point now);

    // True when position `index` (1-based) holds a granted character.
    static bool QxVal(std::string_view userQX, std::ptrdiff_t index);

    // `userQX` with position `index` redrawn from the granted (`enable`) or
    // denied alphabet. A position past the end first lengthens the string
    // with denied characters; an index below 1 changes nothing.
    static std::string QxSet(std::string_view userQX, std::ptrdiff_t index, bool enable);

    // The same permissions with every character drawn anew.
    static std::string QxSet(std::string_view userQX);

    // `len` positions, none of them granted.
    static std::string QxSet(std::size_t len);

    // Shows `msg` in a modal system message box of the kind `lx` (WARNING,
    // OKCANCEL, YESNO, YESNOCANCEL, ERROR or INFO, in any case) with its icon
    // and buttons, titled `title` or, when that is empty, with the kind's
    // default title. Returns 1 for OK or Yes, 0 for Cancel, 2 for No; any
    // other kind shows nothing and returns 0. See DialogHost.h for where the
    // box appears; callable from any thread.
    static int ShowDialog(const std::string& msg, const std::string& lx, const std::string& title);

    // ---- Local database (HultDb.cpp) ----
    // Functions that answer with a failure value (false, none, -1, empty
    // text) leave the reason in the connection's LastError; the others throw
    // TLocalDbError, after leaving the same text there.

    // Receives the progress objects of DBUpdate and DBDelete ({"len":rows,
    // "cur":index of the row just written}) and of the Webdata family.
    using TJsonCallback = std::function<void(const nlohmann::ordered_json& ret)>;

    // Opens `fileName` + ".mdb", else `fileName` + ".db", in the program's
    // folder and returns its path in `DataFile`. When neither exists, shows
    // kMissingDatabaseText as a WARNING dialog and ends the process with exit
    // code 0. Returns whether the connection is open. The database has no
    // password: `passwd` is not checked.
    static bool DBConnect(const std::string& fileName, const std::string& passwd,
                          TLocalConnection& Conn, std::string& DataFile);
    static constexpr const char* kMissingDatabaseText =
        "应用程序安装不正确：缺少运行所必须的文件。";

    // Rewrites the database file of DBConnect compactly (VACUUM INTO a copy
    // beside it, fileName + "x.db", that then replaces the file in one
    // rename). False when there is no file or the copy fails; the file is
    // then as it was. Compact while no connection has the file open.
    static bool DBCompact(const std::string& fileName, const std::string& Passwd);

    // A new query with the rows of `SQL`, owned by the caller; none on error.
    static std::unique_ptr<TLocalQuery> OpenQuery(TLocalConnection& AConn, const std::string& SQL);
    // Reopens `Query` with `SQL`; false on error.
    static bool OpenQuery(TLocalQuery& Query, const std::string& SQL);
    // Runs one statement that returns no rows: the rows changed, -1 on error.
    static int ExecSQL(TLocalQuery& Query, const std::string& SQL);
    static int ExecSQL(TLocalConnection& AConn, const std::string& SQL);
    // The first column of the first row as text; empty when there is no row,
    // the value is null, or on error.
    static std::string ExecScalar(TLocalQuery& Query, const std::string& SQL);
    static std::string ExecScalar(TLocalConnection& AConn, const std::string& SQL);
    // ExecScalar read as an integer; 0 when it is empty or not an integer.
    static int RecordCount(TLocalConnection& AConn, const std::string& SQL);
    // Clears the list(s), then adds the first column of every row to `AItem`
    // (and the second to `AKey`); false on error, the lists then empty.
    static bool AddItems(TLocalConnection& Conn, const std::string& SQL,
                         std::vector<std::string>& AItem);
    static bool AddItems(TLocalConnection& Conn, const std::string& SQL,
                         std::vector<std::string>& AItem, std::vector<std::string>& AKey);
    // One "key=value" line per row: the first column's value, "=", the
    // second column's value. None on error or with fewer than two columns.
    static std::optional<std::vector<std::string>> DBKeyVal(TLocalConnection& Conn,
                                                            const std::string& SQL);

    // Writes every row of a row set into `TableName`: an update on the key
    // columns (`KeyFieldName`, names separated by ","), then an insert when
    // the update touched no row. The columns are the first row's members
    // that name columns of the table, generated (read-only) columns left
    // out. All rows are written in one transaction: on any error none is.
    // The row set is a JSON array of objects (as text or parsed) or the rows
    // of a table. Returns 0.
    static int DBUpdate(const std::string& rows, const std::string& TableName,
                        const std::string& KeyFieldName, TLocalConnection& conn,
                        const TJsonCallback& callback = {});
    static int DBUpdate(const nlohmann::ordered_json& rows, const std::string& TableName,
                        const std::string& KeyFieldName, TLocalConnection& conn,
                        const TJsonCallback& callback = {});
    static int DBUpdate(TFireMemTable& rows, const std::string& TableName,
                        const std::string& KeyFieldName, TLocalConnection& conn,
                        const TJsonCallback& callback = {});
    // Deletes, for every row of the row set, the table rows whose key columns
    // equal that row's key values, in one transaction. Returns 1.
    static int DBDelete(const std::string& rows, const std::string& TableName,
                        const std::string& KeyFieldName, TLocalConnection& conn,
                        const TJsonCallback& callback = {});
    static int DBDelete(const nlohmann::ordered_json& rows, const std::string& TableName,
                        const std::string& KeyFieldName, TLocalConnection& conn,
                        const TJsonCallback& callback = {});

    // ---- JSON (HultJson.cpp) ----

    // The current row of `dst` as one object; {} when the table is closed or
    // has no row. An empty `FieldList` writes every field, else the fields
    // whose lower-cased name occurs in the lower-cased list. Integers are
    // JSON integers, float, currency and decimal values JSON numbers rounded
    // to four decimals, Booleans JSON booleans, bytes Base64 text, null
    // values null, everything else text.
    static nlohmann::ordered_json ToJson(const TFireMemTable& dst, const std::string& FieldList);
    // ToJson of the first row of `SQL`; throws TLocalDbError.
    static nlohmann::ordered_json ToJson(TLocalConnection& conn, const std::string& SQL,
                                         const std::string& FieldList);
    // "[" + the ToJson objects of every row joined by "," + "]"; opens a
    // closed table; the cursor is back where it was afterwards.
    static std::string toJsonDB(TFireMemTable& srcCDS, const std::string& FieldList);
    // `newstr` as the new first element of the array text `JsonStr`.
    static std::string ToJsonAdd(const std::string& JsonStr, const std::string& newstr);
    // The first JSON value of `jsonstr` once every "[" and "]" outside
    // strings is removed (the first object of an array of objects); null
    // when it is not JSON.
    static nlohmann::ordered_json Json(const std::string& jsonstr);
    // The member names of an object, in their order; none for other values.
    static std::vector<std::string> getJsonFieldNames(const nlohmann::ordered_json& res);
    // Closes `CDS`, replaces its fields by the "Cols" of `Jsonstr` (each with
    // "FieldName", "FieldType" such as "String" or "Integer", "FieldSize",
    // "Required"; an auto-increment type becomes a plain integer) and opens
    // it. False, the table closed, when no field is described; throws
    // TLocalDbError for a bad description or an unknown type.
    static bool DBCreate(TFireMemTable& CDS, const std::string& Jsonstr);

    // ---- Web (HultWeb.cpp) ----

    // GET (or POST of `postdata` when it is not empty) and the response body
    // as text; "{}" when no response arrived. Bodies above
    // kWebdataMaxBytes count as no response.
    static std::string Webdata(const std::string& aUrl);
    static std::string Webdata(const std::string& aUrl, const std::string& postdata);
    // The same with progress: `callback` receives {"state":"download",
    // "datasize":"<size the server announced, 0 when none>","hasread":"<kB
    // read, one decimal> kb"} for every piece of the body and at the end
    // {"state":"finish","datasize":<bytes of the body>,"data":"<body>"}
    // ("{}" and 0 when no response arrived). With `Sync` the request runs on
    // the calling thread and its body (or "{}") is returned. Without, it runs
    // on a worker, the callback on the main-thread dispatcher
    // (SetWebdataDispatcher), and "" comes back at once; one such request at
    // a time: while one is under way, or without a dispatcher, nothing is
    // sent and "{}" comes back.
    static std::string Webdata(const std::string& aUrl, const TJsonCallback& callback, bool Sync);
    static std::string Webdata(const std::string& aUrl, const std::string& postdata,
                               const TJsonCallback& callback, bool Sync);
    // Where the asynchronous Webdata calls deliver their callbacks; null
    // withdraws it. A request under way is ended and its worker waited for
    // (at most its time-outs); reports not yet delivered stay in the old
    // dispatcher's queue. Set another (or null) before destroying one.
    static void SetWebdataDispatcher(platform::TMainThreadDispatcher* dispatcher);
    static constexpr std::size_t kWebdataMaxBytes = std::size_t{64} << 20;
};

}  // namespace tessaro
