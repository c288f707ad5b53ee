/*
 * Builds the data server's HTTP front and sends every request through one admission path. The
 * constructor wires the settings into sessions, the database, transactions, the replay guard and
 * the result folder. It installs a pre-routing check that bounds a request, and on some paths
 * identifies its caller, from the head alone before the body is read, and then registers the route
 * sets. POSTs under /fire/ go through HandleFire and Dispatch, which decode the body, check the
 * caller by signature or token, and answer in a JSON envelope that is compressed when the client
 * accepts zlib. Bind must come before Run; Start does both on a thread, and Stop interrupts
 * running statements before stopping the front.
 */
#include "dataserver/DataServer.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "dataserver/BodyLimits.h"
#include "dataserver/CloudTokens.h"
#include "dataserver/CommandService.h"
#include "dataserver/DatasetService.h"
#include "dataserver/FileStore.h"
#include "dataserver/HttpFront.h"
#include "dataserver/ModuleApi.h"
#include "dataserver/OrderFileRoutes.h"
#include "dataserver/SmallServices.h"
#include "dataserver/SqliteTable.h"
#include "dataserver/UpdateService.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireProtocol.h"
#include "fire/FireStreamString.h"
#include "platform/ZipArchive.h"

namespace tessaro::dataserver {
namespace {

// Signatures and tokens are compared byte for byte (upper-case hex as the
// client writes them) and in constant time, so a guess learns nothing from
// how long the refusal took.
bool EqualInConstantTime(const std::string& a, const std::string& b) {
    // Only the content comparison takes constant time; a length mismatch returns at once.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The client's "yyyy-mm-dd hh:mm:ss" local time as civil seconds. Both sides
// are compared as local calendar times, so no time-zone conversion (and no
// mktime, which rereads the zone on every call) is needed.
std::optional<long long> ParseLocalTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
    // The exact length of 19 and the %n count of 19 reject trailing text and short fields. The
    // range checks accept a second of 60 (a leap second) and any day up to 31.
    if (text.size() != 19 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &consumed) != 6 ||
        consumed != 19 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    return CivilSeconds(y, mo, d, h, mi, s);
}

long long LocalCivilNow() {
    return LocalCivilSeconds(std::chrono::system_clock::now());
}

constexpr const char* kRepeatedText = "请求重复: 同一签名已用过, 请重新签名后再发";
constexpr const char* kConnectRepeatedText = "连接请求重复: 同一签名已用过, 请重新连接";
// Sessions one sign-in body may open within the twin window.
constexpr std::size_t kSignInsPerSignature = 16;

// The request text: zlib-compressed UTF-16LE when marked so, else UTF-8.
std::string DecodeRequestBody(const httplib::Request& request, const BodyLimits& limits) {
    // The raw size is checked before anything is inflated, so a body past the route's bound is
    // never decompressed.
    if (request.body.size() > limits.raw) {
        throw std::length_error(BodyTooLargeText(request.body.size(), limits.raw));
    }
    if (request.get_header_value("Content-Encoding") == "zlib") {
        // InflatedLimit caps the decompressed output; the inflated bytes are read as UTF-16LE and
        // converted to UTF-8.
        return Utf16LEToUtf8(ZDecompress(request.body, InflatedLimit(limits, request.body.size())));
    }
    // An uncompressed body must already be UTF-8; anything else is refused as a TextDecodeError.
    if (!IsValidUtf8(request.body)) {
        throw TextDecodeError("the request body is not valid UTF-8 text");
    }
    return request.body;
}

// The body left as it came, for its route to read as a stream.
EncodedBody EncodedBodyOf(const httplib::Request& request, const BodyLimits& limits) {
    if (request.body.size() > limits.raw) {
        throw std::length_error(BodyTooLargeText(request.body.size(), limits.raw));
    }
    // The inflated bound is fixed here from the raw size, so a streaming route reads under the
    // same limit that a decoded body would get.
    return {request.body, request.get_header_value("Content-Encoding") == "zlib",
            InflatedLimit(limits, request.body.size())};
}

bool CarriesSignature(const httplib::Request& request) {
    // Any one of the three parameters counts: it turns off the unsigned answer, and BodyLimitsFor
    // then treats "/data/api" as a signed data path.
    return request.has_param("token") || request.has_param("time") || request.has_param("sign");
}

// A request path for the log: its control characters could forge lines.
std::string Printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

bool AcceptsZlib(const httplib::Request& request) {
    const std::string accept = request.get_header_value("Accept-Encoding");
    std::size_t start = 0;
    // Each comma-separated item is cut at ';' and trimmed of spaces, and only the exact token
    // "zlib" counts, so "gzip" or "ZLIB" do not turn on compression.
    while (start <= accept.size()) {
        std::size_t end = accept.find(',', start);
        if (end == std::string::npos)
            end = accept.size();
        std::string item = accept.substr(start, end - start);
        item = item.substr(0, item.find(';'));
        const auto b = item.find_first_not_of(' ');
        const auto e = item.find_last_not_of(' ');
        if (b != std::string::npos && item.substr(b, e - b + 1) == "zlib") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

FrontOptions FrontOptionsOf(const ServerSettings& settings) {
    FrontOptions options;
    options.workers = settings.workers;
    options.headerTimeout = std::chrono::seconds(settings.headerTimeoutSeconds);
    options.requestTimeout = std::chrono::seconds(settings.requestTimeoutSeconds);
    options.maxConnectionsPerPeer = settings.maxConnectionsPerPeer;
    return options;
}

std::unique_ptr<httplib::Server> MakeFront(const ServerSettings& settings) {
    // A certificate without a key, or a key without a certificate, fails instead of quietly
    // serving plain HTTP.
    if (settings.tlsCertFile.empty() != settings.tlsKeyFile.empty()) {
        throw std::runtime_error("HTTPS needs both --tls-cert and --tls-key");
    }
    if (settings.tlsCertFile.empty()) {
        return MakeHttpFront(FrontOptionsOf(settings));
    }
    return MakeHttpsFront(FrontOptionsOf(settings), settings.tlsCertFile, settings.tlsKeyFile);
}

std::string SessionReply(const Session& session) {
    Json out;
    out["Token"] = session.token;
    out["PrivateKey"] = session.privateKey;
    return JsonDump(out);
}

// {"ResultBool":..,"ResultOut":..,"ResultMsg":..} written directly: "ResultOut"
// may be a large text, which a tree would copy and walk once more.
std::string EnvelopeText(const FireReply& reply) {
    // The keys are written in fixed order; only the two strings pass through JsonQuote, and the
    // boolean is written as a literal.
    std::string text = reply.ok ? "{\"ResultBool\":true" : "{\"ResultBool\":false";
    const std::string out = JsonQuote(reply.out);
    text.reserve(text.size() + out.size() + reply.msg.size() + 64);
    text += ",\"ResultOut\":";
    text += out;
    text += ",\"ResultMsg\":";
    text += JsonQuote(reply.msg);
    text += '}';
    return text;
}

}  // namespace

// Every later initializer reads FSettings, never the moved-from `settings`.
DataServer::DataServer(ServerSettings settings)
    : FSettings(std::move(settings)),
      FSessions(FSettings.maxSessions, FSettings.maxSessionsPerUser),
      FDatabase(FSettings.databasePath, FSettings.demoData,
                std::chrono::seconds(FSettings.statementTimeoutSeconds)),
      FCache(FSettings.cacheBytes),
      FTransactions(FDatabase, std::chrono::seconds(FSettings.tranTimeoutSeconds)),
      FReplays(ReplayPolicy{FSettings.timeToleranceSeconds}),
      FResultFiles(std::make_unique<ResultFolder>()),
      FServer(MakeFront(FSettings)) {
    // An empty secret fails construction only after every member, the HTTP front included, has
    // been built.
    if (FSettings.secretKey.empty()) {
        throw std::runtime_error("no connection secret key is set");
    }
    FServer->set_payload_max_length(FSettings.maxRequestBytes);
    // SO_REUSEADDR only: a second server on a port in use must fail to bind,
    // not share the port (the library's default sets SO_REUSEPORT). The
    // socket is kept to widen the library's listen backlog after binding.
    FServer->set_socket_options([this](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Kept for Bind, which calls listen on this socket again.
        FListenSocket = sock;
    });
    FServer->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            // Unhandled lets routing go on to the route; Handled means the refusal already sits in
            // the response.
            return AdmitBeforeBody(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                      : httplib::Server::HandlerResponse::Handled;
        });
    FServer->Post(R"(/(fire/.*))",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      HandleFire(request, response);
                  });
    // Only a name of 32 upper-case hex digits plus ".zip" reaches ServeResultFile; any other name
    // matches no route.
    FServer->Get(R"(/firedata/([0-9A-F]{32})\.zip)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     ServeResultFile(request, response);
                 });
    // AddFireRoute and the routes built on it only fill FRoutes, which Dispatch consults behind
    // the catch-all POST above; the other route kinds register with the front directly.
    AddAuthorRoutes();
    AddDatasetRoutes(*this);
    AddCommandRoutes(*this);
    AddModuleApiRoutes(*this);
    AddSmallServiceRoutes(*this);
    AddUpdateRoutes(*this);
    AddTokenRoutes(*this);
    AddOrderFileRoutes(*this);
    AddFileStoreRoutes(*this);
}

DataServer::~DataServer() {
    // Stopping in the destructor joins the server thread while the members its handlers use still
    // exist.
    Stop();
}

void DataServer::AddAuthorRoutes() {
    AddFireRoute(
        "fire/author/Connect", [this](const FireRequest& r) { return Connect(r); }, false);
    AddFireRoute("fire/author/DisConnect", [this](const FireRequest& r) { return DisConnect(r); });
}

void DataServer::AddFireRoute(const std::string& path, FireHandler handler, bool isSigned) {
    // A later call for the same path replaces the earlier route.
    FRoutes[path] = Route{std::move(handler), isSigned};
}

void DataServer::AddTokenRoute(const std::string& path, FireHandler handler, bool streamsBody) {
    // Token routes are still signed routes, but Dispatch checks their token and time without
    // "sign"; with streamsBody the body reaches the handler undecoded.
    FRoutes[path] = Route{std::move(handler), true, true, streamsBody};
}

void DataServer::AddObjectRoute(const std::string& path, ObjectHandler handler,
                                ObjectRefusal refuse) {
    // Kept so that SendRefusal can answer a refusal made before the body in this route's own
    // format.
    FObjectRefusals[path] = refuse;
    FServer->Post(path, [this, path, handler = std::move(handler), refuse = std::move(refuse)](
                            const httplib::Request& request, httplib::Response& response) {
        const auto started = std::chrono::steady_clock::now();
        FireRequest fire;
        // The leading slash is dropped, as in the paths of fire routes.
        fire.path = path.substr(1);
        fire.peer = request.remote_addr;
        fire.host = request.get_header_value("Host");
        std::string text;
        std::string outcome = "ok";
        try {
            // The unsigned answer is tried first; AnswerUnsigned declines a request that carries
            // any token, time or sign, so such a request goes through CheckSignature.
            fire.body = DecodeRequestBody(request, LimitsOf(request));
            if (auto answer = AnswerUnsigned(request, fire)) {
                text = std::move(*answer);
            } else if (auto refusal = CheckSignature(request, fire.body, fire.session)) {
                outcome = "refused: " + *refusal;
                text = refuse(*refusal);
            } else {
                text = handler(fire);
            }
        } catch (const std::exception& e) {
            // Any exception, the body-size and text-decoding errors included, becomes a refusal in
            // the route's format.
            const std::string msg = std::string("请求无法处理: ") + e.what();
            outcome = "refused: " + msg;
            text = refuse(msg);
        }
        SendReply(request, response, std::move(text));
        LogRequest(fire.peer, fire.path, outcome, request.body.size(), response.body.size(),
                   started);
    });
}

void DataServer::AllowUnsigned(const std::string& path, UnsignedHandler handler) {
    FUnsignedHandlers[path] = std::move(handler);
}

std::optional<std::string> DataServer::AnswerUnsigned(const httplib::Request& request,
                                                      const FireRequest& fire) {
    const auto handler = FUnsignedHandlers.find(request.path);
    if (handler == FUnsignedHandlers.end() || CarriesSignature(request)) {
        return std::nullopt;
    }
    return handler->second(fire);
}

void DataServer::AddFileRoute(const std::string& pattern, FileHandler handler) {
    FServer->Get(pattern, [this, handler = std::move(handler)](const httplib::Request& request,
                                                               httplib::Response& response) {
        // These GET routes pass no signature or caller check here; the handler answers alone, and
        // only the outcome is logged.
        handler(request, response);
        // A response the library sends as it is has no status yet.
        const int status = response.status != -1 ? response.status : 200;
        Log(NowText() + " " + request.remote_addr + " " + request.method + " " +
            Printable(request.path) + " " + std::to_string(status));
    });
}

void DataServer::RunDatabase(const std::string& tranId, const std::function<void(sqlite3*)>& work) {
    // An empty id runs the work outside any server transaction; any other id runs it inside the
    // transaction FTransactions keeps under that id.
    if (tranId.empty()) {
        FDatabase.Run([&](sqlite3* db) { work(db); });
    } else {
        FTransactions.Run(tranId, work);
    }
}

void DataServer::SetLogSink(std::function<void(const std::string&)> sink) {
    platform::TMutexLock guard(FLogLock);
    FLogSink = std::move(sink);
}

void DataServer::Log(const std::string& line) {
    if (!FSettings.logRequests) {
        return;
    }
    // The lock covers both the sink and the write, so lines from concurrent requests do not
    // interleave and a sink is not replaced mid-line.
    platform::TMutexLock guard(FLogLock);
    if (FLogSink) {
        FLogSink(line);
    } else {
        std::cout << line << std::endl;
    }
}

std::string DataServer::PublishResultFile(const std::string& snapshot) {
    // Publishes a snapshot as "<guid>.zip" holding one entry "<guid>.data" and returns the guid
    // that /firedata/ serves it under; the name is made before taking the lock.
    const std::string guid = RandomHex32();
    platform::TMutexLock guard(FResultFilesLock);
    // Files nobody fetched within ten minutes are dropped.
    const auto now = std::filesystem::file_time_type::clock::now();
    // The sweep runs on every publish and under the same lock as ServeResultFile, so a fetch never
    // meets a file halfway through removal.
    for (const auto& file : std::filesystem::directory_iterator(FResultFiles->Path())) {
        std::error_code ignored;
        // Errors are ignored: a file whose time cannot be read or that cannot be removed just
        // stays.
        if (file.path().extension() == ".zip" &&
            now - file.last_write_time(ignored) > std::chrono::minutes(10)) {
            std::filesystem::remove(file.path(), ignored);
        }
    }
    platform::WriteZipEntry(FResultFiles->Path() / (guid + ".zip"), guid + ".data", snapshot);
    return guid;
}

void DataServer::ServeResultFile(const httplib::Request& request, httplib::Response& response) {
    // The route pattern allows only 32 hex digits here, so the path cannot leave the result
    // folder.
    const std::string guid = request.matches[1];
    const auto path = FResultFiles->Path() / (guid + ".zip");
    std::string bytes;
    {
        platform::TMutexLock guard(FResultFilesLock);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            response.status = 404;
            Log(NowText() + " " + request.remote_addr + " GET /firedata/" + guid + ".zip 404");
            return;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::error_code ignored;
        // Reading and removing under one lock means that of two concurrent fetches of one name,
        // the second finds no file and gets a 404.
        std::filesystem::remove(path, ignored);  // each result file is fetched once
    }
    response.set_content(bytes, "application/zip");
    Log(NowText() + " " + request.remote_addr + " GET /firedata/" + guid + ".zip " +
        std::to_string(bytes.size()) + "B");
}

int DataServer::Bind() {
    if (FSettings.port == 0) {
        // Port 0 lets the library pick a free port, which Bind returns.
        FPort = FServer->bind_to_any_port(FSettings.listenAddress);
    } else if (FServer->bind_to_port(FSettings.listenAddress, FSettings.port)) {
        FPort = FSettings.port;
    } else {
        FPort = -1;
    }
    if (FPort <= 0) {
        throw std::runtime_error("cannot listen on " + FSettings.listenAddress + ":" +
                                 std::to_string(FSettings.port));
    }
    // The library listens with a backlog of 5, so a burst of sign-ins would
    // be dropped; listening again on the bound socket widens it.
    if (listen(FListenSocket, FSettings.listenBacklog) != 0) {
        throw std::runtime_error("cannot widen the listen backlog");
    }
    return FPort;
}

void DataServer::Run() {
    FServer->listen_after_bind();
}

void DataServer::Start() {
    Bind();
    // Cleared before the thread starts, so a flag left over from an earlier run cannot end the
    // wait below at once.
    FRunEnded = false;
    FThread = std::thread([this] {
        Run();
        FRunEnded = true;
    });
    // Stop() only reaches a server that has begun to serve, so wait for it.
    while (!FServer->is_running() && !FRunEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (FRunEnded) {
        // Joined before throwing, so the failed start leaves no joinable thread behind.
        FThread.join();
        throw std::runtime_error("the server could not start serving");
    }
}

void DataServer::Stop() {
    // Running statements end now: stopping must not wait for a long query.
    const auto interrupting = FDatabase.InterruptStatements();
    FServer->stop();
    // Without Start there is no thread to join, as when Run was called directly.
    if (FThread.joinable()) {
        FThread.join();
    }
}

bool DataServer::TimeWithinTolerance(const std::string& time) const {
    const auto sent = ParseLocalTime(time);
    if (!sent) {
        return false;
    }
    const long long now = LocalCivilNow();
    // The skew is counted in either direction: with a tolerance of 300, a client 300 seconds ahead
    // or behind passes and one 301 seconds off fails.
    const long long skew = now > *sent ? now - *sent : *sent - now;
    return skew <= FSettings.timeToleranceSeconds;
}

std::optional<std::string> DataServer::CheckCaller(const httplib::Request& request,
                                                   std::optional<Session>& session,
                                                   bool signRequired) {
    const std::string token = request.get_param_value("token");
    const std::string time = request.get_param_value("time");
    // With signRequired false, only token and time are needed: the form that file routes and token
    // routes use.
    if (token.empty() || time.empty() ||
        (signRequired && request.get_param_value("sign").empty())) {
        return "请求未签名: 缺少token、time或sign";
    }
    // The time is checked before the session lookup, so a stale request is refused without
    // touching the sessions.
    if (!TimeWithinTolerance(time)) {
        return "请求时间超出允许范围: " + time;
    }
    session = FSessions.Find(token);
    if (!session) {
        return std::string(kTokenRefusedText);
    }
    return std::nullopt;
}

std::optional<std::string> DataServer::CheckSignature(const httplib::Request& request,
                                                      const std::string& body,
                                                      std::optional<Session>& session) {
    if (auto refusal = CheckCaller(request, session)) {
        return refusal;
    }
    const std::string token = request.get_param_value("token");
    const std::string time = request.get_param_value("time");
    const std::string sign = request.get_param_value("sign");
    // The signature is the MD5 of token, time, body, the session's private key and the server
    // secret joined in that order, so it covers the decoded body text.
    const std::string expected =
        StrToMD5(token + time + body + session->privateKey + FSettings.secretKey, true);
    if (!EqualInConstantTime(expected, sign)) {
        // On any refusal the session found by CheckCaller is cleared, so a refused request never
        // carries a caller.
        session.reset();
        return "签名错误";
    }
    // The signature covers neither the path nor anything unique to the call:
    // a client posting the same body twice in one second (getint64 and
    // getguid both post an empty one) signs both alike, on one path or two.
    // So a repeat is a twin on any path within the twin window.
    if (FReplays.Use("sign:" + token + sign, *ParseLocalTime(time), LocalCivilNow()) ==
        ReplayVerdict::Replay) {
        session.reset();
        return std::string(kRepeatedText);
    }
    return std::nullopt;
}

bool DataServer::AdmitBeforeBody(const httplib::Request& request, httplib::Response& response) {
    const auto refusal = RefusalBeforeBody(request);
    if (!refusal) {
        // Only an admitted request has its body read.
        AllowRequestBody();
        return true;
    }
    // The body stays unread, so the connection cannot carry another request.
    CloseAfterReply();
    SendRefusal(request, response, *refusal);
    LogRequest(request.remote_addr, request.path.substr(1), "refused: " + *refusal, 0,
               response.body.size(), std::chrono::steady_clock::now());
    return false;
}

BodyLimits DataServer::LimitsOf(const httplib::Request& request) const {
    return BodyLimitsFor(request.path, FSettings.maxRequestBytes, CarriesSignature(request));
}

std::optional<std::string> DataServer::RefusalBeforeBody(const httplib::Request& request) {
    const BodyLimits limits = LimitsOf(request);
    // A chunked body declares no length to check from the head, so it is refused on every path
    // where the caller is not checked first.
    if (request.has_header("Transfer-Encoding") && !limits.callerFirst) {
        return "请求正文须带Content-Length";
    }
    // An absent Content-Length reads as 0 and passes this check.
    const auto length = request.get_header_value<std::uint64_t>("Content-Length");
    if (length > limits.raw) {
        return BodyTooLargeText(length, limits.raw);
    }
    std::optional<Session> caller;
    // Only callerFirst paths check the caller here, and the session found is dropped; the body
    // signature still waits for Dispatch.
    return limits.callerFirst ? CheckCaller(request, caller, !limits.tokenOnly) : std::nullopt;
}

void DataServer::SendRefusal(const httplib::Request& request, httplib::Response& response,
                             const std::string& msg) {
    if (request.path.rfind("/fire/", 0) == 0) {
        SendReply(request, response, EnvelopeText(FireReply::Fail(msg)));
    } else if (const auto refuse = FObjectRefusals.find(request.path);
               refuse != FObjectRefusals.end()) {
        SendReply(request, response, refuse->second(msg));
    } else {
        // Any other path gets a plain-text 413 for every refusal made here, the missing
        // Content-Length included.
        response.status = 413;
        response.set_content(msg, "text/plain; charset=utf-8");
    }
}

// The route is looked up first, because it decides whether the body is decoded or passed on still
// encoded.
FireReply DataServer::Dispatch(const httplib::Request& request, FireRequest& fire) {
    const auto route = FRoutes.find(fire.path);
    const BodyLimits limits = LimitsOf(request);
    if (route != FRoutes.end() && route->second.streamsBody) {
        fire.encoded = EncodedBodyOf(request, limits);
    } else {
        fire.body = DecodeRequestBody(request, limits);
    }
    // Unsigned routes such as Connect run with no caller check at all.
    if (route != FRoutes.end() && !route->second.isSigned) {
        return route->second.handler(fire);
    }
    if (route != FRoutes.end() && route->second.tokenOnly) {
        if (auto refusal = CheckCaller(request, fire.session, false)) {
            return FireReply::Fail(*refusal);
        }
        return route->second.handler(fire);
    }
    // Every other path, known or not, is answered only to a signed caller.
    if (auto refusal = CheckSignature(request, fire.body, fire.session)) {
        return FireReply::Fail(*refusal);
    }
    // An unknown path is reported only after the signature passes, so an unsigned request cannot
    // tell known paths from unknown ones.
    if (route == FRoutes.end()) {
        return FireReply::Fail("未知的请求路径: " + fire.path);
    }
    return route->second.handler(fire);
}

void DataServer::HandleFire(const httplib::Request& request, httplib::Response& response) {
    const auto started = std::chrono::steady_clock::now();
    FireRequest fire;
    // The captured path has no leading slash, matching the keys of FRoutes.
    fire.path = request.matches[1];
    fire.peer = request.remote_addr;
    FireReply reply;
    try {
        reply = Dispatch(request, fire);
    } catch (const std::exception& e) {
        // An exception from decoding, the caller check or a handler becomes a failed envelope
        // rather than an unanswered request.
        reply = FireReply::Fail(std::string("请求无法处理: ") + e.what());
    }
    // A raw reply writes the response itself; its logged size is content_length_ when the reply
    // set one, else the body size.
    if (reply.raw) {
        reply.raw(request, response);
        LogRequest(fire.peer, fire.path, "ok", request.body.size(),
                   response.content_length_ ? response.content_length_ : response.body.size(),
                   started);
        return;
    }
    // A reply marked uncompressed skips zlib even when the client accepts it.
    SendReply(request, response, EnvelopeText(reply), !reply.uncompressed);
    LogRequest(fire.peer, fire.path, reply.ok ? "ok" : "refused: " + reply.msg, request.body.size(),
               response.body.size(), started);
}

void DataServer::LogRequest(const std::string& peer, const std::string& path,
                            const std::string& outcome, std::size_t requestBytes,
                            std::size_t replyBytes, std::chrono::steady_clock::time_point started) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    // The query string (token, time, sign) and the bodies stay out of the log.
    Log(NowText() + " " + peer + " POST /" + path + " " + outcome + " " +
        std::to_string(requestBytes) + "B->" + std::to_string(replyBytes) + "B " +
        std::to_string(ms) + "ms");
}

void DataServer::SendReply(const httplib::Request& request, httplib::Response& response,
                           std::string text, bool mayCompress) {
    // The text is measured in UTF-16 units, the form a compressed body carries; a reply at or
    // below compressAbove goes out as plain UTF-8.
    if (mayCompress && AcceptsZlib(request) && Utf16Length(text) > FSettings.compressAbove) {
        response.set_header("Content-Encoding", "zlib");
        response.set_content(ZCompress(Utf8ToUtf16LE(text)), "text/plain; charset=unicode");
    } else {
        // Moved, not copied: a file chunk's reply is megabytes long.
        response.body = std::move(text);
        response.set_header("Content-Type", "application/json; charset=utf-8");
    }
}

FireReply DataServer::Connect(const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    const std::string token = JsonText(body, "Token");
    const std::string time = JsonText(body, "Time");
    const std::string sign = JsonText(body, "Sign");
    // Connect's sign covers token, time and the secret only: no body, and no session key, since
    // the caller may have no session yet.
    if (!TimeWithinTolerance(time)) {
        return FireReply::Fail("连接时间超出允许范围: " + time);
    }
    if (!EqualInConstantTime(StrToMD5(token + time + FSettings.secretKey, true), sign)) {
        return FireReply::Fail("连接签名错误");
    }
    // No session means this sign has used up its twins within the window.
    const auto session = SessionForConnect(sign, time, token, JsonText(body, "UserCode"));
    if (!session) {
        return FireReply::Fail(kConnectRepeatedText);
    }
    // The sign-in is recorded only once a session has been opened.
    FDatabase.RecordSignIn(session->userCode, request.peer);
    return FireReply::Ok(SessionReply(*session));
}

std::optional<Session> DataServer::SessionForConnect(const std::string& sign,
                                                     const std::string& time,
                                                     const std::string& previousToken,
                                                     const std::string& userCode) {
    // Clients that sign in within the same second send the same body (the
    // signature covers token, time and secret only): one client's threads
    // that found it signed out, or separate installations starting together.
    // Each gets a session of its own, for a few twins within the twin
    // window; a captured body replayed later, or more often, opens nothing.
    const std::string key = "connect:" + sign;
    // The lock makes the twin count, the closing of the previous token and the opening of the new
    // session one step for concurrent sign-ins.
    platform::TMutexLock guard(FConnectLock);
    // kSignInsPerSignature is passed as the number of uses this key may have, where signed
    // requests pass no count.
    if (FReplays.Use(key, *ParseLocalTime(time), LocalCivilNow(), kSignInsPerSignature) ==
        ReplayVerdict::Replay) {
        return std::nullopt;
    }
    if (!previousToken.empty()) {
        FSessions.Close(previousToken);  // a reconnect replaces the caller's previous sign-in
    }
    return FSessions.Open(userCode);
}

FireReply DataServer::DisConnect(const FireRequest& request) {
    const Json body = ParseJsonObject(request.body, kRequestBodySubject);
    // DisConnect is a signed route, so CheckSignature has already set the session; a caller can
    // close only its own token.
    if (!EqualInConstantTime(JsonText(body, "Token"), request.session->token)) {
        return FireReply::Fail("只能断开本连接的token");
    }
    FSessions.Close(request.session->token);
    return FireReply::Ok("");
}

}  // namespace tessaro::dataserver
