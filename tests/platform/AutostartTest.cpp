#include "platform/Autostart.h"

#include <gtest/gtest.h>

namespace tessaro::platform {
namespace {

TEST(AutostartTest, ExecValuesQuoteAndReadBackEveryPath) {
    const struct {
        std::string path;
        std::string exec;  // as it stands in the file
    } cases[] = {
        {"/usr/bin/tessaro", "/usr/bin/tessaro"},
        {"/opt/My Apps/tessaro", "\"/opt/My Apps/tessaro\""},
        {"/opt/$HOME/t`id`", "\"/opt/\\\\$HOME/t\\\\`id\\\\`\""},
        {"/opt/a\"b/100%/t", "\"/opt/a\\\\\"b/100%%/t\""},
        {"/opt/back\\slash/t", "\"/opt/back\\\\\\\\slash/t\""},
        {"/opt/订单/tessaro", "/opt/订单/tessaro"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopExecValue(c.path), c.exec) << c.path;
        EXPECT_EQ(ProgramOfDesktopExec(c.exec), c.path) << c.exec;
    }
}

TEST(AutostartTest, AnExecWithMoreThanTheProgramNamesNoProgram) {
    for (const std::string exec :
         {"/usr/bin/tessaro --headless", "\"/opt/x y/tessaro\" -n1", "\"/opt/unclosed", "a;b"}) {
        EXPECT_EQ(ProgramOfDesktopExec(exec), "") << exec;
    }
}

}  // namespace
}  // namespace tessaro::platform
