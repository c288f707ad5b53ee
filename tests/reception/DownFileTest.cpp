// The download engine against the reference data server (orders, status
// reports) and a scripted file web server and cloud disk (the parts).
#include "reception/DownFileu.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "reception/DownFileFixture.h"
#include "reception/OrderLanding.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::DownFileTest;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Covers each way a part is fetched: a whole unnumbered file, three numbered parts joined in
// order, and cloud-disk parts whose path carries the token, one of them below a month folder.
TEST_F(DownFileTest, ReceivesWholeAndPartedOrdersIntoTheDatedFolder) {
    Offer({{"W1.pdf", "whole file"},
           {"P3.zip.1", "one-"},
           {"P3.zip.2", "two-"},
           {"P3.zip.3", "three"},
           {"/apps/vexlo/C1.jpg.1?TOKEN123", "cloud"},
           {"/apps/vexlo/202611/M1.png.1?TOKEN123", "month"}});
    // The arguments are key, size, extension, storage kind (FPath) and count of parts. With zero
    // parts the engine asks for the unnumbered name, as W1.pdf is offered above.
    AddOrder("W1", 10, ".pdf", 0, 0);
    AddOrder("P3", 13, ".zip", 0, 3);
    AddOrder("C1", 5, ".jpg", 1, 1);
    AddOrder("M1", 5, ".png", 2, 1);
    down = NewDown();
    ReceiveAll();
    // The status label gives the number of orders in the list, four here, once the list is taken.
    EXPECT_EQ(label6, "当前有 4 个文件在接收当中...");
    const std::string day = DayFolder() + "张三/";
    EXPECT_EQ(ReadFile(day + "W1,张三_内科.pdf"), "whole file");
    // Parts 1 to 3 are appended in number order: "one-" + "two-" + "three" gives "one-two-three".
    EXPECT_EQ(ReadFile(day + "P3,张三_内科.zip"), "one-two-three");
    // The cloud disk's parts, with the token, below the month folder for FPath 2.
    EXPECT_EQ(ReadFile(day + "C1,张三_内科.jpg"), "cloud");
    EXPECT_EQ(ReadFile(day + "M1,张三_内科.png"), "month");
    // Each landed order is reported to the server as 8.
    for (const char* grid : {"W1", "P3", "C1", "M1"}) {
        EXPECT_EQ(Status(grid), "8") << grid;
    }
    // One sound is played for each landed order, so four sounds for four orders.
    EXPECT_EQ(sounds.size(), 4U);
    EXPECT_TRUE(fs::is_empty(root / "recv/Temp")) << "nothing left but parts of orders to come";
}

// With MaxParallelOrders the dispatcher starts orders while fewer than that
// many are under way, and again as each ends; without it, one per tick.
TEST_F(DownFileTest, ParallelOrdersStayWithinTheirNumberAndTheOwnPaceIsOnePerTick) {
    struct Case {
        int maxParallel;
        std::size_t afterFirstTick;
        std::size_t afterSecondTick;
    };
    // Each case gives the expected running workers after one tick and after two. With 0, the
    // engine's own pace adds one per tick (1, then 2). With 1, the bound holds it at 1. With 3,
    // the first tick fills all three slots and the second adds none.
    for (const Case& c : {Case{0, 1, 2}, Case{1, 1, 1}, Case{3, 3, 3}}) {
        SCOPED_TRACE(c.maxParallel);
        // Emptying the table keeps each case's five orders apart from those of the case before.
        server->Exec("DELETE FROM ZtddDB");
        {
            // Rearms the fixture's stall so workers started in this case stay under way, which
            // keeps their count steady while the two ticks are checked.
            std::lock_guard stall(stallLock);
            stallReleased = false;
        }
        // The prefix keeps order keys distinct across cases, so a status read below belongs to
        // this case.
        const std::string prefix = "HOLD" + std::to_string(c.maxParallel) + "-";
        for (int k = 1; k <= 5; ++k) {
            AddOrder(prefix + std::to_string(k), 4, ".bin", 0, 0);
        }
        std::atomic<int> asked{0};
        std::atomic<std::size_t> mostRunning{0};
        // The DispatchSoon hook only counts calls and dispatches nothing, so only the explicit
        // ticks start workers.
        down = NewDown([&](TDownFileSetup& s) {
            s.MaxParallelOrders = c.maxParallel;
            s.DispatchSoon = [&] { ++asked; };
        });
        // Keeps the highest worker count seen right after any tick, for the bound checked at the
        // end of the case.
        const auto tick = [&] {
            down->Timer1Timer();
            mostRunning = std::max<std::size_t>(mostRunning, down->WorkersRunning());
        };
        down->DownFileTest();
        // Listing orders asks for the dispatcher only when MaxParallelOrders is set.
        EXPECT_EQ(asked > 0, c.maxParallel > 0) << "a list with rows asks for the dispatcher";
        tick();
        EXPECT_EQ(down->WorkersRunning(), c.afterFirstTick);
        tick();
        EXPECT_EQ(down->WorkersRunning(), c.afterSecondTick);
        // Frees the stalled workers so the remaining orders can be handed out and every order can
        // finish.
        ReleaseStall();
        // Ticks while the timer runs; a bound only for a hung worker.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        // Ticks until the timer is off and no worker is left, so all five orders have run their
        // course.
        while ((down->Timer1Enabled() || down->WorkersRunning() > 0) &&
               std::chrono::steady_clock::now() < patience) {
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int k = 1; k <= 5; ++k) {
            EXPECT_EQ(Status(prefix + std::to_string(k)), "8");
        }
        if (c.maxParallel > 0) {
            // The bound holds at every tick, not just at the two checked ticks.
            EXPECT_LE(mostRunning, static_cast<std::size_t>(c.maxParallel));
            EXPECT_GE(asked, 5) << "each ending worker asks for the next order";
        }
        // Ends the engine before the next case empties the table under its workers.
        down.reset();
    }
}

TEST_F(DownFileTest, TheSpeedLimitHoldsForAllWorkersTogetherWhileProgressIsReported) {
    // 3 << 19 is 1,572,864 bytes. The two files together come to 3 MiB.
    const std::string bytes(3 << 19, 'x');  // 1.5 MiB each
    Offer({{"L1.bin", bytes}, {"L2.bin", bytes}});
    AddOrder("L1", 1, ".bin", 0, 0);
    AddOrder("L2", 1, ".bin", 0, 0);
    TDownProgress progress;
    TSpeedLimit limit;
    // One limit object is handed to the engine, so 1 << 20 bytes per second is shared by both
    // workers.
    limit.SetBytesPerSecond(1 << 20);
    std::vector<std::string> arrived;
    down = NewDown([&](TDownFileSetup& s) {
        s.Progress = &progress;
        s.SpeedLimit = &limit;
        s.OrderReceived = [&](const std::string& grid, const std::string&) {
            std::lock_guard guard(lock);
            arrived.push_back(grid);
        };
    });
    const auto started = std::chrono::steady_clock::now();
    // Takes the list, then ticks twice, because the own pace starts one order per tick.
    down->DownFileTest();
    down->Timer1Timer();
    down->Timer1Timer();
    // Both workers show in the model while the limit holds them back.
    // Which worker registers first is up to the threads.
    std::vector<TOrderProgress> seen;
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls for up to 120 s, because the workers register with the model on their own threads.
    while (seen.size() < 2 && std::chrono::steady_clock::now() < patience) {
        seen = progress.Orders(TDownProgress::Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(seen.size(), 2U);
    std::set<std::string> grids;
    for (const TOrderProgress& order : seen) {
        grids.insert(order.GRID);
        // A whole file counts as a single part.
        EXPECT_EQ(order.Parts, 1);
    }
    EXPECT_EQ(grids, (std::set<std::string>{"L1", "L2"}));
    ReceiveAll();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 3 MiB at 1 MiB/s for both together: at least 3 s, however the two share.
    EXPECT_GE(seconds, 3.0);
    EXPECT_EQ(Status("L1"), "8");
    EXPECT_EQ(Status("L2"), "8");
    EXPECT_EQ(progress.Count(), 0U) << "finished orders leave the model";
    // Sorted because arrival order depends on the threads. OrderReceived is called on worker
    // threads, which is why the push above holds the fixture's lock.
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"L1", "L2"}));
}

TEST_F(DownFileTest, APausedEngineDispatchesNothingUntilResumed) {
    Offer({{"Q1.pdf", "one"}, {"Q2.pdf", "two"}});
    AddOrder("Q1", 3, ".pdf", 0, 0);
    AddOrder("Q2", 3, ".pdf", 0, 0);
    std::atomic<bool> paused{false};
    down = NewDown([&](TDownFileSetup& s) { s.Paused = [&] { return paused.load(); }; });
    down->DownFileTest();
    ASSERT_TRUE(down->Timer1Enabled());
    // The pause starts after the list is taken and before the first tick, so no order has been
    // handed out yet.
    paused = true;
    down->Timer1Timer();
    EXPECT_FALSE(down->Timer1Enabled()) << "the dispatcher stops at the pause";
    // The label is cleared so that any new list would show in it.
    label6.clear();
    down->DownFileTest();
    EXPECT_EQ(label6, "") << "no list while paused";
    EXPECT_FALSE(down->Timer1Enabled());
    // No file was requested while paused.
    EXPECT_TRUE(AllRequests().empty());
    // Q1 is still in 6, so it was never taken.
    EXPECT_EQ(Status("Q1"), "6");
    paused = false;
    ReceiveAll();
    EXPECT_EQ(Status("Q1"), "8");
    EXPECT_EQ(Status("Q2"), "8");
    // The list taken after resuming records its time.
    EXPECT_FALSE(down->LastListTime().empty());
}

TEST_F(DownFileTest, AMissingPartLeavesTheOrderForTheNextList) {
    // P3.zip.2 is withheld, so the parts break off after part 1 and the order cannot be completed.
    Offer({{"P3.zip.1", "one-"}, {"P3.zip.3", "three"}});
    AddOrder("P3", 13, ".zip", 0, 3);
    down = NewDown();
    ReceiveAll();
    // The order goes back to 3 so the next list takes it up again. The failure is logged and no
    // sound is played.
    EXPECT_EQ(Status("P3"), "3");
    EXPECT_TRUE(noResponse);
    EXPECT_TRUE(Logged("文件改名发生错误：P3"));
    EXPECT_FALSE(fs::exists(DayFolder() + "张三/P3,张三_内科.zip"));
    EXPECT_TRUE(sounds.empty());

    // The next list fetches it again from part 1.
    Offer("P3.zip.2", "two-");
    // Request counts are cleared so the second pass is seen on its own.
    ForgetRequests();
    noResponse = false;
    ReceiveAll();
    EXPECT_EQ(Status("P3"), "8");
    EXPECT_EQ(ReadFile(DayFolder() + "张三/P3,张三_内科.zip"), "one-two-three");
}

TEST_F(DownFileTest, APartVanishedBeforeTheJoinNeverReachesTheTargetName) {
    // All three parts are offered, so this failure comes at the join, not at the download.
    Offer({{"GONE.zip.1", "one-"}, {"GONE.zip.2", "two-"}, {"GONE.zip.3", "three"}});
    AddOrder("GONE", 13, ".zip", 0, 3);
    down = NewDown();
    ReceiveAll();
    EXPECT_EQ(Status("GONE"), "3");
    EXPECT_TRUE(Logged("文件合并出错：GONE"));
    // The target name is never created from parts that are incomplete.
    EXPECT_FALSE(fs::exists(DayFolder() + "张三/GONE,张三_内科.zip"));
    EXPECT_TRUE(fs::is_empty(root / "recv/Temp")) << "the next attempt starts clean";
}

TEST_F(DownFileTest, AnExpiredCloudTokenFailsTheOrderUntilItIsRenewed) {
    // The cloud disk serves this path only with TOKEN123. SetToken changes the token the engine
    // sends.
    Offer({{"/apps/vexlo/T1.jpg.1?TOKEN123", "cloud"}});
    AddOrder("T1", 5, ".jpg", 1, 1);
    SetToken("EXPIRED");
    down = NewDown();
    ReceiveAll();
    // A 401 sends the order back to 3 and raises noResponse. In the logged URL, only the first
    // character of the token appears before the asterisks.
    EXPECT_EQ(Status("T1"), "3");
    EXPECT_TRUE(noResponse);
    EXPECT_TRUE(
        Logged("下载文件T1无响应。URL=" + files.BaseUrl() +
               "/rest/2.0/pcs/file?method=download&path=/apps/vexlo/T1.jpg.1&access_token=E***,"
               "Code=401"))
        << "the token is masked in the log";
    // Once the token is renewed, the same order is listed again and lands.
    SetToken("TOKEN123");
    ReceiveAll();
    EXPECT_EQ(Status("T1"), "8");
    EXPECT_EQ(ReadFile(DayFolder() + "张三/T1,张三_内科.jpg"), "cloud");
}

TEST_F(DownFileTest, TheCustomersTextsNameTheFolderAndTheFileSafely) {
    Offer({{"Q1.pdf", "odd"}});
    // The customer text carries a ? and a backslash.
    AddOrder("Q1", 3, ".pdf", 0, 0, "王?五\\六");
    down = NewDown();
    ReceiveAll();
    // The folder keeps the text as it stands, because SafePathPart leaves ? and backslash alone.
    // The file name goes through CleanFileName, which turns both into "-".
    EXPECT_EQ(ReadFile(DayFolder() + "王?五\\六/Q1,王-五-六_内科.pdf"), "odd");
}

TEST_F(DownFileTest, ATruncatedPartIsNeverTakenAsReceived) {
    // The order asks for 100 bytes. Every attempt comes up short, so after three attempts the
    // order goes back to 3, and no partial file is left in Temp or at the target.
    AddOrder("CUT", 100, ".pdf", 0, 0);
    down = NewDown();
    ReceiveAll();
    EXPECT_EQ(Status("CUT"), "3");
    EXPECT_EQ(Requests("CUT.pdf"), 3) << "three attempts";
    EXPECT_TRUE(Logged("下载文件CUT发生了未知错误。"));
    EXPECT_FALSE(fs::exists(root / "recv/Temp/CUT.pdf"));
    EXPECT_FALSE(fs::exists(DayFolder() + "张三/CUT,张三_内科.pdf"));
}

// A file size limit on this process stands in for a full disk: writing past
// it fails like writing to a full file system.
class FileSizeLimit {
  public:
    // SIGXFSZ would end the process by default. With the signal ignored, a write past the limit
    // fails with EFBIG and the process keeps running.
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        // The saved limit is restored in the destructor, so the limit lasts only as long as this
        // object.
        getrlimit(RLIMIT_FSIZE, &FSaved);
        rlimit limited = FSaved;
        // Only the soft limit is lowered, so the destructor can raise it back without privilege.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &FSaved); }

  private:
    rlimit FSaved{};
};

TEST_F(DownFileTest, APartThatCannotBeReceivedWholeLeavesNothingBehind) {
    struct Fault {
        const char* grid;
        const char* what;
        std::function<void(TDownFileSetup&)> tune;
        // A value of 0 sets no file size limit for that case.
        std::size_t fileSizeLimit;  // 0: none
    };
    // SLOW waits one second for the next byte. ROOM asks for 2^62 bytes of reserve, far beyond any
    // free space. FULL writes a 3 MiB file under a 1 MiB limit.
    const std::vector<Fault> faults = {
        {"SLOW", "the server stalls longer than the wait for the next byte",
         [](TDownFileSetup& s) { s.ResponseTimeoutMs = 1000; }, 0},
        {"ROOM", "the part would not leave the reserve free",
         [](TDownFileSetup& s) { s.MinFreeBytes = std::uint64_t{1} << 62; }, 0},
        {"FULL", "the disk fills while the part is written", {}, 1 << 20},
    };
    // Three MiB against the 1 MiB limit of the FULL case, so the write fails part-way.
    Offer("FULL.pdf", std::string(3 << 20, 'f'));
    Offer("ROOM.pdf", "room");
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        server->Exec("DELETE FROM ZtddDB");
        AddOrder(fault.grid, 100, ".pdf", 0, 0);
        ForgetRequests();
        down = NewDown(fault.tune);
        {
            // The limit covers only the receiving. The checks below, and later writes by the
            // fixture, run without it.
            std::optional<FileSizeLimit> limit;
            if (fault.fileSizeLimit != 0) {
                limit.emplace(fault.fileSizeLimit);
            }
            ReceiveAll();
        }
        EXPECT_EQ(Status(fault.grid), "3");
        // Each of the three faults is retried the same way: three requests, then back to 3.
        EXPECT_EQ(Requests(std::string(fault.grid) + ".pdf"), 3) << "three attempts";
        EXPECT_TRUE(Logged(std::string("下载文件") + fault.grid + "发生了未知错误。"));
        // Nothing partial is left in Temp after any of the faults.
        EXPECT_TRUE(fs::is_empty(root / "recv/Temp"));
        EXPECT_FALSE(fs::exists(DayFolder() + "张三/" + fault.grid + ",张三_内科.pdf"));
    }
}

TEST_F(DownFileTest, AnErrorPageIsNotReadButItsStatusCounts) {
    AddOrder("E500", 100, ".pdf", 0, 0);
    down = NewDown();
    ReceiveAll();
    EXPECT_EQ(Status("E500"), "3");
    EXPECT_TRUE(noResponse);
    // The error status ends the order after one request, unlike the cut-short transfer, which is
    // tried three times.
    EXPECT_EQ(Requests("E500.pdf"), 1);
    EXPECT_TRUE(Logged("下载文件E500无响应。URL=" + files.BaseUrl() + "/E500.pdf,Code=500"));
    EXPECT_LT(errorPageBytesSent, kErrorPageBytes) << "the client stopped reading";
}

TEST_F(DownFileTest, ReportsStayRightWhileVerificationOverlapsTheDispatcher) {
    // Verification puts orders in 7 back to 3 on its own thread while the
    // dispatcher hands orders out and workers report: every order still ends
    // in 8 with its file, once the lists have run their course.
    for (int k = 0; k < 12; ++k) {
        // Twelve orders in 6, each with its own file.
        const std::string grid = "V" + std::to_string(k);
        Offer(grid + ".pdf", "file " + grid);
        AddOrder(grid, 6, ".pdf", 0, 0);
    }
    down = NewDown();
    std::atomic<bool> done{false};
    // Verification runs every 2 ms on a second thread for the whole first pass of reception.
    std::thread verification([&] {
        while (!done) {
            down->DownFileRestartAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ReceiveAll();
    done = true;
    verification.join();
    ReceiveAll();  // orders put back to 3 mid-way are listed again
    for (int k = 0; k < 12; ++k) {
        const std::string grid = "V" + std::to_string(k);
        EXPECT_EQ(Status(grid), "8") << grid;
        EXPECT_EQ(ReadFile(DayFolder() + "张三/" + grid + ",张三_内科.pdf"), "file " + grid);
    }
}

TEST_F(DownFileTest, TheProgramsEndDoesNotWaitForAStalledServer) {
    AddOrder("STALL", 100, ".pdf", 0, 0);
    // The timeout is ten minutes, so only the engine's end, not the wait for a byte, can free the
    // worker.
    down = NewDown([](TDownFileSetup& s) { s.ResponseTimeoutMs = 600000; });
    down->DownFileTest();
    down->Timer1Timer();
    // Waits up to 10 s (2000 × 5 ms) for the worker's request to reach the server.
    for (int k = 0; k < 2000 && !Requested("STALL.pdf"); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Requested("STALL.pdf"));
    // The engine is destroyed off the test thread, so a hang shows up as a timeout instead of
    // blocking the test.
    auto ended = std::async(std::launch::async, [this] { down.reset(); });
    const bool endedWhileStalled =
        ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The stall is released whatever happened, so the destruction and the server's thread can both
    // finish.
    ReleaseStall();
    ended.wait();
    EXPECT_TRUE(endedWhileStalled) << "the end waited for the server";
    EXPECT_EQ(Status("STALL"), "7") << "left for the next verification";
    // The stalled part leaves nothing behind in Temp.
    EXPECT_TRUE(fs::is_empty(root / "recv/Temp"));
}

TEST_F(DownFileTest, CompaniesOfTypeNineGetTheLongFileName) {
    // Only the company type differs from the other landing tests, and it alone gives the longer
    // expected name.
    maindb->CurCompany.Update([](TCompany& company) { company.DWLX = 9; });
    Offer({{"N9.pdf", "nine"}});
    AddOrder("N9", 4, ".pdf", 0, 0);
    down = NewDown();
    ReceiveAll();
    EXPECT_EQ(ReadFile(DayFolder() + "张三/N9,张三_内科@5x7_20张__X_Y.pdf"), "nine");
}

TEST_F(DownFileTest, AnOrderWithoutAFileStartsNoWorker) {
    // A WsywHZ row with the same key, in 6, sits beside the order.
    server->Exec("INSERT INTO WsywHZ (grid, ComID, ywzt) VALUES ('E0', '1001', 6)");
    AddOrder("E0", 0, ".pdf", 0, 0);
    down = NewDown();
    ReceiveAll();
    // An order of size 0 goes to 1, and its WsywHZ row goes to 8, without any request or sound.
    EXPECT_EQ(Status("E0"), "1");
    EXPECT_EQ(server->ScalarText("SELECT ywzt FROM WsywHZ WHERE grid = 'E0'"), "8");
    EXPECT_TRUE(AllRequests().empty());
    EXPECT_TRUE(sounds.empty());
}

TEST_F(DownFileTest, HostileNamesStayBelowTheUsersFolder) {
    Offer({{"H1.pdf", "hostile"}});
    // A customer text with path steps in it.
    AddOrder("H1", 7, ".pdf", 0, 0, "../../etc");
    // The semicolon in this key makes the engine skip the order.
    AddOrder("H;2", 7, ".pdf", 0, 0);
    down = NewDown();
    ReceiveAll();
    // Each slash became "-", so the folder stays one level below the day folder.
    EXPECT_EQ(ReadFile(DayFolder() + "..-..-etc/H1,..-..-etc_内科.pdf"), "hostile");
    EXPECT_EQ(Status("H;2"), "6") << "an order key that would break the reports is left alone";
}

TEST_F(DownFileTest, RestartAllPutsInterruptedOrdersBack) {
    // Under way; taken but never started (the program ended in between);
    // taken without a file; received.
    const std::vector<std::tuple<const char*, int, int, const char*>> orders = {
        {"R1", 5, 7, "3"}, {"R2", 5, 1, "3"}, {"R3", 0, 1, "1"}, {"R4", 5, 8, "8"}};
    // Each status is set directly after the order is added, to model the state left by an earlier
    // run.
    for (const auto& [grid, size, status, after] : orders) {
        AddOrder(grid, size, ".pdf", 0, 0);
        server->Exec("UPDATE ZtddDB SET ywzt = " + std::to_string(status) + " WHERE GRID = '" +
                     grid + "'");
    }
    down = NewDown();
    // R1 (under way) and R2 (taken, never started) go back to 3. R3, with no file, stays at 1. R4,
    // received, stays at 8.
    down->DownFileRestartAll();
    for (const auto& [grid, size, status, after] : orders) {
        EXPECT_EQ(Status(grid), after) << grid;
    }
}

TEST_F(DownFileTest, TheCleanUpRemovesOnlyTheFinishedOrdersOwnFiles) {
    // The day folder matches the orders' YYRQ of 20261201.
    const std::string day = root / "recv/20261201/甲/";
    // The order's own landed file and its bare-named file, next to one file of an order whose key
    // begins the same and one with extra text after the key.
    for (const char* name : {"G12,甲_内科.pdf", "G12.pdf", "G123,乙_内科.pdf", "G12x.pdf"}) {
        WriteFile(day + name, "x");
    }
    fs::permissions(day + "G12.pdf", fs::perms::owner_read);  // read-only goes too
    WriteFile(root / "outside/G12.keep", "keep");
    // A link named like the order that points outside the receive folder.
    fs::create_symlink(root / "outside/G12.keep", day + "G12.link");
    // The same landed name in another day's folder must stay.
    WriteFile(root / "recv/20261202/甲/G12,甲_内科.pdf", "another day");
    const std::string temp = root / "recv/Temp/";
    WriteFile(temp + "G12.pdf.download", "kept of a cut part");
    WriteFile(temp + "G123.pdf.download", "another order's");
    // Both orders are in -1. G12 has a JSRQ and files. G99 has no JSRQ and no files.
    server->Exec(
        "INSERT INTO ZtddDB (GRID, ComID, ywzt, JSRQ, CName, YYRQ) VALUES "
        "('G12', '1001', -1, '2026-12-01 10:00:00', '甲', '20261201'), "
        "('G99', '1001', -1, NULL, '甲', '20261201')");
    server->Exec(
        "INSERT INTO WsywHZ (grid, ComID, ywzt, YYRQ) VALUES "
        "('G12', '1001', 8, '20261201'), ('G99', '1001', 8, '20261201')");
    // One clean-up pass.
    maindb->DeleteWsyw();
    EXPECT_FALSE(fs::exists(day + "G12,甲_内科.pdf"));
    EXPECT_FALSE(fs::exists(day + "G12.pdf"));
    EXPECT_TRUE(fs::exists(day + "G123,乙_内科.pdf")) << "another order whose key begins alike";
    EXPECT_TRUE(fs::exists(day + "G12x.pdf"));
    EXPECT_TRUE(fs::is_symlink(day + "G12.link")) << "links are not followed nor removed";
    EXPECT_EQ(ReadFile(root / "outside/G12.keep"), "keep");
    EXPECT_EQ(ReadFile(root / "recv/20261202/甲/G12,甲_内科.pdf"), "another day");
    EXPECT_FALSE(fs::exists(temp + "G12.pdf.download"));
    EXPECT_TRUE(fs::exists(temp + "G123.pdf.download"));
    // Both orders are marked -101 in both tables, G99 too, although it had no files.
    for (const char* grid : {"G12", "G99"}) {
        EXPECT_EQ(
            server->ScalarText(std::string("SELECT ywzt FROM WsywHZ WHERE grid = '") + grid + "'"),
            "-101")
            << grid;
        // The mark takes the order out of the clean-up list.
        EXPECT_EQ(
            server->ScalarText(std::string("SELECT ywzt FROM ZtddDB WHERE GRID = '") + grid + "'"),
            "-101")
            << grid;
    }

    // The next pass lists nothing: a file of the order that appeared since
    // is left alone, and nothing is marked again.
    WriteFile(day + "G12,甲_内科.pdf", "received again");
    // Putting WsywHZ back to 8 shows whether the second pass marks it again.
    server->Exec("UPDATE WsywHZ SET ywzt = 8 WHERE grid = 'G12'");
    maindb->DeleteWsyw();
    EXPECT_TRUE(fs::exists(day + "G12,甲_内科.pdf"));
    EXPECT_EQ(server->ScalarText("SELECT ywzt FROM WsywHZ WHERE grid = 'G12'"), "8");
}

TEST(DownFileNamesTest, FileNamesFoldersJoiningAndMoving) {
    EXPECT_EQ(TDownFile::CleanFileName(R"(a\b"c*d/e:f<g>h?i|j)"), "a-b-c-d-e-f-g-h-i-j");
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"", "_"},
                                                          {".", "_"},
                                                          {"..", "_"},
                                                          {"a/b", "a-b"},
                                                          {std::string("a\0b", 3), "a-b"},
                                                          {"甲", "甲"}}) {
        // An empty name and the bare dot names become "_". A slash or a NUL becomes "-". Other
        // text, wide characters included, is kept.
        EXPECT_EQ(TDownFile::SafePathPart(from), to);
    }
    TempFolder folder{"downfile-names"};
    WriteFile(folder / "x.zip.1", "a");
    WriteFile(folder / "x.zip.2", "b");
    WriteFile(folder / "x.zip.4", "d");
    // Parts 1 and 2 are joined. The missing part 3 ends the join, so the count returned is 2.
    EXPECT_EQ(MergeParts(folder / "x.zip.1"), 2);
    EXPECT_EQ(ReadFile(folder / "x.zip"), "ab");
    EXPECT_TRUE(fs::exists(folder / "x.zip.4")) << "parts after a gap stay";

    WriteFile(folder / "target/old.zip", "old");
    // The move creates no new folder here: target/ already exists from the write above.
    EXPECT_TRUE(MoveDownFile(folder / "x.zip", folder / "target/old.zip"));
    EXPECT_EQ(ReadFile(folder / "target/old.zip"), "ab") << "an existing target is replaced";
    // A missing source gives false.
    EXPECT_FALSE(MoveDownFile(folder / "none", folder / "target/none"));
}

TEST(DownFileNamesTest, MovingAcrossFileSystemsReplacesTheTargetWhole) {
    TempFolder from{"downfile-from"};
    // /dev/shm is often a separate file system, so the move there must copy rather than rename.
    TempFolder to{"downfile-to", "/dev/shm"};
    struct stat fromInfo {
    }, toInfo{};
    // The test is skipped when either stat fails or both folders are on the same device.
    if (stat(from.Path().c_str(), &fromInfo) != 0 || stat(to.Path().c_str(), &toInfo) != 0 ||
        fromInfo.st_dev == toInfo.st_dev) {
        GTEST_SKIP() << "no second file system here";
    }
    // 5 << 20 is 5 MiB, large enough that a copy is not a single small write.
    const std::string bytes(5 << 20, 'm');
    WriteFile(from / "x.zip", bytes);
    WriteFile(to / "x.zip", "old");
    EXPECT_TRUE(MoveDownFile(from / "x.zip", to / "x.zip"));
    EXPECT_EQ(ReadFile(to / "x.zip"), bytes);
    EXPECT_FALSE(fs::exists(from / "x.zip"));
    EXPECT_EQ(std::distance(fs::directory_iterator(to.Path()), fs::directory_iterator()), 1)
        << "no temporary copy left beside the target";
}

}  // namespace
}  // namespace tessaro
