// The download engine's test fixture: the reference data server (orders,
// status reports) and a scripted file web server and cloud disk (the parts).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reception/DownFileu.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro::testing {

namespace fs = std::filesystem;

// Sets up a test data server with demo data and an empty ZtddDB table, and a TMaindb whose folders
// all lie under a temporary root. It also runs a scripted web server whose handler, Serve, answers
// each requested name from the offered parts or with a scripted fault. A test adds orders, offers
// parts, builds a TDownFile with NewDown, runs ReceiveAll, and then inspects requests, log lines,
// sounds and order statuses. Data the server threads touch is guarded by lock, and the stalling
// answers wait on stallLock and stallCv.
class DownFileTest : public ::testing::Test {
  protected:
    DownFileTest()
        : files([this](const httplib::Request& request, httplib::Response& response) {
              Serve(request, response);
          }) {
        dataserver::ServerSettings settings;
        settings.demoData = true;
        server = std::make_unique<testing::TestDataServer>(settings);
        // Removes the demo orders, so only those added with AddOrder are listed.
        server->Exec("DELETE FROM ZtddDB");
        TMaindbSetup setup;
        setup.SettingsFolder = root / "settings/";
        setup.ProgramFolder = root.Path();
        setup.HomeFolder = root / "home/";
        setup.ProtectionKeyPath = root / "key";
        // TMaindb reaches the test data server through its port and secret.
        setup.Deploy.ServerPort = server->Port();
        setup.Deploy.ConnectSecretkey = server->Secret();
        fs::create_directories(root / "settings");
        maindb = std::make_unique<TMaindb>(setup);
        // ComID 1001 matches the orders AddOrder inserts. Received files and parts go under the
        // temporary root.
        maindb->CurCompany.Update([this](TCompany& company) {
            company.ComID = "1001";
            company.FilePath = root / "recv/";
            company.TempPath = root / "recv/Temp/";
        });
    }

    ~DownFileTest() override {
        // Releasing first lets any blocked STALL or HOLD provider return, so server threads can
        // finish. down is built from *maindb, so it is reset before maindb.
        ReleaseStall();
        down.reset();
        maindb.reset();
    }

    void Serve(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(lock);
        // Cloud disk requests are named "path?token", for example "/a/b.zip?TOKEN123". Web
        // requests are named by their path without the leading slash, for example "CUT.pdf".
        const std::string name =
            request.path == "/rest/2.0/pcs/file"
                ? request.get_param_value("path") + "?" + request.get_param_value("access_token")
                : request.path.substr(1);
        // Every request is recorded, including those refused below.
        requested.push_back(name);
        if (request.path == "/rest/2.0/pcs/file" &&
            request.get_param_value("access_token") != "TOKEN123") {
            response.status = 401;  // the cloud disk's answer to an expired token
            response.set_content(R"({"error_code":111,"error_msg":"Access token expired"})",
                                 "application/json");
            return;
        }
        // Asking for part 3 deletes the part 2 already saved, so the join finds a part missing.
        if (name == "GONE.zip.3") {
            // Part 2 vanishes from the temporary folder before the join.
            fs::remove(root / "recv/Temp/GONE.zip.2");
        }
        if (name == "CUT.pdf") {
            // Says 100 bytes, sends 10, then closes the connection.
            response.set_content_provider(100, "application/octet-stream",
                                          [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              sink.write("0123456789", 10);
                                              // Returning false after a short write makes httplib
                                              // drop the connection, so the client gets 10 of the
                                              // 100 promised bytes.
                                              return false;
                                          });
            return;
        }
        if (name == "SLOW.pdf") {
            // Stalls longer than the client waits for the next byte.
            response.set_content_provider(
                4, "application/octet-stream",
                [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    // Waits 2.5 seconds before the first byte.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    sink.write("late", 4);
                    return true;
                });
            return;
        }
        if (name == "STALL.pdf") {
            // Sends nothing until the test lets it go.
            response.set_content_provider(4, "application/octet-stream",
                                          [this](std::size_t, std::size_t, httplib::DataSink&) {
                                              std::unique_lock stall(stallLock);
                                              stallCv.wait(stall, [this] { return stallReleased; });
                                              // Once released, it returns false without writing,
                                              // so the connection is dropped with nothing sent.
                                              return false;
                                          });
            return;
        }
        // A prefix test: any name starting with "HOLD", such as "HOLD1.pdf", is held.
        if (name.rfind("HOLD", 0) == 0) {
            // Sends its four bytes once the test lets it go.
            ++heldRequests;
            response.set_content_provider(
                4, "application/octet-stream",
                [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                    std::unique_lock stall(stallLock);
                    stallCv.wait(stall, [this] { return stallReleased; });
                    sink.write("held", 4);
                    return true;
                });
            return;
        }
        if (name == "E500.pdf") {
            // An error page far larger than anyone should read.
            response.status = 500;
            response.set_chunked_content_provider(
                "text/html", [this](std::size_t, httplib::DataSink& sink) {
                    // Sends 64 KiB blocks until 64 MiB, that is 1024 blocks, have gone out or a
                    // write fails.
                    const std::string block(64 << 10, 'e');
                    if (errorPageBytesSent >= kErrorPageBytes ||
                        !sink.write(block.data(), block.size())) {
                        sink.done();
                        return errorPageBytesSent < kErrorPageBytes;
                    }
                    errorPageBytesSent += block.size();
                    return true;
                });
            return;
        }
        const auto found = parts.find(name);
        // Names not offered get a 404 with an empty body.
        if (found == parts.end()) {
            response.status = 404;
            return;
        }
        response.set_content(found->second, "application/octet-stream");
    }

    // Builds a TDownFile whose callbacks record into this fixture. The optional tune changes the
    // setup before construction. The caller stores the result, usually in down.
    std::unique_ptr<TDownFile> NewDown(const std::function<void(TDownFileSetup&)>& tune = {}) {
        TDownFileSetup setup;
        setup.FileWebUrl = files.BaseUrl() + "/";
        // Both URLs point at the same scripted server. Only the file web URL ends in a slash, so
        // its names are appended directly.
        setup.CloudDiskUrl = files.BaseUrl();
        setup.SoundFile = root / "Tada.wav";
        setup.SetLabel6 = [this](const std::string& text) { label6 = text; };
        setup.SetIsNoResponse = [this] { noResponse = true; };
        // Reads the token under the lock on each call, so SetToken during a test changes what
        // later cloud requests carry.
        setup.BaiduToken = [this] {
            std::lock_guard guard(lock);
            return token;
        };
        setup.Log = [this](const std::string& line) {
            std::lock_guard guard(lock);
            log.push_back(line);
        };
        setup.PlaySound = [this](const std::string& file) {
            std::lock_guard guard(lock);
            sounds.push_back(file);
        };
        if (tune) {
            tune(setup);
        }
        return std::make_unique<TDownFile>(*maindb, setup);
    }

    // Inserts an order for company 1001 with status 6 and a fixed order time. FPath and FCount go
    // in as numbers.
    void AddOrder(const std::string& grid, int size, const std::string& ext, int fpath, int fcount,
                  const std::string& cname = "张三") {
        server->Exec(
            "INSERT INTO ZtddDB (GRID, ComID, ywzt, FSize, FExt, FPath, FCount, OprRQ, "
            "CName, YYZY, YYLM, YYKM, YYSL, DAMC, DAGY) VALUES ('" +
            grid + "', '1001', 6, " + std::to_string(size) + ", '" + ext + "', " +
            std::to_string(fpath) + ", " + std::to_string(fcount) + ", '2026-11-05 09:30:00', '" +
            cname + "', '内科', '5', '7', '20', 'X', 'Y')");
    }

    // Lists the orders and dispatches every one, then waits for the workers.
    void ReceiveAll() {
        // Lists the orders first, then ticks the timer while it stays enabled, at most 100 times.
        down->DownFileTest();
        for (int k = 0; k < 100 && down->Timer1Enabled(); ++k) {
            down->Timer1Timer();
        }
        // A bound only for a hung worker; a loaded machine gets all the time.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (down->WorkersRunning() > 0 && std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Fails the test if a worker is still running after five minutes.
        ASSERT_EQ(down->WorkersRunning(), 0U);
    }

    std::string Status(const std::string& grid) {
        // Reads the order's status straight from the data server as text.
        return server->ScalarText("SELECT ywzt FROM ZtddDB WHERE GRID = '" + grid + "'");
    }

    std::string DayFolder() {
        // The date comes from the data server's local time, for example "recv/20261105/", so it
        // matches the folder the engine uses for today.
        return root / ("recv/" +
                       server->ScalarText("SELECT strftime('%Y%m%d', 'now', 'localtime')") + "/");
    }

    // The scripted servers' threads read and write these: only under the lock.
    void Offer(const std::map<std::string, std::string>& offered) {
        std::lock_guard guard(lock);
        // map::insert keeps an existing entry, so offering a name twice leaves the first bytes in
        // place.
        parts.insert(offered.begin(), offered.end());
    }
    void Offer(const std::string& name, const std::string& bytes) { Offer({{name, bytes}}); }
    std::vector<std::string> AllRequests() {
        std::lock_guard guard(lock);
        // Returns a copy, so callers can search it without holding the lock.
        return requested;
    }
    long Requests(const std::string& name) {
        const std::vector<std::string> all = AllRequests();
        // Counts exact matches only. Cloud disk names must include "?token".
        return std::count(all.begin(), all.end(), name);
    }
    void ForgetRequests() {
        std::lock_guard guard(lock);
        requested.clear();
    }
    void SetToken(const std::string& value) {
        std::lock_guard guard(lock);
        token = value;
    }

    bool Requested(const std::string& name) { return Requests(name) > 0; }

    bool Logged(const std::string& line) {
        std::lock_guard guard(lock);
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    void ReleaseStall() {
        // The flag is set under stallLock so a waiting provider cannot miss the wake-up. It stays
        // set, so later STALL and HOLD requests do not wait at all.
        std::lock_guard guard(stallLock);
        stallReleased = true;
        stallCv.notify_all();
    }

    static constexpr std::size_t kErrorPageBytes = 64 << 20;
    std::mutex stallLock;
    std::condition_variable stallCv;
    bool stallReleased = false;
    // Atomic because the provider runs on a server thread. It is never reset, so the limit covers
    // all error-page requests in one test together.
    std::atomic<std::size_t> errorPageBytesSent{0};
    std::atomic<int> heldRequests{0};
    TempFolder root{"downfile"};
    std::mutex lock;
    std::map<std::string, std::string> parts;
    std::vector<std::string> requested;
    std::vector<std::string> log;
    std::vector<std::string> sounds;
    std::string token = "TOKEN123";
    std::string label6;
    std::atomic<bool> noResponse{false};
    // Declared after everything Serve uses, so it is destroyed before them, and its threads stop
    // before that state goes away.
    testing::ScriptedServer files;
    std::unique_ptr<testing::TestDataServer> server;
    std::unique_ptr<TMaindb> maindb;
    std::unique_ptr<TDownFile> down;
};

}  // namespace tessaro::testing
