// The status socket between a running instance and `tessaro --status`, with
// real sockets in a private temporary folder.
#include "platform/StatusSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far above the server's own limit for a request: a query waiting behind a
// silent peer still gets its answer.
constexpr auto kPatience = 20s;

// Gives each test a fresh root named from the process id and the test name. The socket path is two
// folders down, so the server must create the "tessaro" folder itself.
class StatusSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FRoot = fs::temp_directory_path() /
                ("tessaro-status-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FRoot);
        // Only the root is created here. The server's own folder is left for Start to make.
        fs::create_directories(FRoot);
        FPath = (FRoot / "tessaro" / "status.sock").string();
    }
    void TearDown() override { fs::remove_all(FRoot); }

    fs::path FRoot;
    std::string FPath;
};

// A blocking client socket with a receive limit, so that a broken server
// fails the test instead of hanging it.
int RawConnect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte as a terminator, even if a long path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Twenty seconds, the same as kPatience. A server that never answers makes recv fail instead
    // of blocking the test forever.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    return fd;
}

// Everything the server sends until it closes (a close that leaves part of
// our request unread is a reset); "<timeout>" if it does not close.
std::string ReadToEnd(int fd) {
    std::string data;
    char buffer[256];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Zero is an orderly close. A reset counts as a close too, because the server closing with
        // request bytes still unread resets the connection.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return data;
        }
        // Any other error, such as the receive limit expiring, is reported as the timeout marker.
        if (n < 0) {
            return "<timeout>";
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// A socket file as a killed instance leaves it: bound, then never closed
// properly, nobody listening.
void LeaveStaleSocket(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bind creates the socket file. Closing without unlinking leaves the file behind with no
    // listener, so a connect to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    // lstat reports on the path itself, not a link target. The 07777 mask keeps setuid, setgid and
    // sticky bits, so stray bits also fail the mode checks.
    return info.st_mode & 07777;
}

TEST_F(StatusSocketTest, AnswersEachQueryWithTheCurrentReportInPrivateFiles) {
    int calls = 0;
    // The report counts its calls, so "call 1" then "call 2" shows each query runs the callback
    // anew rather than reusing an earlier answer.
    TStatusServer server(FPath, [&calls] { return "已验证\ncall " + std::to_string(++calls); });
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    // Folder 0700 and socket 0600 leave both reachable only by the owner.
    EXPECT_EQ(ModeOf(fs::path(FPath).parent_path().string()), 0700);
    EXPECT_EQ(ModeOf(FPath), 0600);
    EXPECT_EQ(fs::status(FPath).type(), fs::file_type::socket);

    EXPECT_EQ(QueryStatus(FPath, kPatience, error).value_or(error), "已验证\ncall 1");
    EXPECT_EQ(QueryStatus(FPath, kPatience, error).value_or(error), "已验证\ncall 2");
}

TEST_F(StatusSocketTest, AnExistingFolderIsMadePrivate) {
    fs::create_directories(fs::path(FPath).parent_path());
    // perms::all is 0777. Start has to tighten an existing folder to 0700, not just create new
    // ones private.
    fs::permissions(fs::path(FPath).parent_path(), fs::perms::all);
    TStatusServer server(FPath, [] { return "x"; });
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    EXPECT_EQ(ModeOf(fs::path(FPath).parent_path().string()), 0700);
}

TEST_F(StatusSocketTest, ASilentPeerIsCutOffAndTheNextQueryIsAnswered) {
    TStatusServer server(FPath, [] { return "ok"; });
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const int silent = RawConnect(FPath);
    // Queued behind the silent peer, which holds the server until its limit.
    EXPECT_EQ(QueryStatus(FPath, kPatience, error).value_or(error), "ok");
    // The server's own request limit is below the 20-second receive limit, so the silent peer sees
    // an empty close, not "<timeout>".
    EXPECT_EQ(ReadToEnd(silent), "") << "the silent peer is closed without an answer";
    close(silent);
}

TEST_F(StatusSocketTest, WrongAndOversizedRequestsAreClosedWithoutAnAnswer) {
    TStatusServer server(FPath, [] { return "ok"; });
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    // Each of these is refused: other request texts, a request without its line break, exactly the
    // maximum size with no line break, an oversized line, and the right request arriving only
    // after the maximum number of padding bytes.
    for (const std::string& request :
         {std::string("hello\n"), std::string("status"), std::string("STATUS\n"),
          std::string(kStatusRequestMaxBytes, 'x'), std::string(4096, 'x') + "\n",
          std::string(kStatusRequestMaxBytes, ' ') + kStatusRequest}) {
        const int fd = RawConnect(FPath);
        // MSG_NOSIGNAL makes a server that closed early give an error instead of a SIGPIPE that
        // would end the test process.
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        if (request.back() != '\n') {
            // Half-closing shows the server the end of input. Without it the server would wait for
            // more bytes until its own limit.
            shutdown(fd, SHUT_WR);  // the end of a request without its line break
        }
        const std::string reply = ReadToEnd(fd);
        EXPECT_TRUE(reply.empty()) << request.substr(0, 20) << " -> " << reply;
        close(fd);
    }
    // After all the refused connections the server still answers a proper query.
    EXPECT_EQ(QueryStatus(FPath, kPatience, error).value_or(error), "ok");
}

TEST_F(StatusSocketTest, AStaleSocketIsReplacedALiveOneIsNot) {
    LeaveStaleSocket(FPath);
    std::string error;
    // The stale file accepts no connection, so the query reports that no instance is running.
    EXPECT_FALSE(QueryStatus(FPath, kPatience, error));
    EXPECT_NE(error.find("no running instance"), std::string::npos) << error;

    TStatusServer first(FPath, [] { return "first"; });
    // Start replaces the stale socket file with a live one.
    ASSERT_TRUE(first.Start(error)) << error;
    EXPECT_EQ(QueryStatus(FPath, kPatience, error).value_or(error), "first");

    TStatusServer second(FPath, [] { return "second"; });
    error.clear();
    // The first server answers at this path, so the second refuses to start and leaves the first
    // one serving.
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("another instance"), std::string::npos) << error;
    EXPECT_EQ(QueryStatus(FPath, kPatience, error).value_or(error), "first");
}

TEST_F(StatusSocketTest, WithoutAnInstanceTheQuerySaysSo) {
    std::string error;
    {
        TStatusServer server(FPath, [] { return "ok"; });
        ASSERT_TRUE(server.Start(error)) << error;
    }
    // Leaving the block destroys the server, and its socket file goes with it.
    EXPECT_FALSE(fs::exists(FPath)) << "the server removes its socket when it ends";
    EXPECT_FALSE(QueryStatus(FPath, kPatience, error));
    EXPECT_NE(error.find("no running instance"), std::string::npos) << error;

    error.clear();
    // An empty path is what a missing runtime folder yields, and the error names the variable.
    EXPECT_FALSE(QueryStatus("", kPatience, error));
    EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
}

TEST_F(StatusSocketTest, FilesThatAreNotOursAreLeftAlone) {
    // A plain file at the socket's name, a folder name that is a file.
    fs::create_directories(fs::path(FPath).parent_path());
    std::FILE* file = std::fopen(FPath.c_str(), "w");
    std::fclose(file);
    std::string error;
    TStatusServer server(FPath, [] { return "ok"; });
    // A plain file at the socket's name is refused and left as a regular file.
    EXPECT_FALSE(server.Start(error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_regular_file(FPath));

    // The parent of this path is a regular file, so the folder cannot be created and Start fails.
    const std::string underFile = FPath + "/status.sock";
    TStatusServer nested(underFile, [] { return "ok"; });
    error.clear();
    EXPECT_FALSE(nested.Start(error));
    EXPECT_FALSE(error.empty());
}

TEST(StatusSocketPathTest, FollowsTheRuntimeFolderWithoutFallback) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(DefaultStatusSocketPath(), "/run/user/4242/tessaro/status.sock");
    unsetenv("XDG_RUNTIME_DIR");
    // Unlike the single-instance lock, an unset variable gives an empty path, with no fallback
    // under /tmp.
    EXPECT_EQ(DefaultStatusSocketPath(), "");
    TStatusServer server(DefaultStatusSocketPath(), [] { return "ok"; });
    std::string error;
    EXPECT_FALSE(server.Start(error));
    // A server given the empty path fails with an error that names the variable.
    EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
    if (saved) {
        setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    }
}

}  // namespace
}  // namespace tessaro::platform
