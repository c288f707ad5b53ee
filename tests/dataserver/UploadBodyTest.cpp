// Uploads to the reference server's file store read as a stream: every JSON
// form of the body gives the same file, a compressed body inflates no
// further than the client lets a reply inflate, a refused one leaves
// nothing behind, and the server never holds an inflated body in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dataserver/UploadBody.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireStreamString.h"
#include "platform/HttpClient.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro::dataserver {
namespace {

namespace fs = std::filesystem;
using tessaro::testing::ReadFile;
using tessaro::testing::TempFolder;
using tessaro::testing::TestDataServer;
using tessaro::testing::WriteFile;
using ::testing::HasSubstr;

constexpr char kNotBase64[] = "FileData不是有效的Base64文本";
constexpr char kNotJson[] = "the request body is not valid JSON";

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// Zero bytes with a random one every `gap`. As one Base64 line in UTF-16LE
// it compresses some 380-fold for a gap of 1024, within the client's 512,
// and some 1000-fold without any random byte; the client's line breaks
// keep any file near 240-fold at most.
std::string SparseBytes(std::size_t size, std::size_t gap) {
    std::string bytes(size, '\0');
    std::mt19937 random(7);
    for (std::size_t i = 0; gap > 0 && i < size; i += gap) {
        bytes[i] = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// The body the client sends: members in this order, the file as Base64
// with a line break after every 76 characters (or, from no client, as one
// line).
std::string ClientBody(const std::string& name, const std::string& data,
                       const char* position = nullptr, bool lineBreaks = true) {
    Json body;
    body["VirtualPath"] = "store";
    body["RemoteFile"] = name;
    if (position != nullptr) {
        body["StreamPostion"] = std::stoll(position);
    }
    body["FileData"] = Base64Encode(data, lineBreaks);
    return JsonDump(body);
}

// The body's text as a stored form: UTF-8, or compressed UTF-16LE.
struct Sent {
    std::string bytes;
    bool zlib;
};

Sent AsSent(const std::string& text, bool zlib) {
    return {zlib ? ZCompress(Utf8ToUtf16LE(text)) : text, zlib};
}

struct Read {
    std::string data;
    Json members;
    std::string refusal;
};

Read ReadBody(const Sent& sent) {
    const UploadBody body(EncodedBody{sent.bytes, sent.zlib, std::size_t{256} << 20});
    Read read;
    try {
        read.members = body.Read([&](std::string_view piece) { read.data.append(piece); }).members;
    } catch (const std::exception& e) {
        read.refusal = e.what();
    }
    return read;
}

TEST(UploadBodyTest, EveryFormOfTheBodyGivesTheSameFileOrTheSameRefusal) {
    const std::string data = RandomBytes(200000, 1);
    std::string escaped;  // every character of the Base64 text as "\u00XX"
    for (const char c : Base64Encode(data, true)) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
        escaped += unit;
    }
    const struct {
        const char* what;
        std::string text;
        std::string data;     // the file, when taken
        std::string refusal;  // part of the refusal, when refused
    } cases[] = {
        {"as the client writes it", ClientBody("a.bin", data), data, ""},
        {"every character escaped", R"({"FileData":")" + escaped + R"("})", data, ""},
        {"data first, blanks, members of every kind",
         " {\n \"FileData\" :\t\"QUJD\\r\\nRA==\" , \"Extra\" : "
         "{\"a\":[1,\"x\\\"}]\",{\"b\":null}]},"
         " \"N\" : -1.5e3 , \"T\":true, \"RemoteFile\":\"a.bin\" } ",
         "ABCD", ""},
        {"a name written with escapes", R"({"File\u0044ata":"QUJD"})", "ABC", ""},
        {"Base64 with \\/", R"({"FileData":"\/\/\/\/"})", "\xff\xff\xff", ""},
        {"no members", "{}", "", ""},
        {"no FileData", R"({"RemoteFile":"a.bin"})", "", ""},
        {"FileData null", R"({"FileData":null})", "", ""},
        {"not Base64", R"({"FileData":"QUJ@"})", "", kNotBase64},
        {"bad padding", R"({"FileData":"QUJD="})", "", kNotBase64},
        {"a character beyond ASCII", R"({"FileData":"\u00e9QUJD"})", "", kNotBase64},
        {"a quote in the text", R"({"FileData":"QU\"JD"})", "", kNotBase64},
        {"a number", R"({"FileData":12})", "", kNotBase64},
        {"given twice", R"({"FileData":"QUJD","FileData":"QUJD"})", "", "FileData重复"},
        {"cut short", R"({"FileData":"QUJD)", "", kNotJson},
        {"cut short after the text", R"({"FileData":"QUJD")", "", kNotJson},
        {"a trailing comma", R"({"FileData":"QUJD",})", "", kNotJson},
        {"no comma", R"({"FileData":"QUJD" "A":1})", "", kNotJson},
        {"more after the object", R"({"FileData":"QUJD"}x)", "", kNotJson},
        {"a control character in the text", "{\"FileData\":\"QU\x01JD\"}", "", kNotJson},
        {"a bad escape", R"({"FileData":"QU\xJD"})", "", kNotJson},
        {"a bad member", R"({"A":tru e,"FileData":"QUJD"})", "", kNotJson},
        {"an array", R"(["QUJD"])", "", kNotJson},
        {"members too large", R"({"A":")" + std::string(70000, 'x') + R"(","FileData":""})", "",
         "请求正文中FileData以外的成员过大: 上限65536字节"},
    };
    for (const auto& c : cases) {
        for (const bool zlib : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (zlib ? ", compressed" : ""));
            const Read read = ReadBody(AsSent(c.text, zlib));
            if (c.refusal.empty()) {
                EXPECT_EQ(read.refusal, "");
                EXPECT_TRUE(read.data == c.data) << read.data.size() << " bytes";
            } else {
                EXPECT_THAT(read.refusal, HasSubstr(c.refusal));
            }
        }
    }
    const Read members = ReadBody(AsSent(ClientBody("sub/a.bin", "x", "12"), true));
    EXPECT_EQ(JsonText(members.members, "RemoteFile"), "sub/a.bin");
    EXPECT_EQ(JsonInt(members.members, "StreamPostion"), 12);
    EXPECT_FALSE(members.members.contains("FileData"));
}

class StoreUploadTest : public ::testing::Test {
  protected:
    ServerSettings Settings() const {
        ServerSettings settings;
        settings.fileStores["store"] = temp / "store";
        return settings;
    }

    // The store's reply to `text` posted to "fire/file/<operation>" with the
    // caller named by token and time, as the client sends it.
    Json Post(const std::string& operation, const std::string& text, bool zlib) {
        const Session session = server.Server().Sessions().Open("tester");
        platform::HttpRequest request;
        request.method = "POST";
        request.url = server.BaseUrl() + "/fire/file/" + operation + "?token=" + session.token +
                      "&time=" + platform::EncodeUrlForTransport(NowText());
        const Sent sent = AsSent(text, zlib);
        request.body = sent.bytes;
        request.headers.emplace_back(
            "Content-Type", zlib ? "text/plain; charset=unicode" : "text/plain; charset=utf-8");
        if (zlib) {
            request.headers.emplace_back("Content-Encoding", "zlib");
        }
        return ParseJsonObject(platform::HttpSend(request).body);
    }

    std::vector<std::string> StoredNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(temp / "store")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder temp{"tessaro-upload"};
    TestDataServer server{Settings()};
};

TEST_F(StoreUploadTest, ABodyInflatesOnlyAsFarAsTheClientLetsARepliesAndARefusalLeavesNothing) {
    const std::string kept = RandomBytes(1000, 2);
    WriteFile(temp / "store/keep.bin", kept);
    const std::string allowed = SparseBytes(2 << 20, 1024);
    // 4 MiB of zero bytes as one Base64 line: 11 MiB of text sent in some
    // 11 KiB, far beyond 1 MiB + 512 times that.
    const std::string bomb = SparseBytes(4 << 20, 0);
    const struct {
        const char* what;
        std::string operation, name, data;
        const char* position;
        bool zlib;
        bool ok;
    } cases[] = {
        {"a large compressed file", "uploadfile", "big.bin", allowed, nullptr, true, true},
        {"a file sent uncompressed", "uploadfile", "plain.bin", RandomBytes(300000, 3), nullptr,
         false, true},
        {"a bomb", "uploadfile", "bomb.bin", bomb, nullptr, true, false},
        {"a bomb over a kept file", "uploadfile", "keep.bin", bomb, nullptr, true, false},
        {"a bomb as the first chunk", "uploadchunkfile", "keep.bin", bomb, "0", true, false},
        {"a bomb as a later chunk", "uploadchunkfile", "keep.bin", bomb, "1000", true, false},
        {"a large compressed chunk", "uploadchunkfile", "chunks.bin", allowed, "0", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json reply = Post(c.operation, ClientBody(c.name, c.data, c.position, c.ok), c.zlib);
        EXPECT_EQ(reply.value("ResultBool", !c.ok), c.ok) << JsonText(reply, "ResultMsg");
        if (c.ok) {
            EXPECT_TRUE(ReadFile(temp / ("store/" + c.name)) == c.data);
        } else {
            EXPECT_THAT(JsonText(reply, "ResultMsg"),
                        HasSubstr("zlib stream inflates to more than"));
        }
    }
    EXPECT_TRUE(ReadFile(temp / "store/keep.bin") == kept);
    EXPECT_EQ(StoredNames(),
              (std::vector<std::string>{"big.bin", "chunks.bin", "keep.bin", "plain.bin"}))
        << "no temporary file, no file of a refused body";

    // The other file paths hold their bodies whole, within the same bound.
    const Json exists = Post(
        "fileisexists",
        R"({"VirtualPath":"store","RemoteFile":")" + std::string(8 << 20, 'a') + R"("})", true);
    EXPECT_THAT(JsonText(exists, "ResultMsg"), HasSubstr("zlib stream inflates to more than"));
}

// A reference server in a process of its own, to learn what serving costs
// it: forked before the test makes any body, so that every such process
// starts from the same memory.
class ServerProcess {
  public:
    ServerProcess() {
        if (pipe(FToParent) != 0 || pipe(FToChild) != 0) {
            return;
        }
        FChild = fork();
        if (FChild == 0) {
            Serve();
        }
        close(FToParent[1]);
        close(FToChild[0]);
        char reach[256] = {};
        for (std::size_t got = 0; got == 0 || reach[got - 1] != '\n';) {
            const ssize_t n = read(FToParent[0], reach + got, sizeof reach - 1 - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        char token[200] = {};
        std::sscanf(reach, "%d %199s", &FPort, token);
        FToken = token;
    }

    // The store's reply to an upload of `data` as the client sends it.
    Json Upload(const std::string& data) const {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(FPort) +
                      "/fire/file/uploadfile?token=" + FToken +
                      "&time=" + platform::EncodeUrlForTransport(NowText());
        request.body = AsSent(ClientBody("f.bin", data), true).bytes;
        request.headers = {{"Content-Type", "text/plain; charset=unicode"},
                           {"Content-Encoding", "zlib"}};
        return ParseJsonObject(platform::HttpSend(request).body);
    }

    // Ends the process; its peak resident memory in KiB, or -1 when it failed.
    long PeakKiB() {
        // A byte, not the pipe's end: a process forked later holds a copy
        // of this end as well.
        const char done = 'x';
        if (write(FToChild[1], &done, 1) != 1) {
            return -1;
        }
        close(FToChild[1]);
        close(FToParent[0]);
        int status = 0;
        rusage usage{};
        if (FChild <= 0 || wait4(FChild, &status, 0, &usage) != FChild || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return -1;
        }
        return usage.ru_maxrss;
    }

  private:
    // The child: a server with a file store, its port and a caller's token
    // told to the parent, serving until the parent sends a byte.
    [[noreturn]] void Serve() {
        close(FToParent[0]);
        close(FToChild[1]);
        {
            TempFolder temp{"tessaro-upload-memory"};
            ServerSettings settings;
            settings.fileStores["store"] = temp / "store";
            TestDataServer server(settings);
            const std::string reach = std::to_string(server.Port()) + " " +
                                      server.Server().Sessions().Open("tester").token + "\n";
            if (write(FToParent[1], reach.data(), reach.size()) !=
                static_cast<ssize_t>(reach.size())) {
                _exit(1);
            }
            char done;
            while (read(FToChild[0], &done, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }

    int FToParent[2] = {-1, -1};
    int FToChild[2] = {-1, -1};
    pid_t FChild = -1;
    int FPort = 0;
    std::string FToken;
};

TEST(UploadMemoryTest, TheServerNeverHoldsAnInflatedUploadInMemory) {
    ServerProcess small;
    ServerProcess large;
    EXPECT_EQ(small.Upload(SparseBytes(1024, 1024)).value("ResultBool", false), true);
    // 8 MiB of file: 23 MiB of text once inflated, sent in some 100 KiB.
    EXPECT_EQ(large.Upload(SparseBytes(8 << 20, 1024)).value("ResultBool", false), true);
    const long smallPeak = small.PeakKiB();
    const long largePeak = large.PeakKiB();
    ASSERT_GT(smallPeak, 0);
    ASSERT_GT(largePeak, 0);
    // Holding the inflated text, its UTF-8 copies and the decoded file would
    // add some 50 MiB; reading it as a stream adds a few pieces.
    EXPECT_LT(largePeak - smallPeak, 12 * 1024)
        << "peak " << smallPeak << " KiB, then " << largePeak << " KiB";
    std::printf("peak resident memory: %ld KiB serving 1 KiB uploaded, %ld KiB serving 8 MiB\n",
                smallPeak, largePeak);
}

}  // namespace
}  // namespace tessaro::dataserver
