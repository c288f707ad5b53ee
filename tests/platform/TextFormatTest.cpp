/*
 * Checks PrintfText, which formats printf-style arguments into a string of any length, and
 * LocalTimeText, which writes a time point's local fields using a pattern such as "%Y%m%d".
 */
#include "platform/TextFormat.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tessaro::platform {
namespace {

TEST(TextFormatTest, PrintfTextHasNoLengthLimit) {
    // Three hundred characters between multibyte text show the result is not cut to a short fixed
    // length.
    const std::string name(300, 'x');
    EXPECT_EQ(PrintfText("下载文件%s发生了未知错误。", name.c_str()),
              "下载文件" + name + "发生了未知错误。");
    EXPECT_EQ(PrintfText("%.1f %s", 2.5, "MB"), "2.5 MB");
    EXPECT_EQ(PrintfText("%d%%", 50), "50%");
}

TEST(TextFormatTest, LocalTimeTextWritesTheLocalFields) {
    std::tm fields{};
    fields.tm_year = 2024 - 1900;
    // Months count from zero, so 2 is March and prints as "03".
    fields.tm_mon = 2;
    fields.tm_mday = 5;
    fields.tm_hour = 7;
    fields.tm_min = 8;
    fields.tm_sec = 9;
    // A value of -1 lets mktime decide daylight saving, so 07:08:09 local comes back in any time
    // zone.
    fields.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&fields));
    // clang-format off
    const struct {
        const char* format;
        const char* text;
    } cases[] = {
        {"%Y%m%d",            "20240305"},
        {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:08:09"},
        {"%H%M",              "0708"},
        {"",                  ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // An empty pattern gives an empty string.
        EXPECT_EQ(LocalTimeText(when, c.format), c.text) << c.format;
    }
}

}  // namespace
}  // namespace tessaro::platform
