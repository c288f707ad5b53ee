#include "dataserver/CommandService.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "dataserver/SqlScript.h"
#include "dataserver/SqlTranslate.h"
#include "dataserver/SqliteTable.h"
#include "fire/FireCrypto.h"
#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

const Json& RequestDatas(const Json& body) {
    const auto datas = body.find("Datas");
    if (datas == body.end() || !datas->is_array()) {
        throw std::runtime_error("请求缺少Datas");
    }
    return *datas;
}

const Json& SingleEntry(const Json& datas) {
    if (datas.size() != 1) {
        throw std::runtime_error("请求的Datas必须恰好有一项");
    }
    return datas[0];
}

// The key of the row a statement inserted: the value of the table's
// single-column primary key when "AutoTableName" names a table that has one
// (its name checked against the schema, never spliced as sent), else the
// row id. Empty when the statement inserted nothing; a table the schema
// does not have fails the request.
std::string InsertedKey(sqlite3* db, const Json& entry) {
    const long long rowid = sqlite3_last_insert_rowid(db);
    if (rowid == 0) {
        return "";
    }
    const std::string requested = JsonText(entry, "AutoTableName");
    if (requested.empty()) {
        return std::to_string(rowid);
    }
    Statement key = Prepare(db,
                            "SELECT m.name, p.name FROM sqlite_master m "
                            "LEFT JOIN pragma_table_info(m.name) p ON p.pk > 0 "
                            "WHERE m.type = 'table' AND m.name = ? COLLATE NOCASE");
    sqlite3_bind_text(key.get(), 1, requested.c_str(), -1, SQLITE_TRANSIENT);
    std::string table;
    std::vector<std::string> keys;
    while (sqlite3_step(key.get()) == SQLITE_ROW) {
        table = ColumnText(key.get(), 0);
        if (sqlite3_column_type(key.get(), 1) != SQLITE_NULL) {
            keys.push_back(ColumnText(key.get(), 1));
        }
    }
    if (table.empty()) {
        throw std::runtime_error("AutoTableName表不存在: " + requested);
    }
    if (keys.size() != 1) {
        return std::to_string(rowid);  // no declared key, or a composite one
    }
    Statement read = Prepare(db, "SELECT " + QuoteIdentifier(keys[0]) + " FROM " +
                                     QuoteIdentifier(table) + " WHERE rowid = ?");
    sqlite3_bind_int64(read.get(), 1, rowid);
    return sqlite3_step(read.get()) == SQLITE_ROW ? ColumnText(read.get(), 0)
                                                  : std::to_string(rowid);
}

// One "execdml" entry, inside the request's transaction.
Json RunDmlEntry(sqlite3* db, const Json& entry) {
    Statement statement = Prepare(db, RequestStatementText(db, JsonText(entry, "RawSQL")));
    BindRequestParams(statement.get(), RequestParams(entry));
    // Cleared first, so that a statement that inserts nothing reports no key.
    sqlite3_set_last_insert_rowid(db, 0);
    const long long touched = StepToEnd(db, statement.get());
    CheckRowLimits(entry, touched);
    Json out;
    out["RowsAffected"] = touched;
    if (JsonText(entry, "AutoID") == "true") {
        out["AutoIDResult"] = InsertedKey(db, entry);
    }
    return out;
}

// All statements of one request land together or not at all: a broken
// limit undoes the statements before it as well.
FireReply ExecDml(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const Json& datas = RequestDatas(body);
    Json out;
    Json& results = out["Datas"] = Json::array();
    server.RunDatabase(RequestTranId(datas), [&](sqlite3* db) {
        Atomically(db, [&] {
            for (const Json& entry : datas) {
                results.push_back(RunDmlEntry(db, entry));
            }
        });
    });
    return FireReply::Ok(JsonDump(out));
}

bool IsOutputParam(const Json& param) {
    const long long type = JsonInt(param, "ParamType");
    return type == 2 || type == 3 || type == 4;  // output, input-output, result
}

// SQLite has no output parameters: an output parameter takes the value of
// the column of its name in the first row of a result set (for instance
// "UPDATE ... RETURNING total AS total"); without one it keeps its value.
void TakeOutputs(TFireMemTable& rows, Json& params) {
    if (rows.RecordCount() == 0) {
        return;
    }
    rows.First();
    for (Json& param : params) {
        const int column = rows.FieldIndex(JsonText(param, "ParamName"));
        if (column >= 0 && IsOutputParam(param)) {
            param["ParamValue"] = ValueToJson(rows.Value(column));
        }
    }
}

Json ParamValues(const Json& params) {
    Json values = Json::array();
    for (const Json& param : params) {
        Json value;
        value["ParamName"] = JsonText(param, "ParamName");
        const auto sent = param.find("ParamValue");
        value["ParamValue"] = sent == param.end() ? Json() : *sent;
        values.push_back(std::move(value));
    }
    return values;
}

// "execquerysql": one statement that may change data and return rows; every
// parameter comes back in request order, output ones with their new values.
FireReply ExecQuerySql(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const Json& entry = SingleEntry(RequestDatas(body));
    Json params = RequestParams(entry);
    Json result;
    server.RunDatabase(JsonText(entry, "TranID"), [&](sqlite3* db) {
        Atomically(db, [&] {
            Statement statement = Prepare(db, TranslateSql(DecodeSQL(JsonText(entry, "OpenSQL"))));
            BindRequestParams(statement.get(), params);
            const bool hasRows = sqlite3_column_count(statement.get()) > 0;
            result["datacount"] = hasRows ? 1 : 0;
            if (!hasRows) {
                StepToEnd(db, statement.get());
                return;
            }
            TFireMemTable rows = ReadRows(db, statement.get());
            TakeOutputs(rows, params);
            result["data0"] = SnapshotBase64(rows);
        });
    });
    result["Params"] = ParamValues(params);
    Json out;
    out["Datas"] = Json::array({result});
    return FireReply::Ok(JsonDump(out));
}

struct Procedure {
    std::string sql;
    std::vector<std::string> outputs;
};

std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    std::string current;
    for (const char c : text + ",") {
        if (c == ',' || c == ';') {
            const auto b = current.find_first_not_of(" \t\r\n");
            if (b != std::string::npos) {
                names.push_back(current.substr(b, current.find_last_not_of(" \t\r\n") - b + 1));
            }
            current.clear();
        } else {
            current += c;
        }
    }
    return names;
}

Procedure LookUpProcedure(sqlite3* db, const std::string& name) {
    Statement find = Prepare(db, "SELECT SqlText, OutParams FROM ServerProcedures WHERE Name = ?");
    sqlite3_bind_text(find.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find.get()) != SQLITE_ROW) {
        throw std::runtime_error("存储过程不存在: " + name);
    }
    return {ColumnText(find.get(), 0), SplitNames(ColumnText(find.get(), 1))};
}

Json* FindParam(Json& params, const std::string& name) {
    for (Json& param : params) {
        if (platform::EqualIgnoringAsciiCase(JsonText(param, "ParamName"), name)) {
            return &param;
        }
    }
    return nullptr;
}

// "execstored": runs a procedure of the table ServerProcedures, a script
// whose row-returning statements are its result sets; its output
// parameters (the table's OutParams) take their values from those rows and
// are bound, like the inputs, in the statements after.
FireReply ExecStored(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const Json& entry = SingleEntry(RequestDatas(body));
    const bool returnsData = JsonText(entry, "SPIsDataOut") == "true";
    Json params = RequestParams(entry);
    std::vector<std::string> outputs;
    std::vector<std::string> dataSets;
    server.RunDatabase(JsonText(entry, "TranID"), [&](sqlite3* db) {
        const Procedure procedure = LookUpProcedure(db, JsonText(entry, "SPName"));
        outputs = procedure.outputs;
        // The procedure, not the caller, says which parameters are outputs.
        for (Json& param : params) {
            param["ParamType"] = 1;
        }
        for (const std::string& name : outputs) {
            Json* param = FindParam(params, name);
            if (param == nullptr) {
                params.push_back(Json{{"ParamName", name}, {"ParamValue", nullptr}});
                param = &params.back();
            }
            (*param)["ParamType"] = 2;
        }
        Atomically(db, [&] {
            RunScript(db, TranslateSql(procedure.sql), params, [&](TFireMemTable& rows) {
                TakeOutputs(rows, params);
                if (returnsData) {
                    dataSets.push_back(SnapshotBase64(rows));
                }
            });
        });
    });
    Json result;
    result["DataCount"] = dataSets.size();
    for (std::size_t i = 0; i < dataSets.size(); ++i) {
        result["data" + std::to_string(i)] = dataSets[i];
    }
    Json outputValues = Json::array();
    for (const std::string& name : outputs) {
        outputValues.push_back(
            Json{{"ParamName", name}, {"ParamValue", (*FindParam(params, name))["ParamValue"]}});
    }
    result["Params"] = std::move(outputValues);
    Json out;
    out["Datas"] = Json::array({result});
    return FireReply::Ok(JsonDump(out));
}

// "execscript": the script's statements, unencoded, in one transaction.
FireReply ExecScript(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const Json& entry = SingleEntry(RequestDatas(body));
    long long touched = 0;
    server.RunDatabase(JsonText(entry, "TranID"), [&](sqlite3* db) {
        Atomically(db, [&] {
            touched = RunScript(db, TranslateSql(JsonText(entry, "RawSQL")), RequestParams(entry),
                                [](TFireMemTable&) {});
            CheckRowLimits(entry, touched);
        });
    });
    Json out;
    out["RowsAffected"] = touched;
    return FireReply::Ok(JsonDump(out));
}

// "Tran": Start answers the new identifier, Commit and Rollback the
// identifier they ended.
FireReply Tran(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const std::string mode = JsonText(body, "TranMode");
    if (mode == "Start") {
        return FireReply::Ok(server.Transactions().Start());
    }
    if (mode != "Commit" && mode != "Rollback") {
        return FireReply::Fail("未知的TranMode: " + mode);
    }
    const std::string id = JsonText(body, "TranID");
    if (id.empty()) {
        return FireReply::Fail("TranID为空");
    }
    const bool found =
        mode == "Commit" ? server.Transactions().Commit(id) : server.Transactions().Rollback(id);
    return found ? FireReply::Ok(id) : FireReply::Fail("事务不存在或已结束: " + id);
}

}  // namespace

void AddCommandRoutes(DataServer& server) {
    const std::pair<const char*, FireReply (*)(DataServer&, const FireRequest&)> routes[] = {
        {"fire/datahelp/execdml", ExecDml},
        {"fire/datahelp/execquerysql", ExecQuerySql},
        {"fire/datahelp/execstored", ExecStored},
        {"fire/datahelp/execscript", ExecScript},
        {"fire/datahelp/Tran", Tran},
    };
    for (const auto& [path, handler] : routes) {
        server.AddFireRoute(path, [&server, handler = handler](const FireRequest& r) {
            return handler(server, r);
        });
    }
}

}  // namespace tessaro::dataserver
