// How the reference server answers for a file, whichever of its services
// serves it (file web server, cloud disk, update downloads, file store): the
// digest of the whole file and its validators on every answer, single byte
// ranges, If-Range, HEAD, and the record that keeps a file's digest beside it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataserver/DataServer.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "support/Sha256.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

namespace fs = std::filesystem;
using tessaro::testing::ReadFile;
using tessaro::testing::ReprDigestOf;
using tessaro::testing::Sha256;
using tessaro::testing::TempFolder;
using tessaro::testing::TestDataServer;
using tessaro::testing::WriteFile;
using ::testing::HasSubstr;

// 1994-11-06 08:49:37 UTC, long past: its Last-Modified is a strong validator.
constexpr std::time_t kOldTime = 784111777;
// The HTTP date form of kOldTime; Last-Modified and the If-Range tests compare against it byte for
// byte, so it must name the same second as kOldTime.
constexpr char kOldDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// Bytes that differ from place to place, so that a part taken from the wrong
// offset shows; another seed gives other bytes of the same length.
std::string Pattern(std::size_t size, unsigned seed = 0) {
    // Starts as zeros and every byte is overwritten below, so the fill value never shows.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Worked example with seed 0: byte 1 is 31, and byte 9 is 279 & 0xff = 23; seed 1 adds 7,
        // so byte 0 becomes 7. The i / 251 term grows by one every 251 bytes, so bytes 256 apart
        // still differ even though i * 31 repeats modulo 256.
        bytes[i] = static_cast<char>((i * 31 + i / 251 + seed * 7) & 0xff);
    }
    return bytes;
}

// Sets the file's modification time, leaving its contents alone.
void SetModified(const std::string& path, std::time_t time) {
    // The first entry is the access time and the second the modification time, both set to the
    // same whole second. AT_FDCWD resolves a relative path against the working directory, and
    // flags 0 follow a symbolic link.
    const timespec times[2] = {{time, 0}, {time, 0}};
    // An ASSERT in a void helper only returns from the helper; the calling test still runs on
    // after a failure here.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets its own temporary folder and a server started on it before the test body runs;
// the helpers below send real HTTP requests to that server.
class FileServingTest : public ::testing::Test {
  protected:
    // Only the files, cloud and releases folders are created here; the store folder is named but
    // left for the tests to fill. This runs from the initializer of `server`, so `temp` must
    // already exist by then.
    ServerSettings Settings() const {
        ServerSettings settings;
        settings.demoData = true;
        settings.filesFolder = temp / "files";
        settings.cloudDiskFolder = temp / "cloud";
        settings.releasesFolder = temp / "releases";
        settings.fileStores["store"] = temp / "store";
        fs::create_directories(settings.filesFolder);
        fs::create_directories(settings.cloudDiskFolder);
        fs::create_directories(settings.releasesFolder);
        return settings;
    }

    void Restart() {
        // The old server is destroyed before the new one is built on the same folders, so two
        // servers never run at once. The new server starts with nothing in memory, and whatever it
        // knows about a file must come from disk.
        server.reset();
        server = std::make_unique<TestDataServer>(Settings());
    }

    platform::HttpResponse Send(const std::string& method, const std::string& target,
                                platform::HttpHeaders headers = {}, const std::string& body = "") {
        platform::HttpRequest request;
        request.method = method;
        // `target` holds the path and query only; the scheme, host and port come from the running
        // server.
        request.url = server->BaseUrl() + target;
        request.headers = std::move(headers);
        request.body = body;
        return platform::HttpSend(request);
    }

    platform::HttpResponse Get(const std::string& target, platform::HttpHeaders headers = {}) {
        return Send("GET", target, std::move(headers));
    }

    std::string CloudTarget(const std::string& name) {
        // Each call fetches a fresh token with a request of its own, so every cloud download costs
        // two requests.
        const std::string token = Get("/xz/baidu.ashx?o=token").body;
        return "/rest/2.0/pcs/file?method=download&path=/apps/vexlo/" + name +
               "&access_token=" + token;
    }

    // A file store request with the caller named by token and time, as the
    // client sends it.
    platform::HttpResponse StorePost(const std::string& operation, const std::string& name,
                                     platform::HttpHeaders headers = {}) {
        // Opens a new session for every call, and the token and current time go into the query.
        const Session session = server->Server().Sessions().Open("tester");
        const std::string target = "/fire/file/" + operation + "?token=" + session.token +
                                   "&time=" + platform::EncodeUrlForTransport(NowText());
        // Appended after the caller's fields, so a caller's Range or other field is sent alongside
        // this Content-Type.
        headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        return Send("POST", target, std::move(headers),
                    JsonDump(Json{{"VirtualPath", "store"}, {"RemoteFile", name}}));
    }

    // Declared before `server` so it is initialized first, because Settings() builds its paths
    // from it; swapping the two lines would make Settings() use an unconstructed folder.
    TempFolder temp{"tessaro-file-serving"};
    std::unique_ptr<TestDataServer> server = std::make_unique<TestDataServer>(Settings());
};

// What a Range field gets: the status, the Content-Range and the bytes, from
// `first` on, `length` of them.
struct RangeCase {
    std::string range;
    int status;
    // Empty when the answer must carry no Content-Range, since Header() of a missing field is
    // compared with "".
    const char* contentRange;
    // Together with `length`, gives the expected body as file.substr(first, length); on a 416 both
    // are 0, so the expected body is empty and Content-Length "0".
    std::size_t first;
    std::size_t length;
};

using Fetch = std::function<platform::HttpResponse(platform::HttpHeaders)>;

void ExpectRangeAnswers(const std::string& target, const std::string& file,
                        const std::vector<RangeCase>& cases, const Fetch& get) {
    for (const RangeCase& c : cases) {
        // One request per case, with Range as its only field.
        const auto answer = get({{"Range", c.range}});
        // Long range lists run to thousands of bytes, so the label keeps only the first 60
        // characters and adds the full size.
        const std::string label = target + " Range: " + c.range.substr(0, 60) + " (" +
                                  std::to_string(c.range.size()) + " bytes)";
        EXPECT_EQ(answer.status, c.status) << label;
        EXPECT_EQ(answer.Header("Content-Range"), c.contentRange) << label;
        EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.length)) << label;
        // Compared with EXPECT_TRUE so a mismatch does not print the binary bodies.
        EXPECT_TRUE(answer.body == file.substr(c.first, c.length)) << label;
        // Every answer, 206, 416 or 200, must carry the digest of the whole file rather than of
        // the part sent.
        EXPECT_EQ(answer.Header("Repr-Digest"), ReprDigestOf(file)) << label;
    }
}

// `count` ranges in one field value, each `range`, joined by ", ".
std::string ManyRanges(const std::string& range, int count) {
    // Worked example: ManyRanges("0-9", 3) gives "bytes=0-9, 0-9, 0-9". A count below 1 still
    // yields one range.
    std::string value = "bytes=" + range;
    for (int n = 1; n < count; ++n) {
        value += ", " + range;
    }
    return value;
}

TEST_F(FileServingTest, RangesOfASmallFileOnEveryGetRoute) {
    // The same bytes go under each service's folder; the release folder 150507 is what
    // /update/150507/ serves.
    const std::string file = Pattern(2048);
    for (const char* path :
         {"files/small.bin", "cloud/small.bin", "releases/150507/files/small.bin"}) {
        WriteFile(temp / path, file);
    }
    // 817 ranges of 10 bytes each with their separator: a field line of 8183
    // bytes, within the bound of one head line (8192) like any other field.
    const std::string manyInOneLine = ManyRanges("100-1999", 817);
    // 7 bytes for "Range: ", 6 for "bytes=", 8 for the first range, 816 × 10 for the rest, and 2
    // for CRLF: 8183.
    ASSERT_EQ(("Range: " + manyInOneLine + "\r\n").size(), 8183u);
    const std::vector<RangeCase> cases = {
        {"bytes=0-99", 206, "bytes 0-99/2048", 0, 100},
        {"bytes=100-100", 206, "bytes 100-100/2048", 100, 1},
        {"bytes=0-99999", 206, "bytes 0-2047/2048", 0, 2048},
        {"bytes=0-", 206, "bytes 0-2047/2048", 0, 2048},
        {"bytes=2000-", 206, "bytes 2000-2047/2048", 2000, 48},
        {"bytes=2047-", 206, "bytes 2047-2047/2048", 2047, 1},
        {"bytes=-1", 206, "bytes 2047-2047/2048", 2047, 1},
        {"bytes=-48", 206, "bytes 2000-2047/2048", 2000, 48},
        {"bytes=-5000", 206, "bytes 0-2047/2048", 0, 2048},
        {"bytes=10-99999999999999999999999", 206, "bytes 10-2047/2048", 10, 2038},
        {"BYTES=10-19", 206, "bytes 10-19/2048", 10, 10},
        {"bytes=10-19, ,", 206, "bytes 10-19/2048", 10, 10},
        {"bytes=2048-", 416, "bytes */2048", 0, 0},
        {"bytes=2048-3000", 416, "bytes */2048", 0, 0},
        {"bytes=99999999999999999999999-", 416, "bytes */2048", 0, 0},
        {"bytes=-0", 416, "bytes */2048", 0, 0},
        {"bytes=abc", 200, "", 0, 2048},
        {"bytes=5-2", 200, "", 0, 2048},
        {"bytes=-", 200, "", 0, 2048},
        {"bytes=1-2-3", 200, "", 0, 2048},
        {"bytes=-1-2", 200, "", 0, 2048},
        {"bytes=0x10-20", 200, "", 0, 2048},
        {"bytes 0-99", 200, "", 0, 2048},
        {"bytes=", 200, "", 0, 2048},
        {"items=0-99", 200, "", 0, 2048},
        {"bytes=0-1,3-4", 200, "", 0, 2048},
        {"bytes=0-,0-,0-,0-", 200, "", 0, 2048},
        {"bytes=5000-,6000-", 200, "", 0, 2048},
        // Many ranges never cost more than the file once.
        {ManyRanges("0-2047", 200), 200, "", 0, 2048},
        {ManyRanges("-2048", 200), 200, "", 0, 2048},
        {manyInOneLine, 200, "", 0, 2048},
    };
    // Captures the fixture by reference; the cloud route fetches a new token on each request.
    const std::vector<std::pair<std::string, Fetch>> routes = {
        {"files", [&](platform::HttpHeaders h) { return Get("/files/small.bin", h); }},
        {"cloud", [&](platform::HttpHeaders h) { return Get(CloudTarget("small.bin"), h); }},
        {"update", [&](platform::HttpHeaders h) { return Get("/update/150507/small.bin", h); }},
    };
    // The same table runs on every route, so the routes must agree on every case.
    for (const auto& [route, fetch] : routes) {
        ExpectRangeAnswers(route, file, cases, fetch);
    }
}

TEST_F(FileServingTest, AnEmptyFileHasNoSatisfiableRange) {
    // Size 0: no first byte exists, so even a suffix range cannot be satisfied.
    WriteFile(temp / "files/empty.bin", "");
    const std::vector<RangeCase> cases = {
        {"bytes=0-", 416, "bytes */0", 0, 0},
        {"bytes=0-0", 416, "bytes */0", 0, 0},
        {"bytes=-5", 416, "bytes */0", 0, 0},
        {"bytes=abc", 200, "", 0, 0},
    };
    // A malformed range on an empty file still gives 200 with an empty body, not 416.
    ExpectRangeAnswers("/files/empty.bin", "", cases, [&](platform::HttpHeaders headers) {
        return Get("/files/empty.bin", std::move(headers));
    });
    const auto whole = Get("/files/empty.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Header("Content-Length"), "0");
}

// The header must be "sha-256=:" followed by the base64 of the whole file's SHA-256 and a closing
// ":".
TEST_F(FileServingTest, TheDigestIsTheSha256OfTheWholeFileInStructuredForm) {
    const struct {
        const char* bytes;
        const char* reprDigest;
    } kKnown[] = {
        {"abc", "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:"},
        {"", "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:"},
    };
    for (const auto& known : kKnown) {
        // The same name is rewritten on each pass, so the second request also shows that the
        // server notices new contents.
        WriteFile(temp / "files/known.txt", known.bytes);
        EXPECT_EQ(Get("/files/known.txt").Header("Repr-Digest"), known.reprDigest) << known.bytes;
    }
}

TEST_F(FileServingTest, EveryServiceSendsTheDigestAndValidatorsAndNeverCompresses) {
    // 70000 bytes, so the part at 60000 lies well inside the file.
    const std::string file = Pattern(70000);
    for (const char* path :
         {"files/f.bin", "cloud/f.bin", "releases/150507/files/f.bin", "store/f.bin"}) {
        WriteFile(temp / path, file);
        // Set for every copy so that all four services report kOldDate.
        SetModified(temp / path, kOldTime);
    }
    // Lists several codings, yet every answer must leave Content-Encoding empty, whole or part.
    const platform::HttpHeaders compressible = {{"Accept-Encoding", "gzip, deflate, br, zlib"}};
    const std::vector<std::pair<std::string, Fetch>> services = {
        {"files", [&](platform::HttpHeaders h) { return Get("/files/f.bin", h); }},
        {"cloud", [&](platform::HttpHeaders h) { return Get(CloudTarget("f.bin"), h); }},
        {"update", [&](platform::HttpHeaders h) { return Get("/update/150507/f.bin", h); }},
        {"store", [&](platform::HttpHeaders h) { return StorePost("downloadfile", "f.bin", h); }},
    };
    // Overwritten for each service, so each part answer is compared only with the tag from the
    // same service.
    std::string etag;
    for (const auto& [name, fetch] : services) {
        auto headers = compressible;
        const auto whole = fetch(headers);
        EXPECT_EQ(whole.status, 200) << name;
        EXPECT_TRUE(whole.body == file) << name;
        EXPECT_EQ(whole.Header("Content-Length"), "70000") << name;
        EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream") << name;
        EXPECT_EQ(whole.Header("Content-Encoding"), "") << name;
        EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes") << name;
        EXPECT_EQ(whole.Header("Repr-Digest"), ReprDigestOf(file)) << name;
        EXPECT_EQ(whole.Header("Last-Modified"), kOldDate) << name;
        etag = whole.Header("ETag");
        // One quoted string with no inner quotes and no W/ prefix, so the tag is a strong one.
        EXPECT_THAT(etag, ::testing::MatchesRegex("\"[^\"]+\"")) << name;

        // Added to the same fields, so the part request still asks for compression.
        headers.emplace_back("Range", "bytes=60000-60009");
        const auto part = fetch(headers);
        EXPECT_EQ(part.Header("Repr-Digest"), ReprDigestOf(file)) << name;
        EXPECT_EQ(part.Header("ETag"), etag) << name;
        EXPECT_EQ(part.Header("Content-Encoding"), "") << name;
        if (name == "store") {
            // Ranges belong to GET: the store's POST always answers the whole file.
            EXPECT_EQ(part.status, 200);
            EXPECT_TRUE(part.body == file);
        } else {
            EXPECT_EQ(part.status, 206) << name;
            EXPECT_EQ(part.Header("Content-Range"), "bytes 60000-60009/70000") << name;
            EXPECT_TRUE(part.body == file.substr(60000, 10)) << name;
        }
    }
}

TEST_F(FileServingTest, ARewrittenFileGetsItsNewDigestAndANewTag) {
    // Three versions of one file, each checked against the one before.
    const std::string path = temp / "files/order.zip";
    const std::string first = Pattern(4096, 1);
    WriteFile(path, first);
    SetModified(path, kOldTime);
    const auto before = Get("/files/order.zip");
    ASSERT_EQ(before.Header("Repr-Digest"), ReprDigestOf(first));

    // Same size, same inode, modification time set back: only the change
    // time tells the versions apart.
    const std::string second = Pattern(4096, 2);
    WriteFile(path, second);
    SetModified(path, kOldTime);
    const auto rewritten = Get("/files/order.zip");
    EXPECT_EQ(rewritten.Header("Repr-Digest"), ReprDigestOf(second));
    // Last-Modified stays the same (next check), yet the tag must change.
    EXPECT_NE(rewritten.Header("ETag"), before.Header("ETag"));
    EXPECT_EQ(rewritten.Header("Last-Modified"), before.Header("Last-Modified"));

    // Replaced by another file under the same name.
    const std::string third = Pattern(5000, 3);
    WriteFile(temp / "files/order.zip.new", third);
    // A rename brings in a different file under the same name, with a new size of 5000 as well.
    fs::rename(temp / "files/order.zip.new", path);
    const auto replaced = Get("/files/order.zip");
    EXPECT_EQ(replaced.Header("Repr-Digest"), ReprDigestOf(third));
    EXPECT_NE(replaced.Header("ETag"), rewritten.Header("ETag"));
    EXPECT_NE(replaced.Header("ETag"), before.Header("ETag"));

    // The same bytes again: the same tag, so a download cut short may go on.
    WriteFile(path, first);
    // The modification time is not set back this time, so a matching tag shows the tag follows the
    // bytes and not Last-Modified.
    EXPECT_EQ(Get("/files/order.zip").Header("ETag"), before.Header("ETag"));
}

TEST_F(FileServingTest, IfRangeSendsThePartOnlyWhileTheValidatorHolds) {
    const std::string path = temp / "files/resume.bin";
    WriteFile(path, Pattern(3000, 1));
    // The tag of the first version, which no longer holds once the file is rewritten.
    const std::string oldTag = Get("/files/resume.bin").Header("ETag");
    const std::string file = Pattern(3000, 2);
    WriteFile(path, file);
    SetModified(path, kOldTime);
    // The tag of the version every case below asks for.
    const std::string tag = Get("/files/resume.bin").Header("ETag");
    ASSERT_NE(tag, oldTag);

    // Only the exact current tag or the exact Last-Modified text keeps the range. A weak or
    // double-quoted tag, a date one second later, the same second written in another form, or text
    // that is no date all give the whole file.
    const struct {
        std::string ifRange;
        int status;
    } cases[] = {
        {tag, 206},
        {oldTag, 200},
        {"W/" + tag, 200},
        {"\"" + tag + "\"", 200},
        {kOldDate, 206},
        {"Sun, 06 Nov 1994 08:49:38 GMT", 200},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 200},  // the same time, written otherwise
        {"yesterday", 200},
    };
    for (const auto& c : cases) {
        const auto answer =
            Get("/files/resume.bin", {{"Range", "bytes=1000-"}, {"If-Range", c.ifRange}});
        EXPECT_EQ(answer.status, c.status) << "If-Range: " << c.ifRange;
        if (c.status == 206) {
            EXPECT_EQ(answer.Header("Content-Range"), "bytes 1000-2999/3000");
            EXPECT_TRUE(answer.body == file.substr(1000)) << c.ifRange;
        } else {
            EXPECT_EQ(answer.Header("Content-Range"), "") << c.ifRange;
            EXPECT_TRUE(answer.body == file) << c.ifRange;
        }
    }
    // If-Range without Range is ignored, and the whole file comes back as a plain 200.
    const auto noRange = Get("/files/resume.bin", {{"If-Range", tag}});
    EXPECT_EQ(noRange.status, 200);
    EXPECT_TRUE(noRange.body == file);
}

TEST_F(FileServingTest, ADateIsNoValidatorWhileItsSecondHasNotPassed) {
    const std::string path = temp / "files/fresh.bin";
    WriteFile(path, Pattern(100));
    // A modification time ahead of the clock: the file may change again
    // within the second its Last-Modified names.
    SetModified(path, std::time(nullptr) + 3600);
    // The very date the server sent, yet it must not hold as a validator.
    const std::string lastModified = Get("/files/fresh.bin").Header("Last-Modified");
    const auto answer =
        Get("/files/fresh.bin", {{"Range", "bytes=10-"}, {"If-Range", lastModified}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 100u);
}

TEST_F(FileServingTest, HeadAnswersAsGetWithoutTheBody) {
    const std::string file = Pattern(5000);
    WriteFile(temp / "files/head.bin", file);
    // Covers no Range, a plain part, a part at the end, an unsatisfiable range and a list of two
    // ranges, so HEAD must match GET for 200, 206 and 416 alike.
    for (const char* range : {"", "bytes=0-9", "bytes=4990-", "bytes=9000-", "bytes=0-1,5-6"}) {
        platform::HttpHeaders headers;
        // An empty string means no Range field is sent at all, rather than an empty one.
        if (*range != '\0') {
            headers.emplace_back("Range", range);
        }
        const auto get = Send("GET", "/files/head.bin", headers);
        const auto head = Send("HEAD", "/files/head.bin", headers);
        EXPECT_EQ(head.status, get.status) << range;
        EXPECT_TRUE(head.body.empty()) << range;
        for (const char* field : {"Content-Length", "Content-Range", "Content-Type", "ETag",
                                  "Last-Modified", "Repr-Digest", "Accept-Ranges"}) {
            // Each field must match, including Content-Length, which counts the body a GET would
            // send.
            EXPECT_EQ(head.Header(field), get.Header(field)) << range << " " << field;
        }
        // Compared with the file itself as well, so HEAD and GET cannot agree on a wrong digest.
        EXPECT_EQ(head.Header("Repr-Digest"), ReprDigestOf(file)) << range;
    }
}

TEST_F(FileServingTest, ARestartedServerTakesTheDigestFromTheRecordOfTheSameVersionOnly) {
    const std::string path = temp / "files/kept.bin";
    const std::string file = Pattern(3000, 1);
    WriteFile(path, file);
    SetModified(path, kOldTime);
    ASSERT_EQ(Get("/files/kept.bin").Header("Repr-Digest"), ReprDigestOf(file));
    // The record sits beside the file, named with a leading dot and a .repr-digest suffix.
    const std::string record = temp / "files/.kept.bin.repr-digest";
    const std::string text = ReadFile(record);
    ASSERT_THAT(text, HasSubstr(Base64Encode(Sha256(file), false)));

    // A record of this very version is believed without reading the file.
    const std::string marker = Sha256("not the file");
    // Keeps everything up to and including the record's last space and swaps the base64 digest
    // after it, so the record still matches this version in every field but the digest.
    std::string planted = text.substr(0, text.rfind(' ') + 1) + Base64Encode(marker, false) + "\n";
    WriteFile(record, planted);
    Restart();
    // The restarted server reports the planted digest, so it used the record instead of hashing
    // the file.
    EXPECT_EQ(Get("/files/kept.bin").Header("Repr-Digest"), ReprDigestOf("not the file"));

    // The file rewritten behind the server's back, size and modification
    // time as before: the record no longer describes it.
    const std::string rewritten = Pattern(3000, 2);
    WriteFile(path, rewritten);
    // Same size and same modification time as in the record, so these two alone do not decide
    // whether the record is believed.
    SetModified(path, kOldTime);
    Restart();
    EXPECT_EQ(Get("/files/kept.bin").Header("Repr-Digest"), ReprDigestOf(rewritten));
    // The record is written again with the new digest.
    EXPECT_THAT(ReadFile(record), HasSubstr(Base64Encode(Sha256(rewritten), false)));
}

TEST_F(FileServingTest, DigestRecordsAreNeitherServedNorStored) {
    WriteFile(temp / "files/a.bin", "a");
    WriteFile(temp / "cloud/a.bin", "a");
    WriteFile(temp / "releases/150507/files/a.bin", "a");
    WriteFile(temp / "store/a.bin", "a");
    // One request per service; it is the request that writes the record checked below.
    Get("/files/a.bin");
    Get(CloudTarget("a.bin"));
    Get("/update/150507/a.bin");
    StorePost("downloadfile", "a.bin");
    for (const char* folder : {"files", "cloud", "releases/150507/files", "store"}) {
        ASSERT_TRUE(fs::exists(temp / (std::string(folder) + "/.a.bin.repr-digest"))) << folder;
    }
    for (const char* method : {"GET", "HEAD"}) {
        // Each route answers 404 for a record name even though the file exists on disk.
        EXPECT_EQ(Send(method, "/files/.a.bin.repr-digest").status, 404) << method;
        EXPECT_EQ(Send(method, CloudTarget(".a.bin.repr-digest")).status, 404) << method;
        EXPECT_EQ(Send(method, "/update/150507/.a.bin.repr-digest").status, 404) << method;
    }
    for (const char* operation : {"fileisexists", "downloadfile", "deletefile"}) {
        // All three store operations refuse a record name outright.
        const Json reply = ParseJsonObject(StorePost(operation, ".a.bin.repr-digest").body);
        // Defaults to true, so a reply without ResultBool fails the check.
        EXPECT_EQ(reply.value("ResultBool", true), false) << operation;
        EXPECT_THAT(JsonText(reply, "ResultMsg"), HasSubstr("文件名不合法")) << operation;
    }
    // The refused deletefile left the record in place.
    EXPECT_TRUE(fs::exists(temp / "store/.a.bin.repr-digest"));

    // Deleting a stored file takes its record along.
    EXPECT_TRUE(ParseJsonObject(StorePost("deletefile", "a.bin").body).value("ResultBool", false));
    EXPECT_FALSE(fs::exists(temp / "store/.a.bin.repr-digest"));
}

TEST_F(FileServingTest, OnlyFileAnswersLookAtRange) {
    // Before the server kept Range from the HTTP library, the library refused
    // a Range it could not parse and cut every other answer to the range.
    for (const char* range : {"bytes=abc", "bytes=0-3", "bytes=0-1,2-3"}) {
        // Neither a malformed, a single nor a multiple Range changes this answer.
        const auto token = Get("/xz/baidu.ashx?o=token", {{"Range", range}});
        EXPECT_EQ(token.status, 200) << range;
        EXPECT_EQ(token.Header("Content-Range"), "") << range;
        EXPECT_THAT(token.body, ::testing::StartsWith("21.")) << range;
        const auto stored = StorePost("fileisexists", "missing.bin", {{"Range", range}});
        EXPECT_EQ(stored.status, 200) << range;
        // Only this message is checked; the store answers 200 with its usual reply.
        EXPECT_EQ(JsonText(ParseJsonObject(stored.body), "ResultMsg"), "文件不存在: missing.bin");
    }
    WriteFile(temp / "files/f.bin", Pattern(100));
    // The field's name is matched without regard to case.
    const auto lower = Get("/files/f.bin", {{"range", "bytes=10-19"}});
    EXPECT_EQ(lower.status, 206);
    EXPECT_EQ(lower.Header("Content-Range"), "bytes 10-19/100");
    // Sent twice, the field is no valid field.
    const auto twice = Get("/files/f.bin", {{"Range", "bytes=10-19"}, {"Range", "bytes=20-29"}});
    EXPECT_EQ(twice.status, 200);
    EXPECT_EQ(twice.body.size(), 100u);
}

}  // namespace
}  // namespace tessaro::dataserver
