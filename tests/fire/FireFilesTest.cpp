// Remote file transfer: the connection's six file operations against the
// reference server's file store, and the requests they send as a scripted
// server records them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScriptedServer;
using testing::TempFolder;
using testing::WriteFile;

// One recorded call of a transfer's progress callback. The defaulted equality lets ElementsAre and
// EXPECT_EQ compare recorded calls with expected ones member by member.
struct Progress {
    std::int64_t total;
    std::int64_t position;
    bool end;
    std::string error;
    bool operator==(const Progress&) const = default;
};

// gtest finds this overload by argument lookup and uses it to print a Progress in failure
// messages, as {total, position, end, "error"}.
void PrintTo(const Progress& p, std::ostream* os) {
    *os << "{" << p.total << ", " << p.position << ", " << p.end << ", \"" << p.error << "\"}";
}

// The callback captures calls by reference, so the vector must outlive every transfer that is
// given it. Each call appends one Progress in the order the connection reports.
TFireConnection::TFileProgress Recorder(std::vector<Progress>& calls) {
    return [&calls](std::int64_t total, std::int64_t position, bool end, const std::string& error) {
        calls.push_back({total, position, end, error});
    };
}

// Deterministic bytes whose value depends on the position, so a chunk written at the wrong offset
// or dropped changes the content. For example, i = 1 gives 7919 & 0xff = 239. The i / 251 term
// keeps the pattern from repeating every 256 bytes.
std::string Bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    }
    return bytes;
}

// Each test gets fresh temporary folders, a data server whose store "vp" lives in FStore, and a
// connection to it that is already connected.
class FileStoreTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so FStore exists before StoreSettings reads it and
    // FServer exists before NewConnection is called on it.
    FileStoreTest() : FServer(StoreSettings(FStore)), FConnection(FServer.NewConnection()) {
        // A failed connect is reported together with the connection's error text, and the test
        // body still runs.
        EXPECT_TRUE(FConnection->DoConnect()) << FConnection->ErrMsg();
    }

    static dataserver::ServerSettings StoreSettings(const TempFolder& store) {
        dataserver::ServerSettings settings;
        // Only the virtual path "vp" is known to the server, and its files live under the vp
        // folder of the temporary store.
        settings.fileStores["vp"] = store / "vp";
        // The cap is 1 << 20 = 1048576 bytes, which BoundsStoredFilesAndChunkPositions exceeds by
        // one byte.
        settings.fileStoreMaxBytes = 1 << 20;
        return settings;
    }

    TempFolder FStore{"tessaro-store"};
    TempFolder FLocal{"tessaro-local"};
    testing::TestDataServer FServer;
    std::unique_ptr<TFireConnection> FConnection;
};

TEST_F(FileStoreTest, FilesOfEverySizeTravelBothWaysWholeAndInChunks) {
    struct Case {
        std::size_t size;
        std::int64_t chunk;
    };
    // The cases cover an empty file, one byte below the chunk size, 10 bytes in chunks of 4
    // (uploaded as 4, 4, 2), 4097 bytes in chunks of 1000 (the fifth chunk is 97 bytes), and a
    // file larger than one 65536-byte chunk.
    const Case cases[] = {{0, 2}, {1, 2}, {10, 4}, {4097, 1000}, {100000, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = Bytes(c.size);
        // The same local source is overwritten for each case, so each round sends only the current
        // content.
        const std::string source = FLocal / "source";
        WriteFile(source, content);
        std::string error;
        // The chunked upload goes into the sub folder, which the server must create. The empty
        // callback means no progress is reported.
        ASSERT_TRUE(FConnection->UploadChunkFile(error, "vp", "sub/chunked", source, c.chunk, {}))
            << error;
        ASSERT_TRUE(FConnection->UploadFile(error, "vp", "whole", source)) << error;
        EXPECT_EQ(ReadFile(FStore / "vp/sub/chunked"), content);
        EXPECT_EQ(ReadFile(FStore / "vp/whole"), content);
        EXPECT_TRUE(FConnection->FileIsExists(error, "vp", "sub/chunked")) << error;

        // An older, longer local file is cut to the remote length.
        const std::string target = FLocal / "target";
        // The target is pre-filled with 50 more bytes than the remote file. If the download only
        // overwrote the start, the tail of x's would remain and the comparison below would fail.
        WriteFile(target, std::string(c.size + 50, 'x'));
        ASSERT_TRUE(FConnection->DownloadChunkFile(error, "vp", "whole", target, c.chunk, {}))
            << error;
        EXPECT_EQ(ReadFile(target), content);
        std::string whole;
        ASSERT_TRUE(FConnection->DownloadFile(whole, error, "vp", "sub/chunked")) << error;
        EXPECT_EQ(whole, content);

        // DeleteFile takes the error string last, unlike the other file operations.
        ASSERT_TRUE(FConnection->DeleteFile("vp", "whole", error)) << error;
        EXPECT_FALSE(FConnection->FileIsExists(error, "vp", "whole"));
        // After the delete, the existence check fails and carries the server's "file does not
        // exist" text for the name.
        EXPECT_EQ(error, "错误:文件不存在: whole");
    }
    // Whole uploads land by rename: no temporary file stays behind.
    EXPECT_THAT(
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(FStore / "vp"),
                                           std::filesystem::directory_iterator()),
        ElementsAre(std::filesystem::path(FStore / "vp/sub")));
}

// Upload progress advances by the full chunk: 4, 8, then 10 with end set. Download progress
// advances by the chunk minus one (3, 6, 9), matching the request positions 0, 3, 6 checked in
// ChunksOfATenByteFileGoAtTheirPositions. The copy still comes out whole.
TEST_F(FileStoreTest, TenByteFileInChunksOfFourReportsEachStep) {
    const std::string source = FLocal / "ten";
    WriteFile(source, "0123456789");
    std::string error;
    std::vector<Progress> calls;
    ASSERT_TRUE(FConnection->UploadChunkFile(error, "vp", "ten", source, 4, Recorder(calls)));
    EXPECT_THAT(calls, ElementsAre(Progress{10, 4, false, ""}, Progress{10, 8, false, ""},
                                   Progress{10, 10, true, ""}));
    calls.clear();
    ASSERT_TRUE(
        FConnection->DownloadChunkFile(error, "vp", "ten", FLocal / "copy", 4, Recorder(calls)));
    EXPECT_THAT(calls, ElementsAre(Progress{10, 3, false, ""}, Progress{10, 6, false, ""},
                                   Progress{10, 9, true, ""}));
    EXPECT_EQ(ReadFile(FLocal / "copy"), "0123456789");
}

// Two symlinks inside the store point out of it: one at a file and one at the local folder. Every
// name below must be refused by download, upload and delete alike.
TEST_F(FileStoreTest, RefusesNamesOutsideTheVirtualFolder) {
    WriteFile(FLocal / "secret", "outside");
    WriteFile(FLocal / "data", "data");
    std::filesystem::create_directories(FStore / "vp");
    std::filesystem::create_symlink(FLocal / "secret", FStore / "vp/link");
    std::filesystem::create_directory_symlink(FLocal.Path(), FStore / "vp/linkdir");
    struct Case {
        std::string virtualPath;
        std::string name;
        std::string refusal;
    };
    // HasSubstr allows a prefix before the refusal text. For the NUL and backslash names, only the
    // invalid-file-name prefix is matched.
    const Case cases[] = {
        {"vp", "../secret", "文件名不合法: ../secret"},
        {"vp", "a/../../secret", "文件名不合法: a/../../secret"},
        {"vp", FLocal / "secret", "文件名不合法: " + FLocal / "secret"},
        {"vp", std::string("a\0b", 3), "文件名不合法: "},
        {"vp", "a\\..\\secret", "文件名不合法: "},
        {"vp", "link", "文件路径含符号链接或非文件夹, 拒绝访问: link"},
        {"vp", "linkdir/secret", "文件路径含符号链接或非文件夹, 拒绝访问: linkdir/secret"},
        {"other", "data", "未知的虚拟路径: other"},
        {"", "data", "未知的虚拟路径: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::string bytes;
        EXPECT_FALSE(FConnection->DownloadFile(bytes, error, c.virtualPath, c.name));
        EXPECT_THAT(error, HasSubstr(c.refusal));
        error.clear();
        EXPECT_FALSE(FConnection->UploadFile(error, c.virtualPath, c.name, FLocal / "data"));
        EXPECT_THAT(error, HasSubstr(c.refusal));
        error.clear();
        EXPECT_FALSE(FConnection->DeleteFile(c.virtualPath, c.name, error));
        EXPECT_THAT(error, HasSubstr(c.refusal));
    }
    // The outside file is unchanged and the link is still a symlink, so neither the upload nor the
    // delete went through it.
    EXPECT_EQ(ReadFile(FLocal / "secret"), "outside");
    EXPECT_TRUE(std::filesystem::is_symlink(FStore / "vp/link"));
}

TEST_F(FileStoreTest, BoundsStoredFilesAndChunkPositions) {
    const std::string big = FLocal / "big";
    WriteFile(big, Bytes((1 << 20) + 1));
    std::string error;
    EXPECT_FALSE(FConnection->UploadFile(error, "vp", "big", big));
    EXPECT_EQ(error, "文件超出上限: 1048577字节, 上限1048576字节");
    // With chunks of 1 << 19 bytes, the file goes as 524288, 524288 and 1 bytes. The first two
    // fill the cap exactly and the third is refused.
    EXPECT_FALSE(FConnection->UploadChunkFile(error, "vp", "big", big, 1 << 19, {}));
    EXPECT_EQ(error, "文件超出上限: 1048577字节, 上限1048576字节");
    EXPECT_EQ(ReadFile(FStore / "vp/big").size(), std::size_t{1} << 20);  // the accepted chunks
}

// Serves the file paths from one file in memory, records every request and
// lets a test change what it answers.
class RecordingServer {
  public:
    // One request as the server saw it: the path, the text after '?', the body after any
    // decompression, and whether it arrived zlib-compressed.
    struct Request {
        std::string path;
        std::string query;
        Json body;
        bool compressed = false;
    };

    // FServer is declared after the fields its handler touches, so they exist before any request
    // arrives. The connection connects with a token of T before the test makes its requests.
    explicit RecordingServer(std::string file)
        : FFile(std::move(file)),
          FServer([this](const httplib::Request& request, httplib::Response& response) {
              Answer(request, response);
          }) {
        FConnection.SetServerPort(FServer.Port());
        FConnection.SetConnectSecretkey("secret");
        EXPECT_TRUE(FConnection.DoConnect());
        FRequests.clear();
    }

    TFireConnection& Connection() { return FConnection; }
    // Returns a copy taken under the lock, because the server thread may append while a test
    // reads.
    std::vector<Request> Requests() {
        std::lock_guard guard(FLock);
        return FRequests;
    }
    // Answers every request after this with the status and envelope given.
    void ReplyWith(int status, std::string envelope) {
        std::lock_guard guard(FLock);
        FStatus = status;
        FEnvelope = std::move(envelope);
    }
    // Changes the chunk replies: the reported position and total size.
    void SkewChunks(std::int64_t positionShift, std::int64_t totalShiftAfterFirst) {
        std::lock_guard guard(FLock);
        FPositionShift = positionShift;
        FTotalShift = totalShiftAfterFirst;
    }

  private:
    // Connect requests are answered with the token T and are never recorded, so FRequests holds
    // only file requests.
    void Answer(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(FLock);
        if (request.path == "/fire/author/Connect") {
            response.set_content(R"({"ResultBool":true,"ResultOut":"{\"Token\":\"T\"}"})",
                                 "text/plain");
            return;
        }
        const bool compressed = request.get_header_value("Content-Encoding") == "zlib";
        const std::string text =
            compressed ? Utf16LEToUtf8(ZDecompress(request.body, 1 << 26)) : request.body;
        // With no '?', find returns npos and npos + 1 wraps to 0, so the whole target is recorded
        // as the query.
        const auto query = request.target.find('?');
        FRequests.push_back(
            {request.path, request.target.substr(query + 1), ParseJsonObject(text), compressed});
        if (FStatus != 200 || !FEnvelope.empty()) {
            response.status = FStatus;
            response.set_content(FEnvelope, "text/plain");
            return;
        }
        Json out;
        // Serves ChunkBlock bytes of FFile from the requested position. For "0123456789" at
        // position 6 with ChunkBlock 4, the chunk is "6789" and FileEnd is true.
        if (request.path == "/fire/file/downloadchunkfile") {
            const Json& body = FRequests.back().body;
            const std::size_t position = static_cast<std::size_t>(JsonInt(body, "StreamPosition"));
            const std::string chunk =
                FFile.substr(position, static_cast<std::size_t>(JsonInt(body, "ChunkBlock")));
            // The first request is recognized by the count of recorded requests, which works only
            // because connects are not recorded.
            const bool first = FRequests.size() == 1;
            Json data;
            data["FileData"] = Base64Encode(chunk, true);
            data["FileEnd"] = position + chunk.size() == FFile.size();
            data["FileTotalSize"] = FFile.size() + (first ? 0 : FTotalShift);
            data["StreamPosition"] = position + FPositionShift;
            out["ResultBool"] = true;
            out["ResultOut"] = JsonDump(data);
        } else {
            // Every other file path simply succeeds, with no ResultOut.
            out["ResultBool"] = true;
        }
        response.set_content(JsonDump(out), "text/plain");
    }

    // Guards every field below that both the server thread and the test touch.
    std::mutex FLock;
    std::string FFile;
    std::vector<Request> FRequests;
    int FStatus = 200;
    std::string FEnvelope;
    std::int64_t FPositionShift = 0;
    std::int64_t FTotalShift = 0;
    ScriptedServer FServer;
    TFireConnection FConnection;
};

// Reads one integer member from each recorded body, in request order, through JsonInt.
std::vector<long long> Members(const std::vector<RecordingServer::Request>& requests,
                               const char* key) {
    std::vector<long long> values;
    for (const auto& request : requests) {
        values.push_back(JsonInt(request.body, key));
    }
    return values;
}

TEST(FileRequestsTest, ChunksOfATenByteFileGoAtTheirPositions) {
    TempFolder local;
    WriteFile(local / "ten", "0123456789");
    RecordingServer server("0123456789");
    std::string error;
    ASSERT_TRUE(server.Connection().DownloadChunkFile(error, "vp", "ten", local / "copy", 4, {}));
    // Each download request asks for 4 bytes, but each one starts one byte before the previous
    // request's end: "0123", "3456", "6789".
    EXPECT_THAT(Members(server.Requests(), "StreamPosition"), ElementsAre(0, 3, 6));
    EXPECT_THAT(Members(server.Requests(), "ChunkBlock"), ElementsAre(4, 4, 4));

    RecordingServer upload("");
    ASSERT_TRUE(upload.Connection().UploadChunkFile(error, "vp", "ten", local / "ten", 4, {}));
    std::vector<std::string> chunks;
    for (const auto& request : upload.Requests()) {
        chunks.push_back(Base64Decode(JsonText(request.body, "FileData")));
        EXPECT_EQ(request.path, "/fire/file/uploadchunkfile");
        // Upload requests carry the token from the connect and a time, with no sign.
        EXPECT_THAT(request.query, ::testing::MatchesRegex("token=T&time=[^&]+"));
    }
    // The upload body uses the key StreamPostion, spelled as it stands. Positions advance by the
    // full chunk: 0, 4, 8.
    EXPECT_THAT(Members(upload.Requests(), "StreamPostion"), ElementsAre(0, 4, 8));
    EXPECT_THAT(chunks, ElementsAre("0123", "4567", "89"));
}

// The empty file is sent as one request with empty FileData and one end report. The 3000-byte file
// in chunks of 1000 makes three compressed requests, and in chunks of 100 makes thirty plain ones.
TEST(FileRequestsTest, EmptyFileGoesAsOneEmptyChunkAndLargeChunksCompressed) {
    TempFolder local;
    WriteFile(local / "empty", "");
    WriteFile(local / "large", Bytes(3000));
    RecordingServer server("");
    std::string error;
    std::vector<Progress> calls;
    ASSERT_TRUE(
        server.Connection().UploadChunkFile(error, "vp", "e", local / "empty", 4, Recorder(calls)));
    // The empty upload is the first and only request at this point.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(JsonText(server.Requests()[0].body, "FileData"), "");
    EXPECT_THAT(calls, ElementsAre(Progress{0, 0, true, ""}));

    // 1000 bytes are 1352 characters of Base64: above the plain limit.
    ASSERT_TRUE(server.Connection().UploadChunkFile(error, "vp", "l", local / "large", 1000, {}));
    ASSERT_TRUE(server.Connection().UploadChunkFile(error, "vp", "l", local / "large", 100, {}));
    int compressed = 0;
    for (const auto& request : server.Requests()) {
        compressed += request.compressed;
        // Compression is chosen by the encoded FileData length alone, so each request is
        // compressed exactly when that text exceeds 1000 characters.
        EXPECT_EQ(request.compressed, JsonText(request.body, "FileData").size() > 1000);
    }
    EXPECT_EQ(compressed, 3);
}

// The query repeats token and time and ends with a sign of 32 uppercase hex characters. The body
// holds exactly VirtualPath then RemoteFile.
TEST(FileRequestsTest, FileIsExistsCarriesTokenAndTimeTwice) {
    RecordingServer server("");
    std::string error;
    EXPECT_TRUE(server.Connection().FileIsExists(error, "vp", "a"));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_THAT(server.Requests()[0].query,
                ::testing::MatchesRegex("token=T&time=[^&]+&token=T&time=[^&]+&sign=[0-9A-F]{32}"));
    EXPECT_EQ(JsonDump(server.Requests()[0].body), R"({"VirtualPath":"vp","RemoteFile":"a"})");
}

// An HTTP 500 gives a bare status text for downloads and "500->Internal Server Error" for uploads,
// and calls no callback. A refusal envelope gives its ResultMsg and one failing progress call,
// whose total is 0 for a download and the local size 10 for an upload. An envelope without
// ResultMsg becomes the error as its whole text, with no callback.
TEST(FileRequestsTest, RefusalsReachTheCallerWithTheirTexts) {
    TempFolder local;
    WriteFile(local / "ten", "0123456789");
    const std::string refused = R"({"ResultBool":false,"ResultMsg":"拒绝"})";
    const std::string bare = R"({"ResultBool":false})";
    struct Case {
        const char* name;
        int status;
        std::string envelope;
        bool download;  // else upload
        bool withCallback;
        std::string error;
        std::vector<Progress> calls;
    };
    const Case cases[] = {
        {"download 500", 500, "oops", true, true, "500", {}},
        {"download refused", 200, refused, true, true, "拒绝", {{0, 0, false, "拒绝"}}},
        {"upload 500", 500, "oops", false, true, "500->Internal Server Error", {}},
        {"upload refused", 200, refused, false, true, "拒绝", {{10, 0, false, "拒绝"}}},
        {"upload refused silently", 200, refused, false, false, "拒绝", {}},
        {"upload refused bare", 200, bare, false, true, bare, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so each count of requests starts at zero.
        RecordingServer server("0123456789");
        server.ReplyWith(c.status, c.envelope);
        std::string error;
        std::vector<Progress> calls;
        // An empty TFileProgress stands for no callback; the refusal text must still reach error.
        const auto progress = c.withCallback ? Recorder(calls) : TFireConnection::TFileProgress{};
        const bool done = c.download ? server.Connection().DownloadChunkFile(
                                           error, "vp", "ten", local / "copy", 4, progress)
                                     : server.Connection().UploadChunkFile(
                                           error, "vp", "ten", local / "ten", 4, progress);
        EXPECT_FALSE(done);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(server.Requests().size(), 1u);  // stopped at the first refusal
    }
}

TEST(FileRequestsTest, WholeDownloadWithoutAcceptRangesIsARefusal) {
    RecordingServer server("");
    server.ReplyWith(200, R"({"ResultBool":false,"ResultMsg":"没有文件"})");
    std::string bytes;
    std::string error;
    EXPECT_FALSE(server.Connection().DownloadFile(bytes, error, "vp", "a"));
    EXPECT_EQ(error, "没有文件");
    // A 404 makes DownloadFile fail but leaves the error string as it was.
    server.ReplyWith(404, "gone");
    error = "unchanged";
    EXPECT_FALSE(server.Connection().DownloadFile(bytes, error, "vp", "a"));
    EXPECT_EQ(error, "unchanged");
}

// Chunks below 2 bytes are refused before any request is sent. A reply for a position other than
// the one requested fails after one request. A total size that differs in the second reply fails
// after two requests, reporting 10->15.
TEST(FileRequestsTest, ChunkDownloadRefusesWhatWouldCorruptTheFile) {
    TempFolder local;
    struct Case {
        const char* name;
        std::int64_t chunk;
        std::int64_t positionShift;
        std::int64_t totalShift;
        std::string error;
        std::size_t requests;
    };
    const Case cases[] = {
        {"chunk of one byte", 1, 0, 0, "分块大小不能小于2字节: 1", 0},
        {"chunk of zero bytes", 0, 0, 0, "分块大小不能小于2字节: 0", 0},
        {"data from elsewhere", 4, 1, 0, "文件分块位置不符: 请求0, 返回1", 1},
        {"total changes", 4, 0, 5, "文件总长度在传输中改变: 10->15", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server("0123456789");
        // SkewChunks only changes chunk replies. The refusals for one- and zero-byte chunks come
        // before any request, so their shifts of zero do not matter.
        server.SkewChunks(c.positionShift, c.totalShift);
        std::string error;
        EXPECT_FALSE(
            server.Connection().DownloadChunkFile(error, "vp", "a", local / "copy", c.chunk, {}));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(server.Requests().size(), c.requests);
    }
}

}  // namespace
}  // namespace tessaro
