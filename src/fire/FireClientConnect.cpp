#include "fire/FireClientConnect.h"

#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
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
        const Json reply = ParseJsonObject(replyText);
        const ResultEnvelope envelope = ReadResultEnvelope(reply, replyText);
        if (!envelope.ok) {
            SetErrMsg(envelope.errorText);
            return false;
        }
        if (envelope.out.empty()) {
            SetErrMsg("服务端返回token为空,返回:");
            return false;
        }
        const Json out = ParseJsonObject(envelope.out);
        std::lock_guard guard(FLock);
        FToken = JsonText(out, "Token");
        FPrivateKey = JsonText(out, "PrivateKey");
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
    const SignState state = ReadSignState();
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

std::string TFireConnection::DecodeReply(const platform::HttpResponse& response) const {
    // Only the exact value "zlib" marks a compressed UTF-16LE reply.
    if (response.Header("Content-Encoding") == "zlib") {
        return Utf16LEToUtf8(ZDecompress(response.body, MaxReplySize()));
    }
    if (!IsValidUtf8(response.body)) {
        throw TextDecodeError("the reply is not valid UTF-8 text");
    }
    return response.body;
}

bool TFireConnection::Send(std::string& QResultData, platform::HttpRequest& request) {
    try {
        SetProxy(request);
        request.connectTimeoutMs = kConnectTimeoutMs;
        request.responseTimeoutMs = kResponseTimeoutMs;
        request.maxResponseBytes = MaxReplySize();
        const platform::HttpResponse response = platform::HttpSend(request);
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
    try {
        request.url = SignUrl(QAPIUrl, QPostData);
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
    return Send(QResultData, request);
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
    const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(QResultData), QResultData);
    if (!envelope.ok) {
        QErrMsg = envelope.errorText;
        return false;
    }
    const Json out = ParseJsonObject(envelope.out);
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
        const Json& entry = (*datas)[i];
        if (info.PageSize == -1 || info.PageIndex <= 1) {
            info.PageTotalCount = 0;
            info.PageTotal = 0;
        }
        std::string buffer;
        const std::string mode = JsonText(entry, "OutMode");
        if (mode == "stream") {
            buffer = Base64Decode(JsonText(entry, "data0"));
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
    QErrMsg.clear();
    if (!Active()) {
        QErrMsg = kNotConnected;
        SetErrMsg(kNotConnected);
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        if (query == nullptr) {
            QErrMsg = "非OneDataSet不可使用";
            return false;
        }
        const TFireMyDataInfo& info = query->DataInfo();
        if (!query->Active()) {
            QErrMsg = DisplayName(*query) + "数据集未打开数据,不可参与保存";
        } else if (info.TableName.empty()) {
            QErrMsg = DisplayName(*query) + "数据集表名为空,不可参与保存";
        } else if (info.PrimaryKey.empty()) {
            QErrMsg = DisplayName(*query) + "数据集主键为空,不可参与保存";
        }
        if (!QErrMsg.empty()) {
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
    QErrMsg.clear();
    if (!Active()) {
        QErrMsg = kNotConnected;
        SetErrMsg(kNotConnected);
        return false;
    }
    for (TFireQuery* query : QDataSets) {
        if (query == nullptr) {
            QErrMsg = "非OneDataSet不可使用";
            return false;
        }
        const TFireMyDataInfo& info = query->DataInfo();
        if (query->Active() && info.TableName.empty()) {
            QErrMsg = DisplayName(*query) + "数据集表名为空,不可参与保存";
        } else if (query->Active() && info.PrimaryKey.empty()) {
            QErrMsg = DisplayName(*query) + "数据集主键为空,不可参与保存";
        }
        for (const TFireParam& param : info.Params()) {
            if (QErrMsg.empty() && param.DataType == TFieldType::ftStream && !param.Stream) {
                QErrMsg = DisplayName(*query) + "参数" + param.Name + "没有数据流,不可参与保存";
            }
        }
        if (!QErrMsg.empty()) {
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
            Json& params = entry["Params"] = Json::array();
            for (const TFireParam& param : info.Params()) {
                Json& item = params.emplace_back(Json::object());
                item["ParamName"] = param.Name;
                item["ParamFieldType"] = static_cast<int>(param.DataType);
                item["ParamValue"] = SaveAllParamValue(param);
                item["ParamType"] = static_cast<int>(param.ParamType);
            }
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
    std::string replyText;
    if (!Post(replyText, Url() + "/" + kSaveDataAllPath, JsonDump(body))) {
        QErrMsg = "与服务器连接异常";
        return false;
    }
    const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
    if (!envelope.ok) {
        QErrMsg = envelope.errorText;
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

}  // namespace tessaro
