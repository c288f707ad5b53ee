// The order peers of the reference server: the file web server and the
// cloud disk the program fetches its orders' files from, what the status
// module does besides storing a status, the demo's orders with their files
// and the command that adds an order by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/AddOrder.h"
#include "dataserver/CloudTokens.h"
#include "dataserver/DemoOrders.h"
#include "dataserver/FileDigests.h"
#include "dataserver/OrderStorage.h"
#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "platform/HttpClient.h"
#include "support/Sha256.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

namespace fs = std::filesystem;
using tessaro::testing::ReadFile;
using tessaro::testing::Sha256;
using tessaro::testing::TempFolder;
using tessaro::testing::TestDataServer;
using tessaro::testing::WriteFile;
using ::testing::HasSubstr;

// Sends one request to the server's BaseUrl, moving the headers into the request, and returns the
// response as HttpSend gives it.
platform::HttpResponse Send(const TestDataServer& server, const std::string& method,
                            const std::string& target, platform::HttpHeaders headers = {}) {
    platform::HttpRequest request;
    request.method = method;
    request.url = server.BaseUrl() + target;
    request.headers = std::move(headers);
    return platform::HttpSend(request);
}

std::string CloudTarget(const std::string& path, const std::string& token,
                        const std::string& method = "download") {
    // Path and token go in as they are, without escaping. For example,
    // CloudTarget("/apps/vexlo/B1.png.1", "t") yields
    // /rest/2.0/pcs/file?method=download&path=/apps/vexlo/B1.png.1&access_token=t.
    return "/rest/2.0/pcs/file?method=" + method + "&path=" + path + "&access_token=" + token;
}

// Every part of an order, joined in order.
std::string JoinedParts(const std::vector<fs::path>& parts) {
    // Concatenates the files in the vector's order. A missing part is handled as ReadFile handles
    // it.
    std::string joined;
    for (const fs::path& part : parts) {
        joined += ReadFile(part.string());
    }
    return joined;
}

// Gives every test its own temporary folder and demo server. `temp` is declared before `server`,
// so Settings() can use it while `server` is initialised, and the server is destroyed before the
// folder.
class OrderFilesTest : public ::testing::Test {
  protected:
    // Demo data, with a files folder and a cloud folder under the temporary folder and
    // demoRemoveAfterSeconds set to 1. Both folders are created before the server is built from
    // these settings.
    ServerSettings Settings() {
        ServerSettings settings;
        settings.demoData = true;
        settings.filesFolder = temp / "files";
        settings.cloudDiskFolder = temp / "cloud";
        settings.demoRemoveAfterSeconds = 1;
        fs::create_directories(settings.filesFolder);
        fs::create_directories(settings.cloudDiskFolder);
        return settings;
    }

    std::string NewToken() {
        // The response body is the token itself. EXPECT rather than ASSERT lets the test go on,
        // and its later checks then fail visibly.
        const auto response = Send(server, "GET", "/xz/baidu.ashx?o=token");
        EXPECT_EQ(response.status, 200);
        return response.body;
    }

    // The program's status report through the signed module API.
    void ReportStatus(const std::string& grid, const std::string& status) {
        // Signs in as the program would, against main database code "Tess2", and calls module
        // 10032 with the order's grid and its new ywzt status. A result of 1 means the status was
        // stored. An ASSERT failure here returns only from this helper, not from the test.
        auto connection = server.NewConnection();
        connection->SetMainDatabaseCode("Tess2");
        ASSERT_TRUE(connection->DoConnect()) << connection->ErrMsg();
        std::string reply;
        ASSERT_TRUE(connection->ExecAPI(
            reply, R"({"ModuleParam":{"grid":")" + grid + R"(","ywzt":")" + status +
                       R"( "},"ModuleCode":"10032","DataFormat":"stream"})"));
        EXPECT_EQ(ParseJsonObject(reply)["result"], 1) << reply;
    }

    // First column of the query's result as text, read through the running server.
    std::string Text(const std::string& sql) { return server.ScalarText(sql); }

    TempFolder temp{"tessaro-orders"};
    TestDataServer server{Settings()};
};

TEST_F(OrderFilesTest, ServedFilesCarryTheirLengthAndRanges) {
    // Byte i holds i * 13 truncated to char, so the 200000 bytes vary and include zeros. A body
    // cut short at a NUL or shifted by any offset fails the comparison.
    std::string large(200000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 13);
    }
    WriteFile(temp / "files/A1.zip.2", large);
    // Cloud path /apps/vexlo/202611/A1.zip.2 is served from cloud/202611/A1.zip.2, so both routes
    // carry identical bytes.
    WriteFile(temp / "cloud/202611/A1.zip.2", large);
    const std::string token = NewToken();
    for (const std::string& target :
         {std::string("/files/A1.zip.2"), CloudTarget("/apps/vexlo/202611/A1.zip.2", token)}) {
        // HEAD must report the full length and byte ranges but send no body.
        const auto head = Send(server, "HEAD", target);
        EXPECT_EQ(head.status, 200) << target;
        EXPECT_EQ(head.Header("Content-Length"), "200000") << target;
        EXPECT_EQ(head.Header("Accept-Ranges"), "bytes") << target;
        EXPECT_TRUE(head.body.empty()) << target;
        const auto whole = Send(server, "GET", target);
        EXPECT_EQ(whole.status, 200) << target;
        // EXPECT_TRUE on == keeps a mismatch from printing two 200000-byte strings.
        EXPECT_TRUE(whole.body == large) << target;
        // Inclusive bounds: 150015 - 150000 + 1 = 16 bytes.
        const auto part = Send(server, "GET", target, {{"Range", "bytes=150000-150015"}});
        EXPECT_EQ(part.status, 206) << target;
        EXPECT_EQ(part.Header("Content-Range"), "bytes 150000-150015/200000") << target;
        EXPECT_TRUE(part.body == large.substr(150000, 16)) << target;
    }
}

TEST_F(OrderFilesTest, NamesNeverLeaveTheirFolder) {
    // outside.txt lies outside both served folders. Symlinks inside them point to it, and
    // folder-out points to the whole temporary folder.
    WriteFile(temp / "outside.txt", "secret");
    WriteFile(temp / "files/sub/inside.txt", "inside");
    fs::create_symlink(temp / "outside.txt", temp / "files/link-out");
    fs::create_symlink(temp / "outside.txt", temp / "cloud/link-out");
    fs::create_symlink(temp.Path(), temp / "files/folder-out");
    // Every name, percent-encoded or symlinked, that resolves outside the folder, is a directory,
    // is missing, or holds NUL or control characters must give 404 on both routes for GET and
    // HEAD. The body must never contain the outside file's text.
    const std::string names[] = {
        "../outside.txt",  "%2e%2e/outside.txt",          "sub/%2e%2e/%2e%2e/outside.txt",
        "%2Fetc%2Fpasswd", "sub%5C..%5C..%5Coutside.txt", "inside%00.txt",
        "link-out",        "folder-out/outside.txt",      "sub",
        "missing",         "sub/%01inside.txt",
    };
    const std::string token = NewToken();
    for (const auto& name : names) {
        for (const char* method : {"GET", "HEAD"}) {
            const auto file = Send(server, method, "/files/" + name);
            EXPECT_EQ(file.status, 404) << method << " " << name;
            EXPECT_THAT(file.body, ::testing::Not(HasSubstr("secret"))) << name;
            const auto cloud = Send(server, method, CloudTarget("/apps/vexlo/" + name, token));
            EXPECT_EQ(cloud.status, 404) << method << " cloud " << name;
            EXPECT_THAT(cloud.body, ::testing::Not(HasSubstr("secret"))) << name;
        }
    }
    // A legitimate file in a subfolder is still served, so the 404s above are not a blanket
    // refusal.
    EXPECT_EQ(Send(server, "GET", "/files/sub/inside.txt").body, "inside");
}

TEST_F(OrderFilesTest, CloudDiskRefusesWithTheServicesErrors) {
    WriteFile(temp / "cloud/B1.png.1", "cloud bytes");
    // The same name holds different bytes in each folder. The final request shows the cloud route
    // reads only the cloud folder.
    WriteFile(temp / "files/B1.png.1", "not on the cloud disk");
    const std::string token = NewToken();
    // What the endpoint handed out two lifetimes ago.
    const std::string expired =
        CloudTokenKey::Load(server.Server())
            .TokenAt(std::chrono::system_clock::now() -
                     2 * std::chrono::seconds(server.Server().Settings().tokenLifetimeSeconds));
    // Empty, altered, expired or absent tokens give 401 with code 110. An unsupported method gives
    // 400 with code 3. A path outside /apps/vexlo gives 403 with code 31064. A missing file gives
    // 404 with code 31066.
    const struct {
        std::string target;
        int status;
        int code;
    } cases[] = {
        {CloudTarget("/apps/vexlo/B1.png.1", ""), 401, 110},
        {CloudTarget("/apps/vexlo/B1.png.1", token + "x"), 401, 110},
        {CloudTarget("/apps/vexlo/B1.png.1", expired), 401, 110},
        {"/rest/2.0/pcs/file?method=download&path=/apps/vexlo/B1.png.1", 401, 110},
        {CloudTarget("/apps/vexlo/B1.png.1", token, "meta"), 400, 3},
        {CloudTarget("/apps/other/B1.png.1", token), 403, 31064},
        {CloudTarget("/B1.png.1", token), 403, 31064},
        {CloudTarget("/apps/vexlo/missing.1", token), 404, 31066},
    };
    for (const auto& c : cases) {
        const auto response = Send(server, "GET", c.target);
        EXPECT_EQ(response.status, c.status) << c.target;
        // Each error body must be JSON carrying error_code, a non-empty error_msg and a numeric
        // request_id.
        const Json body = ParseJsonObject(response.body);
        EXPECT_EQ(body["error_code"], c.code) << c.target;
        EXPECT_FALSE(JsonText(body, "error_msg").empty()) << c.target;
        EXPECT_TRUE(body["request_id"].is_number()) << c.target;
    }
    EXPECT_EQ(Send(server, "GET", CloudTarget("/apps/vexlo/B1.png.1", token)).body, "cloud bytes");
}

TEST_F(OrderFilesTest, ReceivedOrderKeepsItsDayAndRemovedOrderExpiresTheRemovalList) {
    // Removal lists are cached per company under "<company>_hasdel". The 1002 entry belongs to a
    // different company and must survive.
    server.Server().Cache().Put("1001_hasdel", "cached list");
    server.Server().Cache().Put("1002_hasdel", "other company");
    // Status 7 leaves JSRQ at its seeded value and leaves the cached list alone.
    ReportStatus("DEMO-0002", "7");
    EXPECT_EQ(Text("SELECT JSRQ FROM ZtddDB WHERE GRID = 'DEMO-0002'"), "2026-12-02 15:00:00");
    EXPECT_TRUE(server.Server().Cache().Get("1001_hasdel")) << "only -1 changes the list";

    // Status 8 sets JSRQ to a time of today, local time, compared by day only.
    ReportStatus("DEMO-0002", "8");
    // The client's clean-up reads JSRQ's day as the folder the list's TDAY named.
    EXPECT_EQ(Text("SELECT strftime('%Y%m%d', JSRQ) = strftime('%Y%m%d', datetime('now', "
                   "'localtime')) FROM ZtddDB WHERE GRID = 'DEMO-0002'"),
              "1");
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0002'"), "8");

    // Status -1 drops company 1001's cached list but not company 1002's.
    ReportStatus("DEMO-0002", "-1");
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0002'"), "-1");
    EXPECT_FALSE(server.Server().Cache().Get("1001_hasdel"));
    EXPECT_TRUE(server.Server().Cache().Get("1002_hasdel"));
}

TEST_F(OrderFilesTest, EveryStoredStatusIsRecordedInOrderRepeatsIncluded) {
    ReportStatus("DEMO-0001", "7");
    ReportStatus("DEMO-0001", "8");
    ReportStatus("DEMO-0001", "8");
    ReportStatus("DEMO-0002", "3");
    // group_concat over rows ordered by ID shows the log holds every report in arrival order, the
    // repeated 8 included.
    EXPECT_EQ(Text("SELECT group_concat(GRID || ':' || ywzt, ' ') FROM"
                   " (SELECT GRID, ywzt FROM ZtddStatusLog ORDER BY ID)"),
              "DEMO-0001:7 DEMO-0001:8 DEMO-0001:8 DEMO-0002:3");
    // A statement of the server's own (as the demo's withdrawal) is recorded as well.
    server.Server().Database().Run(
        [](sqlite3* db) { ExecSql(db, "UPDATE ZtddDB SET ywzt = -1 WHERE GRID = 'DEMO-0001'"); });
    // The newest log row is -1, so an UPDATE issued through the server's own database is logged
    // like a reported status.
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddStatusLog ORDER BY ID DESC LIMIT 1"), "-1");
}

TEST_F(OrderFilesTest, DemoOrdersOfEveryShapeHaveTheirFiles) {
    SeedDemoOrders(server.Server());
    const OrderFolders folders{temp / "files", temp / "cloud"};
    // Each shape gives the grid, its FPath placement, its FCount and its expected part files.
    // Count 0 is a single file without a part suffix. Count n gives parts .1 to .n.
    // kCloudDiskMonth places the parts under a month folder.
    const struct {
        const char* grid;
        int place;
        int count;
        std::vector<std::string> parts;  // below the temporary folder
    } shapes[] = {
        {"DEMO-0001", kFileWebServer, 0, {"files/DEMO-0001.pdf"}},
        {"DEMO-0002", kFileWebServer, 2, {"files/DEMO-0002.zip.1", "files/DEMO-0002.zip.2"}},
        {"DEMO-0003",
         kFileWebServer,
         3,
         {"files/DEMO-0003.jpg.1", "files/DEMO-0003.jpg.2", "files/DEMO-0003.jpg.3"}},
        {"DEMO-0004", kCloudDisk, 1, {"cloud/DEMO-0004.png.1"}},
        {"DEMO-0005",
         kCloudDiskMonth,
         2,
         {"cloud/202611/DEMO-0005.tif.1", "cloud/202611/DEMO-0005.tif.2"}},
        {"DEMO-0007", kFileWebServer, 0, {"files/DEMO-0007.txt"}},
        {"DEMO-9001", kFileWebServer, 0, {"files/DEMO-9001.jpg"}},
    };
    for (const auto& shape : shapes) {
        const std::string where = std::string(" FROM ZtddDB WHERE GRID = '") + shape.grid + "'";
        EXPECT_EQ(Text("SELECT FPath" + where), std::to_string(shape.place)) << shape.grid;
        EXPECT_EQ(Text("SELECT FCount" + where), std::to_string(shape.count)) << shape.grid;
        EXPECT_EQ(Text("SELECT ywzt" + where), "6") << shape.grid;
        std::vector<fs::path> parts;
        for (const auto& part : shape.parts) {
            parts.push_back(temp / part);
        }
        const std::string joined = JoinedParts(parts);
        // Checks the joined size against FSize first, then every byte against DemoFileByte. ASSERT
        // stops at the first wrong byte instead of reporting thousands.
        ASSERT_EQ(std::to_string(joined.size()), Text("SELECT FSize" + where)) << shape.grid;
        for (std::size_t i = 0; i < joined.size(); ++i) {
            ASSERT_EQ(joined[i], DemoFileByte(shape.grid, i)) << shape.grid << " byte " << i;
        }
        // Each demo order has exactly one WsywHZ row.
        EXPECT_EQ(
            Text("SELECT COUNT(*) FROM WsywHZ WHERE grid = '" + std::string(shape.grid) + "'"),
            "1");
    }
    // DEMO-0006 records size 0 and has no file on disk.
    EXPECT_EQ(Text("SELECT FSize FROM ZtddDB WHERE GRID = 'DEMO-0006'"), "0");
    EXPECT_FALSE(fs::exists(temp / "files/DEMO-0006.txt"));
    // Company 10002 is seeded with DWLX 9, DWID 1002 and its BOSSPW, and DEMO-9001 belongs to
    // ComID 1002.
    EXPECT_EQ(
        Text("SELECT DWLX || ' ' || DWID || ' ' || BOSSPW FROM ClientDB WHERE DWBH = '10002'"),
        "9 1002 DEMOKEY9");
    EXPECT_EQ(Text("SELECT ComID FROM ZtddDB WHERE GRID = 'DEMO-9001'"), "1002");

    // A damaged part is written again at the next start; the rows stay as they are.
    WriteFile(temp / "files/DEMO-0003.jpg.2", "cut");
    // The status is changed before reseeding, to show that seeding keeps existing rows as they
    // are.
    server.Exec("UPDATE ZtddDB SET ywzt = 8 WHERE GRID = 'DEMO-0003'");
    SeedDemoOrders(server.Server());
    // DEMO-0003's three parts hold 3334, 3334 and 3332 bytes, 10000 in all. Part 2 back at 3334
    // bytes, from the 3 bytes of "cut", shows it was rewritten.
    EXPECT_EQ(fs::file_size(temp / "files/DEMO-0003.jpg.2"), 3334u);  // 3334, 3334, 3332
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0003'"), "8");
}

TEST_F(OrderFilesTest, DemoRemovesItsCleanUpOrderAfterItWasReceived) {
    SeedDemoOrders(server.Server());
    // Kept alive through the wait below, so the removal it handles can happen while the test
    // polls.
    const DemoOrderRemoval removal(server.Server());
    ReportStatus("DEMO-0001", "8");
    server.Server().Cache().Put("1001_hasdel", "empty list");
    // Receiving kDemoRemovedOrder with status 8 is what the wait below expects to lead to
    // DEMO-0007 becoming -1.
    ReportStatus(kDemoRemovedOrder, "8");
    // A bound only for a fault; a loaded machine gets all the time it needs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Polls every 100 ms. The two-minute bound only ends a wait that would otherwise never finish.
    while (Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0007'") != "-1" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0007'"), "-1");
    // Company 1001's cached list is dropped along with the removal, and DEMO-0001's status stays
    // untouched.
    EXPECT_FALSE(server.Server().Cache().Get("1001_hasdel"));
    EXPECT_EQ(Text("SELECT ywzt FROM ZtddDB WHERE GRID = 'DEMO-0001'"), "8") << "others stay";
}

TEST(DemoFoldersTest, FoldersNotGivenLieBesideTheDatabase) {
    ServerSettings settings;
    settings.demoData = true;
    settings.databasePath = "/srv/tessaro/demo.db";
    settings.cloudDiskFolder = "/mnt/cloud";
    // With demo data and no files folder given, the files folder becomes demo-files beside the
    // database. The cloud folder that was given stays as it is.
    CompleteDemoFolders(settings);
    EXPECT_EQ(settings.filesFolder, "/srv/tessaro/demo-files");
    EXPECT_EQ(settings.cloudDiskFolder, "/mnt/cloud");
    ServerSettings plain;
    CompleteDemoFolders(plain);
    EXPECT_EQ(plain.filesFolder, "") << "without --demo nothing is served unless asked";
}

class AddOrderTest : public ::testing::Test {
  protected:
    AddOrderTest() {
        // The demo database, with its companies.
        const ServerDatabase demo(database, true, std::chrono::seconds(30));
        // 10001 'x' plus "end" is 10004 bytes, the FSize every added order must record.
        WriteFile(source, std::string(10001, 'x') + "end");
    }

    // Base arguments name the database, company 1001, the source file and both folders. Each
    // case's flags are appended before parsing.
    AddOrderCommand Command(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--add-order",  "--database",   database,      "--company",
                                         "1001",         "--file",       source,        "--files",
                                         temp / "files", "--cloud-disk", temp / "cloud"};
        args.insert(args.end(), extra.begin(), extra.end());
        return ParseAddOrderArguments(args);
    }

    // Opens its own ServerDatabase for each query and returns the first column of the first row,
    // or an empty string when there is no row or the value is NULL.
    std::string Text(const std::string& sql) {
        std::string text;
        ServerDatabase db(database, false, std::chrono::seconds(30));
        db.Run([&](sqlite3* handle) {
            sqlite3_stmt* raw = nullptr;
            sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr);
            if (sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_text(raw, 0)) {
                text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
            }
            sqlite3_finalize(raw);
        });
        return text;
    }

    // `temp` comes first, so the database and source paths below can be derived from it.
    TempFolder temp{"tessaro-add-order"};
    std::string database = temp / "orders.db";
    std::string source = temp / "scan.pdf";
};

TEST_F(AddOrderTest, CopiesTheFileWhereTheProgramLooksAndInsertsTheOrder) {
    const std::string month = "strftime('%Y%m', OprRQ)";
    const struct {
        std::vector<std::string> flags;
        int place;
        int count;
    } cases[] = {
        {{}, kFileWebServer, 0},
        {{"--parts", "3"}, kFileWebServer, 3},
        {{"--cloud"}, kCloudDisk, 1},
        {{"--month", "--parts", "2", "--customer", "客户乙"}, kCloudDiskMonth, 2},
    };
    for (const auto& c : cases) {
        const std::string grid = AddOrder(Command(c.flags));
        const std::string where = " FROM ZtddDB WHERE GRID = '" + grid + "'";
        // Every order starts at status 6 with the source's size 10004 and extension .pdf.
        EXPECT_EQ(
            Text("SELECT ywzt || ' ' || FPath || ' ' || FCount || ' ' || FSize || ' ' || FExt" +
                 where),
            "6 " + std::to_string(c.place) + " " + std::to_string(c.count) + " 10004 .pdf")
            << grid;
        EXPECT_EQ(Text("SELECT COUNT(*) FROM WsywHZ WHERE grid = '" + grid + "'"), "1");
        // Rebuilds the row from the known fields plus the stored OprRQ, so PartPaths locates the
        // parts as the program would. Count 0 still yields one file, hence max(count, 1).
        OrderRow row;
        row.grid = grid;
        row.fExt = ".pdf";
        row.fPath = c.place;
        row.fCount = c.count;
        row.oprRq = Text("SELECT OprRQ" + where);
        const auto parts = PartPaths({temp / "files", temp / "cloud"}, row);
        EXPECT_EQ(parts.size(), static_cast<std::size_t>(std::max(c.count, 1)));
        EXPECT_TRUE(JoinedParts(parts) == ReadFile(source)) << grid;
        // Each part's digest is recorded as it is written, for its first download.
        for (const fs::path& part : parts) {
            EXPECT_THAT(ReadFile(DigestRecordPath(part)),
                        HasSubstr(Base64Encode(Sha256(ReadFile(part)), false)))
                << part;
        }
    }
    // Selecting by FPath = 2 finds the --month case's order and its customer name.
    EXPECT_EQ(Text("SELECT CName FROM ZtddDB WHERE FPath = 2"), "客户乙");
    EXPECT_TRUE(
        fs::exists(temp / ("cloud/" + Text("SELECT " + month + " FROM ZtddDB WHERE FPath = 2"))));
}

TEST_F(AddOrderTest, RefusesWithoutLeavingAnythingBehind) {
    // An unknown company and a missing source file must both throw. The files folder must then be
    // absent or empty, and no ORD rows may exist.
    AddOrderCommand unknown = Command({});
    unknown.comId = "4711";
    EXPECT_THROW(AddOrder(unknown), std::runtime_error);
    AddOrderCommand missing = Command({});
    missing.file = temp / "no-such-file";
    EXPECT_THROW(AddOrder(missing), std::runtime_error);
    EXPECT_TRUE(!fs::exists(temp / "files") || fs::is_empty(temp / "files"));
    EXPECT_EQ(Text("SELECT COUNT(*) FROM ZtddDB WHERE GRID LIKE 'ORD%'"), "0");

    // Missing company, file or folder; folder flags that do not fit the placement; --parts of 0 or
    // not a whole number; an unknown flag; a flag without its value. Each is rejected at parse
    // time with invalid_argument, labelled by its last argument.
    const std::vector<std::string> wrongUsage[] = {
        {"--add-order", "--company", "1001", "--files", "f"},
        {"--add-order", "--file", "x", "--files", "f"},
        {"--add-order", "--company", "1001", "--file", "x"},
        {"--add-order", "--company", "1001", "--file", "x", "--cloud", "--files", "f"},
        {"--add-order", "--company", "1001", "--file", "x", "--cloud", "--month", "--cloud-disk",
         "c"},
        {"--add-order", "--company", "1001", "--file", "x", "--files", "f", "--parts", "0"},
        {"--add-order", "--company", "1001", "--file", "x", "--files", "f", "--parts", "3x"},
        {"--add-order", "--company", "1001", "--file", "x", "--files", "f", "--colour", "red"},
        {"--add-order", "--company", "1001", "--file"},
    };
    for (const auto& args : wrongUsage) {
        EXPECT_THROW(ParseAddOrderArguments(args), std::invalid_argument) << args.back();
    }
}

}  // namespace
}  // namespace tessaro::dataserver
