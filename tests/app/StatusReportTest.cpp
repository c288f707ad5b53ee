// The text of `tessaro --status`, and its option.
#include "app/StatusReport.h"

#include <gtest/gtest.h>

#include "app/Program.h"

namespace tessaro {
namespace {

TEST(StatusReportTest, WholeReport) {
    // A default snapshot still prints all seven report lines, each with its empty wording.
    TStatusSnapshot idle;
    EXPECT_EQ(FormatStatus(idle),
              "验证: 未验证\n"
              "接收: 正常\n"
              "正在接收: 无\n"
              "上次列出订单: 从未\n"
              "最近错误: 无\n"
              "软件升级: 无\n"
              "升级问题: 无\n");

    TStatusSnapshot busy;
    busy.Verified = true;
    busy.Company = "10001";
    busy.Paused = true;
    busy.PausedUntil = "2026-12-14 20:00";
    busy.LastListTime = "2026-12-14 19:30:05";
    busy.LastError = "连接失败\n超时";
    busy.UpdateStatus = "正在下载 >> tessaro";
    busy.UpdateProblem = "2026-12-14 19:31:00 软件升级文件下载失败: http://u/tessaro: 超时";
    // Each order line gives id, file name, part number, part count, bytes received, total length
    // and rate. Part number 0 prints as the whole file, even with a part count of 1. A total or
    // rate of 0 is shown as unknown.
    busy.Orders = {
        {"G-1", "scan.pdf", 2, 3, 3u << 20, 4u << 20, 512 * 1024},
        {"G-2", "a.zip", 0, 1, 1000, 0, 0},
    };
    // For G-1, the remaining 1 MiB at 512 KiB/s gives 2 seconds left. G-2 has no total and no
    // rate, so only its byte count and the unknown-speed wording show. The line break inside
    // LastError comes out as a space, so each item stays on one line.
    EXPECT_EQ(FormatStatus(busy),
              "验证: 已验证  公司 10001\n"
              "接收: 已暂停接收(至 2026-12-14 20:00)\n"
              "正在接收: 2 个订单\n"
              "  G-1  scan.pdf  第2/3部分  3.0 MiB / 4.0 MiB  512.0 KiB/s  剩余2秒\n"
              "  G-2  a.zip  整个文件  1000 B  速度未知\n"
              "上次列出订单: 2026-12-14 19:30:05\n"
              "最近错误: 连接失败 超时\n"
              "软件升级: 正在下载 >> tessaro\n"
              "升级问题: 2026-12-14 19:31:00 软件升级文件下载失败: http://u/tessaro: 超时\n");

    // With no end time, the paused line switches to its until-resumed wording.
    busy.PausedUntil.clear();
    EXPECT_NE(FormatStatus(busy).find("接收: 已暂停接收(直到恢复)\n"), std::string::npos);
}

TEST(StatusReportTest, OrderFigures) {
    struct Case {
        TOrderProgressLine order;
        const char* line;
    };
    // In the first case, 1000 bytes left at 300 B/s is 3.33 seconds, shown as 4. In the last case,
    // 3 GiB left at 1 MiB/s is 3072 seconds, printed as 51 minutes 12 seconds.
    for (const Case& c : {
             // Length known, rate known: time left rounded up.
             Case{{"G", "f", 1, 2, 0, 1000, 300},
                  "  G  f  第1/2部分  0 B / 1000 B  300 B/s  剩余4秒\n"},
             // Complete: no time left.
             Case{{"G", "f", 0, 0, 2048, 2048, 100},
                  "  G  f  整个文件  2.0 KiB / 2.0 KiB  100 B/s\n"},
             // Rate known, length not.
             Case{{"G", "f", 0, 0, 5u << 20, 0, 1.5 * (1 << 20)},
                  "  G  f  整个文件  5.0 MiB  1.5 MiB/s\n"},
             Case{{"G", "f", 3, 3, 3ull << 30, 6ull << 30, 1 << 20},
                  "  G  f  第3/3部分  3.0 GiB / 6.0 GiB  1.0 MiB/s  剩余51分12秒\n"},
         }) {
        TStatusSnapshot s;
        s.Orders = {c.order};
        const std::string text = FormatStatus(s);
        // Only the order's own line is searched for, so the rest of the report does not matter
        // here; the whole text is printed on failure.
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

TEST(StatusReportTest, SizesAndDurations) {
    struct Bytes {
        std::uint64_t bytes;
        const char* text;
    };
    // From 1024 bytes up, sizes show one decimal place. 1048575 bytes stays in KiB, shown as
    // 1024.0, instead of moving up to MiB. GiB is the largest unit, so 5 TiB prints as 5120.0 GiB.
    for (const Bytes& c : {Bytes{0, "0 B"}, Bytes{1023, "1023 B"}, Bytes{1024, "1.0 KiB"},
                           Bytes{1536, "1.5 KiB"}, Bytes{(1u << 20) - 1, "1024.0 KiB"},
                           Bytes{1u << 20, "1.0 MiB"}, Bytes{5ull << 40, "5120.0 GiB"}}) {
        EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
    }
    struct Duration {
        std::uint64_t seconds;
        const char* text;
    };
    // Under a minute, only seconds show; under an hour, minutes and two-digit seconds. From an
    // hour on, hours and two-digit minutes show and seconds are dropped: 3780 s is 1 hour 03
    // minutes. Hours never roll over into days, so 90000 s is 25 hours.
    for (const Duration& c :
         {Duration{0, "0秒"}, Duration{59, "59秒"}, Duration{60, "1分00秒"},
          Duration{125, "2分05秒"}, Duration{3599, "59分59秒"}, Duration{3600, "1小时00分"},
          Duration{3780, "1小时03分"}, Duration{90000, "25小时00分"}}) {
        EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(StatusOptionTest, StatusIsAnOptionOfItsOwn) {
    struct Case {
        std::vector<std::string> args;
        bool status;
    };
    std::string error;
    // The switch is found alone or after another option, and reads false when absent.
    for (const Case& c :
         {Case{{"--status"}, true}, Case{{"-n1", "--status"}, true}, Case{{"--headless"}, false}}) {
        const auto options = ParseProgramArguments(c.args, error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->Status, c.status) << ::testing::PrintToString(c.args);
    }
    // The switch takes no value, so an attached one makes parsing fail; the usage text must also
    // list it.
    EXPECT_FALSE(ParseProgramArguments({"--status=1"}, error));
    EXPECT_NE(ProgramUsage().find("--status"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
