// The server program's start-up as its user sees it on standard error.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dataserver/ServerDatabase.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// exitCode stays -1 when popen fails or when the program ends without a normal exit, for example
// when a signal kills it.
struct Finished {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs the binary named by TESSARO_DATASERVER through the shell, with " 2>&1" so standard error
// goes into the same pipe. The arguments are pasted in unquoted, so the shell splits them at
// blanks and each one must be free of spaces and shell characters.
Finished RunServer(const std::string& arguments) {
    Finished finished;
    FILE* pipe = popen((std::string(TESSARO_DATASERVER) + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return finished;
    }
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on error, appending each chunk of up to
    // 4096 bytes.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        finished.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // pclose gives a wait status rather than the exit code, so WEXITSTATUS extracts the code, but
    // only after WIFEXITED confirms a normal exit.
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

// The exact warning the program prints when the secret is passed as a plain command-line value.
constexpr const char* kWarning =
    "--secret is visible to every user in the process list; use --secret-file or FIRE_SECRET";

// A wrong flag after the secret ends the program before it serves.
TEST(ServerProgram, WarnsOnlyWhenTheSecretIsOnTheCommandLine) {
    const std::string secretFile = ::testing::TempDir() + "/process-secret";
    std::ofstream(secretFile) << "FILESECRET\n";
    // --secret comes before the unknown flag, so the warning is already printed when parsing fails
    // with exit code 1.
    const Finished flag = RunServer("--secret K --no-such-flag x");
    EXPECT_EQ(flag.exitCode, 1);
    EXPECT_THAT(flag.output, HasSubstr(kWarning));
    // The same unknown flag, but with the secret read from a file: the run still fails as unknown,
    // yet it prints no warning.
    const Finished file = RunServer("--secret-file " + secretFile + " --no-such-flag x");
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_THAT(file.output, Not(HasSubstr("--secret is visible")));
    EXPECT_THAT(file.output, HasSubstr("unknown setting"));
}

// The add-order command answers by its exit code: 0 with the new GRID, 1
// when refused, 2 on wrong usage.
TEST(ServerProgram, AddOrderAnswersByItsExitCode) {
    const std::string folder = ::testing::TempDir() + "/process-add-order";
    // A fresh folder for each run, so that no orders.db or files folder is left over from an
    // earlier run.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/scan.pdf") << "scan";
    // The trailing blank lets each case append its own flags. The stored copy of the scan is
    // written under the files folder.
    const std::string base = "--database " + folder + "/orders.db --add-order --file " + folder +
                             "/scan.pdf --files " + folder + "/files ";
    // These cases run before the demo database exists, so company 4711 is refused with 1, while a
    // missing --company and --parts 0 are usage errors with 2.
    const struct {
        std::string arguments;
        int exitCode;
        std::string output;
    } cases[] = {
        {base + "--company 4711", 1, "no company 4711"},
        {base, 2, "needs --company"},
        {base + "--company 1001 --parts 0", 2, "--parts takes 1 to 999"},
    };
    for (const auto& c : cases) {
        const Finished finished = RunServer(c.arguments);
        EXPECT_EQ(finished.exitCode, c.exitCode) << c.arguments;
        EXPECT_THAT(finished.output, HasSubstr(c.output)) << c.arguments;
    }
    // A database with the demo company takes the order.
    {
        // The object is built with the second argument true and destroyed at the end of the block,
        // which leaves orders.db holding company 1001 before the next run opens it.
        const tessaro::dataserver::ServerDatabase demo(folder + "/orders.db", true,
                                                       std::chrono::seconds(30));
    }
    const Finished added = RunServer(base + "--company 1001");
    EXPECT_EQ(added.exitCode, 0) << added.output;
    // MatchesRegex must match the whole output, so the output is one line: "ORD", 14 digits and 4
    // upper hex digits, 21 characters in all, then a newline.
    EXPECT_THAT(added.output, ::testing::MatchesRegex("ORD[0-9]{14}[0-9A-F]{4}\n"));
    // substr(0, 21) drops the newline to get the GRID; the scan must have been stored as
    // "<GRID>.pdf".
    EXPECT_TRUE(std::filesystem::exists(folder + "/files/" + added.output.substr(0, 21) + ".pdf"));
}

}  // namespace
