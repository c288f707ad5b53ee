// The server program's start-up as its user sees it on standard error.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Finished {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

Finished RunServer(const std::string& arguments) {
    Finished finished;
    FILE* pipe = popen((std::string(TESSARO_DATASERVER) + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return finished;
    }
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        finished.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

constexpr const char* kWarning =
    "--secret is visible to every user in the process list; use --secret-file or FIRE_SECRET";

// A wrong flag after the secret ends the program before it serves.
TEST(ServerProgram, WarnsOnlyWhenTheSecretIsOnTheCommandLine) {
    const std::string secretFile = ::testing::TempDir() + "/process-secret";
    std::ofstream(secretFile) << "FILESECRET\n";
    const Finished flag = RunServer("--secret K --no-such-flag x");
    EXPECT_EQ(flag.exitCode, 1);
    EXPECT_THAT(flag.output, HasSubstr(kWarning));
    const Finished file = RunServer("--secret-file " + secretFile + " --no-such-flag x");
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_THAT(file.output, Not(HasSubstr("--secret is visible")));
    EXPECT_THAT(file.output, HasSubstr("unknown setting"));
}

}  // namespace
