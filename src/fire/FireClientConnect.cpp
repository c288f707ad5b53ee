// TFireConnection: properties, sign-in and sign-out, URL signing, the envelope of every request.
#include "fire/FireClientConnect.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "fire/FireDataSet.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "fire/FireStreamString.h"
#include "platform/AsciiText.h"

namespace tessaro {
namespace {

constexpr const char* kConnectPath = "fire/author/Connect";
constexpr const char* kDisConnectPath = "fire/author/DisConnect";
// A refusal envelope is a short reply; longer ones are not searched for it.
constexpr std::size_t kMaxRefusalReplyBytes = 4096;

const char* QuerySeparator(const std::string& url) {
    return url.find('?') == std::string::npos ? "?token=" : "&token=";
}

// The top-level member a parameter-text key sets, or null for module members.
const char* TopLevelMember(const std::string& key) {
    // Lower-case parameter keys are matched against this table by a linear search; a hit such as
    // "pagesize" yields the member "PageSize", and anything absent here falls to ModuleParam in
    // ParamToJson.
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

}  // namespace

TFireConnection::TFireConnection(std::string name) : FName(std::move(name)) {}

// A completion running on the main thread finishes first; later ones are
// cut off. The requests themselves end with FAsyncHttp.
TFireConnection::~TFireConnection() {
    // Cutting the lifeline is what stops completions from reaching this object once it is
    // destroyed.
    FLifeline->Cut();
}

bool TFireConnection::IsHttps() const {
    platform::TMutexLock guard(FLock);
    return FIsHttps;
}
void TFireConnection::SetIsHttps(bool value) {
    platform::TMutexLock guard(FLock);
    FIsHttps = value;
}
// FUrl is written only by DoConnect, so until a sign-in has been attempted this returns an empty
// text.
std::string TFireConnection::Url() const {
    platform::TMutexLock guard(FLock);
    return FUrl;
}
std::string TFireConnection::Token() const {
    platform::TMutexLock guard(FLock);
    return FToken;
}
void TFireConnection::SetToken(std::string value) {
    platform::TMutexLock guard(FLock);
    FToken = std::move(value);
}
std::string TFireConnection::ServerHost() const {
    platform::TMutexLock guard(FLock);
    return FServerHost;
}
void TFireConnection::SetServerHost(std::string value) {
    platform::TMutexLock guard(FLock);
    FServerHost = std::move(value);
}
int TFireConnection::ServerPort() const {
    platform::TMutexLock guard(FLock);
    return FServerPort;
}
void TFireConnection::SetServerPort(int value) {
    platform::TMutexLock guard(FLock);
    FServerPort = value;
}
std::string TFireConnection::ConnectSecretkey() const {
    platform::TMutexLock guard(FLock);
    return FConnectSecretkey;
}
void TFireConnection::SetConnectSecretkey(std::string value) {
    platform::TMutexLock guard(FLock);
    FConnectSecretkey = std::move(value);
}
std::string TFireConnection::UserCode() const {
    platform::TMutexLock guard(FLock);
    return FUserCode;
}
void TFireConnection::SetUserCode(std::string value) {
    platform::TMutexLock guard(FLock);
    FUserCode = std::move(value);
}
bool TFireConnection::Active() const {
    platform::TMutexLock guard(FLock);
    return FActive;
}
std::string TFireConnection::MainDatabaseCode() const {
    platform::TMutexLock guard(FLock);
    return FMainDatabaseCode;
}
void TFireConnection::SetMainDatabaseCode(std::string value) {
    platform::TMutexLock guard(FLock);
    FMainDatabaseCode = std::move(value);
}
std::string TFireConnection::ErrMsg() const {
    platform::TMutexLock guard(FLock);
    return FErrMsg;
}
std::string TFireConnection::ProxyUrl() const {
    platform::TMutexLock guard(FLock);
    return FProxyUrl;
}
void TFireConnection::SetProxyUrl(std::string value) {
    platform::TMutexLock guard(FLock);
    FProxyUrl = std::move(value);
}
std::string TFireConnection::ProxyHost() const {
    platform::TMutexLock guard(FLock);
    return FProxyHost;
}
void TFireConnection::SetProxyHost(std::string value) {
    platform::TMutexLock guard(FLock);
    FProxyHost = std::move(value);
}
int TFireConnection::ProxyPort() const {
    platform::TMutexLock guard(FLock);
    return FProxyPort;
}
void TFireConnection::SetProxyPort(int value) {
    platform::TMutexLock guard(FLock);
    FProxyPort = value;
}
std::string TFireConnection::ProxyUser() const {
    platform::TMutexLock guard(FLock);
    return FProxyUser;
}
void TFireConnection::SetProxyUser(std::string value) {
    platform::TMutexLock guard(FLock);
    FProxyUser = std::move(value);
}
std::string TFireConnection::ProxyPass() const {
    platform::TMutexLock guard(FLock);
    return FProxyPass;
}
void TFireConnection::SetProxyPass(std::string value) {
    platform::TMutexLock guard(FLock);
    FProxyPass = std::move(value);
}
std::string TFireConnection::CaFile() const {
    platform::TMutexLock guard(FLock);
    return FCaFile;
}
void TFireConnection::SetCaFile(std::string value) {
    platform::TMutexLock guard(FLock);
    FCaFile = std::move(value);
}
void TFireConnection::SetOnErrMsg(TOnErrMsg handler) {
    platform::TMutexLock guard(FLock);
    FOnErrMsg = std::move(handler);
}
std::size_t TFireConnection::MaxReplySize() const {
    platform::TMutexLock guard(FLock);
    return FMaxReplySize;
}
void TFireConnection::SetMaxReplySize(std::size_t bytes) {
    platform::TMutexLock guard(FLock);
    FMaxReplySize = bytes;
}

// The handler is copied under the lock and called after it is released, so a handler that calls
// ErrMsg or any other locked accessor cannot deadlock on FLock.
void TFireConnection::SetErrMsg(const std::string& value) {
    TOnErrMsg handler;
    {
        platform::TMutexLock guard(FLock);
        FErrMsg = value;
        handler = FOnErrMsg;
    }
    // Called outside the lock so that a handler may read the component.
    if (handler) {
        handler(value);
    }
}

// Token, private key and secret are read under one lock, so a signature never mixes a new token
// with an old private key from a sign-in that happened in between.
TFireConnection::SignState TFireConnection::ReadSignState() const {
    platform::TMutexLock guard(FLock);
    return {FToken, FPrivateKey, FConnectSecretkey};
}

std::string TFireConnection::BuildUrl() const {
    platform::TMutexLock guard(FLock);
    std::string url = FIsHttps ? "https://" : "http://";
    url += FServerHost.empty() ? "127.0.0.1" : FServerHost;
    if (FServerPort > 0) {
        url += ":" + std::to_string(FServerPort);
    }
    return url;
}

// FActive is cleared first, so every failing path below leaves the component inactive.
bool TFireConnection::DoConnect() {
    {
        platform::TMutexLock guard(FLock);
        FActive = false;
    }
    try {
        const std::string url = BuildUrl();
        {
            platform::TMutexLock guard(FLock);
            FUrl = url;
        }
        // Without a secret no request is sent at all.
        const SignState state = ReadSignState();
        if (state.secret.empty()) {
            SetErrMsg("链接秘钥未设置");
            return false;
        }
        Json body;
        body["Token"] = state.token;
        body["Time"] = NowText();
        // The body's Sign is the hash of token, time and secret. The same Time text is read back
        // from the body, so the signed value and the sent value cannot differ.
        body["Sign"] = StrToMD5(state.token + body["Time"].get<std::string>() + state.secret, true);
        body["UserCode"] = UserCode();

        std::string replyText;
        // Post also signs the URL with the state current at that moment, which may still hold the
        // private key of an earlier sign-in.
        if (!Post(replyText, url + "/" + kConnectPath, JsonDump(body))) {
            return false;
        }
        // ReadResultEnvelope and ParseJsonObject may throw on a malformed reply; the catch below
        // turns that into ErrMsg and false.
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
        // The envelope's out text is taken and emptied. Its Token and PrivateKey replace the
        // stored ones under the lock, together with setting FActive.
        Json out = ParseJsonObject(std::exchange(envelope.out, {}));
        platform::TMutexLock guard(FLock);
        FToken = TakeJsonText(out, "Token");
        FPrivateKey = TakeJsonText(out, "PrivateKey");
        FActive = true;
        return true;
    } catch (const std::exception& e) {
        SetErrMsg(e.what());
        return false;
    }
}

// Does nothing while inactive. A failed post, a reply that is not an object, or any ResultBool
// other than "true" leaves token, key and FActive unchanged.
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
    // Token and private key are cleared together with FActive, so a later sign-in starts from an
    // empty token.
    platform::TMutexLock guard(FLock);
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

// Unlike SignUrl, only token and time are appended; no hash is computed.
std::string TFireConnection::TokenUrl(const std::string& url) const {
    return url + QuerySeparator(url) + Token() + "&time=" + NowText();
}

// A full proxy URL takes precedence. Host and port are used only when the host is set and the port
// is positive. Otherwise the request is left as it was, including its hasProxy.
void TFireConnection::SetProxy(platform::HttpRequest& request) const {
    platform::TMutexLock guard(FLock);
    if (!FProxyUrl.empty()) {
        request.hasProxy = true;
        request.proxy = platform::HttpProxy{FProxyUrl, "", 0, "", ""};
    } else if (!FProxyHost.empty() && FProxyPort > 0) {
        request.hasProxy = true;
        request.proxy = platform::HttpProxy{"", FProxyHost, FProxyPort, FProxyUser, FProxyPass};
    }
}

// Moves the body out of the response, so the response's body must not be read after this call.
std::string TFireConnection::DecodeReply(platform::HttpResponse& response) const {
    // Only the exact value "zlib" marks a compressed UTF-16LE reply.
    if (response.Header("Content-Encoding") == "zlib") {
        std::string utf16;
        {
            // The compressed body goes as soon as it is inflated.
            const std::string compressed = std::move(response.body);
            // The inflated size is capped by InflateLimit, computed from the compressed size and
            // MaxReplySize. The UTF-16LE result is then converted to UTF-8.
            utf16 = ZDecompress(compressed, InflateLimit(compressed.size(), MaxReplySize()));
        }
        return Utf16LEToUtf8(utf16);
    }
    if (!IsValidUtf8(response.body)) {
        // An uncompressed reply must already be UTF-8. Otherwise TextDecodeError is thrown, and
        // Send reports its text.
        throw TextDecodeError("the reply is not valid UTF-8 text");
    }
    return std::move(response.body);
}

// Applies the proxy, CA file, both timeouts and the reply cap to every request before sending it.
bool TFireConnection::Send(std::string& QResultData, platform::HttpRequest& request) {
    try {
        SetProxy(request);
        request.caFile = CaFile();
        request.connectTimeoutMs = kConnectTimeoutMs;
        request.responseTimeoutMs = kResponseTimeoutMs;
        request.maxResponseBytes = MaxReplySize();
        platform::HttpResponse response = platform::HttpSend(request);
        if (response.status != 200) {
            // On a non-200 status QResultData is left untouched and only ErrMsg is set; for
            // example, a 404 with reason "Not Found" gives "404->Not Found". On an exception, by
            // contrast, both QResultData and ErrMsg receive the message.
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
        // The length is counted in UTF-16 code units. A body of 1024 units goes as plain UTF-8,
        // while 1025 units go zlib-compressed as UTF-16LE. The signature is always computed over
        // the UTF-8 text, not over the compressed bytes.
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
    // Runs only after a 200 reply has been decoded; transport failures never mark the sign-in as
    // refused.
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
    // Cheap filters come before any parsing: a reply over 4096 bytes, a URL without "/fire/", or a
    // reply lacking the refusal text ends the check at once. Sign-in URLs also contain "/fire/"
    // and pass this filter.
    if (reply.size() > kMaxRefusalReplyBytes || url.find("/fire/") == std::string::npos ||
        reply.find(kTokenRefusedText) == std::string::npos) {
        return;
    }
    try {
        const Json envelope = ParseJsonObject(reply);
        // Both conditions must hold: ResultBool is exactly "false", and ResultMsg begins with the
        // refusal text.
        if (JsonText(envelope, "ResultBool") != "false" ||
            !JsonText(envelope, "ResultMsg").starts_with(kTokenRefusedText)) {
            return;
        }
    } catch (const std::exception&) {
        return;  // no envelope, no refusal
    }
    platform::TMutexLock guard(FLock);
    // If a concurrent sign-in has already replaced the token, the new session stays active.
    if (FToken == tokenSent) {
        FActive = false;
    }
}

// The URL is sent unsigned and its reply is not checked for a refused token; only Send's proxy, CA
// and size settings apply.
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

// Tries a single DoConnect. If it fails, the connection-name message replaces whatever error
// DoConnect set.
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
    // A blank text yields an empty object, with no ModuleParam member. Otherwise ModuleParam is
    // always present, even when empty.
    if (platform::IsBlank(Param)) {
        return json;
    }
    Json module = Json::object();
    // The appended space ends the last value, as the parser expects a
    // terminator; it stays part of that value.
    ForEachParamPair(Param + " ", [&](const std::string& name, const std::string& value) {
        // Only the name is trimmed and lowered; values keep their spacing. A key " PageSize " sets
        // json["PageSize"], while "Dept" sets module["dept"]. A repeated key keeps its last value.
        const std::string key = platform::LowerAscii(platform::Trim(name));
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

// An empty code falls back to the main database code read at call time, so a later
// SetMainDatabaseCode changes the result.
std::string TFireConnection::GetZTCode(const std::string& code) const {
    return code.empty() ? MainDatabaseCode() : code;
}

int TFireConnection::SnowWorkerId() const {
    platform::TMutexLock guard(FLock);
    return FSnowWorkerId;
}

void TFireConnection::SetSnowWorkerId(int value) {
    // The range 0..1023 fits the 10 bits of the worker field. An out-of-range value throws before
    // the lock is taken, and the old worker number stays.
    if (value < 0 || value > 1023) {
        throw std::out_of_range("the GetSnowID worker number must lie in 0..1023");
    }
    platform::TMutexLock guard(FLock);
    FSnowWorkerId = value;
}

}  // namespace tessaro
