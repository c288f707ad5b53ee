/*
 * Starts the reference data server or a scripted httplib server on a loopback port for tests, and
 * adds helpers that reach the server's database directly. TestDataServer overrides the address,
 * port, database and logging of the settings it is given, but keeps a secret the caller set.
 * ScriptedServer binds first, then listens on its own thread, and its constructor returns only
 * once the server is running. HeldReplyServer wraps a ScriptedServer whose handler counts each
 * request and blocks until Release, so it shares its mutex and flags with the handler threads.
 */
#include "support/TestServer.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "dataserver/ServerDatabase.h"
#include "dataserver/SessionStore.h"
#include "dataserver/SqliteTable.h"

namespace tessaro::testing {

std::string TestSecret() {
    return dataserver::RandomHex32();
}

TestDataServer::TestDataServer(dataserver::ServerSettings settings, int port) {
    settings.listenAddress = "127.0.0.1";
    settings.port = port;
    settings.databasePath = ":memory:";
    settings.logRequests = false;
    // Only an empty secret is replaced with a fresh random one, so a test can fix its own.
    if (settings.secretKey.empty()) {
        settings.secretKey = TestSecret();
    }
    FServer = std::make_unique<dataserver::DataServer>(std::move(settings));
    FServer->Start();
}

TestDataServer::~TestDataServer() {
    FServer->Stop();
}

void TestDataServer::Exec(const std::string& sql) {
    FServer->Database().Run([&](sqlite3* db) { dataserver::ExecSql(db, sql); });
}

std::string TestDataServer::ScalarText(const std::string& sql) {
    return FServer->Database().Run([&](sqlite3* db) {
        const dataserver::Statement select = dataserver::Prepare(db, sql);
        if (sqlite3_step(select.get()) != SQLITE_ROW) {
            return std::string();
        }
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        return value ? std::string(value) : std::string("NULL");
    });
}

std::unique_ptr<TFireConnection> TestDataServer::NewConnection(const std::string& name) {
    auto connection = std::make_unique<TFireConnection>(name);
    connection->SetServerHost("127.0.0.1");
    connection->SetServerPort(Port());
    connection->SetConnectSecretkey(Secret());
    connection->SetUserCode("tester");
    return connection;
}

ScriptedServer::ScriptedServer(Handler handler) : FServer(std::make_unique<httplib::Server>()) {
    // 64 << 20 bytes is a 64 MiB body limit, so tests can send large bodies to the handler.
    FServer->set_payload_max_length(std::size_t{64} << 20);
    // Each reply ends its connection: the client keeps connections open, and
    // stopping would otherwise wait out the idle time-out of a kept one.
    FServer->set_keep_alive_max_count(1);
    FServer->Post(".*", handler);
    FServer->Get(".*", handler);
    // Binding to any port on loopback picks a free one. A port of zero or less means the bind
    // failed.
    FPort = FServer->bind_to_any_port("127.0.0.1");
    if (FPort <= 0) {
        throw std::runtime_error("scripted server could not bind");
    }
    // listen_after_bind blocks until stop, so it runs on its own thread.
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    // Polls each millisecond until the server listens, so a test's first request does not race the
    // listener's start.
    while (!FServer->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ScriptedServer::~ScriptedServer() {
    // stop makes listen_after_bind return, which lets the join end.
    FServer->stop();
    FThread.join();
}

HeldReplyServer::HeldReplyServer()
    : FServer(std::make_unique<ScriptedServer>(
          [this](const httplib::Request&, httplib::Response& response) {
              std::unique_lock lock(FLock);
              ++FArrived;
              FChanged.notify_all();
              // The wait releases FLock while it blocks, so other requests and WaitForRequests can
              // still take the lock and raise or read FArrived.
              FChanged.wait(lock, [this] { return FReleased; });
              response.set_content("held reply", "text/plain");
          })) {}

HeldReplyServer::~HeldReplyServer() {
    // Releasing first lets held handlers return. FServer is declared last, so it is destroyed
    // first, stopping the inner server while the mutex and flags its handler uses still exist.
    Release();
}

bool HeldReplyServer::WaitForRequests(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FArrived >= count; });
}

void HeldReplyServer::Release() {
    std::lock_guard guard(FLock);
    FReleased = true;
    FChanged.notify_all();
}

}  // namespace tessaro::testing
