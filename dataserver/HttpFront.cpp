#include "dataserver/HttpFront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting read or write looks whether the server is stopping.
constexpr milliseconds kStopCheck{100};

// The name a Range field travels under through the library's parser. The
// library answers a Range it cannot parse with 416 before any handler runs,
// and applies the ones it can to every answer by its own rules (a range past
// the end gets a length it cannot send, many ranges multiply the answer), so
// it must never see one; the handlers get the field back under its own name
// (RestoreRangeFields). The name is as long as "Range", so a Range line
// meets the library's bound of a field line exactly as any other field does,
// and holds a character no field name may hold ("@"), so no conforming peer
// sends it; one that does has only spelled Range differently.
constexpr std::string_view kHiddenRange = "R@nge";
constexpr std::string_view kRangeField = "range:";

bool StartsIgnoringCase(std::string_view text, std::string_view prefix) {
    return platform::EqualIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// A field line of a request head, with a Range field renamed.
void HideRangeField(std::string& line) {
    if (StartsIgnoringCase(line, kRangeField)) {
        line.replace(0, kRangeField.size() - 1, kHiddenRange);
    }
}

bool IsBlankLine(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

void RestoreRangeFields(httplib::Request& request) {
    const std::string hidden(kHiddenRange);
    const auto [begin, end] = request.headers.equal_range(hidden);
    std::vector<std::string> values;
    for (auto field = begin; field != end; ++field) {
        values.push_back(field->second);
    }
    request.headers.erase(begin, end);
    for (std::string& value : values) {
        request.headers.emplace("Range", std::move(value));
    }
}

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof text);
    }
    return text;
}

int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

sockaddr_storage PeerOf(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_storage LocalOf(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// One connection's reads and writes on a non-blocking socket, optionally
// through TLS. Every read ends at the connection's deadline; every write
// waits at most the write time-out.
class FrontStream final : public httplib::Stream {
  public:
    FrontStream(int sock, SSL* ssl, const FrontOptions& options,
                const std::atomic<socket_t>& listening)
        : FSock(sock), FSsl(ssl), FOptions(options), FListening(listening) {}

    // A new request begins to arrive now: its head gets the header time-out.
    void BeginRequest() {
        FRequestStart = Clock::now();
        FDeadline = FRequestStart + FOptions.headerTimeout;
        FHeadBytesLeft = FOptions.maxHeadBytes;
        FInHead = true;
        FRequestLine = true;
        FLine.clear();
        FLineServed = 0;
    }
    void AllowBody() {
        FDeadline = FRequestStart + FOptions.requestTimeout;
        FHeadBytesLeft = SIZE_MAX;
    }

    // Waits up to `idle` for the next request of a kept-alive connection,
    // giving up early when `othersWaiting` says a connection waits for a worker.
    bool AwaitNextRequest(milliseconds idle, const std::atomic<std::size_t>& othersWaiting) {
        const auto end = Clock::now() + idle;
        while (!Buffered()) {
            if (othersWaiting > 0 || Clock::now() >= end || FListening == INVALID_SOCKET) {
                return false;
            }
            if (WaitFor(POLLIN, std::min(end, Clock::now() + kStopCheck))) {
                return true;
            }
        }
        return true;
    }

    bool Handshake() {
        for (;;) {
            const int rc = SSL_accept(FSsl);
            if (rc == 1) {
                return true;
            }
            if (!WaitForTls(SSL_get_error(FSsl, rc), FDeadline)) {
                return false;
            }
        }
    }

    bool is_readable() const override { return Buffered() || WaitFor(POLLIN, FDeadline); }
    bool is_writable() const override {
        return WaitFor(POLLOUT, Clock::now() + FOptions.writeTimeout);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (FInHead) {
            return ReadHead(ptr, size);
        }
        if (FBegin == FEnd && !Fill()) {
            return FEof ? 0 : -1;
        }
        const std::size_t n = std::min(size, FEnd - FBegin);
        if (n > FHeadBytesLeft) {
            return -1;  // a head longer than allowed
        }
        if (FHeadBytesLeft != SIZE_MAX) {
            FHeadBytesLeft -= n;
        }
        std::memcpy(ptr, FBuffer + FBegin, n);
        FBegin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + FOptions.writeTimeout;
        const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        for (;;) {
            if (FSsl != nullptr) {
                const int n = SSL_write(FSsl, ptr, chunk);
                if (n > 0) {
                    return n;
                }
                if (!WaitForTls(SSL_get_error(FSsl, n), deadline)) {
                    return -1;
                }
            } else {
                const ssize_t n = send(FSock, ptr, static_cast<size_t>(chunk), MSG_NOSIGNAL);
                if (n >= 0) {
                    return n;
                }
                if (!Retryable() || !WaitFor(POLLOUT, deadline)) {
                    return -1;
                }
            }
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        const sockaddr_storage address = PeerOf(FSock);
        ip = AddressText(address);
        port = PortOf(address);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        const sockaddr_storage address = LocalOf(FSock);
        ip = AddressText(address);
        port = PortOf(address);
    }
    socket_t socket() const override { return FSock; }

  private:
    bool Buffered() const {
        return FLineServed != FLine.size() || FBegin != FEnd ||
               (FSsl != nullptr && SSL_pending(FSsl) > 0);
    }

    // The head reaches the library one whole line at a time, so that a field
    // is renamed before the library parses it.
    ssize_t ReadHead(char* ptr, size_t size) {
        if (FLineServed == FLine.size() && !NextHeadLine()) {
            return FEof && FLine.empty() ? 0 : -1;
        }
        const std::size_t n = std::min(size, FLine.size() - FLineServed);
        std::memcpy(ptr, FLine.data() + FLineServed, n);
        FLineServed += n;
        if (FLineServed == FLine.size() && FHeadEnds) {
            FInHead = false;
        }
        return static_cast<ssize_t>(n);
    }

    // Takes the next line of the head, up to and with its line feed; false
    // at the end of the stream, on an error or time-out, or past the head's
    // bound.
    bool NextHeadLine() {
        FLine.clear();
        FLineServed = 0;
        while (FLine.empty() || FLine.back() != '\n') {
            if (FBegin == FEnd && !Fill()) {
                return false;
            }
            const char* begin = FBuffer + FBegin;
            const void* feed = std::memchr(begin, '\n', FEnd - FBegin);
            const std::size_t n =
                feed != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(feed) - begin) + 1
                    : FEnd - FBegin;
            if (n > FHeadBytesLeft) {
                return false;  // a head longer than allowed
            }
            FHeadBytesLeft -= n;
            FLine.append(begin, n);
            FBegin += n;
        }
        FHeadEnds = !FRequestLine && IsBlankLine(FLine);
        if (!FRequestLine) {
            HideRangeField(FLine);
        }
        FRequestLine = false;
        return true;
    }

    static bool Retryable() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

    // Reads what the peer has sent into the buffer; false at the end of the
    // stream (FEof), on an error, at the deadline or when the server stops.
    bool Fill() {
        FBegin = FEnd = 0;
        for (;;) {
            if (FSsl != nullptr) {
                const int n = SSL_read(FSsl, FBuffer, sizeof FBuffer);
                if (n > 0) {
                    FEnd = static_cast<std::size_t>(n);
                    return true;
                }
                const int error = SSL_get_error(FSsl, n);
                FEof = error == SSL_ERROR_ZERO_RETURN;
                if (!WaitForTls(error, FDeadline)) {
                    return false;
                }
            } else {
                const ssize_t n = recv(FSock, FBuffer, sizeof FBuffer, 0);
                if (n > 0) {
                    FEnd = static_cast<std::size_t>(n);
                    return true;
                }
                FEof = n == 0;
                if (n == 0 || !Retryable() || !WaitFor(POLLIN, FDeadline)) {
                    return false;
                }
            }
        }
    }

    bool WaitForTls(int error, Clock::time_point deadline) {
        if (error == SSL_ERROR_WANT_READ) {
            return WaitFor(POLLIN, deadline);
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            return WaitFor(POLLOUT, deadline);
        }
        ERR_clear_error();
        return false;
    }

    // Polls in short slices so that a stopping server is noticed.
    bool WaitFor(short events, Clock::time_point deadline) const {
        for (;;) {
            if (FListening == INVALID_SOCKET) {
                return false;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd item{FSock, events, 0};
            const int rc = poll(&item, 1, static_cast<int>(std::min(left, kStopCheck).count()));
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    int FSock;
    SSL* FSsl;
    const FrontOptions& FOptions;
    const std::atomic<socket_t>& FListening;
    Clock::time_point FRequestStart = Clock::now();
    Clock::time_point FDeadline = FRequestStart + FOptions.headerTimeout;
    std::size_t FHeadBytesLeft = FOptions.maxHeadBytes;
    char FBuffer[16 * 1024];
    std::size_t FBegin = 0;
    std::size_t FEnd = 0;
    bool FEof = false;
    // The request head being read: its current line and how much of it the
    // library has taken.
    bool FInHead = true;
    bool FRequestLine = true;
    bool FHeadEnds = false;
    std::string FLine;
    std::size_t FLineServed = 0;
};

// The connection this thread serves, for the pre-routing calls.
struct Connection {
    FrontStream* stream = nullptr;
    bool closeAfterReply = false;
};
thread_local Connection* tServing = nullptr;

// The library's thread pool, counting the connections that wait for a worker
// while every worker is busy. A connection queued while a worker is free is
// picked up at once, so it must not make kept-alive connections give up:
// under a burst of new connections that would close them one after another.
class WorkerPool final : public httplib::TaskQueue {
  public:
    explicit WorkerPool(std::size_t workers) : FWorkers(workers), FPool(workers) {}

    void enqueue(std::function<void()> fn) override {
        Count(+1, 0);
        FPool.enqueue([this, fn = std::move(fn)] {
            Count(-1, +1);
            fn();
            Count(0, -1);
        });
    }
    void shutdown() override { FPool.shutdown(); }

    const std::atomic<std::size_t>& Waiting() const { return FStarved; }

  private:
    void Count(int waiting, int busy) EXCLUDES(FLock) {
        platform::TMutexLock guard(FLock);
        FQueued += waiting;
        FBusy += busy;
        FStarved = FBusy >= static_cast<long>(FWorkers) ? static_cast<std::size_t>(FQueued) : 0;
    }

    const std::size_t FWorkers;
    platform::TMutex FLock;
    long FQueued GUARDED_BY(FLock) = 0;
    long FBusy GUARDED_BY(FLock) = 0;
    std::atomic<std::size_t> FStarved{0};
    httplib::ThreadPool FPool;
};

// Hands a server a counting pool of `workers`; `pool` follows the one the
// running server uses.
void UseWorkerPool(httplib::Server& server, std::size_t workers, std::atomic<WorkerPool*>& pool) {
    server.new_task_queue = [workers, &pool] {
        auto* created = new WorkerPool(workers);
        pool = created;
        return created;
    };
}

const std::atomic<std::size_t>& WaitingOf(const std::atomic<WorkerPool*>& pool) {
    static const std::atomic<std::size_t> kNone{0};
    const WorkerPool* current = pool;
    return current != nullptr ? current->Waiting() : kNone;
}

using ProcessRequest = std::function<bool(httplib::Stream&, bool closeConnection, bool& closed)>;

// Serves a connection's requests until it closes, the keep-alive count or
// time runs out or a request asks to close it. True when the last request
// was answered without reading its body.
bool ServeRequests(FrontStream& stream, const FrontOptions& options,
                   const std::atomic<std::size_t>& othersWaiting, const ProcessRequest& process) {
    Connection connection{&stream, false};
    tServing = &connection;
    for (std::size_t left = options.keepAliveMaxCount; left > 0; --left) {
        if (left != options.keepAliveMaxCount &&
            !stream.AwaitNextRequest(options.keepAliveTimeout, othersWaiting)) {
            break;
        }
        stream.BeginRequest();
        bool closed = false;
        if (!process(stream, left == 1, closed) || closed || connection.closeAfterReply) {
            break;
        }
    }
    tServing = nullptr;
    return connection.closeAfterReply;
}

void SetNonBlocking(int sock) {
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
}

// A reply goes out in more than one write (head, then body). Without this,
// the second write of a reply on a kept connection waits for the peer's
// delayed acknowledgement of the first: 40 ms per request.
void SetNoDelay(int sock) {
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void CloseSocket(int sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// A refusal answered before its body was read: closing with the body still
// arriving would reset the connection, and the peer, still sending, would
// see a broken pipe instead of the answer. So the answer is followed by the
// end of our side, and what the peer still sends is read and dropped until
// it closes too — at most 4 MiB and 2 s, so a peer cannot hold the worker.
void CloseAfterUnreadBody(int sock) {
    constexpr std::size_t kMaxDrainBytes = 4 << 20;
    constexpr auto kMaxDrainTime = std::chrono::seconds(2);
    shutdown(sock, SHUT_WR);
    const auto end = Clock::now() + kMaxDrainTime;
    char buffer[16 << 10];
    for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        pollfd item{sock, POLLIN, 0};
        if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    close(sock);
}

// Holds one of a peer's connection places for as long as it lives.
class PeerPlace {
  public:
    PeerPlace(PeerCounter& peers, std::string peer)
        : FPeers(peers), FPeer(std::move(peer)), FHeld(peers.Enter(FPeer)) {}
    ~PeerPlace() {
        if (FHeld) {
            FPeers.Leave(FPeer);
        }
    }
    PeerPlace(const PeerPlace&) = delete;
    PeerPlace& operator=(const PeerPlace&) = delete;
    bool Held() const { return FHeld; }

  private:
    PeerCounter& FPeers;
    std::string FPeer;
    bool FHeld;
};

class HttpFront final : public httplib::Server {
  public:
    explicit HttpFront(const FrontOptions& options)
        : FOptions(options), FPeers(options.maxConnectionsPerPeer) {
        UseWorkerPool(*this, options.workers, FPool);
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        const PeerPlace place(FPeers, AddressText(PeerOf(sock)));
        bool bodyUnread = false;
        if (place.Held()) {
            SetNonBlocking(sock);
            SetNoDelay(sock);
            FrontStream stream(sock, nullptr, FOptions, svr_sock_);
            bodyUnread =
                ServeRequests(stream, FOptions, WaitingOf(FPool),
                              [this](httplib::Stream& s, bool close, bool& closed) {
                                  return process_request(s, close, closed, RestoreRangeFields);
                              });
        }
        bodyUnread ? CloseAfterUnreadBody(sock) : CloseSocket(sock);
        return place.Held();
    }

    FrontOptions FOptions;
    PeerCounter FPeers;
    std::atomic<WorkerPool*> FPool{nullptr};
};

class HttpsFront final : public httplib::SSLServer {
  public:
    HttpsFront(const FrontOptions& options, const std::string& certFile, const std::string& keyFile)
        : httplib::SSLServer(certFile.c_str(), keyFile.c_str()),
          FOptions(options),
          FPeers(options.maxConnectionsPerPeer) {
        UseWorkerPool(*this, options.workers, FPool);
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        const PeerPlace place(FPeers, AddressText(PeerOf(sock)));
        SSL* ssl = place.Held() ? SSL_new(ssl_context()) : nullptr;
        if (ssl != nullptr) {
            SetNonBlocking(sock);
            SetNoDelay(sock);
            SSL_set_fd(ssl, sock);
            FrontStream stream(sock, ssl, FOptions, svr_sock_);
            if (stream.Handshake()) {
                ServeRequests(stream, FOptions, WaitingOf(FPool),
                              [this, ssl](httplib::Stream& s, bool close, bool& closed) {
                                  return process_request(s, close, closed,
                                                         [ssl](httplib::Request& request) {
                                                             request.ssl = ssl;
                                                             RestoreRangeFields(request);
                                                         });
                              });
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
        }
        CloseSocket(sock);
        return ssl != nullptr;
    }

    FrontOptions FOptions;
    PeerCounter FPeers;
    std::atomic<WorkerPool*> FPool{nullptr};
};

}  // namespace

bool PeerCounter::Enter(const std::string& peer) {
    platform::TMutexLock guard(FLock);
    std::size_t& count = FCount[peer];
    if (count >= FLimit) {
        return false;
    }
    ++count;
    return true;
}

void PeerCounter::Leave(const std::string& peer) {
    platform::TMutexLock guard(FLock);
    const auto it = FCount.find(peer);
    if (it != FCount.end() && --it->second == 0) {
        FCount.erase(it);
    }
}

void AllowRequestBody() {
    if (tServing != nullptr) {
        tServing->stream->AllowBody();
    }
}

void CloseAfterReply() {
    if (tServing != nullptr) {
        tServing->closeAfterReply = true;
    }
}

std::unique_ptr<httplib::Server> MakeHttpFront(const FrontOptions& options) {
    return std::make_unique<HttpFront>(options);
}

std::unique_ptr<httplib::Server> MakeHttpsFront(const FrontOptions& options,
                                                const std::string& certFile,
                                                const std::string& keyFile) {
    auto server = std::make_unique<HttpsFront>(options, certFile, keyFile);
    if (!server->is_valid()) {
        throw std::runtime_error("cannot load the TLS certificate " + certFile + " or key " +
                                 keyFile);
    }
    return server;
}

}  // namespace tessaro::dataserver
