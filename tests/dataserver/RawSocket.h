// A TCP connection to a loopback server, written and read byte by byte the
// way a misbehaving peer would, with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tessaro::dataserver::testing {

class RawSocket {
  public:
    // Connects from `source` (any 127.x.y.z address is this host) to the port.
    explicit RawSocket(int port, const std::string& source = "127.0.0.1") {
        FSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (FSock < 0 || bind(FSock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(FSock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("cannot connect to the test server");
        }
    }
    ~RawSocket() { close(FSock); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // False once the server has closed the connection.
    bool Send(const std::string& bytes) {
        return send(FSock, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // True once the server has closed (or reset) the connection.
    bool Closed() {
        char byte;
        const ssize_t n = recv(FSock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Reads until the server closes the connection or `limit` passes; true
    // when it closed. What arrived is appended to `received`.
    bool ReadUntilClosed(std::chrono::milliseconds limit, std::string* received = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd item{FSock, POLLIN, 0};
            if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = recv(FSock, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;  // closed, or reset by the server
            }
            if (received != nullptr) {
                received->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

  private:
    int FSock = -1;
};

}  // namespace tessaro::dataserver::testing
