#include "app/Program.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(ProgramArgumentsTest, OnlyAnExactFirstMinusN1AllowsASecondInstance) {
    struct Case {
        std::vector<std::string> args;
        bool allowed;
        bool headless;
    };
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

TEST(MainCaptionTest, CaptionAndQuietWindow) {
    EXPECT_EQ(MainCaption("1.2.3"), "Tessaro - 1.2.3");
    EXPECT_EQ(ProgramAppVer(), TESSARO_EXPECTED_APPVER) << "the build's version stamp";
    struct Case {
        const char* hhmm;
        bool quiet;
    };
    for (const Case& c : {Case{"0300", false}, Case{"0301", true}, Case{"0429", true},
                          Case{"0430", false}, Case{"1200", false}, Case{"0000", false}}) {
        EXPECT_EQ(InQuietWindow(c.hhmm), c.quiet) << c.hhmm;
    }
}

}  // namespace
}  // namespace tessaro
