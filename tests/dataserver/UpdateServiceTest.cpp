// The update service of the reference data server, driven the way the
// updater drives it: unsigned module requests to "/data/api?v=2" and plain
// downloads below "/update/<appid>/".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/FileDigests.h"
#include "dataserver/UpdatePublish.h"
#include "dataserver/UpdateRelease.h"
#include "dataserver/UpdateService.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "platform/HttpClient.h"
#include "support/Sha256.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"
#include "tests/dataserver/SignedClient.h"
#include "update/UpdateListSign.h"

namespace tessaro::dataserver {
namespace {

namespace fs = std::filesystem;
using tessaro::testing::ReadFile;
using tessaro::testing::Sha256;
using tessaro::testing::TempFolder;
using tessaro::testing::TestDataServer;
using tessaro::testing::WriteFile;
using ::testing::HasSubstr;

// File contents written by SetUp; their MD5s appear in the expected file lists, and kLibrary is
// the bytes of the packed entry lib/x.so.
constexpr char kProgram[] = "ELF program bytes";
constexpr char kLibrary[] = "library bytes, packed";

// A release of every kind of entry the updater knows.
constexpr char kDescription[] = R"({
  "apptitle": "Tessaro", "appname": "Tessaro", "appver": "0.1.0",
  "appexefile": "tessaro", "appmainfile": "",
  "files": [
    {"name": "tessaro"},
    {"name": "lib/x.so", "local": "$SYSTEM/x.so", "packed": true},
    {"name": "tessaro.ini", "check": "keep"},
    {"name": "Tada.wav", "check": "always"},
    {"name": "old.txt", "check": "ignore"}
  ]})";

// An empty releases string gives a server with no release folder, and an empty signKeyFile leaves
// the file list unsigned; only the signature tests pass a key file.
ServerSettings UpdateSettings(const std::string& releases, const std::string& signKeyFile = "") {
    ServerSettings settings;
    settings.demoData = true;
    settings.releasesFolder = releases;
    settings.updateSignKeyFile = signKeyFile;
    return settings;
}

// Returns the response whatever its status, so the same helper serves module posts, plain
// downloads, HEAD and ranged requests; the caller's headers are moved into the request unchanged.
platform::HttpResponse Send(const TestDataServer& server, const std::string& method,
                            const std::string& target, const std::string& body = "",
                            platform::HttpHeaders headers = {}) {
    platform::HttpRequest request;
    request.method = method;
    request.url = server.BaseUrl() + target;
    request.body = body;
    request.headers = std::move(headers);
    return platform::HttpSend(request);
}

// The updater's request: a plain body, no token, time or sign.
std::string PostModule(const TestDataServer& server, const std::string& body,
                       platform::HttpHeaders headers = {}) {
    // Appended after any caller headers, such as the Host header of the download address test.
    headers.emplace_back("Accept-Encoding", "utf-8");
    const auto response = Send(server, "POST", "/data/api?v=2", body, std::move(headers));
    // Refusals with result 0 or -1 still arrive with status 200, so every test judges the outcome
    // by the JSON body.
    EXPECT_EQ(response.status, 200);
    return response.body;
}

// Module 9500 takes "appid"; the id is spliced into the JSON unescaped, so tests only pass ids
// that need no escaping, such as "../150507" or "".
std::string AppInfoBody(const std::string& appId) {
    return R"({"ModuleCode":"9500","ModuleParam":{"appid":")" + appId + R"("}})";
}

// Module 9501 names its members "_appid" and "_appver", unlike 9500; the version is always sent
// empty.
std::string FileListBody(const std::string& appId) {
    return R"({"ModuleCode":"9501","ModuleParam":{"_appid":")" + appId + R"(","_appver":""}})";
}

// Keeps the reply's order of "datas", because the signature covers the entries in order and the
// tampering test below swaps two of them.
std::vector<update::TUpdateListEntry> EntriesOf(const Json& reply) {
    std::vector<update::TUpdateListEntry> entries;
    for (const Json& item : reply["datas"]) {
        entries.push_back(
            {JsonText(item, "urlmd5"), JsonText(item, "urlname"), JsonText(item, "filename")});
    }
    return entries;
}

// Members are built in declaration order: releases depends on temp, and the server starts before
// SetUp writes any release, so replies reflect the files as they are when each request arrives.
class UpdateServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Four of the five listed names get a file; old.txt, with check "ignore", never exists on
        // disk and is still listed.
        WriteRelease("150507", kDescription,
                     {{"tessaro", kProgram},
                      {"lib/x.so", kLibrary},
                      {"tessaro.ini", "[Setup]"},
                      {"Tada.wav", "RIFF"}});
    }

    // The description goes to <appId>/release.json and each file below <appId>/files/; an empty
    // map writes no files folder at all.
    void WriteRelease(const std::string& appId, const std::string& description,
                      const std::map<std::string, std::string>& files) {
        WriteFile(releases + "/" + appId + "/release.json", description);
        for (const auto& [name, bytes] : files) {
            WriteFile(releases + "/" + appId + "/files/" + name, bytes);
        }
    }

    // The appurl the server reports when no Host header overrides it.
    std::string BaseUrl() const { return server.BaseUrl() + "/update/150507/"; }

    TempFolder temp{"tessaro-update"};
    std::string releases = temp / "releases";
    TestDataServer server{UpdateSettings(releases)};
};

TEST_F(UpdateServiceTest, ReleaseAndFileListInTheUpdatersForm) {
    // The reply's members come in a fixed order (apptitle, appver, appurl, ...) that differs from
    // the description's, and the comparison is on the exact text.
    EXPECT_EQ(PostModule(server, AppInfoBody("150507")),
              R"({"result":1,"msg":"","datas":[{"apptitle":"Tessaro","appver":"0.1.0","appurl":")" +
                  BaseUrl() +
                  R"(","appname":"Tessaro","appexefile":"tessaro","appmainfile":""}]})");
    // Every check kind; the packed file is offered as ".zipx" with the MD5
    // of its unpacked bytes; the local path passes through as written.
    EXPECT_EQ(PostModule(server, FileListBody("150507")),
              R"({"result":1,"msg":"","datas":[)"
              R"({"urlmd5":")" +
                  StrToMD5(kProgram) +
                  R"(","urlname":"tessaro","filename":"tessaro"},)"
                  R"({"urlmd5":")" +
                  StrToMD5(kLibrary) +
                  R"(","urlname":"lib/x.so.zipx","filename":"$SYSTEM/x.so"},)"
                  R"({"urlmd5":"0","urlname":"tessaro.ini","filename":"tessaro.ini"},)"
                  R"({"urlmd5":"1","urlname":"Tada.wav","filename":"Tada.wav"},)"
                  R"({"urlmd5":"null","urlname":"old.txt","filename":"old.txt"}]})");
}

TEST_F(UpdateServiceTest, DownloadAddressFollowsAPlainHostHeaderOnly) {
    const struct {
        std::string host, appUrl;
    } cases[] = {
        {"updates.example:8443", "http://updates.example:8443/update/150507/"},
        {"[::1]:80", "http://[::1]:80/update/150507/"},
        {"evil.example/x?", BaseUrl()},
        {"a b", BaseUrl()},
    };
    for (const auto& c : cases) {
        const Json reply =
            ParseJsonObject(PostModule(server, AppInfoBody("150507"), {{"Host", c.host}}));
        EXPECT_EQ(JsonText(reply["datas"][0], "appurl"), c.appUrl) << c.host;
    }
}

// Four ways to have nothing to offer: a server without a releases folder, an unknown id, a
// path-like id and an empty id. Each answers both modules with result 0, the fixed no-update
// message and an empty datas array.
TEST_F(UpdateServiceTest, NoReleaseAnswersResultZero) {
    // Runs beside the fixture's server, so the cases table can pair each id with the server it is
    // sent to.
    TestDataServer withoutReleases{UpdateSettings("")};
    const struct {
        const TestDataServer& server;
        std::string appId;
    } cases[] = {
        {withoutReleases, "150507"},
        {server, "999"},
        {server, "../150507"},
        {server, ""},
    };
    for (const auto& c : cases) {
        for (const auto& body : {AppInfoBody(c.appId), FileListBody(c.appId)}) {
            const Json reply = ParseJsonObject(PostModule(c.server, body));
            EXPECT_EQ(reply["result"], 0) << body;
            EXPECT_THAT(JsonText(reply, "msg"), HasSubstr("没有可用的升级信息")) << body;
            EXPECT_EQ(reply["datas"], Json::array()) << body;
        }
    }
}

// An unsigned request for any module beyond the updater's is refused with -1, whether the query
// has no token, a token alone or a sign alone. The count of ZtddDB rows with ywzt 1 stays "0", so
// the refused order status change wrote nothing.
TEST_F(UpdateServiceTest, OnlyTheUpdatersModulesGoUnsigned) {
    EXPECT_EQ(ParseJsonObject(PostModule(server, AppInfoBody("150507")))["result"], 1);
    const std::string orderStatus =
        R"({"ModuleCode":"10032","ModuleParam":{"grid":"DEMO-0001","ywzt":1}})";
    for (const std::string query : {"", "&token=x", "&sign=x"}) {
        const auto response = Send(server, "POST", "/data/api?v=2" + query, orderStatus);
        const Json reply = ParseJsonObject(response.body);
        EXPECT_EQ(reply["result"], -1) << query;
        EXPECT_THAT(JsonText(reply, "msg"), HasSubstr("请求未签名")) << query;
    }
    EXPECT_EQ(server.ScalarText("SELECT COUNT(*) FROM ZtddDB WHERE ywzt = 1"), "0");
}

// An unsigned 9503 report is answered with "dasl" and "Datas" members, unlike the list modules,
// and is stored with the peer address; the signed report below stores an empty Peer.
TEST_F(UpdateServiceTest, VersionReportsAreRecordedSignedOrNot) {
    EXPECT_EQ(
        PostModule(server,
                   R"({"ModuleCode":"9503","ModuleParam":{"comid":"1001","appver":"0.1.0"}})"),
        R"({"result":1,"msg":"","dasl":0,"Datas":[]})");
    // The demo module still records a signed report.
    testing::SignedClient client(server);
    EXPECT_EQ(
        client.Post(
            "data/api?v=2",
            R"({"ModuleParam":{"comid":"1002","appver":"2.0"},"ModuleCode":"9503"})")["result"],
        1);
    // A comid of 65 characters is refused with -1 and leaves no row, as the closing query shows
    // only two reports.
    const Json tooLong =
        ParseJsonObject(PostModule(server, R"({"ModuleCode":"9503","ModuleParam":{"comid":")" +
                                               std::string(65, '1') + R"(","appver":"1"}})"));
    EXPECT_EQ(tooLong["result"], -1);
    EXPECT_EQ(server.ScalarText("SELECT group_concat(ComID || '/' || AppVer || '/' || Peer, ' ') "
                                "FROM (SELECT * FROM VersionReports ORDER BY ID)"),
              "1001/0.1.0/127.0.0.1 1002/2.0/");
}

// Accepted reports keep their bytes exactly, including UTF-8, inner spaces and empty strings. Any
// NUL, LF, CR, TAB, 0x1f or 0x7f in either field refuses the report and stores nothing.
TEST_F(UpdateServiceTest, VersionReportsAreStoredExactlyOrRefused) {
    const struct {
        std::string comId, appVer;
        bool stored;
    } cases[] = {
        {"1001", "0.1.0", true},
        {"客户 甲", "1.0 beta", true},
        {"", "", true},
        {std::string("a\0b", 3), "1", false},
        {"1001", std::string("1\0", 2), false},
        {"a\nb", "1", false},
        {"1001", "1\r", false},
        {"a\tb", "1", false},
        {"\x1f", "1", false},
        {"a\x7f", "1", false},
    };
    for (const auto& c : cases) {
        // Emptied for each case so that the count and the single-row select see only this case's
        // report.
        server.Exec("DELETE FROM VersionReports");
        // Built with Json so that NUL and control characters reach the server as JSON escapes
        // inside string values rather than as raw bytes.
        const Json body{{"ModuleCode", "9503"},
                        {"ModuleParam", {{"comid", c.comId}, {"appver", c.appVer}}}};
        const Json reply = ParseJsonObject(PostModule(server, JsonDump(body)));
        const std::string label = JsonDump(body["ModuleParam"]);
        EXPECT_EQ(reply["result"], c.stored ? 1 : -1) << label;
        if (!c.stored) {
            EXPECT_EQ(JsonText(reply, "msg"), "版本报告无效: comid或appver含控制字符") << label;
            EXPECT_EQ(server.ScalarText("SELECT COUNT(*) FROM VersionReports"), "0") << label;
            continue;
        }
        // Compared as hex so the exact stored bytes count; for the empty case both sides are "/".
        EXPECT_EQ(server.ScalarText(
                      "SELECT lower(hex(ComID)) || '/' || lower(hex(AppVer)) FROM VersionReports"),
                  HexDigits(c.comId) + "/" + HexDigits(c.appVer))
            << label;
    }
}

// A raw body past the unsigned limit is refused with its size in the message (70000 bytes of
// padding plus the body starts with "70"), and a zlib body is refused once it inflates beyond
// 262144 bytes.
TEST_F(UpdateServiceTest, OversizedUnsignedBodiesAreRefused) {
    const std::string padding(70000, ' ');
    const struct {
        std::string what, body;
        platform::HttpHeaders headers;
        std::string message;
    } cases[] = {
        {"raw", AppInfoBody("150507") + padding, {}, "请求正文过大: 70"},
        {"inflated",
         ZCompress(std::string(300000, ' ')),
         {{"Content-Encoding", "zlib"}},
         "inflates to more than 262144"},
    };
    for (const auto& c : cases) {
        const Json reply = ParseJsonObject(PostModule(server, c.body, c.headers));
        EXPECT_EQ(reply["result"], -1) << c.what;
        EXPECT_THAT(JsonText(reply, "msg"), HasSubstr(c.message)) << c.what;
    }
    // The server goes on serving.
    EXPECT_EQ(ParseJsonObject(PostModule(server, AppInfoBody("150507")))["result"], 1);
}

// SetUp wrote only lib/x.so, so the .zipx copy has to be made when first asked for; after the
// source changes, the served copy holds the new bytes.
TEST_F(UpdateServiceTest, PackedFileInflatesToTheListedMd5) {
    const Json list = ParseJsonObject(PostModule(server, FileListBody("150507")));
    const Json& packed = list["datas"][1];
    // Written by hand without its packed copy: made on the first request.
    const auto response = Send(server, "GET", "/update/150507/" + JsonText(packed, "urlname"));
    ASSERT_EQ(response.status, 200);
    const std::string unpacked = ZDecompress(response.body, 1 << 20);
    EXPECT_EQ(unpacked, kLibrary);
    EXPECT_EQ(StrToMD5(unpacked), JsonText(packed, "urlmd5"));
    // A changed file is packed again.
    WriteFile(releases + "/150507/files/lib/x.so", "changed");
    EXPECT_EQ(ZDecompress(Send(server, "GET", "/update/150507/lib/x.so.zipx").body, 1 << 20),
              "changed");
}

TEST_F(UpdateServiceTest, DownloadsCarryTheirLengthAndServeRanges) {
    std::string large(300000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Since 7 is odd, the pattern i * 7 mod 256 repeats only every 256 bytes, so an offset
        // error shows: byte 70000 is 490000 mod 256 = 16.
        large[i] = static_cast<char>(i * 7);
    }
    // big.bin is not listed in release.json, yet it is served below, so downloads are not limited
    // to listed names.
    WriteFile(releases + "/150507/files/big.bin", large);
    const auto head = Send(server, "HEAD", "/update/150507/big.bin");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "300000");
    EXPECT_TRUE(head.body.empty());
    const auto whole = Send(server, "GET", "/update/150507/big.bin");
    EXPECT_EQ(whole.status, 200);
    // EXPECT_TRUE keeps a failure from printing both 300000-byte strings, which EXPECT_EQ would
    // do.
    EXPECT_TRUE(whole.body == large);
    const auto part =
        Send(server, "GET", "/update/150507/big.bin", "", {{"Range", "bytes=70000-70009"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == large.substr(70000, 10));
    EXPECT_EQ(Send(server, "GET", "/update/150507/tessaro").body, kProgram);
}

// Every escape route answers 404 for GET and HEAD with no trace of the outside file: dot-dot
// segments plain or percent-encoded, absolute paths, encoded backslashes, an encoded NUL, symlinks
// leading out, a missing name and a folder.
TEST_F(UpdateServiceTest, ServedNamesNeverLeaveTheRelease) {
    WriteFile(temp / "outside.txt", "secret");
    const std::string files = releases + "/150507/files/";
    fs::create_symlink(temp / "outside.txt", files + "link-out");
    fs::create_symlink(temp.Path(), files + "folder-out");
    // The relative target resolves from the files folder, so this link points at the release's own
    // release.json, just outside files/.
    fs::create_symlink("../release.json", files + "link-up");
    const std::string cases[] = {
        "../release.json",
        "%2e%2e/release.json",
        "%2E%2E%2Frelease.json",
        "lib/%2e%2e/%2e%2e/release.json",
        "/etc/passwd",
        "%2Fetc%2Fpasswd",
        "lib%5C..%5C..%5Crelease.json",
        "tessaro%00.txt",
        "link-out",
        "link-up",
        "folder-out/outside.txt",
        "missing",
        "lib",
    };
    for (const auto& name : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            const auto response = Send(server, method, "/update/150507/" + name);
            EXPECT_EQ(response.status, 404) << method << " " << name;
            EXPECT_THAT(response.body, ::testing::Not(HasSubstr("secret"))) << name;
        }
    }
    EXPECT_EQ(Send(server, "GET", "/update/999/tessaro").status, 404);
    // Nor does a listed MD5 reveal a file outside.
    WriteRelease("150508", R"({"files":[{"name":"link-out"}]})", {});
    fs::create_directories(releases + "/150508/files");
    fs::create_symlink(temp / "outside.txt", releases + "/150508/files/link-out");
    // The link is refused with -1 instead of being listed with the MD5 of the file it points at.
    EXPECT_EQ(ParseJsonObject(PostModule(server, FileListBody("150508")))["result"], -1);
}

// Each description the updater could not parse is refused with -1 and a message naming the cause.
// release.json is rewritten between requests, so it is read again for each one.
TEST_F(UpdateServiceTest, DescriptionsTheUpdaterCouldNotTakeAreRefused) {
    const struct {
        std::string description, message;
    } cases[] = {
        {R"({"files":[{"name":"a,b.dll"}]})", "逗号"},
        {R"({"files":[{"name":"a.dll","local":"sub,dir/a.dll"}]})", "逗号"},
        {R"({"files":[{"name":"a.dll","local":"a\tb"}]})", "控制字符"},
        {R"({"files":[{"name":"../a.dll"}]})", "不安全"},
        {R"({"files":[{"name":"a.dll","check":"sha1"}]})", "check"},
        {R"({"files":[{"name":"a.dll","packed":"yes"}]})", "packed"},
        {R"({"files":{"name":"a.dll"}})", "数组"},
        {R"({"files":[)", "JSON"},
    };
    for (const auto& c : cases) {
        WriteFile(releases + "/150507/release.json", c.description);
        const Json reply = ParseJsonObject(PostModule(server, FileListBody("150507")));
        EXPECT_EQ(reply["result"], -1) << c.description;
        EXPECT_THAT(JsonText(reply, "msg"), HasSubstr(c.message)) << c.description;
    }
    // One byte past kReleaseDescriptionBytes is refused even by the app info module, which lists
    // no files.
    WriteFile(releases + "/150507/release.json", std::string(kReleaseDescriptionBytes + 1, ' '));
    EXPECT_THAT(PostModule(server, AppInfoBody("150507")), HasSubstr("升级描述过大"));
}

TEST(UpdateListSignature, VerifiesAndFailsAfterTampering) {
    TempFolder temp("tessaro-update-key");
    const std::string keyFile = temp / "update.key";
    const std::string publicKey = WriteNewUpdateKey(keyFile);
    // Masking with perms::all compares only the permission bits, which must be exactly 0600.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // An existing key file is never overwritten; a second call throws.
    EXPECT_THROW(WriteNewUpdateKey(keyFile), std::runtime_error);
    // tessaro.ini and Tada.wav are not written here, yet the list below still has result 1.
    WriteFile(temp / "releases/150507/release.json", kDescription);
    WriteFile(temp / "releases/150507/files/tessaro", kProgram);
    WriteFile(temp / "releases/150507/files/lib/x.so", kLibrary);
    TestDataServer server(UpdateSettings(temp / "releases", keyFile));

    const Json reply = ParseJsonObject(PostModule(server, FileListBody("150507")));
    ASSERT_EQ(reply["result"], 1);
    const std::string signature = JsonText(reply, update::kListSignMember);
    // No Host header is sent, so this matches the appurl the server used when it signed.
    const std::string appUrl = server.BaseUrl() + "/update/150507/";
    const auto entries = EntriesOf(reply);
    EXPECT_EQ(
        update::CheckUpdateListSignature(
            publicKey, signature, update::UpdateListCanonicalBytes("150507", appUrl, entries)),
        "");

    // Each tampered form changes one input of the canonical bytes (an MD5, the order, the count,
    // the app id or the address), and each must make the check return a non-empty error.
    auto changedMd5 = entries;
    changedMd5[0].urlmd5 = "1";
    auto reordered = entries;
    std::swap(reordered[0], reordered[1]);
    auto cut = entries;
    cut.pop_back();
    const std::string tampered[] = {
        update::UpdateListCanonicalBytes("150507", appUrl, changedMd5),
        update::UpdateListCanonicalBytes("150507", appUrl, reordered),
        update::UpdateListCanonicalBytes("150507", appUrl, cut),
        update::UpdateListCanonicalBytes("150508", appUrl, entries),
        update::UpdateListCanonicalBytes("150507", "http://evil.example/update/150507/", entries),
    };
    for (const auto& bytes : tampered) {
        EXPECT_NE(update::CheckUpdateListSignature(publicKey, signature, bytes), "");
    }
}

// Both unreadable key text and a missing key file make the server's construction throw rather than
// start unsigned.
TEST(UpdateListSignature, ABadKeyFileStopsTheServer) {
    TempFolder temp("tessaro-update-key");
    WriteFile(temp / "bad.key", "not a key\n");
    const std::string files[] = {temp / "bad.key", temp / "missing.key"};
    for (const auto& file : files) {
        EXPECT_THROW(TestDataServer{UpdateSettings(temp.Path(), file)}, std::runtime_error) << file;
    }
}

// The releases folder starts empty, so every release here comes from PublishRelease.
class PublishTest : public ::testing::Test {
  protected:
    Json FileList() { return ParseJsonObject(PostModule(server, FileListBody("150507"))); }

    TempFolder temp{"tessaro-publish"};
    std::string releases = temp / "releases";
    TestDataServer server{UpdateSettings(releases)};
};

// The symlink and the digest record in the source are not published: the list has only lib/x.so,
// offered as .zipx, and tessaro.
TEST_F(PublishTest, PublishesAFolderAndReplacesTheReleaseInOneStep) {
    WriteFile(temp / "v1/tessaro", "one");
    WriteFile(temp / "v1/lib/x.so", "library one");
    fs::create_symlink(temp / "v1/tessaro", temp / "v1/link");
    // A folder a server once served holds digest records: they are no release files.
    WriteFile(temp / "v1/.tessaro.repr-digest", "tessaro-repr-digest 1 1 3 0 0 AAAA\n");
    ReleaseInfo info{"150507", "1.0.0", "tessaro", "Tessaro", "", {"lib/x.so"}};
    PublishRelease(releases, info, temp / "v1");
    EXPECT_EQ(
        JsonDump(FileList()["datas"]),
        JsonDump(Json::array(
            {Json{{"urlmd5", StrToMD5("library one")},
                  {"urlname", "lib/x.so.zipx"},
                  {"filename", "lib/x.so"}},
             Json{{"urlmd5", StrToMD5("one")}, {"urlname", "tessaro"}, {"filename", "tessaro"}}})));
    EXPECT_TRUE(fs::exists(releases + "/150507/files/lib/x.so.zipx"));
    // Every file's digest is recorded at once, for its first download.
    for (const char* name : {"tessaro", "lib/x.so", "lib/x.so.zipx"}) {
        const fs::path file = releases + "/150507/files/" + name;
        const std::string record = ReadFile(DigestRecordPath(file).string());
        EXPECT_THAT(record, HasSubstr(Base64Encode(Sha256(ReadFile(file.string())), false)))
            << name;
    }

    // Readers never see a release missing or half written while new ones
    // replace it.
    WriteFile(temp / "v2/tessaro", "two");
    // Later publishes pack nothing, so v1's lib/x.so comes back unpacked.
    info.packed.clear();
    std::atomic<bool> publishing{true};
    std::atomic<int> gaps{0};
    // Reads as fast as it can while publishes run, counting a gap for a missing release, an empty
    // file list or any thrown exception.
    std::thread reader([&] {
        while (publishing) {
            try {
                const auto release = ReadRelease(releases, "150507");
                gaps += !release || release->files.empty();
            } catch (const std::exception&) {
                ++gaps;
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        info.appVer = "2.0." + std::to_string(i);
        // Even rounds publish v2 and odd ones v1, so the last round, i = 19, leaves v1 with
        // version 2.0.19.
        PublishRelease(releases, info, temp / (i % 2 == 0 ? "v2" : "v1"));
    }
    publishing = false;
    reader.join();
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(
        JsonText(ParseJsonObject(PostModule(server, AppInfoBody("150507")))["datas"][0], "appver"),
        "2.0.19");
    // v1 has two publishable files, tessaro and lib/x.so; had v2's files been merged in, the count
    // would still be two, but appver and the absence of the staging folder confirm a full
    // replacement.
    EXPECT_EQ(FileList()["datas"].size(), 2u);  // v1 again: no file of v2 is left over
    // No staging folder is left beside the release.
    EXPECT_FALSE(fs::exists(releases + "/150507.new"));
}

// Each case must throw runtime_error naming its cause: a comma in a name, a packed file that is
// missing, an empty folder, a folder that does not exist, an empty version or an unsafe app id.
// The list afterwards must equal the one before.
TEST_F(PublishTest, RefusedPublishesLeaveTheReleaseAsItWas) {
    WriteFile(temp / "good/tessaro", "good");
    PublishRelease(releases, {"150507", "1.0", "tessaro", "", "", {}}, temp / "good");
    const Json before = FileList();
    WriteFile(temp / "comma/a,b.dll", "x");
    fs::create_directories(temp / "empty");
    const struct {
        ReleaseInfo info;
        std::string from, message;
    } cases[] = {
        {{"150507", "2.0", "", "", "", {}}, "comma", "逗号"},
        {{"150507", "2.0", "", "", "", {"missing.dll"}}, "good", "missing.dll"},
        {{"150507", "2.0", "", "", "", {}}, "empty", "没有文件"},
        {{"150507", "2.0", "", "", "", {}}, "nowhere", "不存在"},
        {{"150507", "", "", "", "", {}}, "good", "版本号"},
        {{"../x", "2.0", "", "", "", {}}, "good", "应用ID"},
    };
    for (const auto& c : cases) {
        try {
            PublishRelease(releases, c.info, temp / c.from);
            // Reached only when the publish did not throw.
            ADD_FAILURE() << c.from << " was published";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.from;
        }
    }
    EXPECT_EQ(FileList(), before);
    EXPECT_FALSE(fs::exists(releases + "/150507.new"));
}

TEST_F(PublishTest, DemoReleaseIsTheProgramAlone) {
    WriteFile(temp / "build/tessaro-program", kProgram);
    // The source file is tessaro-program, yet the release names its program tessaro.
    PublishDemoRelease(releases, temp / "build/tessaro-program");
    const Json info = ParseJsonObject(PostModule(server, AppInfoBody(kDemoAppId)))["datas"][0];
    EXPECT_EQ(JsonText(info, "appexefile"), "tessaro");
    EXPECT_EQ(JsonText(info, "apptitle"), "Tessaro");
    // The version comes out as 0.0.0 because the program file carries no version stamp.
    EXPECT_EQ(JsonText(info, "appver"), "0.0.0");  // a file without a version stamp
    EXPECT_EQ(
        JsonDump(FileList()["datas"]),
        JsonDump(Json::array({Json{
            {"urlmd5", StrToMD5(kProgram)}, {"urlname", "tessaro"}, {"filename", "tessaro"}}})));
}

// A repeated --pack adds its values in order. A command without --appver, one whose --appver lacks
// a value, and one with the unknown option --port each throw invalid_argument.
TEST(PublishArguments, ReadTheCommandLine) {
    const PublishCommand command = ParsePublishArguments(
        {"--releases", "r", "--publish", "150507", "--from", "dist", "--appver", "1.2.3", "--exe",
         "tessaro", "--pack", "a.so", "--pack", "b.so", "--title", "T", "--main", "m"});
    EXPECT_EQ(command.releases, "r");
    EXPECT_EQ(command.from, "dist");
    EXPECT_EQ(command.info.appId, "150507");
    EXPECT_EQ(command.info.appVer, "1.2.3");
    EXPECT_EQ(command.info.exeFile, "tessaro");
    EXPECT_EQ(command.info.title, "T");
    EXPECT_EQ(command.info.mainFile, "m");
    EXPECT_EQ(command.info.packed, (std::vector<std::string>{"a.so", "b.so"}));
    const std::vector<std::string> wrong[] = {
        {"--releases", "r", "--publish", "1", "--from", "d"},
        {"--releases", "r", "--publish", "1", "--from", "d", "--appver"},
        {"--releases", "r", "--publish", "1", "--from", "d", "--appver", "1", "--port", "1"},
    };
    for (const auto& args : wrong) {
        EXPECT_THROW(ParsePublishArguments(args), std::invalid_argument);
    }
}

}  // namespace
}  // namespace tessaro::dataserver
