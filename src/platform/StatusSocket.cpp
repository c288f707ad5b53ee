/*
 * Answers status requests on a Unix socket in a folder only this user may enter. Start prepares
 * the folder, removes a socket file left by a dead instance, binds and listens, then runs
 * AcceptLoop on a thread that serves one connection at a time: it reads one request line and sends
 * FReport's text before the connection closes. Stop writes to a wake pipe that every wait of that
 * thread watches, joins it, and removes the socket file only if it is still the one this server
 * bound. QueryStatus is the client side: it sends the request and reads until the server closes.
 */
#include "platform/StatusSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/DurableFile.h"
#include "platform/XdgFolders.h"

namespace tessaro::platform {
namespace {

using TClock = std::chrono::steady_clock;

// The largest reply a client takes; a status text is a few lines.
constexpr std::size_t kReplyMaxBytes = 1 << 20;

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool SocketAddress(const std::string& path, sockaddr_un& address, std::string& error) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating null needs room too, so a path as long as sun_path is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        error = path + ": path too long for a socket";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// An empty descriptor on failure, with errno telling why.
UniqueFd ConnectTo(const std::string& path, std::string& error) {
    sockaddr_un address;
    if (!SocketAddress(path, address, error)) {
        return {};
    }
    // Non-blocking: a full listen queue gives EAGAIN at connect instead of a wait, and every send
    // and receive goes through WaitReady with a deadline.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = ErrnoText("socket");
        return {};
    }
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int reason = errno;  // for the caller, past close
        error = ErrnoText(path);
        fd.Reset();
        errno = reason;
        return {};
    }
    return fd;
}

bool PeerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED gives the peer's user at connect time; only the same uid as this process is
    // accepted.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

// Waits until `fd` is ready for `events`; false on the deadline or when
// `wake` (if any) becomes readable.
bool WaitReady(int fd, short events, TClock::time_point deadline, int wake) {
    for (;;) {
        // Rounded down to milliseconds; the +1 on the poll timeout keeps poll from waking just
        // short of the deadline and looping.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int ready = poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0) {
            // A readable wake pipe counts as a stop even when fd is ready too; an error or hangup
            // on fd counts as ready, and the next send or recv reports it.
            return wake < 0 || fds[1].revents == 0;
        }
    }
}

bool SendAll(int fd, const std::string& data, TClock::time_point deadline, int wake) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE to the
        // process.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!WaitReady(fd, POLLOUT, deadline, wake)) {
            return false;
        }
    }
    return true;
}

enum class TRead { Done, Failed, TooLong };

// Appends what arrives to `data` until `complete` holds or the peer closes.
TRead ReceiveUntil(int fd, std::string& data, std::size_t maxBytes,
                   const std::function<bool(const std::string&)>& complete,
                   TClock::time_point deadline, int wake) {
    char buffer[4096];
    // complete is checked before each read, so data already holding a whole request reads nothing
    // more.
    while (!complete(data)) {
        if (data.size() >= maxBytes) {
            return TRead::TooLong;
        }
        // The total never passes maxBytes: with 1000 bytes held and a limit of 1024, at most 24
        // more are asked for.
        const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), maxBytes - data.size()), 0);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // The peer closed: what arrived is complete, which QueryStatus relies on with a
            // complete that never holds.
            return TRead::Done;
        } else if (errno != EAGAIN && errno != EINTR) {
            return TRead::Failed;
        } else if (!WaitReady(fd, POLLIN, deadline, wake)) {
            return TRead::Failed;
        }
    }
    return TRead::Done;
}

// The folder of the socket, this user's alone: nobody else may reach the
// socket, not even between its bind and its chmod.
bool MakePrivateFolder(const std::string& folder, std::string& error) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = ErrnoText(folder);
        return false;
    }
    struct stat info {};
    // lstat, so a symbolic link at the folder's name is refused rather than followed.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        error = folder + ": not a folder of this user";
        return false;
    }
    if (chmod(folder.c_str(), 0700) != 0) {
        error = ErrnoText(folder);
        return false;
    }
    return true;
}

// A socket file nobody listens at is what an instance that was killed left
// behind. Two instances starting at once do not race here: the
// single-instance lock lets only one of them get this far.
bool RemoveStaleSocket(const std::string& path, std::string& error) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = ErrnoText(path);
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        error = path + ": exists and is not a socket";
        return false;
    }
    std::string connectError;
    const UniqueFd probe = ConnectTo(path, connectError);
    // A connection that succeeds, or one refused only for a full backlog (EAGAIN), means a live
    // listener.
    if (probe || errno == EAGAIN) {
        error = path + ": another instance answers there";
        return false;
    }
    // Only ECONNREFUSED shows nobody listens; any other error leaves the file where it is.
    if (errno != ECONNREFUSED) {
        error = connectError;
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        error = ErrnoText(path);
        return false;
    }
    return true;
}

}  // namespace

std::string DefaultStatusSocketPath() {
    const std::string runtime = XdgRuntimeDir();
    return runtime.empty() ? std::string() : runtime + "tessaro/status.sock";
}

TStatusServer::TStatusServer(std::string socketPath, std::function<std::string()> report)
    : FPath(std::move(socketPath)), FReport(std::move(report)) {}

TStatusServer::~TStatusServer() {
    Stop();
}

bool TStatusServer::Start(std::string& error) {
    // A joinable thread means Start already succeeded; assigning FThread again would terminate the
    // process.
    if (FThread.joinable()) {
        error = "the status socket is already open";
        return false;
    }
    if (FPath.empty()) {
        error = "XDG_RUNTIME_DIR is not set: no status socket";
        return false;
    }
    const std::string folder = std::filesystem::path(FPath).parent_path().string();
    if (!MakePrivateFolder(folder, error) || !RemoveStaleSocket(FPath, error)) {
        return false;
    }
    if (!Listen(error)) {
        // Stop here closes the listener and unlinks a file that bind made; the thread is not
        // running yet, so nothing is joined.
        Stop();
        return false;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        error = ErrnoText("pipe");
        Stop();
        return false;
    }
    FWakeRead.Reset(wake[0]);
    FWakeWrite.Reset(wake[1]);
    FThread = std::thread([this] { AcceptLoop(); });
    return true;
}

bool TStatusServer::Listen(std::string& error) {
    sockaddr_un address;
    if (!SocketAddress(FPath, address, error)) {
        return false;
    }
    FListener.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!FListener) {
        error = ErrnoText("socket");
        return false;
    }
    if (bind(FListener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = ErrnoText(FPath);
        return false;
    }
    // Known from here on, so that Stop removes the file after a failure below.
    struct stat info {};
    // The inode, not the name, identifies the file Stop may remove.
    if (lstat(FPath.c_str(), &info) == 0) {
        FInode = info.st_ino;
    }
    // A backlog of 8 lets that many clients wait while one is served.
    if (chmod(FPath.c_str(), 0600) != 0 || listen(FListener.Get(), 8) != 0) {
        error = ErrnoText(FPath);
        return false;
    }
    return true;
}

void TStatusServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{FListener.Get(), POLLIN, 0}, {FWakeRead.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake byte is never read, so the pipe stays readable and a Serve under way also gives
        // up at its next wait.
        if (fds[1].revents != 0) {
            return;
        }
        const UniqueFd connection(
            accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection) {
            // Served on this thread, so a slow client delays the next one, for at most the time
            // limit in Serve.
            Serve(connection.Get());
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The waiting connection stays readable: pause instead of spinning.
            pollfd wake{FWakeRead.Get(), POLLIN, 0};
            // Sleeps up to 100 ms, less when Stop writes the wake byte; the loop polls again
            // either way.
            poll(&wake, 1, 100);
        }
    }
}

// One connection, under the time limit: a silent or slow peer is cut off so
// that the next one is served.
void TStatusServer::Serve(int connection) {
    if (!PeerIsThisUser(connection)) {
        return;
    }
    const auto deadline = TClock::now() + kStatusRequestTimeLimit;
    std::string request;
    const auto hasLine = [](const std::string& data) {
        return data.find('\n') != std::string::npos;
    };
    if (ReceiveUntil(connection, request, kStatusRequestMaxBytes, hasLine, deadline,
                     FWakeRead.Get()) != TRead::Done) {
        return;
    }
    const std::size_t end = request.find('\n');
    // Only the first line counts: it is compared with kStatusRequest including its newline, and
    // any bytes after it are ignored.
    if (end == std::string::npos || request.substr(0, end + 1) != kStatusRequest) {
        return;
    }
    // The reply gets a time limit of its own; closing the connection when Serve returns tells the
    // client the reply is complete.
    SendAll(connection, FReport(), TClock::now() + kStatusRequestTimeLimit, FWakeRead.Get());
}

void TStatusServer::Stop() {
    if (FThread.joinable()) {
        const char byte = 0;
        // An empty pipe always takes one byte.
        [[maybe_unused]] const ssize_t written = write(FWakeWrite.Get(), &byte, 1);
        FThread.join();
    }
    // With the listener closed first, clients connecting before the unlink are refused rather than
    // left queued.
    for (UniqueFd* fd : {&FListener, &FWakeRead, &FWakeWrite}) {
        fd->Reset();
    }
    // Only the file this server made: a later instance may own the name now.
    struct stat info {};
    if (FInode != 0 && lstat(FPath.c_str(), &info) == 0 && info.st_ino == FInode) {
        unlink(FPath.c_str());
    }
    // Cleared so that a second Stop, as from the destructor, removes nothing.
    FInode = 0;
}

std::optional<std::string> QueryStatus(const std::string& socketPath,
                                       std::chrono::milliseconds timeout, std::string& error) {
    if (socketPath.empty()) {
        error = "XDG_RUNTIME_DIR is not set: no status socket to ask";
        return std::nullopt;
    }
    const auto deadline = TClock::now() + timeout;
    std::string connectError;
    const UniqueFd fd = ConnectTo(socketPath, connectError);
    if (!fd) {
        // ENOENT (no file) and ECONNREFUSED (a file but no listener) both mean no instance is
        // running.
        error = errno == ENOENT || errno == ECONNREFUSED
                    ? "no running instance (" + connectError + ")"
                    : connectError;
        return std::nullopt;
    }
    // Checked before sending, so the request never goes to another user's socket.
    if (!PeerIsThisUser(fd.Get())) {
        error = socketPath + ": the socket belongs to another user";
        return std::nullopt;
    }
    std::string reply;
    // complete never holds, so the reply is read until the server closes or the deadline passes.
    const auto never = [](const std::string&) { return false; };
    if (!SendAll(fd.Get(), kStatusRequest, deadline, -1)) {
        error = "the instance did not take the request: " + socketPath;
        return std::nullopt;
    }
    const TRead read = ReceiveUntil(fd.Get(), reply, kReplyMaxBytes, never, deadline, -1);
    if (read == TRead::TooLong) {
        error = "the instance's answer is too long";
        return std::nullopt;
    }
    if (read == TRead::Failed) {
        error = "no answer within " + std::to_string(timeout.count()) + " ms";
        return std::nullopt;
    }
    // The server closes without writing when it rejects the peer or the request, which gives an
    // empty reply here.
    if (reply.empty()) {
        error = "the instance closed without an answer";
        return std::nullopt;
    }
    return reply;
}

}  // namespace tessaro::platform
