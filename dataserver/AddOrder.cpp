/*
 * Adds one order from the command line: ParseAddOrderArguments turns the flags into an
 * AddOrderCommand and picks where the parts go, and AddOrder then carries it out. AddOrder opens
 * and checks the source file, confirms the company exists in ClientDB, builds the row with a fresh
 * key, writes the file into its part paths, and only then inserts the row in a transaction.
 * Writing first and inserting second means no row is recorded for parts that failed to be written.
 * If either step throws, every part path and its digest record are removed before the error is
 * rethrown.
 */
#include "dataserver/AddOrder.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "dataserver/FileDigests.h"
#include "dataserver/FileServing.h"
#include "dataserver/SqlScript.h"
#include "dataserver/SqliteTable.h"
#include "platform/TextFormat.h"

namespace tessaro::dataserver {
namespace fs = std::filesystem;
namespace {

// More parts than this are no sensible order.
constexpr int kMaxParts = 999;

// strtol reads base 10. Empty text, trailing characters ("12a") and values outside 1..999 are
// rejected. An overflow returns LONG_MAX, which the upper bound also rejects.
int ParseParts(const std::string& value) {
    char* end = nullptr;
    const long parts = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || parts < 1 || parts > kMaxParts) {
        throw std::invalid_argument("--parts takes 1 to " + std::to_string(kMaxParts));
    }
    return static_cast<int>(parts);
}

// "ORD" + the local time to the second + 4 random hexadecimal digits: keys
// of one length, as the clean-up's prefix match expects.
std::string NewGrid() {
    // Two bytes give the four hex digits. RAND_bytes returns 1 on success.
    unsigned char random[2];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes for an order key");
    }
    char suffix[5];
    // The buffer holds four digits plus the terminator. For example, bytes 0x0A and 0xFF give
    // "0AFF", so every key is 3 + 14 + 4 = 21 characters long.
    std::snprintf(suffix, sizeof suffix, "%02X%02X", random[0], random[1]);
    return "ORD" + platform::LocalTimeText(std::chrono::system_clock::now(), "%Y%m%d%H%M%S") +
           suffix;
}

void RequireCompany(sqlite3* db, const std::string& comId) {
    const Statement find = Prepare(db, "SELECT 1 FROM ClientDB WHERE DWID = ?");
    // SQLITE_TRANSIENT makes SQLite copy the id, and a step that yields no row means the company
    // is missing.
    sqlite3_bind_text(find.get(), 1, comId.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(find.get()) != SQLITE_ROW) {
        throw std::runtime_error("no company " + comId + " in ClientDB");
    }
}

OrderRow RowFor(const AddOrderCommand& command, std::int64_t size) {
    const fs::path file(command.file);
    OrderRow row;
    row.grid = NewGrid();
    row.comId = command.comId;
    row.fSize = size;
    // For "/in/scan.pdf", fExt is ".pdf" and yyzy is "scan".
    row.fExt = file.extension().string();
    row.fPath = command.place;
    row.fCount = command.parts;
    row.oprRq = platform::LocalTimeText(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    row.cName = command.customer;
    row.yyzy = file.stem().string();
    row.yyrq = platform::LocalTimeText(std::chrono::system_clock::now(), "%Y%m%d");
    return row;
}

void CopyParts(const platform::UniqueFd& source, const std::vector<fs::path>& parts,
               std::uint64_t size) {
    // The callback must fill exactly count bytes at offset. pread is repeated over short reads and
    // retried on EINTR. End of file or any other error throws.
    WriteOrderParts(parts, size, [&](char* into, std::uint64_t offset, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n =
                pread(source.Get(), into + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error("the file shrank while it was copied");
            }
            done += static_cast<std::size_t>(n);
        }
    });
}

}  // namespace

AddOrderCommand ParseAddOrderArguments(const std::vector<std::string>& args) {
    AddOrderCommand command;
    bool cloud = false;
    bool month = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // These flags take no value and may repeat. The flag --add-order itself is skipped.
        if (flag == "--add-order" || flag == "--cloud" || flag == "--month") {
            cloud = cloud || flag == "--cloud";
            month = month || flag == "--month";
            continue;
        }
        // Every other flag consumes the next argument as its value through ++i.
        if (i + 1 >= args.size()) {
            throw std::invalid_argument("missing value for " + flag);
        }
        const std::string& value = args[++i];
        if (flag == "--database") {
            command.database = value;
        } else if (flag == "--company") {
            command.comId = value;
        } else if (flag == "--file") {
            command.file = value;
        } else if (flag == "--parts") {
            command.parts = ParseParts(value);
        } else if (flag == "--files") {
            command.folders.files = value;
        } else if (flag == "--cloud-disk") {
            command.folders.cloudDisk = value;
        } else if (flag == "--customer") {
            command.customer = value;
        } else {
            throw std::invalid_argument("unknown flag for --add-order: " + flag);
        }
    }
    if (command.comId.empty() || command.file.empty()) {
        throw std::invalid_argument("--add-order needs --company and --file");
    }
    if (cloud && month) {
        throw std::invalid_argument("--cloud and --month exclude each other");
    }
    // The two exclusive flags were already checked, so --month selects kCloudDiskMonth, --cloud
    // selects kCloudDisk, and neither selects kFileWebServer.
    command.place = month ? kCloudDiskMonth : cloud ? kCloudDisk : kFileWebServer;
    const bool onCloud = command.place != kFileWebServer;
    // The folder that is required depends on the chosen place.
    if ((onCloud ? command.folders.cloudDisk : command.folders.files).empty()) {
        throw std::invalid_argument(onCloud ? "--cloud and --month need --cloud-disk DIR"
                                            : "--add-order needs --files DIR");
    }
    if (onCloud && command.parts == 0) {
        command.parts = 1;  // the cloud disk always holds numbered parts
    }
    return command;
}

std::string AddOrder(const AddOrderCommand& command) {
    // One descriptor serves both fstat and pread, so the size and the copied bytes come from the
    // same file.
    const platform::UniqueFd source(open(command.file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!source || fstat(source.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("cannot read the file " + command.file);
    }
    if (info.st_size == 0) {
        throw std::runtime_error("the file " + command.file +
                                 " is empty: there is nothing to fetch");
    }
    ServerDatabase database(command.database, false, std::chrono::seconds(30));
    // The company is checked before any copy, so an unknown company leaves no files behind.
    database.Run([&](sqlite3* db) { RequireCompany(db, command.comId); });
    const OrderRow row = RowFor(command, info.st_size);
    const auto parts = PartPaths(command.folders, row);
    try {
        CopyParts(source, parts, static_cast<std::uint64_t>(info.st_size));
        database.Run([&](sqlite3* db) { Atomically(db, [&] { InsertOrder(db, row); }); });
    } catch (...) {
        for (const fs::path& part : parts) {
            std::error_code ignored;
            fs::remove(part, ignored);
            fs::remove(DigestRecordPath(part), ignored);
        }
        throw;
    }
    // The caller gets the new order key.
    return row.grid;
}

}  // namespace tessaro::dataserver
