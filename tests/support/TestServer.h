// Test fixtures: the reference data server in-process on a free loopback
// port, and a scripted HTTP server for replies the reference server never
// gives (broken bodies, odd encodings, error statuses).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dataserver/DataServer.h"
#include "fire/FireClientConnect.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessaro::testing {

// A random 32-hex-digit secret, fresh per call.
std::string TestSecret();

class TestDataServer {
  public:
    // Starts the server with the given settings adjusted for tests: loopback,
    // `port` (0: a free one), in-memory database, quiet, a fresh secret unless
    // one is set.
    explicit TestDataServer(dataserver::ServerSettings settings = {}, int port = 0);
    ~TestDataServer();

    dataserver::DataServer& Server() { return *FServer; }
    int Port() const { return FServer->Port(); }
    const std::string& Secret() const { return FServer->Settings().secretKey; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

    // Runs SQL on the server's database, outside any request.
    void Exec(const std::string& sql);
    // The first column of the first row of a query as text: "NULL" for a
    // null value, empty when there is no row.
    std::string ScalarText(const std::string& sql);

    // A connection configured for this server, not yet connected.
    std::unique_ptr<TFireConnection> NewConnection(const std::string& name = "FireConnection1");

  private:
    std::unique_ptr<dataserver::DataServer> FServer;
};

// Serves every POST and GET with a handler of the test's.
class ScriptedServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    int Port() const { return FPort; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

  private:
    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    int FPort = 0;
};

// Holds the reply to every request (200, "held reply") until Release, so
// that a test can end a client while its request is in flight.
class HeldReplyServer {
  public:
    HeldReplyServer();
    // Releases what is held, then stops.
    ~HeldReplyServer();
    int Port() const { return FServer->Port(); }
    std::string BaseUrl() const { return FServer->BaseUrl(); }
    // True once `count` requests have arrived; false only after a patience
    // that no loaded machine needs.
    bool WaitForRequests(int count);
    void Release();

  private:
    std::mutex FLock;  // guards the fields below
    std::condition_variable FChanged;
    int FArrived = 0;
    bool FReleased = false;
    std::unique_ptr<ScriptedServer> FServer;
};

}  // namespace tessaro::testing
