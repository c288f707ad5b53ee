// TFireConnection: server cache, notices, messaging, the fire/func services and GetSnowID.
#include "fire/FireClientConnect.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "fire/FireClientShared.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"

namespace tessaro {
namespace {

// Milliseconds since this epoch (2018-10-15 14:53:08 counted as UTC) fill
// the top bits of every GetSnowID identifier.
constexpr long long kSnowEpochMs = 1539615188000LL;

}  // namespace

using fireclient::kNoData;

// Posts to a "/Data/" path of the cache and notice family and reads its
// reply object. A transport failure or a reply that is not JSON is reported
// in ErrMsg instead of escaping to callers (timer ticks) that expect only a
// failure result; an empty reply (a status other than 200) is "no data".
std::optional<Json> TFireConnection::PostCacheFamily(const std::string& path, const Json& body) {
    std::string replyText;
    const bool posted = Post(replyText, Url() + path, JsonDump(body));
    if (replyText.empty()) {
        SetErrMsg(kNoData);
        return std::nullopt;
    }
    if (!posted) {
        return std::nullopt;  // Post has put the transport's message into ErrMsg
    }
    try {
        return ParseJsonObject(replyText);
    } catch (const std::exception& e) {
        SetErrMsg(e.what());
        return std::nullopt;
    }
}

std::string TFireConnection::CacheData(const std::string& Key) {
    if (!CheckConnect()) {
        return {};
    }
    Json body;
    body["Cache"] = "Get";
    body["Key"] = Key;
    const auto reply = PostCacheFamily("/Data/CacheData", body);
    if (!reply) {
        return {};
    }
    if (JsonInt(*reply, "result") == 1) {
        return JsonText(*reply, "val");
    }
    SetErrMsg(JsonText(*reply, "msg"));
    return {};
}

bool TFireConnection::CacheData(const std::string& Key, const std::string& Val) {
    if (!CheckConnect()) {
        return false;
    }
    Json body;
    body["Cache"] = "Add";
    body["Key"] = Key;
    body["Val"] = Val;
    const auto reply = PostCacheFamily("/Data/CacheData", body);
    if (!reply || JsonInt(*reply, "result") != 1) {
        return false;
    }
    SetErrMsg("");
    return true;
}

std::int64_t TFireConnection::CacheTimes(const std::string& Key) {
    if (!CheckConnect()) {
        return -1;
    }
    Json body;
    body["Cache"] = "Times";
    body["Key"] = Key;
    const auto reply = PostCacheFamily("/Data/CacheData", body);
    if (!reply) {
        return -1;
    }
    if (JsonInt(*reply, "result") == 1) {
        return static_cast<std::int32_t>(JsonInt(*reply, "times"));
    }
    SetErrMsg("");
    return -1;
}

bool TFireConnection::CacheExpire(const std::string& cachekey) {
    if (!CheckConnect()) {
        return false;
    }
    Json body;
    body["Cache"] = cachekey;
    const auto reply = PostCacheFamily("/Data/CacheExpire", body);
    if (!reply || JsonInt(*reply, "result") != 1) {
        return false;
    }
    SetErrMsg(JsonText(*reply, "msg"));
    return true;
}

bool TFireConnection::NoticeWs(const std::string& NoticeList, const std::string& NoticeMsg) {
    if (!CheckConnect()) {
        return false;
    }
    Json body;
    body["Notice"] = NoticeList;
    body["NoticeMsg"] = NoticeMsg;
    const auto reply = PostCacheFamily("/Data/NoticeWs", body);
    if (!reply || JsonInt(*reply, "result") != 1) {
        return false;
    }
    SetErrMsg(JsonText(*reply, "msg"));
    return true;
}

bool TFireConnection::WeChatSendMsg(const std::string& AJson, std::string& QErrMsg,
                                    TWechatMsgType AMsgType) {
    const char* path = AMsgType == TWechatMsgType::FrTemplateMsg ? "fire/wechat/sendtemplatemsg"
                                                                 : "fire/wechat/sendusermsg";
    std::string replyText;
    if (!Post(replyText, Url() + "/" + path, AJson)) {
        return false;
    }
    try {
        const Json reply = ParseJsonObject(replyText);
        QErrMsg = JsonText(reply, "ResultMsg");
        return JsonText(reply, "ResultBool") == "true";
    } catch (const std::exception& e) {
        QErrMsg = e.what();
        return false;
    }
}

// The messaging queries hand the server's reply back as it is.
std::string TFireConnection::WeChatQuery(const char* path, const std::string& AJson,
                                         std::string& QErrMsg) {
    std::string replyText;
    if (!Post(replyText, Url() + "/" + path, AJson)) {
        QErrMsg = R"({"ErrorCode":-1,"ErrorMsg":"请求错误"})";
        return "{}";
    }
    QErrMsg = replyText;
    return replyText;
}

std::string TFireConnection::GetTemplateList(const std::string& AJson, std::string& QErrMsg) {
    return WeChatQuery("fire/wechat/gettemplatelist", AJson, QErrMsg);
}

std::string TFireConnection::GetUserInfo(const std::string& AJson, std::string& QErrMsg) {
    return WeChatQuery("fire/wechat/getuserinfo", AJson, QErrMsg);
}

std::string TFireConnection::GetUserList(const std::string& AJson, std::string& QErrMsg) {
    return WeChatQuery("fire/wechat/getuserlist", AJson, QErrMsg);
}

std::string TFireConnection::GetMenuList(const std::string& AJson, std::string& QErrMsg) {
    return WeChatQuery("fire/wechat/getmenuiist", AJson, QErrMsg);  // the service's own spelling
}

std::string TFireConnection::GetZtlist() {
    if (!CheckConnect()) {
        return {};
    }
    std::string replyText;
    return Post(replyText, Url() + "/api/ztlist", "") ? replyText : std::string();
}

// "ResultOut" of a "fire/func/" service, or nothing when the call failed.
std::optional<std::string> TFireConnection::FuncResult(const char* path) {
    std::string replyText;
    if (!Post(replyText, Url() + "/" + path, "")) {
        return std::nullopt;
    }
    try {
        const Json reply = ParseJsonObject(replyText);
        if (JsonText(reply, "ResultBool") != "true") {
            return std::nullopt;
        }
        return JsonText(reply, "ResultOut");
    } catch (const std::exception& e) {
        SetErrMsg(e.what());
        return std::nullopt;
    }
}

std::int64_t TFireConnection::GetInt64() {
    const auto out = FuncResult("fire/func/getint64");
    if (!out || out->empty()) {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(out->c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? value : 0;
}

std::string TFireConnection::GetGUID() {
    return FuncResult("fire/func/getguid").value_or("");
}

std::chrono::system_clock::time_point TFireConnection::GetServerTime() {
    const auto now = std::chrono::system_clock::now();
    if (!Active()) {
        return now;
    }
    std::chrono::system_clock::time_point serverTime;
    const auto out = FuncResult("fire/func/getservertime");
    platform::TMutexLock guard(FLock);
    if (out && ParseLocalDateTime(*out, serverTime)) {
        FServerTime = serverTime;
        return serverTime;
    }
    // A failed reading answers with the last server time known, or the
    // local clock before the first one.
    return FServerTime ? *FServerTime : now;
}

std::string TFireConnection::GetSnowID() {
    // The local clock counted as UTC, in whole seconds, as milliseconds.
    const auto timestamp = [] {
        return LocalCivilSeconds(std::chrono::system_clock::now()) * 1000;
    };
    platform::TMutexLock guard(FSnowLock);  // one generator, many threads: one at a time
    long long now = timestamp();
    if (now == FSnowLastTimestamp) {
        FSnowSequence = (FSnowSequence + 1) & 4095;
        while (FSnowSequence == 0 && now <= FSnowLastTimestamp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            now = timestamp();
        }
    } else {
        FSnowSequence = 0;
    }
    FSnowLastTimestamp = now;
    const long long id =
        (now - kSnowEpochMs) << 22 | static_cast<long long>(SnowWorkerId()) << 12 | FSnowSequence;
    return std::to_string(id);
}

}  // namespace tessaro
