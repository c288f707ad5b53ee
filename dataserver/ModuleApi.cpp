#include "dataserver/ModuleApi.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "dataserver/OrderStatus.h"
#include "dataserver/SqlScript.h"
#include "dataserver/SqlTranslate.h"
#include "dataserver/SqliteTable.h"
#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

std::string ModuleReply(int result, const std::string& msg, Json datas) {
    Json reply;
    reply["result"] = result;
    reply["msg"] = msg;
    reply["dasl"] = datas.size();
    reply["Datas"] = std::move(datas);
    return JsonDump(reply);
}

std::string ModuleRefusal(const std::string& msg) {
    return ModuleReply(-1, msg, Json::array());
}

// "ModuleParam" as request parameters. The client's parameter reader leaves
// a blank at the end of the last value ("grid,A;ywzt,7" gives "7 "), so text
// values are trimmed: no module parameter means anything by its blanks.
Json ModuleParams(const Json& body) {
    Json params = Json::array();
    const auto members = body.find("ModuleParam");
    if (members == body.end() || !members->is_object()) {
        return params;
    }
    for (const auto& [name, value] : members->items()) {
        params.push_back(
            Json{{"ParamName", name},
                 {"ParamValue", value.is_string() ? Json(std::string(platform::Trim(
                                                        value.get_ref<const std::string&>())))
                                                  : value}});
    }
    return params;
}

// The text of one module parameter, "" when it is not given.
std::string ParamText(const Json& params, const std::string& name) {
    for (const Json& param : params) {
        if (param["ParamName"] == name) {
            const Json& value = param["ParamValue"];
            return value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    return {};
}

std::string LookUpModule(sqlite3* db, const std::string& code) {
    Statement find = Prepare(db, "SELECT SqlText FROM ServerModules WHERE Code = ?");
    sqlite3_bind_text(find.get(), 1, code.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find.get()) != SQLITE_ROW) {
        throw std::runtime_error("模块不存在: " + code);
    }
    return reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0));
}

// Runs a module's script in one transaction; each row-returning statement
// gives one entry of "Datas".
std::string RunModule(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const std::string code = JsonText(body, "ModuleCode");
    if (code.empty()) {
        return ModuleRefusal("缺少ModuleCode");
    }
    const Json params = ModuleParams(body);
    Json datas = Json::array();
    try {
        server.RunDatabase("", [&](sqlite3* db) {
            const std::string sql = TranslateSql(LookUpModule(db, code));
            Atomically(db, [&] {
                RunScript(db, sql, params, [&](TFireMemTable& rows) {
                    datas.push_back(Json{{"data0", SnapshotBase64(rows)}});
                });
            });
        });
    } catch (const std::exception& e) {
        return ModuleRefusal("模块" + code + "执行失败: " + e.what());
    }
    if (code == kOrderStatusModule) {
        AfterOrderStatus(server, ParamText(params, "grid"), ParamText(params, "ywzt"));
    }
    return ModuleReply(1, "", std::move(datas));
}

}  // namespace

void AddModuleApiRoutes(DataServer& server) {
    // The URL's "v=2" is the only version there is, so it is not checked.
    server.AddObjectRoute(
        "/data/api", [&server](const FireRequest& request) { return RunModule(server, request); },
        ModuleRefusal);
}

}  // namespace tessaro::dataserver
