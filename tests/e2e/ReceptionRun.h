// One end-to-end run of reception: the reference data server with its demo
// orders and two larger ones, the program in headless mode with a short tick,
// and the test's relay between them. Whatever the scenario broke on the way,
// it ends with the same outside view: every order received once, byte for
// byte, in its dated folder under its name, renamed into place once; no final
// name ever held a partial file; nothing left in the temporary folder; the
// withdrawn order's file gone and only that; no secret in any output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FaultProxy.h"
#include "e2e/ReceptionWorld.h"

namespace tessaro::e2e {

inline constexpr char kCompany[] = "1001";  // the deployment's default customer 10001
inline constexpr char kFilelessOrder[] = "DEMO-0006";
inline constexpr char kWithdrawnOrder[] = "DEMO-0007";
inline constexpr char kCompanyKey[] = "DEMOKEY";
// One tick of the program: the dispatcher hands out an order every 250 ms
// and a part's next byte is awaited 3 s.
inline constexpr int kTickMilliseconds = 50;
inline constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that differ at every offset, so that a lost or repeated piece
// changes the digest.
std::string NumberedBytes(std::size_t size, unsigned seed);

class ReceptionRun : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string Root(const std::string& below) const { return FRoot.path + "/" + below; }
    std::string FilesFolder() const { return Root("db/orders-files"); }
    std::string CloudFolder() const { return Root("db/orders-cloud-disk"); }
    std::string Received() const { return Root("received"); }
    // Where the program keeps `name` while it arrives.
    std::string InTemp(const std::string& name) const { return Received() + "/Temp/" + name; }

    void StartServer();
    // Ends the data server (SIGTERM: cleanly; SIGKILL: as a crash) and
    // starts it again on the same port and database.
    void RestartServer(int signal, std::chrono::milliseconds down);
    // Adds an order by hand (files written by the server's own command);
    // its GRID.
    std::string AddOrder(const std::string& name, const std::string& bytes,
                         std::vector<std::string> flags);
    static void WriteBytes(const std::string& path, const std::string& bytes);
    // A line more for the [Deploy] section, before the program starts.
    void AddDeploySetting(const std::string& line);

    void StartProgram(rlim_t fileSizeLimit = RLIM_INFINITY);
    void StopProgram();
    // Kills the program (SIGKILL). An order whose file it had moved into
    // place but whose 8 it had not reported yet is received again by the
    // next start: that file may take its name more than once.
    void KillProgram();
    // Runs the program (started if it is not) until every order is handled,
    // then ends it.
    void ReceiveEverything();

    ServerRecords Records() const { return ServerRecords(Root("db/orders.db")); }
    std::string OrderStatus(const std::string& grid) const;
    // Waits until the temporary folder holds at least `bytes` of `name`.
    bool WaitUntilTempHolds(const std::string& name, std::uint64_t bytes) const;
    // Files left in the temporary folder belong to orders still to come.
    void ExpectTemporaryFolderHoldsOnlyPendingParts() const;
    // The outside view every scenario ends with.
    void ExpectEveryOrderReceivedOnceAndIntact();

    // The target of a part of an order on the file web server.
    static std::string FilePart(const std::string& grid, const std::string& ext, int part);

    std::unique_ptr<FaultProxy> FProxy;
    std::unique_ptr<TreeWatcher> FWatcher;
    std::unique_ptr<ChildProcess> FProgram;
    std::string FBigOrder;

  private:
    void WriteSettings();
    void PrepareDayFolders();
    bool EveryOrderHandled() const;
    std::string WsywStatus(const std::string& grid) const;
    std::string PendingOrders() const;
    void ExpectRenamedIntoPlace(const std::set<std::string>& once,
                                const std::set<std::string>& maybeAgain) const;
    std::set<std::string> ReceivedFiles() const;
    void ExpectNoSecretInOutputs() const;

    struct RunFolder {
        RunFolder();
        std::string path;
    } FRoot;
    std::string FSecret;
    int FServerPort = 0;
    std::unique_ptr<ChildProcess> FServer;
    std::set<std::string> FMayLandAgain;  // GRIDs not in 8 when the program was killed
};

}  // namespace tessaro::e2e
