// The update component's own requests and helpers, against a scripted
// server that answers whatever a case needs.
#include "update/UDownu.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fire/FireJson.h"
#include "helpers/ImageBuilders.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"

namespace tessaro {
namespace {

using testing::ReadFile;
using testing::ScriptedServer;
using testing::TempFolder;
using testing::WriteFile;

// Holds what the scripted server saw. Answer writes it from the server's thread under lock. The
// count and the two maps build up across requests, while the header and body fields keep only the
// latest request.
struct Seen {
    std::mutex lock;
    int requests = 0;
    std::string contentType;
    std::string acceptEncoding;
    std::string body;
    std::map<std::string, std::string> files;  // form field -> file name + ":" + content
    // Form parts sent without a file name, keyed by part name and holding the part's content.
    std::map<std::string, std::string> fields;
};

class UDownTest : public ::testing::Test {
  protected:
    // Routes every request to Answer. Members are built in declaration order, so seen and both
    // replies already exist when server is constructed.
    UDownTest()
        : server([this](const httplib::Request& request, httplib::Response& response) {
              Answer(request, response);
          }) {}

    // Records the request before it chooses the reply, so a test can check what was sent even when
    // the reply is an error.
    void Answer(const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(seen.lock);
            ++seen.requests;
            seen.contentType = request.get_header_value("Content-Type");
            seen.acceptEncoding = request.get_header_value("Accept-Encoding");
            seen.body = request.body;
            for (const auto& [name, file] : request.files) {
                // A multipart part with an empty file name is a plain form field. Any other part
                // is an uploaded file, stored as name:content so that one string checks both.
                if (file.filename.empty()) {
                    seen.fields[name] = file.content;
                } else {
                    seen.files[name] = file.filename + ":" + file.content;
                }
            }
        }
        // Only /missing answers 404, with no body, and it is the path the tests use for an HTTP
        // error. Every path other than /missing and /api answers a fixed text.
        if (request.path == "/missing") {
            response.status = 404;
        } else if (request.path == "/api") {
            // Module code 9500 gets appReply and any other code gets listReply, so a test scripts
            // both replies by assigning the strings before its check.
            const Json body = ParseJsonObject(request.body);
            response.set_content(JsonText(body, "ModuleCode") == "9500" ? appReply : listReply,
                                 "application/json");
        } else {
            response.set_content("正文", "text/plain");
        }
    }

    // Points the component at the temporary folder and turns its message boxes and its ending into
    // records the tests read. A box becomes caption|text|kind, with kind as its integer; for
    // example, caption UDown and kind 0 give UDown|<text>|0.
    TUDownHost Host() {
        TUDownHost host;
        host.Folders.programFile = folder / "tessaro";
        host.Folders.programFolder = folder.Path();
        host.LockFile = folder / "update.lock";
        host.RecordFile = folder / "state/update.json";
        host.MessageBox = [this](const std::string& text, const std::string& caption,
                                 TUDownBox kind) {
            messages.push_back(caption + "|" + text + "|" + std::to_string(static_cast<int>(kind)));
        };
        host.Terminate = [this] { ++terminated; };
        return host;
    }

    std::string Url(const std::string& path) const { return server.BaseUrl() + path; }

    TempFolder folder{"udown"};
    Seen seen;
    std::string appReply = R"({"result":0,"datas":[]})";
    std::string listReply = R"({"result":0,"datas":[]})";
    ScriptedServer server;
    std::vector<std::string> messages;
    int terminated = 0;
};

TEST_F(UDownTest, BlockingRequestsReturnTheBodyOrAnErrorText) {
    TUDown down(Host());
    std::vector<std::string> requestErrors;
    down.OnRequestError = [&](const void*, const std::string& error) {
        requestErrors.push_back(error);
    };
    // Nothing is expected to listen on port 1 of the loopback address, so requests there fail to
    // connect instead of getting a status.
    const std::string closed = "http://127.0.0.1:1/x";
    // A 404 becomes a JSON text whose result differs by call: -1 from GetData, but 0 from both
    // forms of PostData. A failed connection gives -1 from either.
    const struct {
        std::string got;
        std::string expected;
    } cases[] = {
        {down.GetData(Url("/text")), "正文"},
        {down.PostData(Url("/text"), "{}"), "正文"},
        {down.GetData(Url("/missing")), R"({"result":-1,"msg":"获取信息失败：HTTP=404！"})"},
        {down.PostData(Url("/missing"), "{}"), R"({"result":0,"msg":"获取信息失败：HTTP=404！"})"},
        {down.PostData(Url("/missing"), std::vector<std::string>{"a=1"}),
         R"({"result":0,"msg":"获取信息失败：HTTP=404！"})"},
        {down.GetData(closed), R"({"result":-1,"msg":"网络连接错误！"})"},
        {down.PostData(closed, "{}"), R"({"result":-1,"msg":"网络连接错误！"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
    // The count matches the two calls to the closed port, not the three 404 replies.
    EXPECT_EQ(requestErrors.size(), 2U);
}

TEST_F(UDownTest, PostsTextUntypedAndListsAsForms) {
    TUDown down(Host());
    // A text body goes out unchanged with no Content-Type header, and the request carries utf-8 in
    // Accept-Encoding.
    down.PostData(Url("/text"), R"({"a":"中"})");
    EXPECT_EQ(seen.body, R"({"a":"中"})");
    EXPECT_EQ(seen.contentType, "");
    EXPECT_EQ(seen.acceptEncoding, "utf-8");

    // Each item is split at its first '=' and both sides are percent-encoded as UTF-8. name=a b&c
    // becomes name=a%20b%26c; in 城=市=1 the name is 城 and the value 市=1 becomes %E5%B8%82%3D1; the
    // items are joined by &.
    down.PostData(Url("/text"), std::vector<std::string>{"name=a b&c", "城=市=1"});
    EXPECT_EQ(seen.body, "name=a%20b%26c&%E5%9F%8E=%E5%B8%82%3D1");
    EXPECT_EQ(seen.contentType, "application/x-www-form-urlencoded");
}

TEST_F(UDownTest, TheAsynchronousPostAnswersOnItsOwnThread) {
    TUDown down(Host());
    const struct {
        std::string url;
        std::string expected;
    } cases[] = {
        {Url("/text"), "正文"},
        {Url("/missing"), R"({"result":-1,"msg":"获取信息失败：HTTP=404！"})"},
        {"http://127.0.0.1:1/x", R"({"result":-1,"msg":"网络连接错误！"})"},
    };
    for (const auto& c : cases) {
        // The callback fulfils the promise with its text and the id of its thread. get below
        // blocks until it does, so each case waits for its own answer.
        std::promise<std::pair<std::string, std::thread::id>> answer;
        down.PostData(c.url, "{}", [&answer](const std::string& text) {
            answer.set_value({text, std::this_thread::get_id()});
        });
        const auto [text, thread] = answer.get_future().get();
        EXPECT_EQ(text, c.expected);
        // The callback runs off the test's thread in every case, even for a 404 or a failed
        // connection.
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// The component ends while its post waits for a reply that the server holds
// back: the transfer is cut short (the reply would take an hour), the
// callback never runs, and nothing of the post is left running.
TEST_F(UDownTest, EndingTheComponentCutsAPostInFlightShortWithoutItsCallback) {
    testing::HeldReplyServer held;
    TUDownHost host = Host();
    // With an hour-long timeout, only ending the component can stop the wait.
    host.ResponseTimeoutMs = 3600 * 1000;
    auto down = std::make_unique<TUDown>(host);
    // The flag lives in a shared_ptr captured by the callback, so its use count shows whether any
    // copy of the callback still exists.
    const auto called = std::make_shared<std::atomic<bool>>(false);
    down->PostData(held.BaseUrl() + "/text", "{}",
                   [called](const std::string&) { *called = true; });
    // Waits until the server holds the request, so the post is really in flight when the component
    // ends.
    ASSERT_TRUE(held.WaitForRequests(1));
    down.reset();
    // A count of one means only the test still holds the flag: the post's thread and every copy of
    // its callback are gone.
    EXPECT_EQ(called.use_count(), 1) << "the post's thread still holds its callback";
    EXPECT_FALSE(*called);
}

TEST_F(UDownTest, CheckUpdateNeedsAnAddressAndAnApplication) {
    TUDown down(Host());
    // The first check has no address and the second no application id. Each ends with its own
    // message box of kind 0, and no request is sent.
    down.CheckUpdate("");
    down.InfoFileURL = Url("/api");
    down.CheckUpdate("");
    EXPECT_EQ(messages, (std::vector<std::string>{"UDown|软件升级网址未配置！|0",
                                                  "UDown|软件APPID未配置！|0"}));
    EXPECT_EQ(seen.requests, 0);
}

TEST_F(UDownTest, AReplyThatIsNotJsonEndsTheCheckWithALogLine) {
    TUDownHost host = Host();
    std::vector<std::string> log;
    host.Log = [&log](const std::string& line) { log.push_back(line); };
    TUDown down(host);
    down.AppID = "150507";
    down.InfoFileURL = Url("/api");
    // A body that is not JSON makes CheckUpdate return an empty text and write exactly one log
    // line.
    appReply = "<html>502 Bad Gateway</html>";
    EXPECT_EQ(down.CheckUpdate(""), "");
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find("not valid JSON"), std::string::npos) << log[0];
}

TEST_F(UDownTest, AnUnknownApplicationEndsTheCheckBeforeTheFileList) {
    TUDown down(Host());
    down.AppID = "150507";
    down.InfoFileURL = Url("/api");
    // result 0 means the service does not know the application. The check stops after this one
    // request and leaves AppVer empty, even though the data carries appver 9.
    appReply = R"({"result":0,"datas":[{"appver":"9"}]})";
    down.CheckUpdate("");
    EXPECT_EQ(seen.requests, 1);
    // The application request is module 9500 with the id inside ModuleParam. Comparing parsed JSON
    // ignores key order and spacing.
    EXPECT_EQ(Json::parse(seen.body),
              Json::parse(R"({"ModuleCode":"9500","ModuleParam":{"appid":"150507"}})"));
    EXPECT_EQ(down.AppInfo().AppVer, "");
}

TEST_F(UDownTest, HexTextsAndDigests) {
    // ToHex writes each byte as two lower-case hex digits, and ToStr reads them back.
    EXPECT_EQ(TUDown::ToHex("ab"), "6162");
    EXPECT_EQ(TUDown::ToStr("6162"), "ab");
    EXPECT_EQ(TUDown::ToStr("616e756c6c62"), "ab");  // "anullb" without "null"
    EXPECT_EQ(TUDown::ToStr("6162f"), "ab");         // an odd last digit is ignored
    // MD5Str gives the upper-case hex digest. FileMD5 gives the same for a file's bytes and an
    // empty text for a missing file.
    EXPECT_EQ(TUDown::MD5Str("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(TUDown::FileMD5(folder / "none"), "");
    WriteFile(folder / "abc", "abc");
    EXPECT_EQ(TUDown::FileMD5(folder / "abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(UDownTest, TheVersionSkipsTheThirdField) {
    testing::PeOptions options;
    // Version 6.3.0.1147 in the built executable reads as 6.3.1147, with the third field dropped.
    // A missing file reads as 0.0.0.
    const std::uint16_t version[4] = {6, 3, 0, 1147};
    std::copy(std::begin(version), std::end(version), options.version);
    WriteFile(folder / "prog.exe", testing::BuildPe(options).bytes);
    EXPECT_EQ(TUDown::ReadAppVer(folder / "prog.exe"), "6.3.1147");
    EXPECT_EQ(TUDown::ReadAppVer(folder / "none"), "0.0.0");
}

TEST_F(UDownTest, UploadsAFileAsAMultipartForm) {
    TUDown down(Host());
    // A missing local file fails before any request is sent.
    EXPECT_FALSE(down.UploadFile(Url("/up"), folder / "none.txt", "orders"));
    EXPECT_EQ(seen.requests, 0);

    WriteFile(folder / "a.txt", "content");
    // The folder goes as a plain field named fpath, and the file as part img1 under its base name.
    // A 404 from the server makes UploadFile return false.
    EXPECT_TRUE(down.UploadFile(Url("/up"), folder / "a.txt", "orders/2026"));
    EXPECT_EQ(seen.fields["fpath"], "orders/2026");
    EXPECT_EQ(seen.files["img1"], "a.txt:content");
    EXPECT_FALSE(down.UploadFile(Url("/missing"), folder / "a.txt", "x"));
}

TEST_F(UDownTest, FileDownLoadSavesAWholeReply) {
    TUDown down(Host());
    // The reply body is written as-is. A 404 returns false and leaves no file behind.
    EXPECT_TRUE(down.FileDownLoad(Url("/text"), folder / "got.txt", false));
    EXPECT_EQ(ReadFile(folder / "got.txt"), "正文");
    EXPECT_FALSE(down.FileDownLoad(Url("/missing"), folder / "lost.txt", false));
    EXPECT_FALSE(std::filesystem::exists(folder / "lost.txt"));
    // Handed to the main thread: the result is always False.
    EXPECT_FALSE(down.FileDownLoad(Url("/text"), folder / "sync.txt", true));
    // Despite the false result, the file is written.
    EXPECT_EQ(ReadFile(folder / "sync.txt"), "正文");
}

// The main program records its arguments and working folder.
TEST_F(UDownTest, RunMainStartsTheMainProgramWithItsCommandLine) {
    const std::string mainFile = folder / "main program";
    // The script writes its argument count, its arguments and its working folder to args.<first
    // argument> beside itself, so each case reads its own output file.
    WriteFile(mainFile, "#!/bin/sh\necho \"$# $* $(pwd)\" > \"$(dirname \"$0\")/args.$1\"\n");
    // owner_all replaces the mode, which makes the script executable by its owner.
    std::filesystem::permissions(mainFile, std::filesystem::perms::owner_all);
    {
        TUDown down(Host());
        // Without an AppMainFile from an application reply, RunMain fails and shows one error box
        // of kind 1.
        EXPECT_FALSE(down.RunMain("ab", "-x"));
        EXPECT_EQ(messages,
                  std::vector<std::string>{"错误|主程序调用失败，升级文件\"AppMainFile\"配置。|1"});
    }
    // result 1 with appmainfile sets AppInfo().AppMainFile. The path holds a space, so it must
    // reach the start as one path.
    appReply = R"({"result":1,"datas":[{"appmainfile":")" + mainFile + R"("}]})";
    TUDown down(Host());
    down.AppID = "150507";
    down.InfoFileURL = Url("/api");
    down.CheckUpdate("");
    ASSERT_EQ(down.AppInfo().AppMainFile, mainFile);
    // Path() ends with a separator and pwd prints none, so the last character is dropped.
    const std::string home = folder.Path().substr(0, folder.Path().size() - 1);
    // With -x no argument is passed, so the file is args. and holds 0, an empty list and the
    // folder. -hex passes the command and 6162, which is ab in hex. -tt passes the command and
    // YWI=, which is ab in base64. Each run starts in the program folder.
    const struct {
        std::string cmd;
        std::string file;
        std::string expected;
    } cases[] = {
        {"-x", "args.", "0  " + home},
        {"-hex", "args.-hex", "2 -hex 6162 " + home},
        {"-tt", "args.-tt", "2 -tt YWI= " + home},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(down.RunMain("ab", c.cmd));
        std::string got;
        // The program runs apart from the test, so its output file is polled every 20 ms for up to
        // 4 seconds.
        for (int i = 0; i < 200 && got.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            got = ReadFile(folder / c.file);
        }
        EXPECT_EQ(got, c.expected + "\n") << c.cmd;
    }
    // RunMain returns false, yet it calls Terminate once for each of the three started runs. The
    // failed call earlier, in the first component, called none.
    EXPECT_EQ(terminated, 3);

    std::filesystem::remove(mainFile);
    down.RunMain("ab", "-x");
    // With AppMainFile set but the file gone, the error box names the missing main program
    // instead.
    EXPECT_EQ(messages.back(), "错误|主程序调用失败，AppMainFile配置的主程序不存在。|1");
}

}  // namespace
}  // namespace tessaro
