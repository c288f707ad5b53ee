#include "dataserver/SmallServices.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "dataserver/SqliteTable.h"
#include "fire/FireStreamString.h"

namespace tessaro::dataserver {
namespace {

// The reply form of the "/Data/" and "/api/" paths: "result" 1 done, 0
// refused by the service, -1 refused before it (signature, body).
Json ServiceReply(int result, const std::string& msg) {
    Json reply;
    reply["result"] = result;
    reply["msg"] = msg;
    return reply;
}

std::string ServiceRefusal(const std::string& msg) {
    return JsonDump(ServiceReply(-1, msg));
}

// The value "systime()" stands for the server's time when the key is added:
// the program adds its company key with it as a sign of life.
std::string CacheValue(const std::string& value) {
    return value == "systime()" ? NowText() : value;
}

std::string CacheData(ServerCache& cache, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const std::string action = JsonText(body, "Cache");
    const std::string key = JsonText(body, "Key");
    if (key.empty()) {
        return JsonDump(ServiceReply(0, "缓存键为空"));
    }
    if (action == "Add") {
        std::string value = CacheValue(JsonText(body, "Val"));
        const std::size_t bytes = ServerCache::EntryBytes(key, value);
        if (!cache.Put(key, std::move(value))) {
            return JsonDump(ServiceReply(0, "缓存值过大: " + key + " (" + std::to_string(bytes) +
                                                "字节, 上限" + std::to_string(cache.MaxBytes()) +
                                                "字节)"));
        }
        return JsonDump(ServiceReply(1, "已缓存: " + key));
    }
    if (action == "Get") {
        const auto value = cache.Get(key);
        if (!value) {
            return JsonDump(ServiceReply(0, "缓存中没有: " + key));
        }
        Json reply = ServiceReply(1, "");
        reply["val"] = *value;
        return JsonDump(reply);
    }
    if (action == "Times") {
        const auto hits = cache.Hits(key);
        if (!hits) {
            return JsonDump(ServiceReply(0, "缓存中没有: " + key));
        }
        Json reply = ServiceReply(1, "");
        reply["times"] = *hits;
        return JsonDump(reply);
    }
    return JsonDump(ServiceReply(0, "未知的缓存操作: " + action));
}

// Expiring a key that is not cached is done as well: the program expires
// its keys on a timer whether or not anything filled them.
std::string CacheExpire(ServerCache& cache, const FireRequest& request) {
    const std::string key = JsonText(ParseJsonObject(request.body, kRequestBodySubject), "Cache");
    if (key.empty()) {
        return JsonDump(ServiceReply(0, "缓存键为空"));
    }
    return JsonDump(ServiceReply(1, (cache.Expire(key) ? "缓存已过期: " : "缓存中没有: ") + key));
}

std::vector<std::string> Receivers(const std::string& list) {
    std::vector<std::string> receivers;
    std::string current;
    for (const char c : list + ",") {
        if (c == ',' || c == ';') {
            const auto b = current.find_first_not_of(' ');
            if (b != std::string::npos) {
                receivers.push_back(current.substr(b, current.find_last_not_of(' ') - b + 1));
            }
            current.clear();
        } else {
            current += c;
        }
    }
    return receivers;
}

std::string SenderOf(const FireRequest& request) {
    return request.session ? request.session->userCode : "";
}

// A notice is recorded once per receiver (receivers separated by "," or
// ";"); the table Notices is what a receiver's client would be sent.
std::string NoticeWs(DataServer& server, const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const std::vector<std::string> receivers = Receivers(JsonText(body, "Notice"));
    if (receivers.empty()) {
        return JsonDump(ServiceReply(0, "通知接收者为空"));
    }
    const std::string message = JsonText(body, "NoticeMsg");
    server.RunDatabase("", [&](sqlite3* db) {
        Statement insert =
            Prepare(db, "INSERT INTO Notices (Receivers, Message, Sender) VALUES (?, ?, ?)");
        for (const std::string& receiver : receivers) {
            sqlite3_reset(insert.get());
            sqlite3_bind_text(insert.get(), 1, receiver.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert.get(), 2, message.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert.get(), 3, SenderOf(request).c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
            }
        }
    });
    return JsonDump(
        ServiceReply(1, "通知已发送给" + std::to_string(receivers.size()) + "个接收者"));
}

// The account sets (database codes) of the table AccountSets.
std::string ZtList(DataServer& server) {
    Json reply = ServiceReply(1, "");
    Json& list = reply["Datas"] = Json::array();
    server.Database().Read([&](sqlite3* db) {
        Statement select = Prepare(db, "SELECT ZTCode, ZTName FROM AccountSets ORDER BY ZTCode");
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            list.push_back(Json{{"ZTCode", ColumnText(select.get(), 0)},
                                {"ZTName", ColumnText(select.get(), 1)}});
        }
    });
    return JsonDump(reply);
}

// Numbers from an AUTOINCREMENT sequence: unique and increasing for the
// database's life, restarts included. Only the newest row is kept.
FireReply GetInt64(DataServer& server) {
    long long number = 0;
    server.RunDatabase("", [&](sqlite3* db) {
        ExecSql(db, "INSERT INTO ServerNumbers DEFAULT VALUES");
        number = sqlite3_last_insert_rowid(db);
        ExecSql(db, "DELETE FROM ServerNumbers WHERE ID < " + std::to_string(number));
    });
    return FireReply::Ok(std::to_string(number));
}

// A random (version 4) GUID, upper-case, 8-4-4-4-12 digits without braces.
FireReply GetGuid() {
    std::string hex = RandomHex32();
    hex[12] = '4';
    hex[16] = "89AB"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    return FireReply::Ok(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                         hex.substr(16, 4) + "-" + hex.substr(20));
}

// A messaging request is recorded in WeChatRequests and answered as
// accepted; no outside platform is reached. The list requests answer an
// empty object.
FireReply WeChat(DataServer& server, const FireRequest& request) {
    ParseJsonObject(request.body, kRequestBodySubject);  // the messaging bodies are JSON objects
    server.RunDatabase("", [&](sqlite3* db) {
        Statement insert =
            Prepare(db, "INSERT INTO WeChatRequests (Path, Body, Sender) VALUES (?, ?, ?)");
        sqlite3_bind_text(insert.get(), 1, request.path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 2, request.body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 3, SenderOf(request).c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
        }
    });
    const bool sends = request.path.find("/send") != std::string::npos;
    return FireReply{true, sends ? "" : "{}", "已记录, 未转发到消息平台"};
}

}  // namespace

void AddSmallServiceRoutes(DataServer& server) {
    ServerCache& cache = server.Cache();
    server.AddObjectRoute(
        "/Data/CacheData", [&cache](const FireRequest& r) { return CacheData(cache, r); },
        ServiceRefusal);
    server.AddObjectRoute(
        "/Data/CacheExpire", [&cache](const FireRequest& r) { return CacheExpire(cache, r); },
        ServiceRefusal);
    server.AddObjectRoute(
        "/Data/NoticeWs", [&server](const FireRequest& r) { return NoticeWs(server, r); },
        ServiceRefusal);
    server.AddObjectRoute(
        "/api/ztlist", [&server](const FireRequest&) { return ZtList(server); }, ServiceRefusal);

    server.AddFireRoute("fire/func/getint64",
                        [&server](const FireRequest&) { return GetInt64(server); });
    server.AddFireRoute("fire/func/getguid", [](const FireRequest&) { return GetGuid(); });
    server.AddFireRoute("fire/func/getservertime",
                        [](const FireRequest&) { return FireReply::Ok(NowText()); });
    for (const char* path :
         {"fire/wechat/sendtemplatemsg", "fire/wechat/sendusermsg", "fire/wechat/gettemplatelist",
          "fire/wechat/getuserinfo", "fire/wechat/getuserlist", "fire/wechat/getmenuiist"}) {
        server.AddFireRoute(path, [&server](const FireRequest& r) { return WeChat(server, r); });
    }
}

}  // namespace tessaro::dataserver
