// TFireConnection: the single gateway of the program to the remote data
// server. It signs in, signs every request URL and posts JSON bodies, plain
// UTF-8 when short and zlib-compressed UTF-16LE when long.
//
// One instance is shared by the main thread, the timer ticks and the download
// workers: every text that calls read or write is guarded by one mutex, and
// each request builds its own HTTP request; the platform's HTTP client keeps
// finished connections open for the next request.
//
// A server that restarts forgets every sign-in. A reply that refuses the
// token as unknown makes the component inactive, so that its owner, which
// signs in again while the component is inactive, recovers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireNetHttpClient.h"
#include "fire/FireValue.h"
#include "platform/AsyncHttp.h"
#include "platform/HttpClient.h"
#include "platform/Lifeline.h"
#include "platform/MainThreadDispatcher.h"
#include "platform/Mutex.h"

namespace tessaro {

class TFireMemTable;
class TFireQuery;

// A parameter of a raw statement; raw statements send only name and value.
struct TDataParam {
    std::string FParamName;
    TFireValue FParamValue;
    bool FParamOut = false;
    int FParamFieldType = 0;
    int FParamType = 0;
};
using pDataParam = TDataParam*;

// A statement sent as it is (not encoded), owned by the caller.
struct TOneRawSQL {
    std::string FTranID;
    std::string FZTCode;  // empty: the connection's main database
    std::string FRawSQL;
    std::vector<pDataParam>* FParams = nullptr;  // may be absent
    int FMaxCount = -1;
    bool FMustOne = false;
    int FRowsAffected = 0;  // out
};
using pOneRawSQL = TOneRawSQL*;

// The two kinds of message the messaging service forwards.
enum class TWechatMsgType { FrMsg, FrTemplateMsg };

class TFireConnection {
  public:
    // Raised with the new text whenever ErrMsg is assigned, on the assigning
    // thread; handlers must be safe to call from worker threads.
    using TOnErrMsg = std::function<void(const std::string& ErrMsg)>;

    // Bodies longer than this (in UTF-16 code units) are sent compressed.
    static constexpr std::size_t kPlainBodyLimit = 1024;
    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kResponseTimeoutMs = 180000;

    // `name` is the component name used in error texts.
    explicit TFireConnection(std::string name = "");
    // Ends the asynchronous requests under way; none of their completions
    // touches the connection or its queries afterwards.
    ~TFireConnection();
    TFireConnection(const TFireConnection&) = delete;
    TFireConnection& operator=(const TFireConnection&) = delete;

    // Properties.
    const std::string& Name() const { return FName; }
    bool IsHttps() const;
    void SetIsHttps(bool value);
    std::string Url() const;
    std::string Token() const;
    void SetToken(std::string value);
    std::string ServerHost() const;
    void SetServerHost(std::string value);
    int ServerPort() const;
    void SetServerPort(int value);
    std::string ConnectSecretkey() const;
    void SetConnectSecretkey(std::string value);
    std::string UserCode() const;
    void SetUserCode(std::string value);
    bool Active() const;
    std::string MainDatabaseCode() const;
    void SetMainDatabaseCode(std::string value);
    std::string ErrMsg() const;
    void SetErrMsg(const std::string& value) EXCLUDES(FLock);
    std::string ProxyUrl() const;
    void SetProxyUrl(std::string value);
    std::string ProxyHost() const;
    void SetProxyHost(std::string value);
    int ProxyPort() const;
    void SetProxyPort(int value);
    std::string ProxyUser() const;
    void SetProxyUser(std::string value);
    std::string ProxyPass() const;
    void SetProxyPass(std::string value);
    // PEM file of the certificate authorities trusted for HTTPS instead of the
    // system's trust store; empty (the default) trusts the system's store.
    // An addition for deployments whose server carries a certificate of their
    // own authority (or a self-signed one): the certificate and host name are
    // still verified, against this file.
    std::string CaFile() const;
    void SetCaFile(std::string value);
    void SetOnErrMsg(TOnErrMsg handler);
    // Upper bound of a reply body, raw and inflated, so that a broken or
    // hostile peer cannot exhaust memory.
    std::size_t MaxReplySize() const;
    void SetMaxReplySize(std::size_t bytes);

    // Signs in; true when the server handed out a token.
    bool DoConnect();
    // Signs out when active; changes nothing unless the server confirms.
    void DisConnect();
    // Posts QPostData to QAPIUrl (signed); true when a 200 reply was received
    // and decoded into QResultData.
    bool Post(std::string& QResultData, const std::string& QAPIUrl, const std::string& QPostData);
    // Plain GET of QAPIUrl as given, no signature.
    bool Get(std::string& QResultData, const std::string& QAPIUrl);
    // Post to a path of the caller's below Url.
    bool PostCust(std::string& QResultData, const std::string& QPostData,
                  const std::string& QHTTPRoot, const std::string& QMethodName);

    // Reads a parameter text into a new object: "cache", "cacheout",
    // "notice", "pagesize", "pageindex", "pagerefresh" and "ztcode" become
    // top-level members, every other name (lower case) a member of
    // "ModuleParam"; all values are strings.
    Json ParamToJson(const std::string& Param) const;

    // Dataset exchange. A null entry stands for an object that is no query.
    // Fetches the result sets of all queries in one request.
    bool OpenDatas(const std::vector<TFireQuery*>& QOpenDatas);
    // Fetches a result set handed out as a file ("filestream").
    bool DownloadFireData(std::string& QOutStream, const std::string& QFileGuid);
    // Saves the change log of one query; the error text goes to its DataInfo's ErrMsg.
    bool SaveData(TFireQuery* Sender);
    // Saves the change logs of several queries in one request.
    bool SaveDatas(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg);
    // Runs every query's statement and saves the change logs of the open ones.
    bool SaveDataAll(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg);
    // The query's database code, or the connection's main one when empty.
    std::string GetZTCode(const TFireQuery& query) const;
    std::string GetZTCode(const std::string& code) const;
    bool DoOpenDatas(const std::vector<TFireQuery*>& QOpenDatas, const std::string& QPostData);
    bool LoadDatasResult(const std::vector<TFireQuery*>& QOpenDatas,
                         const std::vector<bool>& QMergeFlags, std::string& QErrMsg,
                         const std::string& QResultData);

    // Commands and transactions ("fire/datahelp/..." and the module API).
    bool ExecDML(TFireQuery* Sender);
    bool ExecDMLs(const std::vector<TFireQuery*>& QDataSets, std::string& QErrMsg);
    bool ExecDMLs(const std::vector<pOneRawSQL>& QRawSQLList, std::string& QErrMsg);
    bool ExecQuerySQL(TFireQuery* Sender);
    bool ExecStored(TFireQuery* Sender);
    bool ExecStored(const std::vector<TFireQuery*>& QObjectArray, const std::string& StoreProcName,
                    const std::string& Param);
    bool ExecSciprt(TFireQuery* Sender);
    bool ExecSciprt(const std::string& QZTCode, const std::string& QScript, std::string& QErrMsg);
    // Module API pass-through: the raw reply in QResultData.
    bool ExecAPI(std::string& QResultData, const std::string& QPostData);
    // Module API filling the queries with the reply's result sets.
    bool ExecAPI(const std::vector<TFireQuery*>& QObjectArray, const std::string& ModuleCode,
                 const std::string& ModuleParam);
    bool ExecApiDML(std::string& QResultData, const std::string& QPostData);
    // Design-time preview: the snapshot of the first 50 rows, or empty.
    std::string DesignOpen(TFireQuery* Sender);
    bool TranStar(std::string& QTranID, std::string& QErrMsg, const std::string& QZTCode);
    bool TranCommit(const std::string& QTranID, std::string& QErrMsg);
    bool TranRollback(const std::string& QTranID, std::string& QErrMsg);
    bool DoExecStored(const std::vector<TFireQuery*>& QObjectArray, const std::string& QPostData);
    bool DoExecAPI(const std::vector<TFireQuery*>& QObjectArray, const std::string& QPostData);

    // Server cache, notices and small services.
    std::string CacheData(const std::string& Key);                   // read
    bool CacheData(const std::string& Key, const std::string& Val);  // add
    std::int64_t CacheTimes(const std::string& Key);
    bool CacheExpire(const std::string& cachekey);
    bool NoticeWs(const std::string& NoticeList, const std::string& NoticeMsg);
    bool WeChatSendMsg(const std::string& AJson, std::string& QErrMsg, TWechatMsgType AMsgType);
    std::string GetTemplateList(const std::string& AJson, std::string& QErrMsg);
    std::string GetUserInfo(const std::string& AJson, std::string& QErrMsg);
    std::string GetUserList(const std::string& AJson, std::string& QErrMsg);
    std::string GetMenuList(const std::string& AJson, std::string& QErrMsg);
    std::string GetZtlist();
    std::int64_t GetInt64();
    std::string GetGUID();
    // The server's clock; the local clock while not connected.
    std::chrono::system_clock::time_point GetServerTime();
    std::chrono::system_clock::time_point ServerTime() { return GetServerTime(); }
    // A time-ordered 64-bit identifier as decimal text.
    std::string GetSnowID() EXCLUDES(FSnowLock);
    // The 10-bit worker number of GetSnowID (0 to 1023).
    int SnowWorkerId() const;
    void SetSnowWorkerId(int value);

    // Asynchronous requests. Their completions run on the main thread
    // through this dispatcher, which must outlive the connection's requests
    // (they end at the latest with the connection); without a dispatcher
    // nothing asynchronous starts.
    platform::TMainThreadDispatcher* Dispatcher() const;
    void SetDispatcher(platform::TMainThreadDispatcher* dispatcher);
    // Outcome of an asynchronous fetch: success and a text.
    using TAsynCallback = std::function<void(bool QSuccess, const std::string& QMsg)>;
    // Posts QPostData (signed, never compressed) and returns at once; CallProc
    // runs on the main thread when the request ends. False only without a
    // dispatcher.
    bool PostAsyn(const std::string& QAPIUrl, const std::string& QPostData,
                  TFireNetHttpClient::TCallProc CallProc);
    // Fetches the queries' result sets without blocking; QCallBack runs once
    // the rows are loaded or refused, never after a failed request. The
    // queries stay closed and untouched by the caller until then. The handle
    // (null when refused at once) ends after the completion has run.
    TFireHttpHandlePtr OpenDataAsyn(TFireQuery* Sender, TAsynCallback QCallBack);
    TFireHttpHandlePtr OpenDatasAsyn(const std::vector<TFireQuery*>& QObjectList,
                                     TAsynCallback QCallBack);

    // Remote file transfer ("fire/file/..."): a remote file is a virtual path
    // (a storage area of the server) and a name within it. The calls send the
    // current Token (none signs in). All but FileIsExists let a transport
    // failure (platform::HttpError) reach the caller.
    // Progress of a chunk transfer: total size, position, end reached, error.
    using TFileProgress = std::function<void(std::int64_t QTotalSize, std::int64_t QPosition,
                                             bool QEnd, const std::string& QErrMsg)>;
    // True when the server says the file exists.
    bool FileIsExists(std::string& QErrmsg, const std::string& QVirtualPath,
                      const std::string& QRemoteFile);
    // The whole file into QOutStream (bounded by MaxReplySize).
    bool DownloadFile(std::string& QOutStream, std::string& QErrMsg,
                      const std::string& QVirtualPath, const std::string& QRemoteFile);
    // The file into QLocalFile in chunks of QChunkBlock (at least 2) bytes,
    // each overlapping the previous one by a byte; on success the local file
    // holds exactly the remote bytes.
    bool DownloadChunkFile(std::string& QErrMsg, const std::string& QVirtualPath,
                           const std::string& QRemoteFile, const std::string& QLocalFile,
                           std::int64_t QChunkBlock, const TFileProgress& CallProc);
    bool UploadFile(std::string& QErrMsg, const std::string& QVirtualPath,
                    const std::string& QRemoteFile, const std::string& QLocalFile);
    bool UploadChunkFile(std::string& QErrMsg, const std::string& QVirtualPath,
                         const std::string& QRemoteFile, const std::string& QLocalFile,
                         std::int64_t QChunkBlock, const TFileProgress& CallProc);
    bool DeleteFile(const std::string& QVirtualPath, const std::string& QRemoteFile,
                    std::string& QErrMsg);

    // Routines of the client library's operations.
    // True when active, else reconnects once.
    bool CheckConnect();
    // The URL with "token", "time" and "sign" appended.
    std::string SignUrl(const std::string& url, const std::string& body) const;
    // The URL with "token" and "time" appended, no signature.
    std::string TokenUrl(const std::string& url) const;
    // Applies the proxy properties to a request.
    void SetProxy(platform::HttpRequest& request) const EXCLUDES(FLock);

  private:
    struct TAsynOpenWork;
    TFireHttpHandlePtr StartAsyn(const std::string& QAPIUrl, const std::string& QPostData,
                                 TFireNetHttpClient::TCallProc CallProc);
    TFireHttpHandlePtr DoOpenDatasAsyn(const std::vector<TFireQuery*>& QObjectList,
                                       TAsynCallback QCallBack, const std::string& QPostData);
    void CompleteOpenDatasAsyn(TAsynOpenWork& work, platform::HttpResponse* AResponse,
                               const std::string& AText);
    bool RunCommand(const char* path, const Json& body, std::string& error, std::string& out);
    platform::HttpResponse SendFileRequest(const char* path, const std::string& body,
                                           bool mayCompress);
    bool ConnectedOrReconnected();
    bool RequireActive(std::string& QErrMsg);
    void ReportCommandFailure(const std::vector<TFireQuery*>& queries, const std::string& text);
    bool EndTransaction(const std::string& QTranID, std::string& QErrMsg, const char* mode);
    std::optional<Json> PostCacheFamily(const std::string& path, const Json& body);
    std::string WeChatQuery(const char* path, const std::string& AJson, std::string& QErrMsg);
    std::optional<std::string> FuncResult(const char* path);

    struct SignState {
        std::string token;
        std::string privateKey;
        std::string secret;
    };
    SignState ReadSignState() const EXCLUDES(FLock);
    static std::string SignWith(const SignState& state, const std::string& url,
                                const std::string& body);
    void ForgetRefusedSignIn(const std::string& tokenSent, const std::string& url,
                             const std::string& reply);
    std::string BuildUrl() const EXCLUDES(FLock);
    std::string DecodeReply(platform::HttpResponse& response) const;
    bool Send(std::string& QResultData, platform::HttpRequest& request);

    const std::string FName;
    mutable platform::TMutex FLock;
    bool FIsHttps GUARDED_BY(FLock) = false;
    std::string FUrl GUARDED_BY(FLock);
    std::string FToken GUARDED_BY(FLock);
    std::string FPrivateKey GUARDED_BY(FLock);
    std::string FServerHost GUARDED_BY(FLock) = "127.0.0.1";
    int FServerPort GUARDED_BY(FLock) = 9090;
    std::string FConnectSecretkey GUARDED_BY(FLock);
    std::string FUserCode GUARDED_BY(FLock);
    bool FActive GUARDED_BY(FLock) = false;
    std::string FMainDatabaseCode GUARDED_BY(FLock);
    std::string FErrMsg GUARDED_BY(FLock);
    std::string FProxyUrl GUARDED_BY(FLock);
    std::string FProxyHost GUARDED_BY(FLock);
    int FProxyPort GUARDED_BY(FLock) = 0;
    std::string FProxyUser GUARDED_BY(FLock);
    std::string FProxyPass GUARDED_BY(FLock);
    std::string FCaFile GUARDED_BY(FLock);
    TOnErrMsg FOnErrMsg GUARDED_BY(FLock);
    std::size_t FMaxReplySize GUARDED_BY(FLock) = std::size_t{256} << 20;
    platform::TMainThreadDispatcher* FDispatcher GUARDED_BY(FLock) = nullptr;
    std::optional<std::chrono::system_clock::time_point> FServerTime GUARDED_BY(FLock);
    int FSnowWorkerId GUARDED_BY(FLock) = 0;
    platform::TMutex FSnowLock;  // one generator, many threads: one at a time
    long long FSnowLastTimestamp GUARDED_BY(FSnowLock) = 0;
    int FSnowSequence GUARDED_BY(FSnowLock) = 0;
    // Completions reach the connection through it; cut when the connection ends.
    const std::shared_ptr<platform::TLifeline> FLifeline = std::make_shared<platform::TLifeline>();
    // Last, so that its requests end before anything else of the connection.
    platform::TAsyncHttp FAsyncHttp;
};

// Loads a Base64 snapshot into the dataset and commits it.
void LoadBase64DataSet(const std::string& QBase64, TFireMemTable& QDataSet);

}  // namespace tessaro
