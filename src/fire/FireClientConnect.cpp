#include "fire/FireClientConnect.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "fire/FireStreamString.h"
#include "platform/ZipArchive.h"

namespace tessaro {
namespace {

constexpr const char* kConnectPath = "fire/author/Connect";
constexpr const char* kDisConnectPath = "fire/author/DisConnect";
constexpr const char* kOpenDatasPath = "fire/datahelp/opendatas";
constexpr const char* kSaveDatasPath = "fire/datahelp/savedatas";
constexpr const char* kSaveDataAllPath = "fire/datahelp/savedataall";
constexpr const char* kNotConnected = "ZodOrevadEderira未连接";
constexpr const char* kPostFailed = "与服务器连接异常";
constexpr const char* kNoData = "未能获取到相关数据！";
constexpr const char* kNoTranID = "错误:返回的事务ID为空;";
constexpr const char* kModuleApiPath = "data/api?v=2";
// A refusal envelope is a short reply; longer ones are not searched for it.
constexpr std::size_t kMaxRefusalReplyBytes = 4096;
// Milliseconds since this epoch (2018-10-15 14:53:08 counted as UTC) fill
// the top bits of every GetSnowID identifier.
constexpr long long kSnowEpochMs = 1539615188000LL;

template <class T>
T Guarded(std::mutex& lock, const T& field) {
    std::lock_guard guard(lock);
    return field;
}

template <class T>
void Assign(std::mutex& lock, T& field, T value) {
    std::lock_guard guard(lock);
    field = std::move(value);
}

const char* QuerySeparator(const std::string& url) {
    return url.find('?') == std::string::npos ? "?token=" : "&token=";
}

std::string TrimLower(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    std::string out(text.substr(b, e - b));
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The top-level member a parameter-text key sets, or null for module members.
const char* TopLevelMember(const std::string& key) {
    static const std::pair<const char*, const char*> kMembers[] = {
        {"cache", "Cache"},       {"cacheout", "CacheOut"},   {"notice", "Notice"},
        {"pagesize", "PageSize"}, {"pageindex", "PageIndex"}, {"pagerefresh", "PageRefresh"},
        {"ztcode", "ZTCode"},
    };
    for (const auto& [name, member] : kMembers) {
        if (key == name) {
            return member;
        }
    }
    return nullptr;
}

// Result-file identifiers name a file and a URL path: anything but letters,
// digits, "-" and "_" could step out of either.
bool SafeFileGuid(const std::string& guid) {
    if (guid.empty() || guid.size() > 128) {
        return false;
    }
    for (const char c : guid) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

std::string DisplayName(TFireQuery& query) {
    const std::string& description = query.DataInfo().Description;
    return description.empty() ? query.Name() : description;
}

// Puts every listed query back to storing meta, data and delta, whatever
// way a save ends.
class StoreItemsRestorer {
  public:
    explicit StoreItemsRestorer(const std::vector<TFireQuery*>& queries) : FQueries(queries) {}
    ~StoreItemsRestorer() {
        for (TFireQuery* query : FQueries) {
            query->SetStoreItems(kStoreAll);
        }
    }

  private:
    const std::vector<TFireQuery*>& FQueries;
};

// Why a query may not take part in a save, or empty. Saving changes needs
// an open query; running statements (save-all) accepts closed ones.
std::string SaveCheckText(TFireQuery* query, bool mustBeOpen) {
    if (query == nullptr) {
        return "非OneDataSet不可使用";
    }
    const TFireMyDataInfo& info = query->DataInfo();
    if (mustBeOpen && !query->Active()) {
        return DisplayName(*query) + "数据集未打开数据,不可参与保存";
    }
    if (query->Active() && info.TableName.empty()) {
        return DisplayName(*query) + "数据集表名为空,不可参与保存";
    }
    if (query->Active() && info.PrimaryKey.empty()) {
        return DisplayName(*query) + "数据集主键为空,不可参与保存";
    }
    return {};
}

// The first stream parameter without a stream of a query, as the failure
// text of a call that would have to send it; empty when there is none.
std::string MissingStreamText(TFireQuery& query) {
    for (const TFireParam& param : query.DataInfo().Params()) {
        if (param.DataType == TFieldType::ftStream && !param.Stream) {
            return DisplayName(query) + "参数" + param.Name + "没有数据流,不可参与保存";
        }
    }
    return {};
}

// A JSON value read back into a typed value (output parameters).
TFireValue JsonToValue(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return JsonDump(value);
}

// "ParamValue" of a save-all entry: blobs and streams travel as Base64.
Json SaveAllParamValue(const TFireParam& param) {
    switch (param.DataType) {
        case TFieldType::ftBlob:
        case TFieldType::ftOraBlob:
            if (param.Stream) {
                return StreamToBase64(*param.Stream);
            }
            return StrToBase64(param.Value.Is<TFireBytes>() ? param.Value.As<TFireBytes>().data
                                                            : param.Value.AsText());
        case TFieldType::ftStream:
            return StreamToBase64(*param.Stream);  // presence checked before the request
        default:
            return ParamValueToJson(param.Value);
    }
}

// Parameters of a statement: name, type code, value (blobs and streams as
// Base64), parameter type.
Json CommandParams(const TFireParams& params) {
    Json list = Json::array();
    for (const TFireParam& param : params) {
        Json& item = list.emplace_back(Json::object());
        item["ParamName"] = param.Name;
        item["ParamFieldType"] = static_cast<int>(param.DataType);
        item["ParamValue"] = SaveAllParamValue(param);
        item["ParamType"] = static_cast<int>(param.ParamType);
    }
    return list;
}

// Parameters whose null values travel as the text "0".
Json ZeroForNullParams(const TFireParams& params, bool alwaysZero) {
    Json list = Json::array();
    for (const TFireParam& param : params) {
        Json& item = list.emplace_back(Json::object());
        item["ParamName"] = param.Name;
        item["ParamValue"] =
            alwaysZero || param.Value.IsNull() ? Json("0") : ParamValueToJson(param.Value);
        item["ParamFieldType"] = static_cast<int>(param.DataType);
        item["ParamType"] = static_cast<int>(param.ParamType);
    }
    return list;
}

// The "Datas" array of a reply's "ResultOut" (empty when there is none).
Json ResultDatas(const std::string& out) {
    Json parsed = ParseJsonObject(out);
    const auto datas = parsed.find("Datas");
    return datas != parsed.end() && datas->is_array() ? std::move(*datas) : Json::array();
}

// How far a compressed reply may inflate: a fixed allowance, then at most
// kMaxInflateRatio bytes per byte received (replies of the most repetitive
// result sets stay near 250), and never beyond the reply limit.
std::size_t InflatedReplyLimit(std::size_t compressedBytes, std::size_t replyLimit) {
    constexpr std::size_t kInflateAllowance = std::size_t{1} << 20;
    constexpr std::size_t kMaxInflateRatio = 512;
    return std::min(replyLimit, kInflateAllowance + compressedBytes * kMaxInflateRatio);
}

}  // namespace

TFireConnection::TFireConnection(std::string name) : FName(std::move(name)) {}

bool TFireConnection::IsHttps() const {
    return Guarded(FLock, FIsHttps);
}
void TFireConnection::SetIsHttps(bool value) {
    Assign(FLock, FIsHttps, value);
}
std::string TFireConnection::Url() const {
    return Guarded(FLock, FUrl);
}
std::string TFireConnection::Token() const {
    return Guarded(FLock, FToken);
}
void TFireConnection::SetToken(std::string value) {
    Assign(FLock, FToken, std::move(value));
}
std::string TFireConnection::ServerHost() const {
    return Guarded(FLock, FServerHost);
}
void TFireConnection::SetServerHost(std::string value) {
    Assign(FLock, FServerHost, std::move(value));
}
int TFireConnection::ServerPort() const {
    return Guarded(FLock, FServerPort);
}
void TFireConnection::SetServerPort(int value) {
    Assign(FLock, FServerPort, value);
}
std::string TFireConnection::ConnectSecretkey() const {
    return Guarded(FLock, FConnectSecretkey);
}
void TFireConnection::SetConnectSecretkey(std::string value) {
    Assign(FLock, FConnectSecretkey, std::move(value));
}
std::string TFireConnection::UserCode() const {
    return Guarded(FLock, FUserCode);
}
void TFireConnection::SetUserCode(std::string value) {
    Assign(FLock, FUserCode, std::move(value));
}
bool TFireConnection::Active() const {
    return Guarded(FLock, FActive);
}
std::string TFireConnection::MainDatabaseCode() const {
    return Guarded(FLock, FMainDatabaseCode);
}
void TFireConnection::SetMainDatabaseCode(std::string value) {
    Assign(FLock, FMainDatabaseCode, std::move(value));
}
std::string TFireConnection::ErrMsg() const {
    return Guarded(FLock, FErrMsg);
}
std::string TFireConnection::ProxyUrl() const {
    return Guarded(FLock, FProxyUrl);
}
void TFireConnection::SetProxyUrl(std::string value) {
    Assign(FLock, FProxyUrl, std::move(value));
}
std::string TFireConnection::ProxyHost() const {
    return Guarded(FLock, FProxyHost);
}
void TFireConnection::SetProxyHost(std::string value) {
    Assign(FLock, FProxyHost, std::move(value));
}
int TFireConnection::ProxyPort() const {
    return Guarded(FLock, FProxyPort);
}
void TFireConnection::SetProxyPort(int value) {
    Assign(FLock, FProxyPort, value);
}
std::string TFireConnection::ProxyUser() const {
    return Guarded(FLock, FProxyUser);
}
void TFireConnection::SetProxyUser(std::string value) {
    Assign(FLock, FProxyUser, std::move(value));
}
std::string TFireConnection::ProxyPass() const {
    return Guarded(FLock, FProxyPass);
}
void TFireConnection::SetProxyPass(std::string value) {
    Assign(FLock, FProxyPass, std::move(value));
}
std::string TFireConnection::CaFile() const {
    return Guarded(FLock, FCaFile);
}
void TFireConnection::SetCaFile(std::string value) {
    Assign(FLock, FCaFile, std::move(value));
}
void TFireConnection::SetOnErrMsg(TOnErrMsg handler) {
    Assign(FLock, FOnErrMsg, std::move(handler));
}
std::size_t TFireConnection::MaxReplySize() const {
    return Guarded(FLock, FMaxReplySize);
}
void TFireConnection::SetMaxReplySize(std::size_t bytes) {
    Assign(FLock, FMaxReplySize, bytes);
}

void TFireConnection::SetErrMsg(const std::string& value) {
    TOnErrMsg handler;
    {
        std::lock_guard guard(FLock);
        FErrMsg = value;
        handler = FOnErrMsg;
    }
    // Called outside the lock so that a handler may read the component.
    if (handler) {
        handler(value);
    }
}

TFireConnection::SignState TFireConnection::ReadSignState() const {
    std::lock_guard guard(FLock);
    return {FToken, FPrivateKey, FConnectSecretkey};
}

std::string TFireConnection::BuildUrl() const {
    std::lock_guard guard(FLock);
    std::string url = FIsHttps ? "https://" : "http://";
    url += FServerHost.empty() ? "127.0.0.1" : FServerHost;
    if (FServerPort > 0) {
        url += ":" + std::to_string(FServerPort);
    }
    return url;
}

bool TFireConnection::DoConnect() {
    Assign(FLock, FActive, false);
    try {
        const std::string url = BuildUrl();
        Assign(FLock, FUrl, url);
        const SignState state = ReadSignState();
        if (state.secret.empty()) {
            SetErrMsg("链接秘钥未设置");
            return false;
        }
        Json body;
        body["Token"] = state.token;
        body["Time"] = NowText();
        body["Sign"] = StrToMD5(state.token + body["Time"].get<std::string>() + state.secret, true);
        body["UserCode"] = UserCode();

        std::string replyText;
        if (!Post(replyText, url + "/" + kConnectPath, JsonDump(body))) {
            return false;
        }
        ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
        if (!envelope.ok) {
            SetErrMsg(envelope.errorText);
            return false;
        }
        if (envelope.out.empty()) {
            SetErrMsg("服务端返回token为空,返回:");
            return false;
        }
        // Each text goes once read: the reply may be large, all of it token.
        std::string().swap(replyText);
        Json out = ParseJsonObject(std::exchange(envelope.out, {}));
        std::lock_guard guard(FLock);
        FToken = TakeJsonText(out, "Token");
        FPrivateKey = TakeJsonText(out, "PrivateKey");
        FActive = true;
        return true;
    } catch (const std::exception& e) {
        SetErrMsg(e.what());
        return false;
    }
}

void TFireConnection::DisConnect() {
    if (!Active()) {
        return;
    }
    Json body;
    body["Token"] = Token();
    std::string replyText;
    if (!Post(replyText, Url() + "/" + kDisConnectPath, JsonDump(body))) {
        return;
    }
    try {
        if (JsonText(ParseJsonObject(replyText), "ResultBool") != "true") {
            return;
        }
    } catch (const std::exception&) {
        return;  // a reply that is no envelope confirms nothing
    }
    std::lock_guard guard(FLock);
    FToken.clear();
    FPrivateKey.clear();
    FActive = false;
}

std::string TFireConnection::SignUrl(const std::string& url, const std::string& body) const {
    return SignWith(ReadSignState(), url, body);
}

std::string TFireConnection::SignWith(const SignState& state, const std::string& url,
                                      const std::string& body) {
    const std::string time = NowText();
    const std::string sign =
        StrToMD5(state.token + time + body + state.privateKey + state.secret, true);
    return url + QuerySeparator(url) + state.token + "&time=" + time + "&sign=" + sign;
}

std::string TFireConnection::TokenUrl(const std::string& url) const {
    return url + QuerySeparator(url) + Token() + "&time=" + NowText();
}

void TFireConnection::SetProxy(platform::HttpRequest& request) const {
    std::lock_guard guard(FLock);
    if (!FProxyUrl.empty()) {
        request.hasProxy = true;
        request.proxy = platform::HttpProxy{FProxyUrl, "", 0, "", ""};
    } else if (!FProxyHost.empty() && FProxyPort > 0) {
        request.hasProxy = true;
        request.proxy = platform::HttpProxy{"", FProxyHost, FProxyPort, FProxyUser, FProxyPass};
    }
}

std::string TFireConnection::DecodeReply(platform::HttpResponse& response) const {
    // Only the exact value "zlib" marks a compressed UTF-16LE reply.
    if (response.Header("Content-Encoding") == "zlib") {
        std::string utf16;
        {
            // The compressed body goes as soon as it is inflated.
            const std::string compressed = std::move(response.body);
            utf16 = ZDecompress(compressed, InflatedReplyLimit(compressed.size(), MaxReplySize()));
        }
        return Utf16LEToUtf8(utf16);
    }
    if (!IsValidUtf8(response.body)) {
        throw TextDecodeError("the reply is not valid UTF-8 text");
    }
    return std::move(response.body);
}

bool TFireConnection::Send(std::string& QResultData, platform::HttpRequest& request) {
    try {
        SetProxy(request);
        request.caFile = CaFile();
        request.connectTimeoutMs = kConnectTimeoutMs;
        request.responseTimeoutMs = kResponseTimeoutMs;
        request.maxResponseBytes = MaxReplySize();
        platform::HttpResponse response = platform::HttpSend(request);
        if (response.status != 200) {
            SetErrMsg(std::to_string(response.status) + "->" + response.reason);
            return false;
        }
        QResultData = DecodeReply(response);
        return true;
    } catch (const std::exception& e) {
        QResultData = e.what();
        SetErrMsg(e.what());
        return false;
    }
}

bool TFireConnection::Post(std::string& QResultData, const std::string& QAPIUrl,
                           const std::string& QPostData) {
    platform::HttpRequest request;
    request.method = "POST";
    request.headers = {{"Accept-Charset", "utf-8"}, {"Accept-Encoding", "zlib"}};
    // The token that signs this request: a refusal concerns this one only.
    const SignState state = ReadSignState();
    try {
        request.url = SignWith(state, QAPIUrl, QPostData);
        if (Utf16Length(QPostData) <= kPlainBodyLimit) {
            request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
            request.body = QPostData;
        } else {
            request.headers.emplace_back("Content-Encoding", "zlib");
            request.headers.emplace_back("Content-Type", "text/plain; charset=unicode");
            request.body = ZCompress(Utf8ToUtf16LE(QPostData));
        }
    } catch (const std::exception& e) {
        QResultData = e.what();
        SetErrMsg(e.what());
        return false;
    }
    if (!Send(QResultData, request)) {
        return false;
    }
    ForgetRefusedSignIn(state.token, QAPIUrl, QResultData);
    return true;
}

// Every "fire/" reply passes here. A server that no longer knows the token
// (it restarted, or dropped the sign-in) refuses every later request; the
// component becomes inactive so that the owner's reconnection, which runs
// while it is inactive, signs in again. A token replaced meanwhile by a new
// sign-in is left alone. The caller still reads the refusal as before.
void TFireConnection::ForgetRefusedSignIn(const std::string& tokenSent, const std::string& url,
                                          const std::string& reply) {
    if (reply.size() > kMaxRefusalReplyBytes || url.find("/fire/") == std::string::npos ||
        reply.find(kTokenRefusedText) == std::string::npos) {
        return;
    }
    try {
        const Json envelope = ParseJsonObject(reply);
        if (JsonText(envelope, "ResultBool") != "false" ||
            !JsonText(envelope, "ResultMsg").starts_with(kTokenRefusedText)) {
            return;
        }
    } catch (const std::exception&) {
        return;  // no envelope, no refusal
    }
    std::lock_guard guard(FLock);
    if (FToken == tokenSent) {
        FActive = false;
    }
}

bool TFireConnection::Get(std::string& QResultData, const std::string& QAPIUrl) {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = QAPIUrl;
    request.allowCookies = true;
    request.headers = {
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", "zh-cn"},
        {"User-Agent", "Mozilla/3.0 (compatible; Indy Library)"},
    };
    return Send(QResultData, request);
}

bool TFireConnection::PostCust(std::string& QResultData, const std::string& QPostData,
                               const std::string& QHTTPRoot, const std::string& QMethodName) {
    std::string root = QHTTPRoot;
    for (char& c : root) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::string url = Url() + (!root.empty() && root.front() == '/' ? "" : "/") + root;
    url += (!root.empty() && root.back() == '/' ? "" : "/") + QMethodName;
    return Post(QResultData, url, QPostData);
}

bool TFireConnection::CheckConnect() {
    if (Active()) {
        return true;
    }
    if (DoConnect()) {
        return true;
    }
    SetErrMsg(FName + "未与服务器连接");
    return false;
}

Json TFireConnection::ParamToJson(const std::string& Param) const {
    Json json = Json::object();
    if (TrimLower(Param).empty()) {
        return json;
    }
    Json module = Json::object();
    // The appended space ends the last value, as the parser expects a
    // terminator; it stays part of that value.
    ForEachParamPair(Param + " ", [&](const std::string& name, const std::string& value) {
        const std::string key = TrimLower(name);
        if (const char* member = TopLevelMember(key)) {
            json[member] = value;
        } else {
            module[key] = value;
        }
    });
    json["ModuleParam"] = std::move(module);
    return json;
}

std::string TFireConnection::GetZTCode(const TFireQuery& query) const {
    return GetZTCode(query.DataInfo().DatabaseCode);
}

std::string TFireConnection::GetZTCode(const std::string& code) const {
    return code.empty() ? MainDatabaseCode() : code;
}

bool TFireConnection::OpenDatas(const std::vector<TFireQuery*>& QOpenDatas) {
    // Opening nothing is a caller's mistake: say so instead of reporting a
    // load that never happened.
    if (QOpenDatas.empty()) {
        SetErrMsg("没有需要打开的数据集");
        return false;
    }
    Json shared = Json::object();
    for (TFireQuery* query : QOpenDatas) {
        if (query == nullptr) {
            continue;  // refused by DoOpenDatas before anything is sent
        }
        if (query->DataInfo().DatabaseCode.empty()) {
            query->DataInfo().DatabaseCode = MainDatabaseCode();
        }
        query->DataInfo().ToQueryJson(shared);
    }
    const std::string body = QOpenDatas.size() == 1 && QOpenDatas.front() != nullptr
                                 ? QOpenDatas.front()->DataInfo().ToQueryJson()
                                 : JsonDump(shared);
    return DoOpenDatas(QOpenDatas, body);
}

bool TFireConnection::DoOpenDatas(const std::vector<TFireQuery*>& QOpenDatas,
                                  const std::string& QPostData) {
    if (!CheckConnect()) {
        return false;
    }
    for (const TFireQuery* query : QOpenDatas) {
        if (query == nullptr) {
            SetErrMsg("非FireQuery不可使用");
            return false;
        }
    }
    try {
        std::vector<bool> mergeFlags;
        for (TFireQuery* query : QOpenDatas) {
            if (query->Active()) {
                query->Close();
            }
            mergeFlags.push_back(query->HasInternalCalcField());
        }
        std::string replyText;
        if (!Post(replyText, Url() + "/" + kOpenDatasPath, QPostData)) {
            SetErrMsg("与服务器连接异常,请求失败->" + replyText);
            return false;
        }
        std::string error;
        if (!LoadDatasResult(QOpenDatas, mergeFlags, error, replyText)) {
            SetErrMsg(error);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        SetErrMsg(e.what());
        return false;
    }
}

bool TFireConnection::LoadDatasResult(const std::vector<TFireQuery*>& QOpenDatas,
                                      const std::vector<bool>& QMergeFlags, std::string& QErrMsg,
                                      const std::string& QResultData) {
    ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(QResultData), QResultData);
    if (!envelope.ok) {
        QErrMsg = envelope.errorText;
        return false;
    }
    // The text of "ResultOut" goes once parsed: it may be most of the reply.
    Json out = ParseJsonObject(std::exchange(envelope.out, {}));
    const auto datas = out.find("Datas");
    const std::size_t entries = datas != out.end() && datas->is_array() ? datas->size() : 0;
    if (entries != QOpenDatas.size()) {
        QErrMsg = "返回数据结果集为:" + std::to_string(entries) +
                  "实际结果集为:" + std::to_string(QOpenDatas.size());
        return false;
    }
    for (std::size_t i = 0; i < entries; ++i) {
        TFireQuery& query = *QOpenDatas[i];
        TFireMyDataInfo& info = query.DataInfo();
        Json& entry = (*datas)[i];
        if (info.PageSize == -1 || info.PageIndex <= 1) {
            info.PageTotalCount = 0;
            info.PageTotal = 0;
        }
        std::string buffer;
        const std::string mode = JsonText(entry, "OutMode");
        if (mode == "stream") {
            buffer = Base64Decode(TakeJsonText(entry, "data0"));
        } else if (mode == "filestream") {
            DownloadFireData(buffer, JsonText(entry, "OutFileGuid"));
        }
        if (buffer.empty()) {
            QErrMsg = "加载" + query.Name() + "数据集失败";
            return false;
        }
        if (QMergeFlags.at(i)) {
            TFireMemTable loaded;
            loaded.LoadFromSnapshot(buffer);
            query.MergeDataSet(loaded);
        } else {
            query.LoadFromSnapshot(buffer);
        }
        query.CommitUpdates();
        if (info.PageSize > 0 && info.PageIndex == 1) {
            const long long total = JsonInt(entry, "OutTotal");
            info.PageTotalCount = static_cast<int>(total);
            info.PageTotal = static_cast<int>((total + info.PageSize - 1) / info.PageSize);
        } else if (info.PageSize == -1) {
            info.PageTotalCount = static_cast<int>(JsonInt(entry, "OutCount"));
        }
    }
    return true;
}

bool TFireConnection::DownloadFireData(std::string& QOutStream, const std::string& QFileGuid) {
    QOutStream.clear();
    if (!SafeFileGuid(QFileGuid)) {
        throw std::runtime_error("the server named an unusable result file: " + QFileGuid);
    }
    platform::HttpRequest request;
    request.method = "GET";
    request.url = Url() + "/firedata/" + QFileGuid + ".zip";
    request.headers = {{"Accept-Charset", "utf-8"}};
    SetProxy(request);
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.responseTimeoutMs = kResponseTimeoutMs;
    request.maxResponseBytes = MaxReplySize();
    const platform::HttpResponse response = platform::HttpSend(request);
    if (response.status != 200) {
        return false;
    }
    // The program folder may be read-only: the archive is unpacked in a
    // private temporary folder that goes away on every path.
    const platform::TempFolder folder("tessaro-firedata");
    const auto archive = folder.Path() / (QFileGuid + ".zip");
    const auto data = folder.Path() / (QFileGuid + ".data");
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
        if (!out) {
            throw std::runtime_error("cannot store the result file " + QFileGuid + ".zip");
        }
    }
    platform::ExtractZipEntry(archive, QFileGuid + ".data", data, MaxReplySize());
    std::ifstream in(data, std::ios::binary);
    QOutStream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool TFireConnection::SaveData(TFireQuery* Sender) {
    std::string error;
    const bool saved = SaveDatas({Sender}, error);
    if (Sender != nullptr) {
        Sender->DataInfo().ErrMsg = error;
    }
    return saved;
}

bool TFireConnection::SaveDatas(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        if (QErrMsg = SaveCheckText(query, true); !QErrMsg.empty()) {
            return false;
        }
    }
    const StoreItemsRestorer restorer(QDataSets);
    try {
        Json body;
        Json& datas = body["Datas"] = Json::array();
        for (TFireQuery* query : QDataSets) {
            const TFireMyDataInfo& info = query->DataInfo();
            Json& entry = datas.emplace_back(Json::object());
            entry["TabName"] = info.TableName;
            entry["Primarykey"] = info.PrimaryKey;
            entry["OtherKeys"] = info.OtherKeys;
            entry["TranID"] = info.TranID;
            entry["ZTCode"] = GetZTCode(*query);
            query->SetStoreItems(info.ReturnData ? kStoreAll : siMeta | siDelta);
            entry["SaveData"] = StreamToBase64(query->SaveToSnapshot());
            entry["ReturnData"] = info.ReturnData;
        }
        std::string replyText;
        if (!Post(replyText, Url() + "/" + kSaveDatasPath, JsonDump(body))) {
            QErrMsg = "与服务器连接异常->" + replyText;
            return false;
        }
        const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
        if (!envelope.ok) {
            QErrMsg = envelope.errorText;
            return false;
        }
        const Json out = ParseJsonObject(envelope.out);
        for (std::size_t i = 0; i < QDataSets.size(); ++i) {
            TFireQuery& query = *QDataSets[i];
            if (query.DataInfo().ReturnData) {
                LoadBase64DataSet(JsonText(out.at("Datas").at(i), "data"), query);
            } else {
                query.CommitUpdates();
            }
        }
        return true;
    } catch (const std::exception& e) {
        QErrMsg = e.what();
        return false;
    }
}

bool TFireConnection::SaveDataAll(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        if (QErrMsg = SaveCheckText(query, false); !QErrMsg.empty()) {
            return false;
        }
        if (QErrMsg = MissingStreamText(*query); !QErrMsg.empty()) {
            return false;
        }
    }
    const StoreItemsRestorer restorer(QDataSets);
    Json body;
    Json& datas = body["Datas"] = Json::array();
    for (TFireQuery* query : QDataSets) {
        const TFireMyDataInfo& info = query->DataInfo();
        Json& entry = datas.emplace_back(Json::object());
        entry["TranID"] = info.TranID;
        entry["ZTCode"] = GetZTCode(*query);
        entry["RawSQL"] = info.SQL().empty() ? std::string() : EncodeSQL(info.SQLText());
        entry["MaxCount"] = info.AffectMaxCount;
        entry["MustOne"] = info.AffectMustOne;
        if (!info.Params().Empty()) {
            entry["Params"] = CommandParams(info.Params());
        }
        if (query->Active()) {
            entry["SaveMode"] = "data";
            entry["TabName"] = info.TableName;
            entry["Primarykey"] = info.PrimaryKey;
            entry["OtherKeys"] = info.OtherKeys;
            query->SetStoreItems(siMeta | siDelta);
            entry["SaveData"] = StreamToBase64(query->SaveToSnapshot());
        }
    }
    std::string out;
    if (!RunCommand(kSaveDataAllPath, body, QErrMsg, out)) {
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        if (query->Active()) {
            query->CommitUpdates();
        }
    }
    return true;
}

void LoadBase64DataSet(const std::string& QBase64, TFireMemTable& QDataSet) {
    QDataSet.LoadFromSnapshot(Base64Decode(QBase64));
    QDataSet.CommitUpdates();
}

// One "fire/datahelp/" command after its connection and object checks:
// post, then the envelope. On success `out` holds "ResultOut".
bool TFireConnection::RunCommand(const char* path, const Json& body, std::string& error,
                                 std::string& out) {
    std::string replyText;
    if (!Post(replyText, Url() + "/" + path, JsonDump(body))) {
        error = kPostFailed;
        return false;
    }
    const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
    if (!envelope.ok) {
        error = envelope.errorText;
        return false;
    }
    out = envelope.out;
    return true;
}

// The check of the operations that need a live sign-in and never reconnect.
bool TFireConnection::RequireActive(std::string& QErrMsg) {
    QErrMsg.clear();
    if (Active()) {
        return true;
    }
    QErrMsg = kNotConnected;
    SetErrMsg(kNotConnected);
    return false;
}

// The reconnecting check of the commands that use DoConnect directly.
bool TFireConnection::ConnectedOrReconnected() {
    return Active() || DoConnect();
}

bool TFireConnection::ExecDML(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("非FireQuery不可用");
        return false;
    }
    std::string error;
    const bool done = ExecDMLs(std::vector<TFireQuery*>{Sender}, error);
    Sender->DataInfo().ErrMsg = error;
    return done;
}

bool TFireConnection::ExecDMLs(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg) {
    QErrMsg.clear();
    if (!CheckConnect()) {
        QErrMsg = kNotConnected;
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        if (query == nullptr) {
            QErrMsg = "非OneDataSet不可使用";
            return false;
        }
        if (QErrMsg = MissingStreamText(*query); !QErrMsg.empty()) {
            return false;
        }
    }
    Json body;
    Json& datas = body["Datas"] = Json::array();
    for (TFireQuery* query : QDataSets) {
        const TFireMyDataInfo& info = query->DataInfo();
        Json& entry = datas.emplace_back(Json::object());
        entry["TranID"] = info.TranID;
        entry["ZTCode"] = GetZTCode(*query);
        entry["RawSQL"] = EncodeSQL(info.SQLText());
        entry["MaxCount"] = info.AffectMaxCount;
        entry["MustOne"] = info.AffectMustOne;
        entry["AutoID"] = info.ReturnData;
        entry["AutoTableName"] = info.TableName;
        entry["Params"] = CommandParams(info.Params());
    }
    std::string out;
    if (!RunCommand("fire/datahelp/execdml", body, QErrMsg, out)) {
        return false;
    }
    const Json results = ResultDatas(out);
    if (results.size() > QDataSets.size()) {
        throw std::runtime_error("the server answered " + std::to_string(results.size()) +
                                 " statements for " + std::to_string(QDataSets.size()));
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        TFireMyDataInfo& info = QDataSets[i]->DataInfo();
        info.RowsAffected = static_cast<int>(JsonInt(results[i], "RowsAffected"));
        if (info.ReturnData) {
            info.ReturnAutoID = JsonText(results[i], "AutoIDResult");
        }
    }
    return true;
}

bool TFireConnection::ExecDMLs(const std::vector<pOneRawSQL>& QRawSQLList, std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    Json body;
    Json& datas = body["Datas"] = Json::array();
    for (TOneRawSQL* record : QRawSQLList) {
        if (record == nullptr) {
            QErrMsg = "非OneDataSet不可使用";
            return false;
        }
    }
    for (TOneRawSQL* record : QRawSQLList) {
        record->FRowsAffected = 0;
        Json& entry = datas.emplace_back(Json::object());
        entry["TranID"] = record->FTranID;
        entry["ZTCode"] = GetZTCode(record->FZTCode);
        entry["RawSQL"] = record->FRawSQL;
        entry["MaxCount"] = record->FMaxCount;
        entry["MustOne"] = record->FMustOne;
        if (record->FParams != nullptr && !record->FParams->empty()) {
            Json& params = entry["Params"] = Json::array();
            for (const TDataParam* param : *record->FParams) {
                Json& item = params.emplace_back(Json::object());
                item["ParamName"] = param->FParamName;
                item["ParamValue"] = ParamValueToJson(param->FParamValue);
            }
        }
    }
    std::string out;
    if (!RunCommand("fire/datahelp/execdml", body, QErrMsg, out)) {
        return false;
    }
    const Json results = ResultDatas(out);
    for (std::size_t j = 0; j < results.size(); ++j) {
        QRawSQLList.at(j)->FRowsAffected = static_cast<int>(JsonInt(results[j], "RowsAffected"));
    }
    return true;
}

// Where the stored-procedure and query-statement failures that have no
// out argument go: the connection's ErrMsg and, for every query involved,
// its descriptor's ErrMsg, so the caller finds the text where it looks.
void TFireConnection::ReportCommandFailure(const std::vector<TFireQuery*>& queries,
                                           const std::string& text) {
    SetErrMsg(text);
    for (TFireQuery* query : queries) {
        if (query != nullptr) {
            query->DataInfo().ErrMsg = text;
        }
    }
}

bool TFireConnection::ExecQuerySQL(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("只支持TOneDataSet控件");
        return false;
    }
    TFireMyDataInfo& info = Sender->DataInfo();
    if (!ConnectedOrReconnected()) {
        ReportCommandFailure({Sender}, kNotConnected);
        return false;
    }
    Json entry;
    entry["TranID"] = info.TranID;
    entry["ZTCode"] = GetZTCode(*Sender);
    entry["OpenSQL"] = EncodeSQL(info.SQLText());
    entry["SPName"] = info.StoredProcName;
    entry["SPIsDataOut"] = info.StoredProcReturnDataSet;
    entry["Params"] = ZeroForNullParams(info.Params(), false);
    Json body;
    body["Datas"] = Json::array({std::move(entry)});
    std::string error;
    std::string out;
    if (!RunCommand("fire/datahelp/execquerysql", body, error, out)) {
        info.ErrMsg = error;
        return false;
    }
    const Json results = ResultDatas(out);
    if (results.size() == 1) {
        const Json& result = results[0];
        if (JsonInt(result, "datacount") == 1) {
            LoadBase64DataSet(JsonText(result, "data0"), *Sender);
        }
        const auto outputs = result.find("Params");
        if (outputs != result.end() && outputs->is_array()) {
            for (std::size_t k = 0; k < outputs->size(); ++k) {
                TFireParam& param = info.Params()[static_cast<int>(k)];  // throws past the end
                const auto value = (*outputs)[k].find("ParamValue");
                param.Value = value == (*outputs)[k].end() ? TFireValue() : JsonToValue(*value);
            }
        }
    }
    info.ErrMsg.clear();
    return true;
}

bool TFireConnection::ExecStored(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("只支持TOneDataSet控件");
        return false;
    }
    Sender->DataInfo().DatabaseCode = MainDatabaseCode();
    return DoExecStored({Sender}, Sender->DataInfo().ToStoreJson());
}

bool TFireConnection::ExecStored(const std::vector<TFireQuery*>& QObjectArray,
                                 const std::string& StoreProcName, const std::string& Param) {
    TFireMyDataInfo procedure;
    procedure.StoredProcName = StoreProcName;
    procedure.DatabaseCode = MainDatabaseCode();
    procedure.AddParams(Param);
    if (!QObjectArray.empty() && QObjectArray.front() != nullptr) {
        procedure.StoredProcReturnDataSet =
            QObjectArray.front()->DataInfo().StoredProcReturnDataSet;
    }
    return DoExecStored(QObjectArray, procedure.ToStoreJson());
}

bool TFireConnection::DoExecStored(const std::vector<TFireQuery*>& QObjectArray,
                                   const std::string& QPostData) {
    if (!ConnectedOrReconnected()) {
        ReportCommandFailure(QObjectArray, kNotConnected);
        return false;
    }
    for (TFireQuery* query : QObjectArray) {
        if (query == nullptr) {
            ReportCommandFailure(QObjectArray, "只支持TOneDataSet控件");
            return false;
        }
    }
    for (TFireQuery* query : QObjectArray) {
        if (query->Active()) {
            query->Close();
        }
    }
    std::string error;
    std::string out;
    if (!RunCommand("fire/datahelp/execstored", ParseJsonObject(QPostData), error, out)) {
        ReportCommandFailure(QObjectArray, error);
        return false;
    }
    const Json results = ResultDatas(out);
    if (results.size() == 1 && !QObjectArray.empty() &&
        JsonInt(results[0], "DataCount") >= static_cast<long long>(QObjectArray.size())) {
        for (std::size_t i = 0; i < QObjectArray.size(); ++i) {
            LoadBase64DataSet(JsonText(results[0], "data" + std::to_string(i)), *QObjectArray[i]);
        }
    }
    return true;
}

bool TFireConnection::ExecSciprt(TFireQuery* Sender) {
    if (Sender == nullptr) {
        SetErrMsg("只支持TFireDataset");
        return false;
    }
    TFireMyDataInfo& info = Sender->DataInfo();
    if (info.SQLText().empty()) {
        info.ErrMsg = "执行脚本为空";
        return false;
    }
    std::string error;
    const bool done = ExecSciprt(info.DatabaseCode, info.SQLText(), error);
    info.ErrMsg = error;
    return done;
}

bool TFireConnection::ExecSciprt(const std::string& QZTCode, const std::string& QScript,
                                 std::string& QErrMsg) {
    if (!RequireActive(QErrMsg)) {
        return false;
    }
    Json entry;
    entry["ZTCode"] = GetZTCode(QZTCode);
    entry["RawSQL"] = QScript;
    entry["MaxCount"] = -1;
    entry["MustOne"] = false;
    Json body;
    body["Datas"] = Json::array({std::move(entry)});
    std::string out;
    return RunCommand("fire/datahelp/execscript", body, QErrMsg, out);
}

bool TFireConnection::ExecAPI(std::string& QResultData, const std::string& QPostData) {
    if (!CheckConnect()) {
        return false;
    }
    return Post(QResultData, Url() + "/" + kModuleApiPath, QPostData);
}

bool TFireConnection::ExecApiDML(std::string& QResultData, const std::string& QPostData) {
    return Post(QResultData, Url() + "/" + kModuleApiPath, QPostData);
}

bool TFireConnection::ExecAPI(const std::vector<TFireQuery*>& QObjectArray,
                              const std::string& ModuleCode, const std::string& ModuleParam) {
    Json body = ParamToJson(ModuleParam);
    body["ModuleCode"] = ModuleCode;
    body["DataFormat"] = "stream";
    return DoExecAPI(QObjectArray, JsonDump(body));
}

bool TFireConnection::DoExecAPI(const std::vector<TFireQuery*>& QObjectArray,
                                const std::string& QPostData) {
    if (!CheckConnect()) {
        return false;
    }
    for (const TFireQuery* query : QObjectArray) {
        if (query == nullptr) {
            SetErrMsg("非FireQuery不可使用");
            return false;
        }
    }
    std::string replyText;
    Post(replyText, Url() + "/" + kModuleApiPath, QPostData);  // only the text counts
    if (replyText.empty()) {
        SetErrMsg(kNoData);
        return false;
    }
    const Json reply = ParseJsonObject(replyText);
    if (reply.contains("result") && JsonInt(reply, "result") < 0) {
        SetErrMsg(JsonText(reply, "msg"));
        return false;
    }
    if (JsonInt(reply, "dasl") < static_cast<long long>(QObjectArray.size())) {
        SetErrMsg("需要填充的数据集太多了");
        return false;
    }
    const Json datas =
        reply.contains("Datas") && reply["Datas"].is_array() ? reply["Datas"] : Json::array();
    for (std::size_t i = 0; i < QObjectArray.size(); ++i) {
        const std::string data = i < datas.size() ? JsonText(datas[i], "data0") : std::string();
        if (data.empty()) {
            SetErrMsg("返回的数据->");
            continue;
        }
        QObjectArray[i]->LoadFromSnapshot(Base64Decode(data));
    }
    return true;
}

std::string TFireConnection::DesignOpen(TFireQuery* Sender) {
    std::string stream;
    if (Sender == nullptr) {
        return stream;
    }
    try {
        DoConnect();
        const TFireMyDataInfo& info = Sender->DataInfo();
        Json entry;
        entry["ZTCode"] = GetZTCode(*Sender);
        entry["OpenSQL"] = EncodeSQL(info.SQLText());
        entry["PageSize"] = 50;
        entry["Params"] = ZeroForNullParams(info.Params(), true);
        Json body;
        body["Datas"] = Json::array({std::move(entry)});
        std::string replyText;
        if (!Post(replyText, Url() + "/" + kOpenDatasPath, JsonDump(body))) {
            return stream;
        }
        const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
        if (!envelope.ok) {
            SetErrMsg(envelope.errorText);
            return stream;
        }
        const Json results = ResultDatas(envelope.out);
        if (results.size() == 1) {
            stream = Base64Decode(JsonText(results[0], "data0"));
        }
    } catch (const std::exception& e) {
        // A preview never fails its caller: it shows nothing.
        SetErrMsg(e.what());
        stream.clear();
    }
    return stream;
}

bool TFireConnection::TranStar(std::string& QTranID, std::string& QErrMsg,
                               const std::string& QZTCode) {
    QTranID.clear();
    QErrMsg.clear();
    if (!Active()) {
        QErrMsg = kNotConnected;
        return false;
    }
    Json body;
    body["ZTCode"] = GetZTCode(QZTCode);
    body["TranID"] = "";
    body["TranMode"] = "Start";
    if (!RunCommand("fire/datahelp/Tran", body, QErrMsg, QTranID)) {
        return false;
    }
    if (QTranID.empty()) {
        QErrMsg = kNoTranID;
        return false;
    }
    return true;
}

bool TFireConnection::EndTransaction(const std::string& QTranID, std::string& QErrMsg,
                                     const char* mode) {
    QErrMsg.clear();
    if (!Active()) {
        QErrMsg = kNotConnected;
        return false;
    }
    if (QTranID.empty()) {
        QErrMsg = "TranID事务ID为空";
        return false;
    }
    Json body;
    body["TranID"] = QTranID;
    body["TranMode"] = mode;
    std::string out;
    if (!RunCommand("fire/datahelp/Tran", body, QErrMsg, out)) {
        return false;
    }
    if (out.empty()) {
        QErrMsg = kNoTranID;
        return false;
    }
    return true;
}

bool TFireConnection::TranCommit(const std::string& QTranID, std::string& QErrMsg) {
    return EndTransaction(QTranID, QErrMsg, "Commit");
}

bool TFireConnection::TranRollback(const std::string& QTranID, std::string& QErrMsg) {
    return EndTransaction(QTranID, QErrMsg, "Rollback");
}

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
    std::lock_guard guard(FLock);
    if (out && ParseLocalDateTime(*out, serverTime)) {
        FServerTime = serverTime;
        return serverTime;
    }
    // A failed reading answers with the last server time known, or the
    // local clock before the first one.
    return FServerTime ? *FServerTime : now;
}

int TFireConnection::SnowWorkerId() const {
    return Guarded(FLock, FSnowWorkerId);
}

void TFireConnection::SetSnowWorkerId(int value) {
    if (value < 0 || value > 1023) {
        throw std::out_of_range("the GetSnowID worker number must lie in 0..1023");
    }
    Assign(FLock, FSnowWorkerId, value);
}

std::string TFireConnection::GetSnowID() {
    // The local clock counted as UTC, in whole seconds, as milliseconds.
    const auto timestamp = [] {
        return LocalCivilSeconds(std::chrono::system_clock::now()) * 1000;
    };
    std::lock_guard guard(FSnowLock);  // one generator, many threads: one at a time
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
