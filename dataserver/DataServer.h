// tessaro-dataserver: the reference data server that stands in the remote
// data server's place. It speaks the client library's wire protocol: signed
// URLs, UTF-8 or zlib-compressed UTF-16LE bodies both ways, and the result
// envelope on every "fire/" reply.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dataserver/BodyLimits.h"
#include "dataserver/FileDigests.h"
#include "dataserver/ReplayGuard.h"
#include "dataserver/ResultFolder.h"
#include "dataserver/ServerCache.h"
#include "dataserver/ServerDatabase.h"
#include "dataserver/ServerSettings.h"
#include "dataserver/ServerTransactions.h"
#include "dataserver/SessionStore.h"
#include "platform/Mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessaro::dataserver {

// How refusals of a request's JSON name it.
inline constexpr std::string_view kRequestBodySubject = "the request body";

// A request body as it came, for a route that reads it as a stream instead
// of holding it decoded: zlib-compressed UTF-16LE when `zlib`, else UTF-8
// (not yet checked), inflating to at most `inflatedLimit` bytes.
struct EncodedBody {
    std::string_view bytes;
    bool zlib = false;
    std::size_t inflatedLimit = 0;
};

// A decoded request on a "fire/" path.
struct FireRequest {
    std::string path;                    // without the leading "/", e.g. "fire/author/Connect"
    std::string body;                    // the request text, UTF-8; empty when `encoded` is set
    std::optional<EncodedBody> encoded;  // set for a route that streams its body
    std::string peer;
    std::string host;                // the request's Host header
    std::optional<Session> session;  // the signed-in caller of a signed route
};

// What a handler answers; the server wraps it in the result envelope.
struct FireReply {
    bool ok = false;
    std::string out;  // "ResultOut"
    std::string msg;  // "ResultMsg"
    // When set, answers the request itself instead of the envelope (a file
    // sent as it is).
    std::function<void(const httplib::Request&, httplib::Response&)> raw{};
    // Sent as UTF-8 even to a caller that accepts zlib: Base64 file data
    // does not shrink, and compressing it would cost most of the time.
    bool uncompressed{false};

    static FireReply Ok(std::string out) { return {true, std::move(out), ""}; }
    static FireReply Fail(std::string msg) { return {false, "", std::move(msg)}; }
};

using FireHandler = std::function<FireReply(const FireRequest&)>;

// A route outside "fire/" answers a JSON object of its own form instead of
// the envelope; its refusal turns a failure text into that form.
using ObjectHandler = std::function<std::string(const FireRequest&)>;
using ObjectRefusal = std::function<std::string(const std::string& msg)>;
// Answers a request on an object route that carries no signature at all, or
// declines it (nothing), which refuses it as unsigned.
using UnsignedHandler = std::function<std::optional<std::string>(const FireRequest&)>;
// Answers a GET or HEAD itself, status and body included.
using FileHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class DataServer {
  public:
    explicit DataServer(ServerSettings settings);
    ~DataServer();
    DataServer(const DataServer&) = delete;
    DataServer& operator=(const DataServer&) = delete;

    // Binds the listening socket; returns the port (a free one when the
    // settings ask for 0). Throws std::runtime_error when binding fails.
    int Bind();
    // Serves until Stop(); call after Bind().
    void Run();
    // Bind() and Run() on a thread of its own.
    void Start();
    void Stop();
    int Port() const { return FPort; }

    // Adds a handler for a "fire/" path. Signed routes are refused unless
    // their URL signature checks out; the connect route alone is unsigned,
    // as it authenticates itself in its body.
    void AddFireRoute(const std::string& path, FireHandler handler, bool isSigned = true);
    // Adds a "fire/" route whose caller is named by a known token and a time
    // within tolerance alone, without a signature (the file paths). With
    // `streamsBody` its handler gets the body as it came (`encoded`).
    void AddTokenRoute(const std::string& path, FireHandler handler, bool streamsBody = false);

    // Adds a signed POST route outside "fire/" (e.g. "/data/api") whose
    // replies have their own form: a refused signature, an undecodable body
    // or a handler's exception is answered with `refuse`.
    void AddObjectRoute(const std::string& path, ObjectHandler handler, ObjectRefusal refuse);

    // Lets `handler` answer the requests on the object route `path` whose
    // URL holds none of token, time and sign. Their bodies are bounded like
    // the small services'.
    void AllowUnsigned(const std::string& path, UnsignedHandler handler);

    // Adds an unsigned GET and HEAD route for the paths matching `pattern` (a
    // regular expression over the decoded path).
    void AddFileRoute(const std::string& pattern, FileHandler handler);

    // Runs `work` on the connection of a request: inside the server
    // transaction `tranId` names, or on the shared connection when it is empty.
    void RunDatabase(const std::string& tranId, const std::function<void(sqlite3*)>& work);

    // Where request log lines go (stdout by default); never given secrets.
    void SetLogSink(std::function<void(const std::string&)> sink) EXCLUDES(FLogLock);

    const ServerSettings& Settings() const { return FSettings; }
    SessionStore& Sessions() { return FSessions; }
    ServerDatabase& Database() { return FDatabase; }
    ServerCache& Cache() { return FCache; }
    ServerTransactions& Transactions() { return FTransactions; }
    FileDigests& Digests() { return FDigests; }

    // Stores a result snapshot as the archive "firedata/<guid>.zip" holding
    // "<guid>.data", for one download; returns the guid.
    std::string PublishResultFile(const std::string& snapshot) EXCLUDES(FResultFilesLock);

  private:
    struct Route {
        FireHandler handler;
        bool isSigned = true;
        bool tokenOnly = false;  // signed by token and time, without "sign"
        bool streamsBody = false;
    };

    void AddAuthorRoutes();
    bool AdmitBeforeBody(const httplib::Request& request, httplib::Response& response);
    std::optional<std::string> RefusalBeforeBody(const httplib::Request& request);
    void SendRefusal(const httplib::Request& request, httplib::Response& response,
                     const std::string& msg);
    BodyLimits LimitsOf(const httplib::Request& request) const;
    std::optional<std::string> AnswerUnsigned(const httplib::Request& request,
                                              const FireRequest& fire);
    void ServeResultFile(const httplib::Request& request, httplib::Response& response);
    void HandleFire(const httplib::Request& request, httplib::Response& response);
    FireReply Dispatch(const httplib::Request& request, FireRequest& fire);
    std::optional<std::string> CheckCaller(const httplib::Request& request,
                                           std::optional<Session>& session,
                                           bool signRequired = true);
    std::optional<std::string> CheckSignature(const httplib::Request& request,
                                              const std::string& body,
                                              std::optional<Session>& session);
    bool TimeWithinTolerance(const std::string& time) const;
    void SendReply(const httplib::Request& request, httplib::Response& response, std::string text,
                   bool mayCompress = true);
    void Log(const std::string& line) EXCLUDES(FLogLock);
    void LogRequest(const std::string& peer, const std::string& path, const std::string& outcome,
                    std::size_t requestBytes, std::size_t replyBytes,
                    std::chrono::steady_clock::time_point started);

    FireReply Connect(const FireRequest& request);
    // The new session a connect with this signature gets, or none for a
    // replay.
    std::optional<Session> SessionForConnect(const std::string& sign, const std::string& time,
                                             const std::string& previousToken,
                                             const std::string& userCode);
    FireReply DisConnect(const FireRequest& request);

    ServerSettings FSettings;
    SessionStore FSessions;
    ServerDatabase FDatabase;
    ServerCache FCache;
    ServerTransactions FTransactions;
    FileDigests FDigests;
    ReplayGuard FReplays;
    platform::TMutex FConnectLock;  // a connect and its twins agree on one session
    std::unique_ptr<ResultFolder> FResultFiles;
    platform::TMutex FResultFilesLock;  // guards the files in FResultFiles: each is fetched once
    std::unique_ptr<httplib::Server> FServer;
    std::map<std::string, Route> FRoutes;
    std::map<std::string, ObjectRefusal> FObjectRefusals;      // by path, e.g. "/data/api"
    std::map<std::string, UnsignedHandler> FUnsignedHandlers;  // by path
    int FListenSocket = -1;
    platform::TMutex FLogLock;  // also keeps the lines whole
    std::function<void(const std::string&)> FLogSink GUARDED_BY(FLogLock);
    std::thread FThread;
    std::atomic<bool> FRunEnded{false};
    int FPort = 0;
};

}  // namespace tessaro::dataserver
