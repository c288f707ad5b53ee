// Reception end to end under faults: the reference data server with its demo
// orders and two larger ones, the program in headless mode with a short tick,
// and the test's relay between them breaking replies on purpose. Whatever
// happened on the way, each scenario ends with the same outside view: every
// order received once, byte for byte, in its dated folder under its name;
// no final name ever held a partial file; nothing left in the temporary
// folder; the withdrawn order's file gone and only that; no secret in any
// output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FaultProxy.h"
#include "e2e/ReceptionWorld.h"

extern char** environ;

namespace tessaro::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kCompany[] = "1001";  // the deployment's default customer 10001
constexpr char kFilelessOrder[] = "DEMO-0006";
constexpr char kWithdrawnOrder[] = "DEMO-0007";
constexpr char kCompanyKey[] = "DEMOKEY";
// One tick of the program: the dispatcher hands out an order every 250 ms
// and a part's next byte is awaited 3 s.
constexpr int kTickMilliseconds = 50;
constexpr milliseconds kShorterThanPartWait{1000};
constexpr milliseconds kLongerThanPartWait{5000};
// Bounds for a broken run to fail instead of hanging; never reached by a
// working one.
constexpr seconds kPatience{150};
constexpr std::size_t kMiB = 1024 * 1024;

std::string RandomSecret() {
    std::random_device random;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string secret;
    for (int i = 0; i < 32; ++i) {
        secret += kHex[random() % 16];
    }
    return secret;
}

// Bytes that differ at every offset, so that a lost or repeated piece
// changes the digest.
std::string NumberedBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::minstd_rand next(seed);
    for (char& byte : bytes) {
        byte = static_cast<char>(next());
    }
    return bytes;
}

template <typename Condition>
bool WaitFor(Condition done, seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
}

class ReceptionFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* folder : {"db", "home", "run", "config", "state", "cache", "data",
                                   "settings", "received", "out", "sources"}) {
            fs::create_directories(Root(folder));
        }
        fs::permissions(Root("run"), fs::perms::owner_all, fs::perm_options::replace);
        FServerPort = FreeLoopbackPort();
        StartServer();
        FProxy = std::make_unique<FaultProxy>(FServerPort);
        FProxy->RecordRepliesTo("/xz/baidu.ashx");
        FBigOrder = AddOrder("big.jpg", NumberedBytes(3 * kMiB, 1), {"--parts", "3"});
        AddOrder("cloud.tif", NumberedBytes(kMiB, 2),
                 {"--cloud", "--parts", "2", "--cloud-disk", CloudFolder()});
        WriteSettings();
        PrepareDayFolders();
        FWatcher = std::make_unique<TreeWatcher>(Root("received"));
    }

    void TearDown() override {
        FProgram.reset();
        FProxy.reset();
        if (FServer) {
            EXPECT_EQ(FServer->Stop(SIGTERM), 0) << "the data server did not end cleanly";
        }
        FWatcher.reset();
        // A failed run's folder stays for a look at the programs' output.
        if (HasFailure()) {
            std::cerr << "the run's folder: " << FRoot.path << "\n";
        } else {
            fs::remove_all(FRoot.path);
        }
    }

    std::string Root(const std::string& below) const { return FRoot.path + "/" + below; }
    std::string FilesFolder() const { return Root("db/orders-files"); }
    std::string CloudFolder() const { return Root("db/orders-cloud-disk"); }
    std::string Received() const { return Root("received"); }

    // Children keep the sanitizers' settings of the test run.
    static std::vector<std::string> InheritedSanitizerEnv() {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.starts_with("ASAN_") || text.starts_with("UBSAN_") ||
                text.starts_with("LSAN_")) {
                env.push_back(text);
            }
        }
        return env;
    }

    void StartServer() {
        ChildOptions options;
        options.argv = {TESSARO_DATASERVER,   "--port", std::to_string(FServerPort), "--database",
                        Root("db/orders.db"), "--demo", "--demo-remove-after",       "1"};
        options.env = InheritedSanitizerEnv();
        options.env.push_back("FIRE_SECRET=" + FSecret);
        options.outputPath = Root("out/server.out");
        FServer = std::make_unique<ChildProcess>(options);
        ASSERT_TRUE(WaitFor([&] { return AcceptsConnections(FServerPort) || FServer->Ended(); }));
        ASSERT_FALSE(FServer->Ended()) << ReadWholeFile(options.outputPath);
    }

    // Ends the data server (SIGTERM: cleanly; SIGKILL: as a crash) and
    // starts it again on the same port and database.
    void RestartServer(int signal, milliseconds down) {
        const int end = FServer->Stop(signal);
        EXPECT_EQ(end, signal == SIGKILL ? 128 + SIGKILL : 0);
        std::this_thread::sleep_for(down);
        StartServer();
    }

    // Adds an order by hand (files written by the server's own command);
    // its GRID.
    std::string AddOrder(const std::string& name, const std::string& bytes,
                         std::vector<std::string> flags) {
        const std::string source = Root("sources/" + name);
        WriteBytes(source, bytes);
        ChildOptions options;
        options.argv = {TESSARO_DATASERVER, "--database", Root("db/orders.db"),
                        "--add-order",      "--company",  kCompany,
                        "--file",           source};
        if (std::find(flags.begin(), flags.end(), "--cloud") == flags.end()) {
            flags.insert(flags.end(), {"--files", FilesFolder()});
        }
        options.argv.insert(options.argv.end(), flags.begin(), flags.end());
        options.env = InheritedSanitizerEnv();
        options.outputPath = Root("out/add-" + name + ".out");
        ChildProcess add(options);
        EXPECT_EQ(add.Stop(0, seconds(60)), 0) << ReadWholeFile(options.outputPath);
        std::string grid = ReadWholeFile(options.outputPath);
        grid = grid.substr(0, grid.find('\n'));
        EXPECT_TRUE(grid.starts_with("ORD")) << grid;
        return grid;
    }

    static void WriteBytes(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // deploy.ini points every peer at the relay.
    void WriteSettings() {
        const std::string relay = "http://127.0.0.1:" + std::to_string(FProxy->Port());
        std::ofstream(Root("settings/deploy.ini"))
            << "[Deploy]\nServerHost=127.0.0.1\nServerPort=" << FProxy->Port()
            << "\nConnectSecretkey=" << FSecret << "\nFileWebUrl=" << relay
            << "/files/\nCloudDiskUrl=" << relay << "\nTokenUrl=" << relay
            << "\nTickMilliseconds=" << kTickMilliseconds << "\n";
        fs::permissions(Root("settings/deploy.ini"), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        std::ofstream(Root("settings/ts.ini")) << "[Setup]\nFilepath=" << Received() << "/\n";
    }

    // The day folders of the orders exist before the program starts, so
    // that the watch sees every file arrive in them.
    void PrepareDayFolders() {
        for (const ServerOrder& order : Records().Orders(kCompany)) {
            fs::create_directories(Received() + "/" + LocalDay() + "/" + order.cName);
        }
    }

    void StartProgram(rlim_t fileSizeLimit = RLIM_INFINITY) {
        ChildOptions options;
        // The rolling log runs from the start: it is scanned for secrets too.
        options.argv = {TESSARO_PROGRAM, "--headless", "--debug-log", "--settings-dir",
                        Root("settings")};
        options.env = InheritedSanitizerEnv();
        options.env.insert(
            options.env.end(),
            {"HOME=" + Root("home"), "XDG_RUNTIME_DIR=" + Root("run"),
             "XDG_CONFIG_HOME=" + Root("config"), "XDG_STATE_HOME=" + Root("state"),
             "XDG_CACHE_HOME=" + Root("cache"), "XDG_DATA_HOME=" + Root("data"), "LANG=C.UTF-8"});
        options.outputPath = Root("out/tessaro.out");
        options.fileSizeLimit = fileSizeLimit;
        FProgram = std::make_unique<ChildProcess>(options);
    }

    void StopProgram() {
        ASSERT_TRUE(FProgram);
        EXPECT_EQ(FProgram->Stop(SIGTERM), 0) << "tessaro did not end cleanly";
        FProgram.reset();
    }

    ServerRecords Records() const { return ServerRecords(Root("db/orders.db")); }

    // Every order handled as far as the server tells: received (8), the
    // fileless one marked in WsywHZ, the withdrawn one cleaned up (-101).
    bool EveryOrderHandled() const {
        const ServerRecords records = Records();
        for (const ServerOrder& order : records.Orders(kCompany)) {
            const bool handled = order.grid == kFilelessOrder    ? WsywStatus(order.grid) == "8"
                                 : order.grid == kWithdrawnOrder ? WsywStatus(order.grid) == "-101"
                                                                 : order.status == 8;
            if (!handled) {
                return false;
            }
        }
        return true;
    }

    std::string WsywStatus(const std::string& grid) const {
        return Records().Scalar("SELECT ywzt FROM WsywHZ WHERE grid = '" + grid + "'");
    }

    // Runs the program until every order is handled, then ends it.
    void ReceiveEverything() {
        if (!FProgram) {
            StartProgram();
        }
        ASSERT_TRUE(WaitFor([&] { return EveryOrderHandled() || FProgram->Ended(); }))
            << "orders left: " << PendingOrders() << "\n"
            << ReadWholeFile(Root("out/tessaro.out"));
        ASSERT_FALSE(FProgram->Ended()) << "tessaro ended by itself with " << *FProgram->Ended();
        StopProgram();
    }

    std::string PendingOrders() const {
        std::string text;
        for (const ServerOrder& order : Records().Orders(kCompany)) {
            text += order.grid + "=" + std::to_string(order.status) + " ";
        }
        return text;
    }

    // Files left in the temporary folder belong to orders still to come.
    void ExpectTemporaryFolderHoldsOnlyPendingParts() const {
        std::set<std::string> pending;
        for (const ServerOrder& order : Records().Orders(kCompany)) {
            if (order.status != 8 && order.status != -1) {
                pending.insert(order.grid);
            }
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Received() + "/Temp", error)) {
            const std::string name = entry.path().filename().string();
            const std::string grid = name.substr(0, name.find('.'));
            EXPECT_TRUE(pending.contains(grid)) << "left in Temp: " << name;
        }
    }

    // The outside view every scenario ends with.
    void ExpectEveryOrderReceivedOnceAndIntact() {
        const std::string day = LocalDay();
        std::set<std::string> expected;
        for (const ServerOrder& order : Records().Orders(kCompany)) {
            SCOPED_TRACE(order.grid);
            if (order.fSize < 1) {
                EXPECT_EQ(WsywStatus(order.grid), "8");
                continue;
            }
            EXPECT_EQ(Records().TimesStored(order.grid, 8), 1) << "status 8 stored once";
            const std::string name = ReceivedName(order, day);
            if (order.grid == kWithdrawnOrder) {
                EXPECT_EQ(order.status, -1);
                EXPECT_FALSE(fs::exists(Received() + "/" + name)) << "withdrawn, yet still there";
                continue;
            }
            EXPECT_EQ(order.status, 8);
            expected.insert(name);
            EXPECT_EQ(Sha256Hex(ReadWholeFile(Received() + "/" + name)),
                      Sha256Hex(ServedBytes(order, FilesFolder(), CloudFolder())))
                << name;
        }
        EXPECT_EQ(ReceivedFiles(), expected) << "exactly the received orders' files";
        EXPECT_TRUE(fs::is_empty(Received() + "/Temp")) << "the temporary folder is left empty";
        const std::vector<TreeEvent> events = FWatcher->Events();
        for (const std::string& name : expected) {
            EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                    [&](const TreeEvent& event) {
                                        return event.path == name &&
                                               (event.mask & IN_MOVED_TO) != 0;
                                    }))
                << name << " was not renamed into place";
        }
        const auto wrong = FinalNamesNotRenamedIntoPlace(events, "Temp");
        for (const std::string& path : wrong) {
            ADD_FAILURE() << "made or written under a final name: " << path;
        }
        ExpectNoSecretInOutputs();
    }

    // Regular files below the received folder but outside Temp.
    std::set<std::string> ReceivedFiles() const {
        std::set<std::string> files;
        for (auto it = fs::recursive_directory_iterator(Received()); it != decltype(it)(); ++it) {
            const std::string relative = fs::relative(it->path(), Received()).string();
            if (relative == "Temp") {
                it.disable_recursion_pending();
            } else if (it->is_regular_file()) {
                files.insert(relative);
            }
        }
        return files;
    }

    // The connection secret, the company KEY and every cloud-disk token the
    // program was handed appear in no output of either program and no file
    // the program wrote besides its settings (its log folder included).
    void ExpectNoSecretInOutputs() const {
        std::vector<std::string> secrets{FSecret, kCompanyKey};
        for (const std::string& token : FProxy->RecordedReplies()) {
            if (token.size() >= 8) {
                secrets.push_back(token);
            }
        }
        EXPECT_FALSE(fs::is_empty(Root("state/tessaro/Logs"))) << "the rolling log was written";
        for (const char* folder : {"out", "state", "home", "config", "cache", "data", "run"}) {
            for (const auto& entry : fs::recursive_directory_iterator(Root(folder))) {
                if (!entry.is_regular_file() ||
                    entry.path().string().starts_with(Root("out/add-"))) {
                    continue;
                }
                const std::string text = ReadWholeFile(entry.path().string());
                for (const std::string& secret : secrets) {
                    EXPECT_EQ(text.find(secret), std::string::npos)
                        << entry.path() << " shows a secret (" << secret.size() << " characters)";
                }
            }
        }
    }

    // The target of a part of an order on the file web server.
    std::string FilePart(const std::string& grid, const std::string& ext, int part) const {
        return "/files/" + grid + ext + "." + std::to_string(part);
    }

    struct RunFolder {
        RunFolder() {
            std::string pattern = (fs::temp_directory_path() / "tessaro-e2e-XXXXXX").string();
            path = mkdtemp(pattern.data()) ? pattern : "";
        }
        std::string path;
    } FRoot;
    std::string FSecret = RandomSecret();
    int FServerPort = 0;
    std::unique_ptr<ChildProcess> FServer;
    std::unique_ptr<FaultProxy> FProxy;
    std::unique_ptr<TreeWatcher> FWatcher;
    std::unique_ptr<ChildProcess> FProgram;
    std::string FBigOrder;
};

TEST_F(ReceptionFaultsTest, ResetAndTruncatedBodiesAreFetchedAgain) {
    const struct {
        std::string target;
        int occurrence;
        Fault fault;
    } faults[] = {
        {FilePart(FBigOrder, ".jpg", 1), 1, Fault::Reset},
        {FilePart(FBigOrder, ".jpg", 2), 1, Fault::Truncate},
        {"/files/DEMO-0001.pdf", 1, Fault::Reset},
        {FilePart("DEMO-0003", ".jpg", 2), 1, Fault::Truncate},
        {FilePart("DEMO-0003", ".jpg", 2), 2, Fault::Reset},  // twice in a row, within the tries
        {"/rest/2.0/pcs/file", 1, Fault::Truncate},
        {"/rest/2.0/pcs/file", 4, Fault::Reset},
    };
    std::vector<int> rules;
    for (const auto& f : faults) {
        rules.push_back(FProxy->AddRule(BreakReply(f.target, f.occurrence, f.fault)));
    }
    ReceiveEverything();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(FProxy->TimesFired(rules[i]), 1) << faults[i].target;
    }
    ExpectEveryOrderReceivedOnceAndIntact();
}

TEST_F(ReceptionFaultsTest, ServerErrorsLeaveTheOrderForALaterCycle) {
    const struct {
        std::string target;
        int occurrence;
    } faults[] = {
        {"/files/DEMO-0001.pdf", 1},
        {FilePart(FBigOrder, ".jpg", 3), 1},
        {FilePart("DEMO-0002", ".zip", 1), 1},
        {FilePart("DEMO-0002", ".zip", 1), 2},
        {"/rest/2.0/pcs/file", 2},
        {"/data/api", 6},  // a status report or the update service
    };
    std::vector<int> rules;
    for (const auto& f : faults) {
        rules.push_back(FProxy->AddRule(BreakReply(f.target, f.occurrence, Fault::ServerError)));
    }
    ReceiveEverything();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(FProxy->TimesFired(rules[i]), 1) << faults[i].target;
    }
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The cloud-disk token endpoint fails once at start: the cloud-disk orders
// still arrive, with a token fetched again.
TEST_F(ReceptionFaultsTest, TokenEndpointErrorAtStart) {
    const int refused = FProxy->AddRule(BreakReply("/xz/baidu.ashx", 1, Fault::ServerError));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(refused), 1);
    ExpectEveryOrderReceivedOnceAndIntact();
}

// A pause shorter than the wait for a part's next byte is waited out; a
// longer one ends that transfer and the part is fetched again.
TEST_F(ReceptionFaultsTest, StallsShorterAndLongerThanThePartWait) {
    const std::string shortStalled = FilePart(FBigOrder, ".jpg", 1);
    const std::string longStalled = FilePart("DEMO-0002", ".zip", 1);
    FProxy->AddRule(BreakReply(shortStalled, 1, Fault::StallThenFinish, kShorterThanPartWait));
    FProxy->AddRule(BreakReply(longStalled, 1, Fault::StallThenClose, kLongerThanPartWait));
    const int shortFetchedAgain = FProxy->AddRule(CallBefore(shortStalled, 2, [] {}));
    const int longFetchedAgain = FProxy->AddRule(CallBefore(longStalled, 2, [] {}));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(shortFetchedAgain), 0) << "the short stall was waited out";
    EXPECT_EQ(FProxy->TimesFired(longFetchedAgain), 1) << "the long stall ended the transfer";
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The data server ends cleanly and starts again while an order's parts are
// on their way (its 7 reported, its 8 not yet).
TEST_F(ReceptionFaultsTest, ServerRestartInTheMiddleOfACycle) {
    const int restart = FProxy->AddRule(CallBefore(
        FilePart(FBigOrder, ".jpg", 2), 1, [this] { RestartServer(SIGTERM, milliseconds(0)); }));
    ReceiveEverything();
    EXPECT_EQ(FProxy->TimesFired(restart), 1);
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The data server crashes while a part is held mid-body and stays away for
// a while: sign-in checks, lists and reports fail meanwhile.
TEST_F(ReceptionFaultsTest, DataServerKilledAndRestarted) {
    const int held = FProxy->AddRule(
        BreakReply(FilePart(FBigOrder, ".jpg", 1), 1, Fault::StallThenClose, milliseconds(2000)));
    StartProgram();
    ASSERT_TRUE(FProxy->WaitUntilFired(held, kPatience));
    RestartServer(SIGKILL, milliseconds(3000));
    ReceiveEverything();
    ExpectEveryOrderReceivedOnceAndIntact();
}

// The program is killed while a part arrives: its order stays in 7 and
// only that order's pieces may lie in the temporary folder; the next start
// receives everything.
TEST_F(ReceptionFaultsTest, ProgramKilledWhileAPartDownloadsThenStartedAgain) {
    const int held = FProxy->AddRule(
        BreakReply(FilePart(FBigOrder, ".jpg", 2), 1, Fault::StallThenClose, seconds(60)));
    StartProgram();
    ASSERT_TRUE(FProxy->WaitUntilFired(held, kPatience));
    std::this_thread::sleep_for(milliseconds(300));  // the first half lands in its .download
    EXPECT_EQ(FProgram->Stop(SIGKILL), 128 + SIGKILL);
    FProgram.reset();
    EXPECT_EQ(Records().Scalar("SELECT ywzt FROM ZtddDB WHERE GRID = '" + FBigOrder + "'"), "7");
    ExpectTemporaryFolderHoldsOnlyPendingParts();
    ReceiveEverything();
    ExpectEveryOrderReceivedOnceAndIntact();
}

// No mounting here: a file size limit on the program stands for a full
// disk. A part that cannot be written is an error of that part (its order
// goes back to 3), never the end of the program; with room again the next
// start receives everything.
TEST_F(ReceptionFaultsTest, FullFileSystemEndsTheOrderNotTheProgram) {
    StartProgram(kMiB / 2);  // the large order's parts are 1 MiB each
    ASSERT_TRUE(WaitFor([&] {
        return Records().TimesStored(FBigOrder, 3) > 0 || FProgram->Ended().has_value();
    })) << ReadWholeFile(Root("out/tessaro.out"));
    ASSERT_FALSE(FProgram->Ended())
        << "tessaro ended with " << *FProgram->Ended() << " on a write beyond the file size limit";
    ExpectTemporaryFolderHoldsOnlyPendingParts();
    StopProgram();
    ReceiveEverything();
    ExpectEveryOrderReceivedOnceAndIntact();
}

}  // namespace
}  // namespace tessaro::e2e
