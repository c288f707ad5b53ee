// How the engine lands an order and tells the server: the file on disk
// before 8 is reported, reports that fail in different ways, lists asked by
// overlapping ticks, and the name asked of the server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/DurableFile.h"
#include "reception/DownFileFixture.h"

namespace tessaro {
namespace {

using testing::DownFileTest;
using testing::ReadFile;
namespace fs = std::filesystem;

// Records every sync and rename with the order's status on the server at
// that moment, and then does them.
class RecordingSyscalls : public platform::DurableSyscalls {
  public:
    explicit RecordingSyscalls(std::function<std::string()> status) : FStatus(std::move(status)) {}

    int SyncFile(int fd) override {
        Record("sync file");
        return DurableSyscalls::SyncFile(fd);
    }
    int Rename(const std::string& from, const std::string& to) override {
        Record("rename to " + fs::path(to).filename().string());
        return DurableSyscalls::Rename(from, to);
    }
    int SyncFolder(const std::string& folder) override {
        Record("sync folder " + fs::path(folder).filename().string());
        return DurableSyscalls::SyncFolder(folder);
    }
    std::vector<std::string> Calls() {
        std::lock_guard guard(FLock);
        return FCalls;
    }

  private:
    void Record(const std::string& call) {
        const std::string status = FStatus();
        std::lock_guard guard(FLock);
        FCalls.push_back(call + " (" + status + ")");
    }

    std::function<std::string()> FStatus;
    std::mutex FLock;
    std::vector<std::string> FCalls;
};

TEST_F(DownFileTest, TheOrdersFileIsOnDiskBeforeItIsReportedReceived) {
    Offer({{"J1.zip.1", "first "}, {"J1.zip.2", "second"}});
    AddOrder("J1", 12, ".zip", 0, 2);
    RecordingSyscalls calls([this] { return Status("J1"); });
    const platform::ScopedDurableSyscalls seam(calls);
    down = NewDown();
    ReceiveAll();
    EXPECT_EQ(Status("J1"), "8");
    EXPECT_EQ(ReadFile(DayFolder() + "张三/J1,张三_内科.zip"), "first second");
    // Each part, then the joined file, then the move into the dated folder:
    // every one synced, renamed, its folder synced, all while the order was
    // still in 7.
    const std::vector<std::string> expected = {
        "sync file (7)",        "rename to J1.zip.1 (7)",         "sync folder Temp (7)",
        "sync file (7)",        "rename to J1.zip.2 (7)",         "sync folder Temp (7)",
        "sync file (7)",        "rename to J1.zip (7)",           "sync folder Temp (7)",
        "sync file (7)",        "rename to J1,张三_内科.zip (7)", "sync folder 张三 (7)",
        "sync folder Temp (7)",
    };
    EXPECT_EQ(calls.Calls(), expected);
}

TEST_F(DownFileTest, ARefusedReportIsDroppedAndHoldsBackNoOther) {
    AddOrder("RA", 5, ".pdf", 0, 0);
    AddOrder("RB", 5, ".pdf", 0, 0);
    down = NewDown();
    const int port = maindb->FireConnection1.ServerPort();
    maindb->FireConnection1.SetServerPort(1);  // nothing listens there: not delivered
    maindb->FireConnection1.DoConnect();
    down->DownFileZt("RA", "8");
    down->DownFileZt("RB", "8");
    EXPECT_TRUE(Logged("订单状态未能报告，稍后重发：RB,8"));
    maindb->FireConnection1.SetServerPort(port);
    ASSERT_TRUE(maindb->FireConnection1.DoConnect());
    server->Exec(
        "CREATE TRIGGER RefuseRA BEFORE UPDATE ON ZtddDB WHEN NEW.GRID = 'RA' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    down->DownFileTest();  // sends what was kept before it lists
    EXPECT_EQ(Status("RB"), "8") << "the refused report held back the next one";
    EXPECT_TRUE(Logged("服务器拒绝了订单状态，不再重发：RA,8"));
    server->Exec("DROP TRIGGER RefuseRA");
    server->Exec("UPDATE ZtddDB SET ywzt = 3 WHERE GRID = 'RA'");
    down->DownFileTest();
    EXPECT_EQ(Status("RA"), "3") << "a refused report was sent again";
}

TEST_F(DownFileTest, OverlappingTicksNeverReloadTheListUnderTheDispatcher) {
    for (int k = 0; k < 8; ++k) {
        const std::string grid = "O" + std::to_string(k);
        Offer(grid + ".pdf", "file " + grid);
        AddOrder(grid, 6, ".pdf", 0, 0);
    }
    down = NewDown();
    std::atomic<bool> dispatched{false};
    std::vector<std::thread> ticks;
    for (int t = 0; t < 3; ++t) {
        ticks.emplace_back([&] {
            while (!dispatched) {
                down->DownFileTest();
            }
        });
    }
    // The dispatcher, as the program's timer calls it on its one thread,
    // until every order has been handed out.
    while (!dispatched) {
        down->Timer1Timer();
        dispatched = server->ScalarText("SELECT count(*) FROM ZtddDB WHERE ywzt IN (3, 6)") == "0";
    }
    for (std::thread& tick : ticks) {
        tick.join();
    }
    ReceiveAll();
    for (int k = 0; k < 8; ++k) {
        const std::string grid = "O" + std::to_string(k);
        EXPECT_EQ(Status(grid), "8") << grid;
        EXPECT_EQ(Requests(grid + ".pdf"), 1) << grid << " was dispatched more than once";
    }
}

TEST_F(DownFileTest, TheServerIsAskedForTheNameAsStored) {
    Offer("N1/x.pdf", "slashed");
    AddOrder("N1", 7, "/x.pdf", 0, 0);
    down = NewDown();
    ReceiveAll();
    EXPECT_EQ(Status("N1"), "8");
    EXPECT_TRUE(Requested("N1/x.pdf"));
    EXPECT_EQ(ReadFile(DayFolder() + "张三/N1,张三_内科-x.pdf"), "slashed");
}

}  // namespace
}  // namespace tessaro
