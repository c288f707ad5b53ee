#include "e2e/FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

struct FaultProxy::Reply {
    std::string head;  // status line and headers, without the final blank line
    std::string body;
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
    Reply reply;
    if (!Relay(head, body, method == "HEAD", reply)) {
        return false;  // as a server that went away: the connection ends
    }
    Record(target, reply.body);
    if (method == "HEAD") {
        return SendAll(client, reply.head + "\r\n", FStopping);
    }
    const std::string replyHead =
        reply.head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (!rule || rule->fault == Fault::CallFirst) {
        return SendAll(client, replyHead + reply.body, FStopping);
    }
    return SendFaulty(client, replyHead, reply.body, *rule);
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

// Sends the request upstream on a connection of its own and reads the
// whole reply; the reply's head loses its framing headers, which the relay
// writes again for the body as it passes it on.
bool FaultProxy::Relay(const std::string& head, const std::string& body, bool isHead,
                       Reply& reply) {
    const int upstream = ConnectLoopback(FUpstreamPort);
    if (upstream < 0) {
        return false;
    }
    const std::string request =
        WithoutHeaders(head, {"Connection", "Keep-Alive", "Expect"}) + "Connection: close\r\n\r\n";
    std::string pending;
    std::string replyHead;
    bool whole = SendAll(upstream, request + body, FStopping) &&
                 ReceiveHead(upstream, pending, replyHead, FStopping);
    if (whole && !isHead) {
        while (ReceiveMore(upstream, pending, FStopping)) {
        }
        const std::string length = HeaderValue(replyHead, "Content-Length");
        if (strcasecmp(HeaderValue(replyHead, "Transfer-Encoding").c_str(), "chunked") == 0) {
            whole = Dechunk(pending, reply.body);
        } else if (!length.empty()) {
            whole = pending.size() >= std::stoul(length);
            reply.body = pending.substr(0, std::stoul(length));
        } else {
            reply.body = pending;
        }
    }
    close(upstream);
    const std::vector<std::string> framing{"Connection", "Keep-Alive", "Transfer-Encoding"};
    reply.head = isHead ? WithoutHeaders(replyHead, framing)
                        : WithoutHeaders(replyHead, {"Connection", "Keep-Alive",
                                                     "Transfer-Encoding", "Content-Length"});
    return whole;
}

// Half the body goes out, then the rule's fault; true when the connection
// goes on (only after a stall that finishes the body).
bool FaultProxy::SendFaulty(int client, const std::string& head, const std::string& body,
                            const FaultRule& rule) {
    const std::size_t half = body.size() / 2;
    if (!SendAll(client, head + body.substr(0, half), FStopping)) {
        return false;
    }
    switch (rule.fault) {
        case Fault::Reset:
            // Let the first half reach the program before the reset overtakes it.
            SleepUnlessClientLeaves(client, std::chrono::milliseconds(100));
            CloseWithReset(client);
            return false;
        case Fault::StallThenFinish:
            return SleepUnlessClientLeaves(client, rule.stall) &&
                   SendAll(client, body.substr(half), FStopping);
        case Fault::StallThenClose:
            SleepUnlessClientLeaves(client, rule.stall);
            return false;
        default:  // Truncate: the connection simply ends early
            return false;
    }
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

void FaultProxy::Record(const std::string& target, const std::string& body) {
    std::lock_guard guard(FLock);
    for (const std::string& prefix : FRecordPrefixes) {
        if (target.starts_with(prefix)) {
            FRecorded.push_back(body);
        }
    }
}

}  // namespace tessaro::e2e
