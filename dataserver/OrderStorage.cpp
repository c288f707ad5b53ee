/*
 * Maps an order to the paths of its whole file or numbered parts, writes those parts from a byte
 * source, checks them for completeness and inserts the order's rows. PartPaths picks the folder
 * from FPath and FCount. WriteOrderParts cuts the bytes into equal pieces, and WritePart writes
 * each piece to a temporary file, renames it into place and records its digest. InsertOrder adds a
 * ZtddDB row and a WsywHZ row, both in status 6.
 */
#include "dataserver/OrderStorage.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "dataserver/FileDigests.h"
#include "dataserver/SqliteTable.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kWriteBlock = 64 * 1024;

// "2026-11-20 08:00:00" -> "202611"
std::string MonthFolder(const std::string& oprRq) {
    // Only the length and the first dash are checked, so "2026-11" is enough and gives "202611".
    if (oprRq.size() < 7 || oprRq[4] != '-') {
        throw std::runtime_error("OprRQ \"" + oprRq + "\" names no month");
    }
    return oprRq.substr(0, 4) + oprRq.substr(5, 2);
}

void WritePart(const fs::path& part, std::uint64_t offset, std::uint64_t size,
               const ByteSource& fill) {
    fs::create_directories(part.parent_path());
    // Writing beside the part and renaming only after a full flush means a reader sees either the
    // old file or the whole new part, never a partial one.
    const fs::path temporary = part.string() + ".writing";
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        std::vector<char> block(kWriteBlock);
        // The loop stops early if the stream fails, and the flush check below then throws.
        for (std::uint64_t done = 0; done < size && out;) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBlock, size - done));
            fill(block.data(), offset + done, count);
            out.write(block.data(), static_cast<std::streamsize>(count));
            done += count;
        }
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    fs::rename(temporary, part);
    RecordFileDigest(part);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.c_str(), -1, SQLITE_TRANSIENT);
}

}  // namespace

std::vector<fs::path> PartPaths(const OrderFolders& folders, const OrderRow& order) {
    const std::string netName = order.grid + order.fExt;
    std::vector<fs::path> parts;
    // Only the file web server has an unnumbered whole file, and only when FCount is below 1.
    if (order.fPath == kFileWebServer && order.fCount < 1) {
        parts.push_back(folders.files / netName);
        return parts;
    }
    fs::path folder = folders.files;
    if (order.fPath == kCloudDisk) {
        folder = folders.cloudDisk;
    } else if (order.fPath == kCloudDiskMonth) {
        folder = folders.cloudDisk / MonthFolder(order.oprRq);
    } else if (order.fPath != kFileWebServer) {
        throw std::runtime_error("FPath " + std::to_string(order.fPath) + " names no place");
    }
    // The cloud disk always holds numbered parts, at least one.
    for (int n = 1; n <= std::max(order.fCount, 1); ++n) {
        // For example, GRID "A" with FExt ".zip" and FCount 2 gives A.zip.1 and A.zip.2.
        parts.push_back(folder / (netName + "." + std::to_string(n)));
    }
    return parts;
}

void WriteOrderParts(const std::vector<fs::path>& parts, std::uint64_t size,
                     const ByteSource& fill) {
    const std::uint64_t count = parts.size();
    // Ceiling division: 10 bytes in 3 parts gives pieces of 4, so offsets 0, 4 and 8 with sizes 4,
    // 4 and 2. At least one part is needed because count is the divisor.
    const std::uint64_t pieceSize = (size + count - 1) / count;
    for (std::uint64_t n = 0; n < count; ++n) {
        // Clamping to size keeps later parts in range: 2 bytes in 3 parts gives pieces of 1, and
        // the third part is empty at offset 2.
        const std::uint64_t offset = std::min(size, n * pieceSize);
        WritePart(parts[n], offset, std::min(pieceSize, size - offset), fill);
    }
}

bool PartsComplete(const std::vector<fs::path>& parts, std::uint64_t size) {
    std::uint64_t total = 0;
    for (const fs::path& part : parts) {
        std::error_code error;
        // A missing part, or one that is not a regular file, makes the parts incomplete at once.
        if (!fs::is_regular_file(part, error)) {
            return false;
        }
        total += fs::file_size(part, error);
    }
    return total == size;
}

void InsertOrder(sqlite3* db, const OrderRow& order, bool orIgnore) {
    // With OR IGNORE, a GRID that already exists in either table leaves that row untouched.
    // Without it, the insert fails and throws.
    const std::string verb = orIgnore ? "INSERT OR IGNORE" : "INSERT";
    const Statement insert = Prepare(
        db, verb +
                " INTO ZtddDB (GRID, ComID, ywzt, FSize, FExt, FPath, FCount, OprRQ, CName, YYZY,"
                " YYLM, YYKM, YYSL, DAMC, DAGY, YYRQ)"
                " VALUES (?, ?, 6, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* s = insert.get();
    BindText(s, 1, order.grid);
    BindText(s, 2, order.comId);
    sqlite3_bind_int64(s, 3, order.fSize);
    BindText(s, 4, order.fExt);
    sqlite3_bind_int(s, 5, order.fPath);
    sqlite3_bind_int(s, 6, order.fCount);
    BindText(s, 7, order.oprRq);
    // These texts fill columns 8 to 15 in this order, which must match the column list above.
    const std::string* texts[] = {&order.cName, &order.yyzy, &order.yylm, &order.yykm,
                                  &order.yysl,  &order.damc, &order.dagy, &order.yyrq};
    int index = 8;
    for (const std::string* text : texts) {
        BindText(s, index++, *text);
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
        throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
    }
    const Statement second =
        Prepare(db, verb + " INTO WsywHZ (grid, ComID, ywzt, YYRQ) VALUES (?, ?, 6, ?)");
    BindText(second.get(), 1, order.grid);
    BindText(second.get(), 2, order.comId);
    BindText(second.get(), 3, order.yyrq);
    if (sqlite3_step(second.get()) != SQLITE_DONE) {
        throw std::runtime_error(std::string("database error: ") + sqlite3_errmsg(db));
    }
}

}  // namespace tessaro::dataserver
