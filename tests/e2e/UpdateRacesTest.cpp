// Self-update end to end: the real tessaro (headless) replaces itself from
// releases the real tessaro-dataserver publishes, through the test's relay,
// and its replacement script restarts it and judges the start. Copies of
// the build's program with a few bytes appended are its releases. What the
// scenarios judge is the outside view once everything has settled: which
// programs run from the program folder and from which file, what the folder
// holds, how often each release's program was fetched, and what
// `tessaro --status` says.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>

#include "e2e/FaultProxy.h"
#include "e2e/ReceptionWorld.h"

namespace tessaro::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kProgramTarget[] = "/update/150507/tessaro";
// The program as installed: a mode neither a umask nor "chmod +x" gives.
constexpr auto kInstalledMode = static_cast<fs::perms>(0754);

// The build's program, told apart by what follows it.
std::string Release(const std::string& build, const std::string& name) {
    return build + "\nrelease " + name + "\n";
}

class UpdateRacesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaro-update-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        FRoot = pattern;
        for (const char* folder : {"program", "releases", "db", "home", "run", "config", "state",
                                   "cache", "data", "settings", "received", "out"}) {
            fs::create_directories(Root(folder));
        }
        fs::permissions(Root("run"), fs::perms::owner_all, fs::perm_options::replace);
        std::random_device random;
        FSecret = std::to_string(random()) + std::to_string(random());
        StartServer();
        FProxy = std::make_unique<FaultProxy>(FServerPort);
        std::ofstream(Root("settings/deploy.ini"))
            << "[Deploy]\nServerHost=127.0.0.1\nServerPort=" << FProxy->Port()
            << "\nConnectSecretkey=" << FSecret << "\nTickMilliseconds=50\n";
        fs::permissions(Root("settings/deploy.ini"), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        std::ofstream(Root("settings/ts.ini"))
            << "[Setup]\nFilepath=" << Root("received") << "/\nJustUpdate=1\n";
        const std::string build = ReadWholeFile(TESSARO_PROGRAM);
        FV1 = Release(build, "v1");
        FV2 = Release(build, "v2");
        FV3 = Release(build, "v3");
        std::ofstream(Program(), std::ios::binary) << FV1;
        fs::permissions(Program(), kInstalledMode, fs::perm_options::replace);
    }

    void TearDown() override {
        if (FServer) {
            FServer->Stop(SIGTERM);
        }
        // The scripts first, so that none starts a program again.
        for (int round = 0; round < 10 && (!Scripts().empty() || !Programs().empty()); ++round) {
            for (const pid_t pid : Scripts()) {
                kill(pid, SIGKILL);
            }
            for (const pid_t pid : Programs()) {
                kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        FStarted.clear();
        FProxy.reset();
        if (HasFailure()) {
            std::cerr << "the run's folder: " << FRoot << "\n";
        } else {
            fs::remove_all(FRoot);
        }
    }

    std::string Root(const std::string& below) const { return FRoot + "/" + below; }
    std::string Program() const { return Root("program/tessaro"); }

    void StartServer() {
        FServerPort = FreeLoopbackPort();
        ChildOptions options;
        options.argv = {TESSARO_DATASERVER,
                        "--port",
                        std::to_string(FServerPort),
                        "--database",
                        Root("db/orders.db"),
                        "--demo",
                        "--releases",
                        Root("releases")};
        options.env = InheritedSanitizerEnv();
        options.env.push_back("FIRE_SECRET=" + FSecret);
        options.outputPath = Root("out/server.out");
        FServer = std::make_unique<ChildProcess>(options);
        ASSERT_TRUE(WaitFor([&] { return AcceptsConnections(FServerPort) || FServer->Ended(); }));
        ASSERT_FALSE(FServer->Ended()) << ReadWholeFile(options.outputPath);
    }

    // Publishes `program` as the release's one file, replacing the current
    // release, with the server's own command.
    void Publish(const std::string& name, const std::string& program) {
        const std::string from = Root("release-" + name);
        fs::create_directories(from);
        std::ofstream(from + "/tessaro", std::ios::binary) << program;
        ChildOptions options;
        options.argv = {TESSARO_DATASERVER, "--releases", Root("releases"), "--publish", "150507",
                        "--from",           from,         "--appver",       name,        "--exe",
                        "tessaro"};
        options.env = InheritedSanitizerEnv();
        options.outputPath = Root("out/publish-" + name + ".out");
        ChildProcess publish(options);
        EXPECT_EQ(publish.Stop(0, kPatience), 0) << ReadWholeFile(options.outputPath);
    }

    std::vector<std::string> Environment() const {
        std::vector<std::string> env = InheritedSanitizerEnv();
        env.insert(env.end(), {"HOME=" + Root("home"), "XDG_RUNTIME_DIR=" + Root("run"),
                               "XDG_CONFIG_HOME=" + Root("config"),
                               "XDG_STATE_HOME=" + Root("state"), "XDG_CACHE_HOME=" + Root("cache"),
                               "XDG_DATA_HOME=" + Root("data"), "LANG=C.UTF-8"});
        return env;
    }

    // Starts the installed program as the user would; its restarts by the
    // replacement script get the same arguments and environment.
    ChildProcess& StartProgram(const std::string& output) {
        ChildOptions options;
        options.argv = {Program(), "--headless", "--debug-log", "--settings-dir", Root("settings")};
        options.env = Environment();
        options.outputPath = Root("out/" + output);
        FStarted.push_back(std::make_unique<ChildProcess>(options));
        return *FStarted.back();
    }

    // What the running program's status socket answers.
    std::string Status() const {
        ChildOptions options;
        options.argv = {TESSARO_PROGRAM, "--status"};
        options.env = Environment();
        options.outputPath = Root("out/status.out");
        fs::remove(options.outputPath);
        ChildProcess status(options);
        return status.Stop(0, kPatience) == 0 ? ReadWholeFile(options.outputPath) : "";
    }

    // Processes whose /proc/<pid>/<entry> passes `matches`.
    static std::vector<pid_t> ProcessesWhere(const std::function<bool(const fs::path&)>& matches) {
        std::vector<pid_t> found;
        std::error_code error;
        for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (!name.empty() &&
                std::all_of(name.begin(), name.end(),
                            [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                matches(entry->path())) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        return found;
    }

    // Programs run from the program folder, under their file's name or as
    // "<name> (deleted)" once a file has been renamed over theirs.
    std::vector<pid_t> Programs() const {
        return ProcessesWhere([this](const fs::path& process) {
            std::error_code error;
            return fs::read_symlink(process / "exe", error).string().starts_with(Root("program/"));
        });
    }
    std::string ExeOf(pid_t pid) const {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    }
    std::vector<pid_t> Scripts() const {
        return ProcessesWhere([this](const fs::path& process) {
            return ReadWholeFile(process / "cmdline").find(Program() + "_delme.sh") !=
                   std::string::npos;
        });
    }

    std::set<std::string> FolderEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(Root("program"))) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Everything has settled on `release`: no script runs, one program runs
    // from the program file, which is that release, nothing else is in the
    // folder, and the program has checked since its script ended.
    bool SettledOn(const std::string& release, const std::string& statusLine) const {
        const std::vector<pid_t> programs = Programs();
        std::error_code error;
        return Scripts().empty() && programs.size() == 1 && ExeOf(programs[0]) == Program() &&
               fs::file_size(Program(), error) == release.size() &&
               ReadWholeFile(Program()) == release &&
               FolderEntries() == std::set<std::string>{"tessaro"} &&
               Status().find(statusLine) != std::string::npos;
    }

    // Whole copies of the program the relay passed on.
    std::uint64_t ProgramBytesFetched() const { return FProxy->BodyBytesRelayed(kProgramTarget); }

    void ExpectInstalledAs(const std::string& release) const {
        EXPECT_TRUE(ReadWholeFile(Program()) == release) << "not the release's program";
        EXPECT_EQ(fs::status(Program()).permissions(), kInstalledMode)
            << "the installed program's mode is kept";
    }

    std::string FRoot;
    std::string FV1, FV2, FV3;  // the installed program and two releases after it
    std::string FSecret;
    int FServerPort = 0;
    std::unique_ptr<ChildProcess> FServer;
    std::unique_ptr<FaultProxy> FProxy;
    std::vector<std::unique_ptr<ChildProcess>> FStarted;
};

// A newer release is published while the older program fetches the new one,
// so the restarted program finds it while its script still judges its
// start. It waits for the judgement, then takes the newest: in the end one
// program runs, the newest, from the program's own file.
TEST_F(UpdateRacesTest, ASecondReleaseDuringTheJudgementEndsWithTheNewestAlone) {
    Publish("2.0.0", FV2);
    // The program's HEAD comes first, then its GET.
    FProxy->AddRule(CallMidway(kProgramTarget, 2, [this] { Publish("3.0.0", FV3); }));
    ChildProcess& older = StartProgram("v1.out");
    ASSERT_EQ(older.Stop(0, kPatience), 0) << "an update applied at once ends the program";

    ASSERT_TRUE(WaitFor([&] { return SettledOn(FV3, "软件升级: 软件校验完成"); }))
        << "programs " << Programs().size() << ", scripts " << Scripts().size() << ", folder "
        << ::testing::PrintToString(FolderEntries()) << "\n"
        << Status();
    ExpectInstalledAs(FV3);
    EXPECT_EQ(ProgramBytesFetched(), FV2.size() + FV3.size()) << "each release fetched once";
}

// A release whose program does not start is rolled back once and then left
// alone, also by a later start, until another release is published.
TEST_F(UpdateRacesTest, ABrokenReleaseIsTriedOnceUntilAnotherIsPublished) {
    const std::string broken = "#!/bin/sh\nexit 3\n";
    Publish("2.0.0", broken);
    ChildProcess& older = StartProgram("v1.out");
    ASSERT_EQ(older.Stop(0, kPatience), 0);

    // Rolled back: the older program runs again and says why it stays.
    ASSERT_TRUE(WaitFor([&] { return SettledOn(FV1, "不再下载"); }))
        << "programs " << Programs().size() << ", scripts " << Scripts().size() << "\n"
        << Status();
    EXPECT_EQ(ProgramBytesFetched(), broken.size()) << "fetched once";

    // A start of its own checks again and leaves the release alone.
    for (const pid_t pid : Programs()) {
        kill(pid, SIGTERM);
    }
    ASSERT_TRUE(WaitFor([&] { return Programs().empty(); }));
    ChildProcess& again = StartProgram("v1-again.out");
    ASSERT_TRUE(WaitFor([&] {
        return ReadWholeFile(Root("out/v1-again.out")).find("软件升级跳过") != std::string::npos;
    })) << ReadWholeFile(Root("out/v1-again.out"));
    EXPECT_EQ(again.Stop(SIGTERM), 0);
    EXPECT_EQ(ProgramBytesFetched(), broken.size()) << "not fetched again";

    // Another release is taken.
    Publish("3.0.0", FV3);
    ChildProcess& third = StartProgram("v1-third.out");
    ASSERT_EQ(third.Stop(0, kPatience), 0) << ReadWholeFile(Root("out/v1-third.out"));
    ASSERT_TRUE(WaitFor([&] { return SettledOn(FV3, "软件升级: 软件校验完成"); })) << Status();
    ExpectInstalledAs(FV3);
    EXPECT_EQ(ProgramBytesFetched(), broken.size() + FV3.size());
}

}  // namespace
}  // namespace tessaro::e2e
