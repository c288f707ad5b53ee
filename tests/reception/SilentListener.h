// A loopback address that never answers: the socket listens but never
// accepts, and its queue is filled at once, so that further connection
// attempts get no reply and wait for their time-out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tessaro::testing {

class SilentListener {
  public:
    SilentListener() {
        FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(FSocket, 0);
        socklen_t size = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
        for (int k = 0; k < 3; ++k) {
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            FFillers.push_back(client);
        }
    }
    ~SilentListener() {
        for (int client : FFillers) {
            close(client);
        }
        close(FSocket);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int Port() const { return FPort; }

  private:
    int FSocket = -1;
    int FPort = 0;
    std::vector<int> FFillers;
};

}  // namespace tessaro::testing
