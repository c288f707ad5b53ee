// Orders with their files, as the program fetches them: the row in ZtddDB
// (status 6) and the file, whole or in numbered parts, in the folder where
// the order's FPath says the program looks:
//   FPath 0, FCount 0   <files>/<GRID><FExt>
//   FPath 0, FCount N   <files>/<GRID><FExt>.1 ... .N
//   FPath 1             <cloud disk>/<GRID><FExt>.1 ... .N (N at least 1)
//   FPath 2             <cloud disk>/<yyyyMM of OprRQ>/<GRID><FExt>.1 ... .N
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dataserver/ServerDatabase.h"

namespace tessaro::dataserver {

enum OrderPlace { kFileWebServer = 0, kCloudDisk = 1, kCloudDiskMonth = 2 };

struct OrderFolders {
    std::filesystem::path files;      // the file web server's folder
    std::filesystem::path cloudDisk;  // the cloud disk's application folder
};

struct OrderRow {
    std::string grid;
    std::string comId;
    std::int64_t fSize = 0;
    std::string fExt;  // with its dot, e.g. ".pdf"
    int fPath = kFileWebServer;
    int fCount = 0;     // below 1: one whole file
    std::string oprRq;  // "yyyy-mm-dd hh:mm:ss"; its month names the FPath 2 folder
    std::string cName;
    std::string yyzy, yylm, yykm, yysl, damc, dagy;
    std::string yyrq;  // identifies the WsywHZ row with the key
};

// The files the program fetches for an order, part 1 first.
std::vector<std::filesystem::path> PartPaths(const OrderFolders& folders, const OrderRow& order);

// Writes an order's `size` bytes into its parts, cut in equal pieces (the
// last one shorter), each through a temporary file renamed into place so
// that no half part is ever served, and records each part's digest beside
// it (FileDigests.h). `fill` gives the bytes from an offset.
using ByteSource = std::function<void(char* into, std::uint64_t offset, std::size_t count)>;
void WriteOrderParts(const std::vector<std::filesystem::path>& parts, std::uint64_t size,
                     const ByteSource& fill);

// True when every part exists as a regular file and together they hold `size` bytes.
bool PartsComplete(const std::vector<std::filesystem::path>& parts, std::uint64_t size);

// Inserts the order in status 6 and its WsywHZ row; with `orIgnore` an order
// whose GRID exists already is left as it is.
void InsertOrder(sqlite3* db, const OrderRow& order, bool orIgnore = false);

}  // namespace tessaro::dataserver
