#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/HttpTransfer.h"
#include "platform/Mutex.h"

namespace tessaro::platform {
namespace {

struct Transfer {
    CURL* curl = nullptr;
    HttpResponse response;
    std::size_t limit = 0;
    bool overflow = false;
    const std::function<bool(const HttpBodyPiece&)>* sink = nullptr;
    const std::atomic<bool>* abortWhen = nullptr;
    bool aborted = false;
    // What the body sink threw: held until libcurl has ended the transfer,
    // as an exception must never unwind through libcurl (its handle and the
    // pooled connection would be left in the middle of a transfer).
    std::exception_ptr sinkError;
};

// libcurl calls this about once a second even while nothing arrives.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->abortWhen->load()) {
        transfer->aborted = true;
        return 1;
    }
    return 0;
}

std::size_t ToSink(Transfer& transfer, const char* data, std::size_t bytes) {
    HttpBodyPiece piece;
    piece.bytes = std::string_view(data, bytes);
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    piece.status = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    piece.contentLength = length;
    piece.headers = &transfer.response.headers;
    try {
        if ((*transfer.sink)(piece)) {
            return bytes;
        }
        transfer.aborted = true;
    } catch (...) {
        transfer.sinkError = std::current_exception();
    }
    return 0;
}

// A body of known length is received into one allocation instead of a
// string that grows by copying; the length is the server's word, so it is
// held to the response limit.
void ReserveAnnouncedBody(Transfer& transfer) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) {
        transfer.response.body.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(length), transfer.limit)));
    }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->sink != nullptr) {
        return ToSink(*transfer, data, bytes);
    }
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->overflow = true;
        return 0;
    }
    if (transfer->response.body.empty()) {
        ReserveAnnouncedBody(*transfer);
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Keeps the status line and headers of the last response only (a redirect or
// an interim 1xx response starts a new set).
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();
        const auto firstSpace = line.find(' ');
        const auto secondSpace = line.find(' ', firstSpace + 1);
        transfer->response.reason = secondSpace == std::string_view::npos
                                        ? ""
                                        : std::string(Trim(line.substr(secondSpace + 1)));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(Trim(line.substr(0, colon)),
                                                Trim(line.substr(colon + 1)));
    }
    return bytes;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// DNS answers and TLS sessions, shared by every handle of the process with
// one lock per kind of data. The connection cache is deliberately not shared
// this way: libcurl does not support a shared connection cache used from
// concurrent threads (a known libcurl bug); connections stay with the idle
// handles of HandlePool instead.
class SharedCaches {
  public:
    SharedCaches() : FShare(curl_share_init()) {
        if (FShare == nullptr) {
            return;  // requests then run without shared caches
        }
        curl_share_setopt(FShare, CURLSHOPT_USERDATA, this);
        curl_share_setopt(FShare, CURLSHOPT_LOCKFUNC, &Lock);
        curl_share_setopt(FShare, CURLSHOPT_UNLOCKFUNC, &Unlock);
        curl_share_setopt(FShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(FShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* Handle() const { return FShare; }

  private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedCaches*>(user)->FLocks.at(data).lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SharedCaches*>(user)->FLocks.at(data).unlock();
    }

    CURLSH* FShare;
    // Plain mutexes: libcurl takes and gives them up in separate callbacks,
    // which the lock analysis cannot pair.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> FLocks;
};

// Handles of finished requests, each with the live connections it made.
// A request takes one (or a new one when none is idle), so that no handle is
// ever used by two threads at once; sequential requests to one server thus
// travel over one connection, and concurrent ones over as many as run at once.
class HandlePool {
  public:
    // Beyond this many idle handles, finished ones are released.
    static constexpr std::size_t kMaxIdle = 16;

    CurlHandle Take() EXCLUDES(FLock) {
        {
            TMutexLock guard(FLock);
            if (!FIdle.empty()) {
                CurlHandle handle = std::move(FIdle.back());
                FIdle.pop_back();
                return handle;
            }
        }
        return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
    }

    // Keeps the handle for the next request. Its options are reset first:
    // they point into the finished request's memory, and the next request
    // starts from libcurl's defaults as on a new handle.
    void Give(CurlHandle handle) EXCLUDES(FLock) {
        curl_easy_reset(handle.get());
        TMutexLock guard(FLock);
        // The most recently used handle is taken first: its connection is
        // the likeliest to be still open.
        if (FIdle.size() < kMaxIdle) {
            FIdle.push_back(std::move(handle));
        }
        // Else the handle is released here: a surplus after a burst of
        // concurrent requests.
    }

  private:
    TMutex FLock;
    std::vector<CurlHandle> FIdle GUARDED_BY(FLock) = [] {
        std::vector<CurlHandle> idle;
        idle.reserve(kMaxIdle);  // Give, called from a destructor, never allocates
        return idle;
    }();
};

// Both live as long as the process: requests of detached worker threads may
// still run while static objects are destroyed at exit.
SharedCaches& Caches() {
    static auto* caches = new SharedCaches;
    return *caches;
}
HandlePool& Pool() {
    static auto* pool = new HandlePool;
    return *pool;
}

// A handle taken from the pool for one request and given back afterwards,
// unless the request enabled cookies: cookies belong to that request alone,
// so its handle is released with them.
class PooledHandle {
  public:
    explicit PooledHandle(bool keep) : FHandle(Pool().Take()), FKeep(keep) {}
    ~PooledHandle() {
        if (FHandle && FKeep) {
            Pool().Give(std::move(FHandle));
        }
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return FHandle.get(); }

  private:
    CurlHandle FHandle;
    bool FKeep;
};

void ApplyProxy(CURL* curl, const HttpRequest& request) {
    if (!request.hasProxy) {
        // Proxy settings come from the component only, never from the environment.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    const HttpProxy& proxy = request.proxy;
    if (!proxy.url.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str());
        return;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.host.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
}

void ApplyTls(CURL* curl, const HttpRequest& request) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    }
}

// The list must outlive the transfer.
CurlList ApplyHeaders(CURL* curl, const HttpRequest& request) {
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    return CurlList(headers, &curl_slist_free_all);
}

using CurlMime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// The form must outlive the transfer.
CurlMime ApplyForm(CURL* curl, const HttpRequest& request) {
    CurlMime form(curl_mime_init(curl), &curl_mime_free);
    for (const HttpFormPart& part : request.formParts) {
        curl_mimepart* field = curl_mime_addpart(form.get());
        curl_mime_name(field, part.name.c_str());
        const CURLcode rc = part.filePath.empty()
                                ? curl_mime_data(field, part.value.data(), part.value.size())
                                : curl_mime_filedata(field, part.filePath.c_str());
        if (rc != CURLE_OK) {
            throw HttpError("the form field " + part.name +
                            " cannot be sent: " + curl_easy_strerror(rc));
        }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form.get());
    return form;
}

void ApplyMethod(CURL* curl, const HttpRequest& request) {
    if (request.method == "POST" && !request.formParts.empty()) {
        return;  // ApplyForm
    }
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    return HeaderValue(headers, name);
}

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (EqualIgnoringAsciiCase(key, name)) {
            return value;
        }
    }
    return {};
}

std::string EncodeUrlForTransport(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unsafe = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' ||
                            c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
        if (unsafe) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string EncodeFormField(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

namespace detail {

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyTransfer::State {
    Transfer transfer;
    char errorText[CURL_ERROR_SIZE] = {};
    CurlList headerList{nullptr, &curl_slist_free_all};
    CurlMime form{nullptr, &curl_mime_free};
};

EasyTransfer::EasyTransfer(CURL* h, const HttpRequest& request)
    : FState(std::make_unique<State>()) {
    Transfer& transfer = FState->transfer;
    transfer.curl = h;
    transfer.limit = request.maxResponseBytes;
    if (request.onBody) {
        transfer.sink = &request.onBody;
    }
    // A streamed body arrives in larger pieces: fewer calls and writes for
    // the large files that are streamed. Handles are reused, so set both ways.
    const long piece =
        request.bodyPieceBytes > 0
            ? static_cast<long>(std::clamp<std::size_t>(request.bodyPieceBytes, 1024, 512 << 10))
        : request.onBody ? 512L << 10
                         : long{CURL_MAX_WRITE_SIZE};
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, piece);
    transfer.abortWhen = request.abortWhen;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, request.abortWhen != nullptr ? 0L : 1L);
    if (request.abortWhen != nullptr) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }

    const std::string url = EncodeUrlForTransport(request.url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, Caches().Handle());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, FState->errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    // A reply that stalls (less than one byte per second) for the response
    // time-out ends the request.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (request.responseTimeoutMs + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    ApplyTls(h, request);
    if (request.allowCookies) {
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    }
    ApplyProxy(h, request);

    FState->headerList = ApplyHeaders(h, request);
    ApplyMethod(h, request);
    if (request.method == "POST" && !request.formParts.empty()) {
        FState->form = ApplyForm(h, request);
    }
}

EasyTransfer::~EasyTransfer() = default;

HttpResponse EasyTransfer::Finish(CURLcode result) {
    Transfer& transfer = FState->transfer;
    if (transfer.sinkError) {
        std::rethrow_exception(transfer.sinkError);
    }
    if (transfer.aborted) {
        throw HttpAborted();
    }
    if (transfer.overflow) {
        throw HttpError("the reply is larger than " + std::to_string(transfer.limit) + " bytes");
    }
    if (result != CURLE_OK) {
        throw HttpError(FState->errorText[0] != '\0' ? FState->errorText
                                                     : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace detail

HttpResponse HttpSend(const HttpRequest& request) {
    detail::InitCurlOnce();
    const PooledHandle curl(!request.allowCookies);
    if (curl.get() == nullptr) {
        throw HttpError("could not create an HTTP client");
    }
    detail::EasyTransfer transfer(curl.get(), request);
    return transfer.Finish(curl_easy_perform(curl.get()));
}

}  // namespace tessaro::platform
