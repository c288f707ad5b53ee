// The demo's orders: with --demo the server adds, for the demo company 1001
// (customer number 10001, KEY DEMOKEY), an order of every shape the program
// handles, each with real files of deterministic content, and a second demo
// company of type 9 (customer number 10002, KEY DEMOKEY9) with one order.
// The order DEMO-0007 is set to -1 a few seconds after it was received, so
// that the program's clean-up removes its files.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "dataserver/DataServer.h"
#include "dataserver/ServerSettings.h"
#include "platform/Mutex.h"

namespace tessaro::dataserver {

inline constexpr char kDemoRemovedOrder[] = "DEMO-0007";

// In demo mode, folders not given are placed beside the database:
// <database folder>/<database name without extension>-files and -cloud-disk,
// and the file store's virtual path "demo" is the folder ...-store.
void CompleteDemoFolders(ServerSettings& settings);

// Adds the demo orders that are missing (by GRID) and writes each demo
// order's files that are missing or of the wrong size.
void SeedDemoOrders(DataServer& server);

// The byte at `offset` of a demo order's file: lines of 32 bytes, the
// order's GRID and the line's number, so any part can be checked by eye.
char DemoFileByte(const std::string& grid, std::uint64_t offset);

// Sets the demo's clean-up order to -1 once it has been received for the
// settings' demoRemoveAfterSeconds, on a thread of its own until destroyed.
class DemoOrderRemoval {
  public:
    explicit DemoOrderRemoval(DataServer& server);
    ~DemoOrderRemoval();
    DemoOrderRemoval(const DemoOrderRemoval&) = delete;
    DemoOrderRemoval& operator=(const DemoOrderRemoval&) = delete;

  private:
    void Run() EXCLUDES(FLock);
    void MarkIfDue();

    DataServer& FServer;
    platform::TMutex FLock;
    platform::TCondVar FWake;  // FStopping turned true
    bool FStopping GUARDED_BY(FLock) = false;
    std::thread FThread;
};

}  // namespace tessaro::dataserver
