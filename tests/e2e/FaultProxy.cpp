#include "e2e/FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessaro::e2e {
namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
// A peer silent this long is given up; far beyond any wait of the program.
constexpr int kIoPatienceMs = 120 * 1000;
constexpr int kPollSliceMs = 100;

// Waits until `fd` is ready for `events` in slices, giving up when the relay
// stops or the patience runs out.
bool WaitReady(int fd, short events, const std::atomic<bool>& stopping) {
    for (int waited = 0; waited < kIoPatienceMs && !stopping; waited += kPollSliceMs) {
        pollfd ready{fd, events, 0};
        const int n = poll(&ready, 1, kPollSliceMs);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool SendAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stopping) {
    while (size > 0) {
        if (!WaitReady(fd, POLLOUT, stopping)) {
            return false;
        }
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& text, const std::atomic<bool>& stopping) {
    return SendAll(fd, text.data(), text.size(), stopping);
}

// Appends what arrives to `into`; false at the end of the stream or an error.
bool ReceiveMore(int fd, std::string& into, const std::atomic<bool>& stopping) {
    if (!WaitReady(fd, POLLIN, stopping)) {
        return false;
    }
    char buffer[64 * 1024];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return into.size() <= kMaxHeadBytes + kMaxBodyBytes;
}

// Reads until the blank line that ends a message's head; the head (with
// that line) leaves `pending`, the bytes after it stay.
bool ReceiveHead(int fd, std::string& pending, std::string& head,
                 const std::atomic<bool>& stopping) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHeadBytes || !ReceiveMore(fd, pending, stopping)) {
            return false;
        }
    }
    head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return true;
}

// The value of a header of `head` ("" when absent), by case-blind name.
std::string HeaderValue(const std::string& head, const std::string& name) {
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t next = head.find("\r\n", start);
        const std::string field = head.substr(start, next - start);
        const std::size_t colon = field.find(':');
        if (colon == name.size() && strncasecmp(field.c_str(), name.c_str(), colon) == 0) {
            const std::size_t value = field.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? "" : field.substr(value);
        }
        line = next;
    }
    return "";
}

// `head` without the named headers and its final blank line.
std::string WithoutHeaders(const std::string& head, const std::vector<std::string>& names) {
    std::string kept;
    std::size_t start = 0;
    for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos && end > start;
         start = end + 2) {
        const std::string field = head.substr(start, end - start);
        const std::size_t colon = field.find(':');
        const bool drop =
            start > 0 && std::any_of(names.begin(), names.end(), [&](auto& name) {
                return colon == name.size() && strncasecmp(field.c_str(), name.c_str(), colon) == 0;
            });
        if (!drop) {
            kept += field + "\r\n";
        }
    }
    return kept;
}

bool ReceiveBytes(int fd, std::string& pending, std::size_t count,
                  const std::atomic<bool>& stopping) {
    while (pending.size() < count) {
        if (!ReceiveMore(fd, pending, stopping)) {
            return false;
        }
    }
    return true;
}

// Decodes a chunked body that arrived whole in `raw`.
bool Dechunk(const std::string& raw, std::string& body) {
    std::size_t at = 0;
    while (true) {
        const std::size_t end = raw.find("\r\n", at);
        if (end == std::string::npos) {
            return false;
        }
        const std::size_t size = std::stoul(raw.substr(at, end - at), nullptr, 16);
        at = end + 2;
        if (size == 0) {
            return true;
        }
        if (at + size > raw.size()) {
            return false;
        }
        body.append(raw, at, size);
        at += size + 2;
    }
}

int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset instead of the orderly end of the stream.
void CloseWithReset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    shutdown(fd, SHUT_RDWR);
}

std::string Gzip(const std::string& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("zlib cannot compress");
    }
    std::string packed(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("zlib did not finish the stream");
    }
    return packed;
}

// The Repr-Digest value that `bytes` match.
std::string ReprDigestOf(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, size)));
    return "sha-256=:" + encoded + ":";
}

}  // namespace

// One request on its way through the relay: the upstream connection, the
// reply's head without its framing, and its body, read piece by piece as
// it is passed on. A body of announced length streams; a chunked or
// close-delimited one (short answers of the data server) is read whole first.
class FaultProxy::Exchange {
  public:
    Exchange(FaultProxy& relay, int client, std::string target)
        : FRelay(relay),
          FClient(client),
          FTarget(std::move(target)),
          FRecording(relay.Recorded(FTarget)) {}
    ~Exchange() {
        if (FUpstream >= 0) {
            close(FUpstream);
        }
        if (FRecording) {
            FRelay.Record(std::move(FSeen));
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request upstream and reads the reply's head (and, without
    // an announced length, its body).
    bool Open(const std::string& head, const std::string& body, bool isHead) {
        FUpstream = ConnectLoopback(FRelay.FUpstreamPort);
        const std::string request = WithoutHeaders(head, {"Connection", "Keep-Alive", "Expect"}) +
                                    "Connection: close\r\n\r\n";
        std::string replyHead;
        if (FUpstream < 0 || !SendAll(FUpstream, request + body, FRelay.FStopping) ||
            !ReceiveHead(FUpstream, FPending, replyHead, FRelay.FStopping)) {
            return false;
        }
        if (isHead) {
            FHead = WithoutHeaders(replyHead, {"Connection", "Keep-Alive", "Transfer-Encoding"});
            return true;
        }
        FHead = WithoutHeaders(replyHead,
                               {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length"});
        const std::string length = HeaderValue(replyHead, "Content-Length");
        const bool chunked =
            strcasecmp(HeaderValue(replyHead, "Transfer-Encoding").c_str(), "chunked") == 0;
        if (!chunked && !length.empty()) {
            FSize = std::stoull(length);
            return true;
        }
        return ReadToEnd(chunked);
    }

    // Status line and headers, each line ending with CRLF, without the blank line.
    const std::string& Head() const { return FHead; }
    std::uint64_t BodySize() const { return FSize; }
    // The body offset at `percent` of it.
    std::uint64_t At(int percent) const {
        return FSize * static_cast<std::uint64_t>(percent) / 100;
    }

    // Sends `head` with a Content-Length of `length`, or without one as a
    // body that ends with the connection.
    bool SendHead(const std::string& head, std::optional<std::uint64_t> length) {
        const std::string framing = length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                                           : std::string("Connection: close\r\n");
        return SendAll(FClient, head + framing + "\r\n", FRelay.FStopping);
    }

    // Passes the next `count` bytes of the upstream's body on, the byte at
    // body offset `flipAt` inverted.
    bool Pass(std::uint64_t count, std::optional<std::uint64_t> flipAt = {}) {
        std::string piece;
        while (count > 0) {
            const std::uint64_t from = FRead;
            if (!NextPiece(count, piece)) {
                return false;
            }
            if (flipAt && *flipAt >= from && *flipAt < FRead) {
                piece[*flipAt - from] = static_cast<char>(~piece[*flipAt - from]);
            }
            if (!SendBody(piece)) {
                return false;
            }
            count -= piece.size();
        }
        return true;
    }

    // Sends body bytes of the relay's own making.
    bool SendBody(const std::string& bytes) {
        if (!SendAll(FClient, bytes, FRelay.FStopping)) {
            return false;
        }
        FRelay.Count(FTarget, bytes.size());
        if (FRecording) {
            FSeen += bytes;
        }
        return true;
    }

    // The rest of the upstream's body at once.
    bool ReadRest(std::string& body) {
        std::string piece;
        while (FRead < FSize) {
            if (!NextPiece(FSize - FRead, piece)) {
                return false;
            }
            body += piece;
        }
        return true;
    }

    int Client() const { return FClient; }

  private:
    static constexpr std::size_t kPieceBytes = 64 * 1024;

    bool ReadToEnd(bool chunked) {
        while (ReceiveMore(FUpstream, FPending, FRelay.FStopping)) {
        }
        std::string body;
        if (chunked && !Dechunk(FPending, body)) {
            return false;
        }
        if (chunked) {
            FPending = std::move(body);
        }
        FSize = FPending.size();
        return true;
    }

    // Up to `most` further bytes of the body into `piece`.
    bool NextPiece(std::uint64_t most, std::string& piece) {
        if (FPending.empty() && !ReceiveMore(FUpstream, FPending, FRelay.FStopping)) {
            return false;
        }
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>({most, FSize - FRead, FPending.size(), kPieceBytes}));
        piece.assign(FPending, 0, size);
        FPending.erase(0, size);
        FRead += size;
        return size > 0;
    }

    FaultProxy& FRelay;
    const int FClient;
    const std::string FTarget;
    const bool FRecording;
    int FUpstream = -1;
    std::string FHead;
    std::string FPending;  // bytes from upstream not yet passed on
    std::uint64_t FSize = 0;
    std::uint64_t FRead = 0;  // body bytes taken from upstream
    std::string FSeen;        // the body passed on, when recorded
};

FaultProxy::FaultProxy(int upstreamPort) : FUpstreamPort(upstreamPort) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(FListener, 64) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(FListener);
        throw std::runtime_error("the fault proxy cannot listen");
    }
    FPort = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
    FStopping = true;
    shutdown(FListener, SHUT_RDWR);
    FAcceptor.join();
    {
        std::lock_guard guard(FLock);
        for (int client : FClients) {
            shutdown(client, SHUT_RDWR);
        }
    }
    for (std::thread& thread : FThreads) {
        thread.join();
    }
    close(FListener);
}

int FaultProxy::AddRule(FaultRule rule) {
    std::lock_guard guard(FLock);
    FRules.push_back(Armed{std::move(rule)});
    return static_cast<int>(FRules.size()) - 1;
}

int FaultProxy::TimesFired(int rule) const {
    std::lock_guard guard(FLock);
    return FRules.at(static_cast<std::size_t>(rule)).fired;
}

bool FaultProxy::WaitUntilFired(int rule, std::chrono::milliseconds patience) const {
    std::unique_lock guard(FLock);
    return FChanged.wait_for(guard, patience,
                             [&] { return FRules.at(static_cast<std::size_t>(rule)).fired > 0; });
}

void FaultProxy::RecordRepliesTo(const std::string& prefix) {
    std::lock_guard guard(FLock);
    FRecordPrefixes.push_back(prefix);
}

std::vector<std::string> FaultProxy::RecordedReplies() const {
    std::lock_guard guard(FLock);
    return FRecorded;
}

void FaultProxy::AcceptLoop() {
    while (!FStopping) {
        const int client = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;  // shut down (the loop ends) or a passing error
        }
        std::lock_guard guard(FLock);
        FClients.insert(client);
        FThreads.emplace_back([this, client] { Serve(client); });
    }
}

void FaultProxy::Serve(int client) {
    std::string pending;
    while (!FStopping && ServeOne(client, pending)) {
    }
    {
        std::lock_guard guard(FLock);
        FClients.erase(client);
    }
    close(client);
}

// One request of a kept-alive connection; false when the connection ends.
bool FaultProxy::ServeOne(int client, std::string& pending) {
    std::string head;
    if (!ReceiveHead(client, pending, head, FStopping)) {
        return false;
    }
    const std::size_t firstSpace = head.find(' ');
    const std::size_t secondSpace = head.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
        !HeaderValue(head, "Transfer-Encoding").empty()) {
        return false;  // the program sends bodies of known length only
    }
    const std::string method = head.substr(0, firstSpace);
    const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (strcasecmp(HeaderValue(head, "Expect").c_str(), "100-continue") == 0 &&
        !SendAll(client, "HTTP/1.1 100 Continue\r\n\r\n", FStopping)) {
        return false;
    }
    const std::string length = HeaderValue(head, "Content-Length");
    const std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
    if (bodySize > kMaxBodyBytes || !ReceiveBytes(client, pending, bodySize, FStopping)) {
        return false;
    }
    const std::string body = pending.substr(0, bodySize);
    pending.erase(0, bodySize);

    const std::optional<FaultRule> rule = Match(target);
    if (rule && rule->fault == Fault::ServerError) {
        return SendAll(client, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
                       FStopping);
    }
    if (rule && rule->fault == Fault::CallFirst) {
        rule->before();
    }
    Exchange exchange(*this, client, target);
    if (!exchange.Open(head, body, method == "HEAD")) {
        return false;  // as a server that went away: the connection ends
    }
    if (method == "HEAD") {
        return SendAll(client, exchange.Head() + "\r\n", FStopping);
    }
    return Answer(exchange, rule);
}

// The rule this request fires, counting it for every rule it matches.
std::optional<FaultRule> FaultProxy::Match(const std::string& target) {
    std::lock_guard guard(FLock);
    std::optional<FaultRule> firing;
    for (Armed& armed : FRules) {
        if (target.starts_with(armed.rule.targetPrefix) && ++armed.seen == armed.rule.occurrence &&
            !firing) {
            ++armed.fired;
            firing = armed.rule;
        }
    }
    FChanged.notify_all();
    return firing;
}

// Passes the reply on, broken as the rule says; true when the connection
// goes on.
bool FaultProxy::Answer(Exchange& exchange, const std::optional<FaultRule>& rule) {
    const std::uint64_t size = exchange.BodySize();
    if (!rule || rule->fault == Fault::CallFirst) {
        return exchange.SendHead(exchange.Head(), size) && exchange.Pass(size);
    }
    switch (rule->fault) {
        case Fault::ShortLength:
            return exchange.SendHead(exchange.Head(), exchange.At(rule->percent)) &&
                   exchange.Pass(exchange.At(rule->percent));
        case Fault::FlipByte:
            return exchange.SendHead(exchange.Head(), size) &&
                   exchange.Pass(size, exchange.At(rule->percent));
        case Fault::Gzip:
            return AnswerGzip(exchange);
        case Fault::Endless:
            return AnswerEndless(exchange);
        default:
            return AnswerCut(exchange, *rule);
    }
}

// The body up to the rule's point, then its fault; true when the
// connection goes on (only after a stall that finishes the body).
bool FaultProxy::AnswerCut(Exchange& exchange, const FaultRule& rule) {
    const std::uint64_t cut = exchange.At(rule.percent);
    if (!exchange.SendHead(exchange.Head(), exchange.BodySize()) || !exchange.Pass(cut)) {
        return false;
    }
    const int client = exchange.Client();
    switch (rule.fault) {
        case Fault::Reset:
            // Let the bytes sent reach the program before the reset overtakes them.
            SleepUnlessClientLeaves(client, std::chrono::milliseconds(100));
            CloseWithReset(client);
            return false;
        case Fault::StallThenFinish:
            return SleepUnlessClientLeaves(client, rule.stall) &&
                   exchange.Pass(exchange.BodySize() - cut);
        case Fault::StallThenClose:
            SleepUnlessClientLeaves(client, rule.stall);
            return false;
        case Fault::CallMidway:
            rule.before();
            return exchange.Pass(exchange.BodySize() - cut);
        default:  // Truncate: the connection simply ends early
            return false;
    }
}

// Filler until the client gives up (or, for a client that never does, the
// relay's bound for a body): the connection ends with the body.
bool FaultProxy::AnswerEndless(Exchange& exchange) {
    if (!exchange.SendHead(WithoutHeaders(exchange.Head(), {"Repr-Digest"}), std::nullopt)) {
        return false;
    }
    const std::string filler(64 * 1024, 'E');
    for (std::size_t sent = 0; sent < kMaxBodyBytes && exchange.SendBody(filler);
         sent += filler.size()) {
    }
    return false;
}

// The whole body compressed, under a digest that the compressed bytes match:
// only the encoding tells that these are not the file's bytes.
bool FaultProxy::AnswerGzip(Exchange& exchange) {
    std::string body;
    if (!exchange.ReadRest(body)) {
        return false;
    }
    const std::string packed = Gzip(body);
    const std::string head = WithoutHeaders(exchange.Head(), {"Repr-Digest"}) +
                             "Content-Encoding: gzip\r\nRepr-Digest: " + ReprDigestOf(packed) +
                             "\r\n";
    return exchange.SendHead(head, packed.size()) && exchange.SendBody(packed);
}

// Sleeps, unless the client closes its end or the relay stops first.
bool FaultProxy::SleepUnlessClientLeaves(int client, std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (!FStopping && std::chrono::steady_clock::now() < until) {
        pollfd gone{client, POLLRDHUP, 0};
        if (poll(&gone, 1, kPollSliceMs) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            return false;
        }
    }
    return !FStopping;
}

bool FaultProxy::Recorded(const std::string& target) const {
    std::lock_guard guard(FLock);
    return std::any_of(FRecordPrefixes.begin(), FRecordPrefixes.end(),
                       [&](const std::string& prefix) { return target.starts_with(prefix); });
}

void FaultProxy::Record(std::string body) {
    std::lock_guard guard(FLock);
    FRecorded.push_back(std::move(body));
}

void FaultProxy::Count(const std::string& target, std::size_t bytes) {
    std::lock_guard guard(FLock);
    FRelayed[target] += bytes;
}

std::uint64_t FaultProxy::BodyBytesRelayed(const std::string& prefix) const {
    std::lock_guard guard(FLock);
    std::uint64_t total = 0;
    for (auto it = FRelayed.lower_bound(prefix);
         it != FRelayed.end() && it->first.starts_with(prefix); ++it) {
        total += it->second;
    }
    return total;
}

}  // namespace tessaro::e2e
