/*
 * Sets up and checks one end-to-end reception run: SetUp builds a private folder tree, starts the
 * data server, puts a FaultProxy in front of it, adds two orders, writes settings that send every
 * peer through the relay, and starts a watch on the received folder. Tests then start the program,
 * let ReceiveEverything wait until the server's records show every order handled, and stop it.
 * ExpectEveryOrderReceivedOnceAndIntact checks the outside view: status 8 stored once, bytes equal
 * to what was served, each file renamed into place, Temp empty, and no secret in any output.
 * KillProgram fills FMayLandAgain, which relaxes the once-only rename check for orders that were
 * still in flight.
 */
#include "e2e/ReceptionRun.h"

#include <signal.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

namespace tessaro::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fresh 32-digit uppercase hex secret for each run; the server gets it through FIRE_SECRET and
// the program through deploy.ini, and ExpectNoSecretInOutputs searches for it.
std::string RandomSecret() {
    std::random_device random;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string secret;
    for (int i = 0; i < 32; ++i) {
        secret += kHex[random() % 16];
    }
    return secret;
}

}  // namespace

// The same size and seed always give the same bytes, so a scenario can rebuild a file's contents
// from its seed alone.
std::string NumberedBytes(std::size_t size, unsigned seed) {
    // Eight bytes a draw: a large order is made in seconds in an unoptimised
    // sanitizer build too.
    std::string bytes(size, '\0');
    std::mt19937_64 next(seed);
    for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
        const std::uint64_t value = next();
        // The last draw is cut to the bytes that remain: for size 10 the first draw fills bytes 0
        // to 7 and the second copies only min(8, 2) = 2 bytes.
        std::memcpy(bytes.data() + at, &value, std::min(sizeof value, size - at));
    }
    return bytes;
}

ReceptionRun::RunFolder::RunFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaro-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so pattern then holds the created folder's
    // name; if it fails, path is empty.
    path = mkdtemp(pattern.data()) ? pattern : "";
}

// The order of steps matters: the secret exists before the server starts, the server's port before
// the relay that forwards to it, the relay's port before WriteSettings, and the orders before
// PrepareDayFolders, which reads them back from the server.
void ReceptionRun::SetUp() {
    FSecret = RandomSecret();
    for (const char* folder : {"db", "home", "run", "config", "state", "cache", "data", "settings",
                               "received", "out", "sources"}) {
        fs::create_directories(Root(folder));
    }
    // XDG_RUNTIME_DIR points here, and that standard asks for a folder only its owner can use.
    fs::permissions(Root("run"), fs::perms::owner_all, fs::perm_options::replace);
    FServerPort = FreeLoopbackPort();
    StartServer();
    FProxy = std::make_unique<FaultProxy>(FServerPort);
    FProxy->RecordRepliesTo("/xz/baidu.ashx");
    // The large order is 3 MiB in 3 parts of 1 MiB each, which FilePart(FBigOrder, ".jpg", n)
    // names for n from 1 to 3; the cloud order has --cloud, so AddOrder does not add --files to
    // it.
    FBigOrder = AddOrder("big.jpg", NumberedBytes(3 * kMiB, 1), {"--parts", "3"});
    AddOrder("cloud.tif", NumberedBytes(kMiB, 2),
             {"--cloud", "--parts", "2", "--cloud-disk", CloudFolder()});
    WriteSettings();
    PrepareDayFolders();
    FWatcher = std::make_unique<TreeWatcher>(Root("received"));
}

// The program goes first so it stops using the relay, and the relay before the server it forwards
// to.
void ReceptionRun::TearDown() {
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

void ReceptionRun::StartServer() {
    ChildOptions options;
    options.argv = {TESSARO_DATASERVER,   "--port", std::to_string(FServerPort), "--database",
                    Root("db/orders.db"), "--demo", "--demo-remove-after",       "1"};
    options.env = InheritedSanitizerEnv();
    options.env.push_back("FIRE_SECRET=" + FSecret);
    options.outputPath = Root("out/server.out");
    FServer = std::make_unique<ChildProcess>(options);
    // Waits until the server accepts connections or has ended; if it ended, the next assertion
    // fails and shows its output.
    ASSERT_TRUE(WaitFor([&] { return AcceptsConnections(FServerPort) || FServer->Ended(); }));
    ASSERT_FALSE(FServer->Ended()) << ReadWholeFile(options.outputPath);
}

void ReceptionRun::RestartServer(int signal, milliseconds down) {
    const int end = FServer->Stop(signal);
    // 128 + SIGKILL is what a killed child reports; after SIGTERM the server must end with 0.
    EXPECT_EQ(end, signal == SIGKILL ? 128 + SIGKILL : 0);
    std::this_thread::sleep_for(down);
    StartServer();
}

// Runs the data server binary in its add-order mode; the first line it prints is the new order's
// grid, which must start with ORD.
std::string ReceptionRun::AddOrder(const std::string& name, const std::string& bytes,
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
    // Without a newline, find gives npos and the whole output is kept.
    grid = grid.substr(0, grid.find('\n'));
    EXPECT_TRUE(grid.starts_with("ORD")) << grid;
    return grid;
}

void ReceptionRun::WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// deploy.ini points every peer at the relay.
void ReceptionRun::WriteSettings() {
    // ServerPort is the relay's port too, so the program reaches the data server through the
    // relay, where the rules can break its replies.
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

// The [Deploy] section is the file's last.
void ReceptionRun::AddDeploySetting(const std::string& line) {
    std::ofstream(Root("settings/deploy.ini"), std::ios::app) << line << "\n";
}

// The day folders of the orders exist before the program starts, so that
// the watch sees every file arrive in them.
void ReceptionRun::PrepareDayFolders() {
    for (const ServerOrder& order : Records().Orders(kCompany)) {
        fs::create_directories(Received() + "/" + LocalDay() + "/" + order.cName);
    }
}

// HOME and every XDG folder point into the run's root, so the program's state and logs land where
// ExpectNoSecretInOutputs scans them; fileSizeLimit is passed to the child process.
void ReceptionRun::StartProgram(rlim_t fileSizeLimit) {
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

void ReceptionRun::StopProgram() {
    ASSERT_TRUE(FProgram);
    EXPECT_EQ(FProgram->Stop(SIGTERM), 0) << "tessaro did not end cleanly";
    FProgram.reset();
}

// Orders not yet at 8 when the program is killed may be received again by the next start, so they
// go into FMayLandAgain.
void ReceptionRun::KillProgram() {
    ASSERT_TRUE(FProgram);
    EXPECT_EQ(FProgram->Stop(SIGKILL), 128 + SIGKILL);
    FProgram.reset();
    for (const ServerOrder& order : Records().Orders(kCompany)) {
        if (order.status != 8) {
            FMayLandAgain.insert(order.grid);
        }
    }
}

// Every order handled as far as the server tells: received (8), the
// fileless one marked in WsywHZ, the withdrawn one cleaned up (-101).
bool ReceptionRun::EveryOrderHandled() const {
    const ServerRecords records = Records();
    for (const ServerOrder& order : records.Orders(kCompany)) {
        // The fileless order is judged by its WsywHZ row ("8"), the withdrawn one by "-101" there,
        // and every other order by its own status 8.
        const bool handled = order.grid == kFilelessOrder    ? WsywStatus(order.grid) == "8"
                             : order.grid == kWithdrawnOrder ? WsywStatus(order.grid) == "-101"
                                                             : order.status == 8;
        if (!handled) {
            return false;
        }
    }
    return true;
}

std::string ReceptionRun::WsywStatus(const std::string& grid) const {
    return Records().Scalar("SELECT ywzt FROM WsywHZ WHERE grid = '" + grid + "'");
}

std::string ReceptionRun::OrderStatus(const std::string& grid) const {
    return Records().Scalar("SELECT ywzt FROM ZtddDB WHERE GRID = '" + grid + "'");
}

// The error_code overload makes a file that does not exist yet count as "not yet" rather than
// throw.
bool ReceptionRun::WaitUntilTempHolds(const std::string& name, std::uint64_t bytes) const {
    return WaitFor([&] {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(InTemp(name), error);
        return !error && size >= bytes;
    });
}

void ReceptionRun::ReceiveEverything() {
    if (!FProgram) {
        StartProgram();
    }
    // Stops waiting when either every order is handled or the program has ended; the next line
    // fails the test in the second case.
    ASSERT_TRUE(WaitFor([&] { return EveryOrderHandled() || FProgram->Ended(); }))
        << "orders left: " << PendingOrders() << "\n"
        << ReadWholeFile(Root("out/tessaro.out"));
    ASSERT_FALSE(FProgram->Ended()) << "tessaro ended by itself with " << *FProgram->Ended();
    StopProgram();
}

std::string ReceptionRun::PendingOrders() const {
    std::string text;
    for (const ServerOrder& order : Records().Orders(kCompany)) {
        text += order.grid + "=" + std::to_string(order.status) + " ";
    }
    return text;
}

void ReceptionRun::ExpectTemporaryFolderHoldsOnlyPendingParts() const {
    std::set<std::string> pending;
    for (const ServerOrder& order : Records().Orders(kCompany)) {
        // Orders at 8 or -1 are excluded, so any of their pieces still in Temp fails the check.
        if (order.status != 8 && order.status != -1) {
            pending.insert(order.grid);
        }
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Received() + "/Temp", error)) {
        const std::string name = entry.path().filename().string();
        // A piece's grid is its name up to the first dot: "ORD7.jpg.2.download" gives "ORD7". If
        // Temp cannot be read, the loop sees no entries.
        const std::string grid = name.substr(0, name.find('.'));
        EXPECT_TRUE(pending.contains(grid)) << "left in Temp: " << name;
    }
}

void ReceptionRun::ExpectEveryOrderReceivedOnceAndIntact() {
    const std::string day = LocalDay();
    std::set<std::string> expected;
    std::set<std::string> maybeAgain;
    for (const ServerOrder& order : Records().Orders(kCompany)) {
        SCOPED_TRACE(order.grid);
        // An order with no file is only checked in WsywHZ; there is no file to compare.
        if (order.fSize < 1) {
            EXPECT_EQ(WsywStatus(order.grid), "8");
            continue;
        }
        EXPECT_EQ(Records().TimesStored(order.grid, 8), 1) << "status 8 stored once";
        const std::string name = ReceivedName(order, day);
        if (order.grid == kWithdrawnOrder) {
            EXPECT_EQ(order.status, -101) << "cleaned up, out of the clean-up list";
            EXPECT_FALSE(fs::exists(Received() + "/" + name)) << "withdrawn, yet still there";
            continue;
        }
        EXPECT_EQ(order.status, 8);
        (FMayLandAgain.contains(order.grid) ? maybeAgain : expected).insert(name);
        EXPECT_EQ(Sha256Hex(ReadWholeFile(Received() + "/" + name)),
                  Sha256Hex(ServedBytes(order, FilesFolder(), CloudFolder())))
            << name;
    }
    std::set<std::string> received = expected;
    received.insert(maybeAgain.begin(), maybeAgain.end());
    // The received folder must hold exactly these files, none missing and none extra.
    EXPECT_EQ(ReceivedFiles(), received) << "exactly the received orders' files";
    EXPECT_TRUE(fs::is_empty(Received() + "/Temp")) << "the temporary folder is left empty";
    ExpectRenamedIntoPlace(expected, maybeAgain);
    ExpectNoSecretInOutputs();
}

// A file that took its name twice was there once with other bytes (a part
// landed before it was whole, then replaced), for anyone to pick up; only
// an order received again after a kill may land twice.
void ReceptionRun::ExpectRenamedIntoPlace(const std::set<std::string>& once,
                                          const std::set<std::string>& maybeAgain) const {
    const std::vector<TreeEvent> events = FWatcher->Events();
    const auto renames = [&](const std::string& name) {
        // Counts the watch's IN_MOVED_TO events for that path, that is, the times a file was
        // renamed to that name.
        return std::count_if(events.begin(), events.end(), [&](const TreeEvent& event) {
            return event.path == name && (event.mask & IN_MOVED_TO) != 0;
        });
    };
    for (const std::string& name : once) {
        EXPECT_EQ(renames(name), 1) << name << " was not renamed into place once";
    }
    for (const std::string& name : maybeAgain) {
        EXPECT_GE(renames(name), 1) << name << " was not renamed into place";
    }
    for (const std::string& path : FinalNamesNotRenamedIntoPlace(events, "Temp")) {
        ADD_FAILURE() << "made or written under a final name: " << path;
    }
}

// Regular files below the received folder but outside Temp.
std::set<std::string> ReceptionRun::ReceivedFiles() const {
    std::set<std::string> files;
    // Temp is listed, but disable_recursion_pending keeps the iterator out of it; as a folder it
    // is never added itself.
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
// program was handed appear in no output of either program and no file the
// program wrote besides its settings (its log folder included).
void ReceptionRun::ExpectNoSecretInOutputs() const {
    std::vector<std::string> secrets{FSecret, kCompanyKey};
    for (const std::string& token : FProxy->RecordedReplies()) {
        // Recorded replies shorter than 8 characters are not searched for.
        if (token.size() >= 8) {
            secrets.push_back(token);
        }
    }
    EXPECT_FALSE(fs::is_empty(Root("state/tessaro/Logs"))) << "the rolling log was written";
    for (const char* folder : {"out", "state", "home", "config", "cache", "data", "run"}) {
        for (const auto& entry : fs::recursive_directory_iterator(Root(folder))) {
            // The add-order outputs under out/add- are skipped; all other regular files in these
            // folders are searched.
            if (!entry.is_regular_file() || entry.path().string().starts_with(Root("out/add-"))) {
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

// For instance, ("ORD1", ".jpg", 2) gives "/files/ORD1.jpg.2", the relay target of that part.
std::string ReceptionRun::FilePart(const std::string& grid, const std::string& ext, int part) {
    return "/files/" + grid + ext + "." + std::to_string(part);
}

}  // namespace tessaro::e2e
