// Test fixtures: the reference data server in-process on a free loopback
// port, and a scripted HTTP server for replies the reference server never
// gives (broken bodies, odd encodings, error statuses).
#pragma once

#include <functional>
#include <memory>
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

}  // namespace tessaro::testing
