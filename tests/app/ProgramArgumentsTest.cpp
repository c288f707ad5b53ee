/*
 * Checks the command-line and caption helpers: ParseProgramArguments turns argument words into
 * options or an error text, and AutostartCommand rebuilds from those options the command that a
 * start at log-on runs. MainCaption, ProgramAppVer and InQuietWindow give the title, the version
 * stamp and the quiet hours.
 */
#include "app/Program.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessaro {
namespace {

TEST(ProgramArgumentsTest, OnlyAnExactFirstMinusN1AllowsASecondInstance) {
    struct Case {
        std::vector<std::string> args;
        bool allowed;
        bool headless;
    };
    // -n1 counts only as the first word and only exactly: upper case, a trailing space, no dash or
    // a later position all leave a second instance refused, while --headless is read in any
    // position.
    for (const Case& c :
         {Case{{}, false, false}, Case{{"-n1"}, true, false}, Case{{"-N1"}, false, false},
          Case{{"-n1 "}, false, false}, Case{{"n1"}, false, false},
          Case{{"-n1", "--headless"}, true, true}, Case{{"--headless", "-n1"}, false, true},
          Case{{"/autostart"}, false, false}}) {
        std::string error;
        const auto options = ParseProgramArguments(c.args, error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->AllowSecondInstance, c.allowed) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options->Headless, c.headless) << ::testing::PrintToString(c.args);
    }
}

TEST(ProgramArgumentsTest, SettingsFolderAndWrongOptions) {
    std::string error;
    const auto options =
        ParseProgramArguments({"--settings-dir", "/etc/tessaro", "--debug-log"}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->SettingsFolder, "/etc/tessaro");
    EXPECT_TRUE(options->DebugLog);
    EXPECT_FALSE(ParseProgramArguments({"--headless"}, error)->DebugLog);

    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--settings-dir"}, {"--settings-dir", ""}, {"--verbose"}}) {
        error.clear();
        EXPECT_FALSE(ParseProgramArguments(wrong, error)) << ::testing::PrintToString(wrong);
        EXPECT_FALSE(error.empty());
    }
}

TEST(ProgramArgumentsTest, TheStartAtLogOnKeepsWhatChoosesHowTheProgramRuns) {
    const std::string cwd = std::filesystem::current_path().string();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> command;
    } cases[] = {
        {{}, {"/opt/tessaro"}},
        {{"-n1"}, {"/opt/tessaro"}},
        {{"-n1", "--settings-dir", "/srv/t/./a", "--debug-log"},
         {"/opt/tessaro", "--debug-log", "--settings-dir", "/srv/t/a"}},
        {{"--settings-dir", "rel/dir"}, {"/opt/tessaro", "--settings-dir", cwd + "/rel/dir"}},
        {{"--headless"}, {"/opt/tessaro", "--headless"}},
    };
    // The command keeps the options that choose how the program runs: -n1 is dropped, --debug-log
    // goes before --settings-dir, and the folder becomes absolute and normal, so "/srv/t/./a"
    // becomes "/srv/t/a" and "rel/dir" is joined to the current folder.
    for (const auto& c : cases) {
        std::string error;
        const auto options = ParseProgramArguments(c.args, error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(AutostartCommand(*options, "/opt/tessaro"), c.command)
            << ::testing::PrintToString(c.args);
    }
}

TEST(MainCaptionTest, CaptionAndQuietWindow) {
    EXPECT_EQ(MainCaption("1.2.3"), "Tessaro - 1.2.3");
    EXPECT_EQ(ProgramAppVer(), TESSARO_EXPECTED_APPVER) << "the build's version stamp";
    struct Case {
        const char* hhmm;
        bool quiet;
    };
    // From the table, the quiet window runs from 0301 to 0429 inclusive; 0300, 0430, noon and
    // midnight are outside it.
    for (const Case& c : {Case{"0300", false}, Case{"0301", true}, Case{"0429", true},
                          Case{"0430", false}, Case{"1200", false}, Case{"0000", false}}) {
        EXPECT_EQ(InQuietWindow(c.hhmm), c.quiet) << c.hhmm;
    }
}

}  // namespace
}  // namespace tessaro
