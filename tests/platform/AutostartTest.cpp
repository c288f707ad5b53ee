/*
 * Checks how autostart commands are written as the Exec value of a desktop entry and read back.
 * Malformed values must yield no command. An entry written under a temporary XDG_CONFIG_HOME must
 * match exactly the command it was given.
 */
#include "platform/Autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/TempFolder.h"

namespace tessaro::platform {
namespace {

using Command = std::vector<std::string>;

// Quoting is used only where an argument has a space, a quote, $, a backquote, a backslash, or is
// empty. Inside quotes each of these specials stands in the file after two backslashes, and %
// becomes %%. Non-ASCII text stays unquoted.
TEST(AutostartTest, ExecValuesQuoteAndReadBackEveryCommand) {
    const struct {
        Command command;
        std::string exec;  // as it stands in the file
    } cases[] = {
        {{"/usr/bin/tessaro"}, "/usr/bin/tessaro"},
        {{"/opt/My Apps/tessaro"}, "\"/opt/My Apps/tessaro\""},
        {{"/opt/$HOME/t`id`"}, "\"/opt/\\\\$HOME/t\\\\`id\\\\`\""},
        {{"/opt/a\"b/100%/t"}, "\"/opt/a\\\\\"b/100%%/t\""},
        {{"/opt/back\\slash/t"}, "\"/opt/back\\\\\\\\slash/t\""},
        {{"/opt/订单/tessaro"}, "/opt/订单/tessaro"},
        {{"/usr/bin/tessaro", "--settings-dir", "/home/a b/设置"},
         "/usr/bin/tessaro --settings-dir \"/home/a b/设置\""},
        {{"/usr/bin/tessaro", "--debug-log", "--settings-dir", ""},
         "/usr/bin/tessaro --debug-log --settings-dir \"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopExecValue(c.command), c.exec) << c.command.front();
        EXPECT_EQ(CommandOfDesktopExec(c.exec), c.command) << c.exec;
    }
}

TEST(AutostartTest, AnExecBreakingTheQuotingRulesNamesNothing) {
    // An unclosed quote, a shell separator, text joined to a closing quote, or an empty or blank
    // value give std::nullopt.
    for (const std::string exec : {"\"/opt/unclosed", "a;b", "\"/opt/x\"y", "", "   "}) {
        EXPECT_EQ(CommandOfDesktopExec(exec), std::nullopt) << exec;
    }
}

TEST(AutostartTest, TheEntryKeepsTheWholeCommandAndEqualsOnlyIt) {
    const testing::TempFolder home("autostart");
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    const std::string kept = previous ? previous : "";
    setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
    const Command command = {"/opt/t/tessaro", "--settings-dir", "/srv/公司 1/"};
    ASSERT_EQ(WriteAutostartEntry(command), "");
    EXPECT_TRUE(AutostartNamesProgram(command));
    // A command that is only a prefix of the written one does not match.
    EXPECT_FALSE(AutostartNamesProgram({"/opt/t/tessaro"}));
    const std::string entry = testing::ReadFile(AutostartEntryPath());
    EXPECT_NE(entry.find("\nComment[zh_CN]="), std::string::npos) << entry;
    ASSERT_EQ(RemoveAutostartEntry(), "");
    EXPECT_FALSE(AutostartNamesProgram(command));
    if (previous) {
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace tessaro::platform
