// fire-cli's file command against the reference server's file store, and
// the progress lines of a transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/TempFolder.h"
#include "support/TestServer.h"
#include "tools/FireCli.h"
#include "tools/TransferProgress.h"

namespace tessaro::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Exit status plus the captured standard output and error of one command run.
struct CliRun {
    int status;
    std::string out, err;
};

class FireCliFilesTest : public ::testing::Test {
  protected:
    // Maps the store named "demo" to the temporary folder. Paths in the tests are relative to that
    // store.
    static dataserver::ServerSettings StoreSettings(const TempFolder& store) {
        dataserver::ServerSettings settings;
        settings.fileStores["demo"] = store.Path();
        return settings;
    }
    // Prepends this server's port and secret and the "file" command, so each argument list starts
    // at the file subcommand. Standard input is empty.
    CliRun Run(std::vector<std::string> args) {
        std::vector<std::string> full = {"--port", std::to_string(FServer.Port()), "--secret",
                                         FServer.Secret(), "file"};
        full.insert(full.end(), args.begin(), args.end());
        std::istringstream in;
        std::ostringstream out, err;
        const int status = RunFireCli(full, in, out, err);
        return {status, out.str(), err.str()};
    }

    // Member order matters: both folders are built before FServer, which reads FStore's path when
    // it starts, and they are removed only after it stops.
    TempFolder FStore{"tessaro-store"};
    TempFolder FLocal{"tessaro-local"};
    testing::TestDataServer FServer{StoreSettings(FStore)};
};

TEST_F(FireCliFilesTest, MovesFilesWholeAndInChunks) {
    // 300000 bytes: with --chunk 100000 the put moves three chunks. With 65536 the get moves five:
    // four of 65536 bytes and a last one of 37856 bytes.
    const std::string content(300000, 'z');
    WriteFile(FLocal / "a.bin", content);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a regular expression
    };
    // The cases run in order and build on each other, since whole.bin is put from b.bin, which the
    // third case wrote. Status 1 marks refused operations (missing file, "../" path, unknown
    // store, chunk size 1). Status 2 marks usage errors (chunk 0, missing name, --chunk on rm).
    const Case cases[] = {
        {{"put", "demo", "d/a.bin", FLocal / "a.bin", "--chunk", "100000"},
         0,
         "( *[0-9]+% .*/s [0-9:]+ left\n)+stored demo/d/a.bin\n"},
        {{"exists", "demo", "d/a.bin"}, 0, "exists\n"},
        {{"get", "--chunk", "65536", "demo", "d/a.bin", FLocal / "b.bin"}, 0, ".*saved .*b.bin\n"},
        {{"put", "demo", "whole.bin", FLocal / "b.bin"}, 0, "stored demo/whole.bin\n"},
        {{"get", "demo", "whole.bin", FLocal / "c.bin"}, 0, "saved .*c.bin\n"},
        {{"rm", "demo", "whole.bin"}, 0, "deleted\n"},
        {{"exists", "demo", "whole.bin"}, 1, ""},
        {{"get", "demo", "../x", FLocal / "x"}, 1, ""},
        {{"get", "nowhere", "x", FLocal / "x"}, 1, ""},
        {{"get", "demo", "d/a.bin", FLocal / "x", "--chunk", "1"}, 1, ""},
        {{"get", "demo", "d/a.bin", FLocal / "x", "--chunk", "0"}, 2, ""},
        {{"rm", "demo"}, 2, ""},
        {{"rm", "demo", "x", "--chunk", "4"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // MatchesRegex must match the whole output, so an empty pattern means the run printed
        // nothing to standard output.
        EXPECT_THAT(run.out, MatchesRegex(c.out));
    }
    EXPECT_EQ(ReadFile(FLocal / "b.bin"), content);
    EXPECT_EQ(ReadFile(FLocal / "c.bin"), content);
    // The error text must name the unknown store "nowhere".
    EXPECT_THAT(Run({"get", "nowhere", "x", FLocal / "x"}).err,
                HasSubstr("未知的虚拟路径: nowhere"));
}

TEST(TransferProgressTest, LinesShowBytesRateAndTimeLeft) {
    // 1 MiB of 4 MiB in 2 s is 25% at 512 KiB/s, and the 3 MiB left take 6 s at that rate.
    EXPECT_EQ(TransferProgress::Line(1 << 20, 4 << 20, 2.0, false),
              " 25% 1.0 MiB / 4.0 MiB 512.0 KiB/s 00:00:06 left");
    // Zero of zero bytes reads as 100% with zero rate and time left, instead of dividing by zero.
    EXPECT_EQ(TransferProgress::Line(0, 0, 0, true),
              "[##############################] 100% 0 B / 0 B 0 B/s 00:00:00 left");
    std::ostringstream plain;
    TransferProgress progress(plain, false);
    progress.Update(5, 10, false);
    progress.Update(7, 10, false);  // within the second: no line
    progress.Update(10, 10, true);
    // Two lines appear: the 50% one, and the final 100% one even though it falls within the same
    // second.
    EXPECT_THAT(plain.str(), MatchesRegex(" 50% [^\n]*\n100% [^\n]*\n"));
}

}  // namespace
}  // namespace tessaro::tools
