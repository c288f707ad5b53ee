// The real program in headless mode, as separate processes: start order and
// labels against the reference data server, the single-instance rule, and
// a clean start and stop without a reachable server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SingleInstance.h"
#include "reception/SilentListener.h"
#include "support/TestServer.h"

extern char** environ;

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Generous bound for waiting on a child's output, so that a broken program
// fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(90);

// One run of the program with its standard output and error on pipes.
class ProgramRun {
  public:
    ProgramRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int out[2];
        int err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv{TESSARO_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (std::string& arg : argv) {
            argp.push_back(arg.data());
        }
        argp.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (std::string& entry : envCopy) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&FPid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        FOut = out[0];
        FErr = err[0];
    }
    ~ProgramRun() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        close(FOut);
        close(FErr);
    }

    // Reads standard output until `done` holds for the lines so far.
    const std::vector<std::string>& ReadUntil(
        const std::function<bool(const std::vector<std::string>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done(FLines) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{FOut, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(FOut, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            FPending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = FPending.find('\n')) != std::string::npos;) {
                FLines.push_back(FPending.substr(0, end));
                FPending.erase(0, end + 1);
            }
        }
        return FLines;
    }
    const std::vector<std::string>& ReadLines(std::size_t count) {
        return ReadUntil([count](const auto& lines) { return lines.size() >= count; });
    }

    // Waits for the end; the exit status, or -1 when the program did not end.
    int Wait() {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (waitpid(FPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int Stop() {
        kill(FPid, SIGTERM);
        return Wait();
    }
    // Waits until the program blocks SIGTERM (its main thread's mask in
    // /proc), from when on a stop signal ends it cleanly.
    bool WaitUntilStopSignalsBlocked() const {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("SigBlk:") &&
                    (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string ReadAllErrors() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(FErr, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

  private:
    pid_t FPid = -1;
    int FOut = -1;
    int FErr = -1;
    std::string FPending;
    std::vector<std::string> FLines;
};

// A home, runtime, config and state folder of the test's own, so that the
// program's lock and files never meet those of a real session.
class ProgramProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FRoot = fs::temp_directory_path() /
                ("tessaro-process-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FRoot);
        for (const char* folder : {"home", "run", "config", "state", "settings"}) {
            fs::create_directories(FRoot / folder);
        }
        fs::permissions(FRoot / "run", fs::perms::owner_all, fs::perm_options::replace);
        FEnv = {"HOME=" + (FRoot / "home").string(), "XDG_RUNTIME_DIR=" + (FRoot / "run").string(),
                "XDG_CONFIG_HOME=" + (FRoot / "config").string(),
                "XDG_STATE_HOME=" + (FRoot / "state").string(), "LANG=C.UTF-8"};
    }
    void TearDown() override { fs::remove_all(FRoot); }

    void WriteDeploy(int port, const std::string& secret) {
        std::ofstream(FRoot / "settings" / "deploy.ini")
            << "[Deploy]\nServerPort=" << port << "\nConnectSecretkey=" << secret << "\n";
    }
    std::vector<std::string> Args(std::vector<std::string> first = {}) const {
        first.insert(first.end(), {"--headless", "--settings-dir", (FRoot / "settings").string()});
        return first;
    }

    fs::path FRoot;
    std::vector<std::string> FEnv;
};

TEST_F(ProgramProcessTest, HeadlessStartsInOrderAgainstTheDataServerAndStopsCleanly) {
    dataserver::ServerSettings settings;
    settings.demoData = true;
    testing::TestDataServer server(settings);
    WriteDeploy(server.Port(), server.Secret());

    ProgramRun run(Args(), FEnv);
    const auto& lines = run.ReadLines(5);
    ASSERT_GE(lines.size(), 5u);
    // The deployment's demo account verifies at start, before the first tick.
    EXPECT_EQ(lines[0], "Label6\t准备...");
    EXPECT_EQ(lines[1], "Label8\t正在运行");
    EXPECT_EQ(lines[2], "CompanyName\t(演示公司)");
    EXPECT_EQ(lines[3], "Label10\t-99");
    EXPECT_EQ(lines[4], "Label10\t-98");
    EXPECT_EQ(server.Server().Database().SignInCount(), 1) << "connected before the window";
    EXPECT_EQ(run.Stop(), 0);
    const std::string errors = run.ReadAllErrors();
    EXPECT_EQ(errors, "");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(server.Secret()), std::string::npos);
    }
    EXPECT_TRUE(fs::is_directory(FRoot / "home" / "Temp")) << "default folder's Temp";
}

TEST_F(ProgramProcessTest, SecondInstanceNeedsAnExactMinusN1First) {
    WriteDeploy(1, "");
    ProgramRun first(Args(), FEnv);
    const std::size_t seen = first.ReadLines(1).size();
    ASSERT_GE(seen, 1u);

    for (const std::vector<std::string>& refused :
         {Args(), Args({"-N1"}), Args({"n1"}), Args({"-n1x"})}) {
        ProgramRun second(refused, FEnv);
        EXPECT_EQ(second.Wait(), 1) << ::testing::PrintToString(refused);
        EXPECT_EQ(second.ReadAllErrors(), "Tessaro已经在运行，请查看任务栏右侧图标！\n");
        EXPECT_TRUE(second.ReadLines(1).empty()) << "no window, no data module";
    }
    std::vector<std::string> late = Args();
    late.push_back("-n1");
    ProgramRun notFirst(late, FEnv);
    EXPECT_EQ(notFirst.Wait(), 1);

    ProgramRun allowed(Args({"-n1"}), FEnv);
    const auto& lines = allowed.ReadLines(1);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Label6\t准备...");
    EXPECT_EQ(allowed.Stop(), 0);

    EXPECT_GT(first.ReadLines(seen + 1).size(), seen) << "the first copy runs on";
    EXPECT_EQ(first.Stop(), 0);

    ProgramRun afterwards(Args(), FEnv);
    EXPECT_GE(afterwards.ReadLines(1).size(), 1u) << "the lock ended with its holder";
    EXPECT_EQ(afterwards.Stop(), 0);
}

TEST_F(ProgramProcessTest, StartsAndStopsWithoutAReachableServer) {
    const testing::SilentListener silent;
    struct Case {
        const char* what;
        int port;
    };
    for (const Case& c : {Case{"refused", 1}, Case{"never answers", silent.Port()}}) {
        WriteDeploy(c.port, "0123456789ABCDEF0123456789ABCDEF");
        ProgramRun run(Args(), FEnv);
        const auto& lines = run.ReadLines(5);
        ASSERT_GE(lines.size(), 5u) << c.what;
        const std::vector<std::string> expected = {"Label6\t准备...", "Label8\t已停止", "Label9\t",
                                                   "CompanyName\t(校验未通过)", "Label10\t-99"};
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected) << c.what;
        EXPECT_EQ(run.Stop(), 0) << c.what;
        EXPECT_EQ(run.ReadAllErrors(), "") << c.what;
    }
}

TEST_F(ProgramProcessTest, WindowProgramEndsCleanlyOnSigterm) {
    WriteDeploy(1, "");
    std::vector<std::string> env = FEnv;
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // "-n1": should the probe below hold the lock at the moment the program
    // tries it, the program still runs.
    ProgramRun run({"-n1", "--settings-dir", (FRoot / "settings").string()}, env);
    // The program takes its lock after it has set up its signal handling; a
    // signal from then on ends the event loop, whenever the loop starts.
    const std::string lockPath = (FRoot / "run" / "Tessaro.lock").string();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (platform::TSingleInstanceLock(lockPath).Result() !=
               platform::TSingleInstanceLock::TResult::AlreadyHeld &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(ProgramProcessTest, SecondInstanceMessageBoxEndsOnSigterm) {
    WriteDeploy(1, "");
    ProgramRun first(Args(), FEnv);
    ASSERT_GE(first.ReadLines(1).size(), 1u);
    std::vector<std::string> env = FEnv;
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // The stop signals are blocked before the lock is tried, so a signal sent
    // before the box is up waits for it and then closes it.
    ProgramRun second({"--settings-dir", (FRoot / "settings").string()}, env);
    ASSERT_TRUE(second.WaitUntilStopSignalsBlocked());
    EXPECT_EQ(second.Stop(), 1);
    EXPECT_EQ(first.Stop(), 0);
}

TEST_F(ProgramProcessTest, WrongUseEndsWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c :
         {Case{{"--no-such-option"}, "usage: tessaro"}, Case{{"--settings-dir"}, "usage: tessaro"},
          Case{{}, "run it with --headless"}}) {
        ProgramRun run(c.args, FEnv);  // FEnv names no display
        EXPECT_EQ(run.Wait(), 2) << ::testing::PrintToString(c.args);
        EXPECT_NE(run.ReadAllErrors().find(c.message), std::string::npos)
            << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace tessaro
