// The running program's status for `tessaro --status`: a Unix stream socket
// in the user's runtime folder. A client of the same user connects, sends the
// line "status" and reads the reply text until the server closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/DurableFile.h"

namespace tessaro::platform {

// "$XDG_RUNTIME_DIR/tessaro/status.sock", or empty when XDG_RUNTIME_DIR is
// not set. There is deliberately no fallback below /tmp: a shared folder lets
// another user take the name first and answer in our place, while the
// runtime folder belongs to this user alone and is emptied at log-out.
std::string DefaultStatusSocketPath();

// The request a client sends, and the bounds the server puts on it.
inline constexpr char kStatusRequest[] = "status\n";
inline constexpr std::size_t kStatusRequestMaxBytes = 64;
inline constexpr std::chrono::seconds kStatusRequestTimeLimit{2};

class TStatusServer {
  public:
    // `report` gives the reply text; it runs on the server's own thread.
    TStatusServer(std::string socketPath, std::function<std::string()> report);
    // Stops the thread and removes the socket file.
    ~TStatusServer();
    TStatusServer(const TStatusServer&) = delete;
    TStatusServer& operator=(const TStatusServer&) = delete;

    // Makes the folder (0700) and the socket (0600) and starts answering.
    // A socket file left by an instance that is gone is replaced; one that
    // still answers is left alone and Start fails with the reason in `error`.
    bool Start(std::string& error);

  private:
    bool Listen(std::string& error);
    void AcceptLoop();
    void Serve(int connection);
    void Stop();

    const std::string FPath;
    const std::function<std::string()> FReport;
    UniqueFd FListener;
    UniqueFd FWakeRead;
    UniqueFd FWakeWrite;       // a byte written here ends the thread
    unsigned long FInode = 0;  // of the socket file this server made
    std::thread FThread;
};

// Asks the instance at `socketPath` for its status within `timeout`. Without
// an answer gives nothing and the reason in `error` ("no running instance"
// when nobody listens there).
std::optional<std::string> QueryStatus(const std::string& socketPath,
                                       std::chrono::milliseconds timeout, std::string& error);

}  // namespace tessaro::platform
