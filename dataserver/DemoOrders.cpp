/*
 * Builds and maintains the demo data set. CompleteDemoFolders derives any missing file folders
 * from the database path, and it must run on the settings before the server uses them.
 * SeedDemoOrders inserts the demo company and orders and then writes each stored order's files
 * from DemoFileByte, skipping files that are already complete. DemoOrderRemoval starts a
 * background thread on construction. Once a second, that thread marks the clean-up order as
 * removed once it is old enough, and it stops and joins in the destructor.
 */
#include "dataserver/DemoOrders.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "dataserver/OrderStatus.h"
#include "dataserver/OrderStorage.h"
#include "dataserver/SqliteTable.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

constexpr int kDemoLineBytes = 32;
constexpr char kDemoCompany[] = "1001";

// The type-9 company: its orders' files are named with the print sizes.
constexpr const char* kTypeNineCompany = R"SQL(
INSERT OR IGNORE INTO ClientDB (DWID, DWBH, BOSSPW, DWLX, CName)
VALUES (1002, '10002', 'DEMOKEY9', '9', '演示影楼')
)SQL";

// The orders besides DEMO-0001 (whole file) and DEMO-0002 (two parts) of the
// demo database: three parts, the cloud disk, a month folder of the cloud
// disk, no file at all, one the demo removes again, and the type-9 order.
std::vector<OrderRow> DemoOrders() {
    // Only the per-order fields vary. The operation time and the yyrq text are the same for every
    // demo order.
    const auto order = [](std::string grid, std::string comId, std::int64_t size, std::string ext,
                          int place, int count, std::string cName, std::string yyzy) {
        OrderRow row;
        row.grid = std::move(grid);
        row.comId = std::move(comId);
        row.fSize = size;
        row.fExt = std::move(ext);
        row.fPath = place;
        row.fCount = count;
        row.oprRq = "2026-11-20 08:00:00";
        row.cName = std::move(cName);
        row.yyzy = std::move(yyzy);
        row.yyrq = "20261120";
        return row;
    };
    std::vector<OrderRow> rows = {
        order("DEMO-0003", kDemoCompany, 10000, ".jpg", kFileWebServer, 3, "王五", "三段"),
        order("DEMO-0004", kDemoCompany, 3000, ".png", kCloudDisk, 1, "赵六", "云盘"),
        order("DEMO-0005", kDemoCompany, 5000, ".tif", kCloudDiskMonth, 2, "钱七", "月份"),
        order("DEMO-0006", kDemoCompany, 0, ".txt", kFileWebServer, 0, "孙八", "无文件"),
        order(kDemoRemovedOrder, kDemoCompany, 1024, ".txt", kFileWebServer, 0, "周九", "清理"),
        order("DEMO-9001", "1002", 1500, ".jpg", kFileWebServer, 0, "吴十", "婚纱"),
    };
    // The type-9 order is the last one in the list, and only it gets the extra fields.
    OrderRow& typeNine = rows.back();
    typeNine.yylm = "5";
    typeNine.yykm = "7";
    typeNine.yysl = "20";
    typeNine.damc = "样片";
    typeNine.dagy = "标准";
    return rows;
}

// The demo's orders as the database holds them: files follow the rows.
std::vector<OrderRow> StoredDemoOrders(DataServer& server) {
    std::vector<OrderRow> rows;
    server.Database().Run([&](sqlite3* db) {
        // Rows are read back rather than taken from DemoOrders, so an order that already existed
        // keeps its stored size, type and place. Orders with no file size are left out.
        const Statement find = Prepare(db,
                                       "SELECT GRID, FSize, FExt, FPath, FCount, OprRQ FROM ZtddDB"
                                       " WHERE GRID LIKE 'DEMO-%' AND FSize > 0");
        while (sqlite3_step(find.get()) == SQLITE_ROW) {
            OrderRow row;
            const auto text = [&](int column) {
                const auto* value = sqlite3_column_text(find.get(), column);
                // A NULL column becomes an empty string rather than a null pointer.
                return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
            };
            row.grid = text(0);
            row.fSize = sqlite3_column_int64(find.get(), 1);
            row.fExt = text(2);
            row.fPath = sqlite3_column_int(find.get(), 3);
            row.fCount = sqlite3_column_int(find.get(), 4);
            row.oprRq = text(5);
            rows.push_back(std::move(row));
        }
    });
    return rows;
}

}  // namespace

void CompleteDemoFolders(ServerSettings& settings) {
    // An in-memory database has no folder to sit beside, so nothing is derived for it, and the
    // same holds outside demo mode.
    if (!settings.demoData || settings.databasePath == ":memory:") {
        return;
    }
    const fs::path database = fs::absolute(settings.databasePath);
    // "/srv/demo.db" gives the base "/srv/demo", and from it "/srv/demo-files",
    // "/srv/demo-cloud-disk" and "/srv/demo-store". try_emplace leaves an existing "demo" store as
    // it is.
    const fs::path base = database.parent_path() / database.stem();
    if (settings.filesFolder.empty()) {
        settings.filesFolder = base.string() + "-files";
    }
    if (settings.cloudDiskFolder.empty()) {
        settings.cloudDiskFolder = base.string() + "-cloud-disk";
    }
    settings.fileStores.try_emplace("demo", base.string() + "-store");
}

char DemoFileByte(const std::string& grid, std::uint64_t offset) {
    char line[2 * kDemoLineBytes];  // room for any line number; lines hold 32 bytes
    std::snprintf(line, sizeof line, "%-15.15s %015llu\n", grid.c_str(),
                  static_cast<unsigned long long>(offset / kDemoLineBytes));
    return line[offset % kDemoLineBytes];
}

void SeedDemoOrders(DataServer& server) {
    server.Database().Run([](sqlite3* db) {
        ExecSql(db, kTypeNineCompany);
        for (const OrderRow& row : DemoOrders()) {
            InsertOrder(db, row, true);
        }
    });
    const ServerSettings& settings = server.Settings();
    const OrderFolders folders{settings.filesFolder, settings.cloudDiskFolder};
    for (const OrderRow& row : StoredDemoOrders(server)) {
        // Every place other than the file web server counts as the cloud disk, which includes the
        // cloud disk's month folder.
        const bool cloud = row.fPath != kFileWebServer;
        if ((cloud ? folders.cloudDisk : folders.files).empty()) {
            continue;  // no folder, nothing served from there
        }
        const auto parts = PartPaths(folders, row);
        const auto size = static_cast<std::uint64_t>(row.fSize);
        // Parts that already have the full size are left as they are, so seeding again after a
        // restart rewrites nothing.
        if (!PartsComplete(parts, size)) {
            WriteOrderParts(parts, size, [&](char* into, std::uint64_t offset, std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) {
                    into[i] = DemoFileByte(row.grid, offset + i);
                }
            });
        }
    }
}

// FThread is declared last, so the lock, condition and stop flag are constructed before Run starts
// on the new thread.
DemoOrderRemoval::DemoOrderRemoval(DataServer& server)
    : FServer(server), FThread([this] { Run(); }) {}

DemoOrderRemoval::~DemoOrderRemoval() {
    {
        // The flag is set under the lock, so Run cannot miss it between testing it and waiting.
        platform::TMutexLock guard(FLock);
        FStopping = true;
    }
    FWake.NotifyAll();
    FThread.join();
}

void DemoOrderRemoval::Run() {
    platform::TMutexLock guard(FLock);
    while (true) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // A wake-up before the second is up that is not a stop waits again until the same
        // deadline.
        while (!FStopping && FWake.WaitUntil(FLock, due)) {
        }
        if (FStopping) {
            return;
        }
        // The lock is released while the database is used, so the destructor can set FStopping
        // without waiting for the update. An error is logged and the loop goes on.
        guard.Unlock();
        try {
            MarkIfDue();
        } catch (const std::exception& e) {
            std::cerr << "tessaro-dataserver: demo removal: " << e.what() << "\n";
        }
        guard.Lock();
    }
}

void DemoOrderRemoval::MarkIfDue() {
    int changed = 0;
    FServer.Database().Run([&](sqlite3* db) {
        // Only a row still in state 8, with a JSRQ at least the set number of seconds old, is
        // changed. A setting of 5 builds the modifier '-5 seconds'.
        const Statement mark =
            Prepare(db,
                    "UPDATE ZtddDB SET ywzt = -1 WHERE GRID = ? AND ywzt = 8"
                    " AND JSRQ <= datetime('now', 'localtime', '-' || ? || ' seconds')");
        sqlite3_bind_text(mark.get(), 1, kDemoRemovedOrder, -1, SQLITE_STATIC);
        sqlite3_bind_int(mark.get(), 2, FServer.Settings().demoRemoveAfterSeconds);
        if (sqlite3_step(mark.get()) != SQLITE_DONE) {
            throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
        }
        changed = sqlite3_changes(db);
    });
    // Since state 8 is required, the status follow-up runs only on the pass that actually made the
    // change, not on every later tick.
    if (changed > 0) {
        AfterOrderStatus(FServer, kDemoRemovedOrder, kRemovedStatus);
    }
}

}  // namespace tessaro::dataserver
