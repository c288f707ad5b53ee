/*
 * Tests the update scripts: the batch text line by line, shell quoting, and a real run of the
 * shell script that replaces a running program with its staged copy. The fixture forks the old
 * program and spawns the generated script detached. It then checks that the script holds the
 * update lock and leaves every file alone while the old process lives. Next it ends that process
 * and waits for the script to delete itself. Two outcomes follow: either the new program starts
 * with the restart arguments, or it exits at once and the previous files and version come back.
 */
#include "update/UpdateScript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ProcessSpawn.h"
#include "platform/SingleInstance.h"
#include "support/TempFolder.h"

namespace tessaro::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Splits the text at each line end. Text that does not finish with a line end fails the check
// after the loop. For example, "a\r\nb\r\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find(end); at != std::string::npos; at = text.find(end, start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + end.size();
    }
    EXPECT_EQ(start, text.size()) << "the last line has no line end";
    return lines;
}

TEST(BatScriptTest, BlocksRestartLineAndSelfDeletionInTheCodePage) {
    // Each block becomes a labelled loop named after its number (LB1, LB3). The loop deletes the
    // target, clears the system and hidden attributes of the staged copy, renames the copy onto
    // the target's name, and jumps back while the copy still exists. The restart line and "del
    // %0", which deletes the batch file itself, come last.
    const std::vector<TScriptBlock> blocks = {
        {1, "C:\\App\\Tessaro.exe", "C:\\App\\Tessaro.exe.tmp"},
        {3, "C:\\App\\订单.dll", "C:\\App\\订单.dll.tmp"},
    };
    // The non-ASCII path is expected in the bytes of the code page passed, not in the UTF-8 of the
    // source text.
    const std::string text = BatScriptText(blocks, "C:\\App\\Tessaro.exe", "GBK");
    const std::vector<std::string> expected = {
        ":LB1",
        "del \"C:\\App\\Tessaro.exe\"",
        "attrib \"C:\\App\\Tessaro.exe.tmp\" -s -h",
        "ren \"C:\\App\\Tessaro.exe.tmp\" \"Tessaro.exe\"",
        "if exist \"C:\\App\\Tessaro.exe.tmp\" goto LB1",
        ":LB3",
        "del \"C:\\App\\\xB6\xA9\xB5\xA5.dll\"",
        "attrib \"C:\\App\\\xB6\xA9\xB5\xA5.dll.tmp\" -s -h",
        "ren \"C:\\App\\\xB6\xA9\xB5\xA5.dll.tmp\" \"\xB6\xA9\xB5\xA5.dll\"",
        "if exist \"C:\\App\\\xB6\xA9\xB5\xA5.dll.tmp\" goto LB3",
        "C:\\App\\Tessaro.exe",
        "del %0",
    };
    EXPECT_EQ(Lines(text, "\r\n"), expected);

    // With an empty restart command the restart line is left out, giving 11 lines, and under UTF-8
    // the name stays as written.
    const std::vector<std::string> noRestart = Lines(BatScriptText(blocks, "", "UTF-8"), "\r\n");
    ASSERT_EQ(noRestart.size(), 11U);
    EXPECT_EQ(noRestart[9], "if exist \"C:\\App\\订单.dll.tmp\" goto LB3");
    EXPECT_EQ(noRestart[10], "del %0");
}

TEST(ShScriptTest, QuotingKeepsEveryCharacterInert) {
    EXPECT_EQ(ShellQuote("plain"), "'plain'");
    // Inside single quotes sh expands nothing. An embedded quote is closed, escaped and reopened
    // as '\''.
    EXPECT_EQ(ShellQuote("it's $(rm -rf ~) `x`"), "'it'\\''s $(rm -rf ~) `x`'");
}

// The script run for real: a stand-in program (a shell script that records
// its version and arguments, then waits) is replaced while it runs.
class ShScriptRunTest : public ::testing::Test {
  protected:
    // Blanks, quotes, "$" and back quotes in the folder must not run anything.
    ShScriptRunTest() : folder(root / "my prog's $HOME `id`/") { fs::create_directories(folder); }

    // Kills each forked old program, and then any program whose pid file names it, so no sleeping
    // process outlives the test.
    ~ShScriptRunTest() override {
        for (const pid_t pid : started) {
            kill(pid, SIGKILL);
        }
        StopRestarted();
    }

    // A program that appends "<version> <args>" to the run log, writes its
    // process id, then sleeps until killed, or exits at once with `exitCode`.
    static std::string StandIn(const std::string& version, int exitCode = -1) {
        std::string text = "#!/bin/sh\n";
        text += "dir=$(dirname \"$0\")\n";
        // $(dirname "$0") lets the program find its folder wherever it runs. $* joins the
        // arguments with blanks, so a line "v1 " with a trailing blank means no arguments were
        // given.
        text += "echo \"" + version + " $*\" >> \"$dir/run.log\"\n";
        if (exitCode >= 0) {
            return text + "exit " + std::to_string(exitCode) + "\n";
        }
        // exec replaces the shell with sleep, so the written process id stays the live one. Only a
        // version that keeps running writes a pid file.
        return text + "echo $$ > \"$dir/pid." + version + "\"\nexec sleep 60\n";
    }

    pid_t StartOld() {
        // The child runs the program with no arguments, or exits 127 if exec fails. The parent
        // waits for pid.v1, so the process is running before its start time is read.
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string program = Program();
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        started.push_back(pid);
        WaitFor([&] { return fs::exists(folder + "pid.v1"); });
        return pid;
    }

    // Returns field 22 of /proc/<pid>/stat, the process start time in clock ticks. Parsing starts
    // after the last ") " because the command name in field 2 may hold blanks or parentheses.
    // Counting from field 3, the loop stops holding field 22.
    static std::string StartTime(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(") ") + 2));
        std::string field;
        for (int k = 3; k <= 22 && fields >> field; ++k) {
        }
        return field;
    }

    template <typename Condition>
    static bool WaitFor(Condition done) {
        // Polls every 50 ms, at most 600 times (about 30 seconds). It returns the final check, so
        // callers learn whether the condition came true.
        for (int i = 0; i < 600 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    void StopRestarted() {
        for (const char* version : {"pid.v1", "pid.v2"}) {
            const std::string pid = ReadFile(folder + version);
            // An empty read means that version never wrote a pid file.
            if (!pid.empty()) {
                kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
            }
        }
    }

    // Writes the program and its staged copy, starts the old one and the
    // script, then ends the old program as the user would.
    void RunUpdate(const std::string& newProgram) {
        WriteFile(Program(), StandIn("v1"));
        // The old program gets mode 0754, but the staged copy gets only owner read and write. The
        // later mode check therefore shows the script carries the old file's mode over.
        fs::permissions(Program(), kProgramMode, fs::perm_options::replace);
        WriteFile(Program() + ".tmp", newProgram);
        fs::permissions(Program() + ".tmp", fs::perms::owner_read | fs::perms::owner_write);
        WriteFile(folder + "data.bin", "old data");
        WriteFile(folder + "data.bin.tmp", "new data");

        const pid_t old = StartOld();
        TShScript script;
        script.programPid = old;
        // The process id and its start time are handed to the script together.
        script.programStartTime = StartTime(old);
        script.programPath = Program();
        script.lockPath = LockPath();
        script.blocks = {{1, Program(), Program() + ".tmp"},
                         {4, folder + "data.bin", folder + "data.bin.tmp"}};
        script.restart = true;
        script.restartArgs = {"--headless", "a b'c"};
        script.workingFolder = folder;
        script.graceSeconds = 1;
        WriteFile(ScriptPath(), ShScriptText(script));
        // SpawnDetached reports success with an empty text, and the script then runs apart from
        // the test process.
        ASSERT_EQ(platform::SpawnDetached({"/bin/sh", {ScriptPath()}, folder}), "");

        // The script holds the update lock and waits while the old program runs.
        EXPECT_TRUE(WaitFor([&] { return LockHeld(); }));
        // After half a second the data file is still old and the script file still exists, so the
        // script is waiting rather than replacing files.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(ReadFile(folder + "data.bin"), "old data");
        EXPECT_TRUE(fs::exists(ScriptPath()));

        // pid.v1 is removed before the kill, so it only reappears if the old version is started
        // again, and StopRestarted never reads a stale id.
        fs::remove(folder + "pid.v1");
        kill(old, SIGTERM);
        // Reaping the child keeps it from lingering as a zombie under its process id.
        waitpid(old, nullptr, 0);
        // The script deletes itself, so its absence marks the end of the run.
        ASSERT_TRUE(WaitFor([&] { return !fs::exists(ScriptPath()); }))
            << "the script did not finish";
    }

    std::string Program() const { return folder + "tessaro"; }
    std::string ScriptPath() const { return Program() + "_delme.sh"; }
    std::string LockPath() const { return root / "update.lock"; }
    bool LockHeld() const {
        // Tries the lock itself: AlreadyHeld means another process holds it. The local lock is
        // released when it goes out of scope.
        const platform::TSingleInstanceLock lock(LockPath());
        return lock.Result() == platform::TSingleInstanceLock::TResult::AlreadyHeld;
    }

    // Not what a umask or "chmod +x" would give.
    static constexpr fs::perms kProgramMode = static_cast<fs::perms>(0754);
    static std::string ModeText(const std::string& path) {
        std::ostringstream text;
        // Prints the permission bits in octal, so 0754 reads "754".
        text << std::oct << static_cast<unsigned>(fs::status(path).permissions());
        return text.str();
    }

    // root is declared before folder, so it is built first and the constructor may use it in
    // folder's initializer.
    TempFolder root{"update-script"};
    std::string folder;
    std::vector<pid_t> started;
};

TEST_F(ShScriptRunTest, ReplacesTheFilesOnceTheProgramHasEndedAndRestartsIt) {
    RunUpdate(StandIn("v2"));

    EXPECT_EQ(ReadFile(Program()), StandIn("v2"));
    EXPECT_EQ(ReadFile(folder + "data.bin"), "new data");
    EXPECT_FALSE(fs::exists(Program() + ".tmp"));
    EXPECT_EQ(ModeText(Program()), "754") << "the old file's mode exactly";
    // The log shows v1 started without arguments and v2 with the restart arguments, where "a b'c"
    // arrives as one intact argument.
    EXPECT_EQ(ReadFile(folder + "run.log"), "v1 \nv2 --headless a b'c\n");
    // The lock goes with the script: the restarted program does not hold it.
    EXPECT_TRUE(WaitFor([&] { return !LockHeld(); }));
    // Started cleanly: the previous copies are gone.
    EXPECT_FALSE(fs::exists(Program() + ".old"));
    EXPECT_FALSE(fs::exists(folder + "data.bin.old"));
    // pid.v2 shows the new program stayed running.
    EXPECT_TRUE(fs::exists(folder + "pid.v2"));
}

TEST_F(ShScriptRunTest, PutsThePreviousFilesBackWhenTheNewProgramDoesNotStart) {
    // The new program exits at once with status 3. The script then puts back the previous
    // contents, leaves no .old copy, and starts v1 with the same restart arguments, as the third
    // log line shows.
    RunUpdate(StandIn("v2", 3));

    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder + "pid.v1"); }))
        << "the previous program was not started again";
    EXPECT_EQ(ReadFile(Program()), StandIn("v1"));
    EXPECT_EQ(ReadFile(folder + "data.bin"), "old data");
    EXPECT_FALSE(fs::exists(Program() + ".old"));
    EXPECT_EQ(ReadFile(folder + "run.log"), "v1 \nv2 --headless a b'c\nv1 --headless a b'c\n");
}

}  // namespace
}  // namespace tessaro::update
