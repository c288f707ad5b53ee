/*
 * Builds the multi-line status text from a TStatusSnapshot. FormatStatus writes, in order, the
 * verification, the reception state, one line per order under way, then the last list time, error
 * and update texts. OrderLine builds each order's line from its part, byte and rate pieces.
 * FormatBytes and FormatDuration turn raw counts into the short units those pieces use.
 */
#include "app/StatusReport.h"

#include <cmath>
#include <iterator>

#include "platform/TextFormat.h"

namespace tessaro {
namespace {

std::string PartText(const TOrderProgressLine& order) {
    // Parts of 0 or 1 mean the file comes in one piece, so no part number is shown.
    if (order.Parts <= 1) {
        return "整个文件";
    }
    return "第" + std::to_string(order.Part) + "/" + std::to_string(order.Parts) + "部分";
}

std::string BytesText(const TOrderProgressLine& order) {
    std::string text = FormatBytes(order.Bytes);
    if (order.Total > 0) {
        text += " / " + FormatBytes(order.Total);
    }
    return text;
}

// The rate, and the time left when both the length and the rate are known.
std::string RateText(const TOrderProgressLine& order) {
    if (order.BytesPerSecond <= 0) {
        return "速度未知";
    }
    std::string text = FormatBytes(static_cast<std::uint64_t>(order.BytesPerSecond)) + "/s";
    // Only when bytes remain: 1000 bytes left at 300 B/s gives 3.33, which is rounded up to
    // "剩余4秒", so a fraction never shows as 0秒.
    if (order.Total > order.Bytes) {
        const double left = static_cast<double>(order.Total - order.Bytes) / order.BytesPerSecond;
        text += "  剩余" + FormatDuration(static_cast<std::uint64_t>(std::ceil(left)));
    }
    return text;
}

// A text of the program's (an error's) kept on its line.
std::string OneLine(std::string text) {
    for (char& c : text) {
        // Tabs and line breaks become spaces, so one fact or order never spans more than its own
        // line.
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

std::string OrderLine(const TOrderProgressLine& order) {
    return "  " + order.GRID + "  " + OneLine(order.Name) + "  " + PartText(order) + "  " +
           BytesText(order) + "  " + RateText(order) + "\n";
}

std::string ReceptionLine(const TStatusSnapshot& s) {
    if (!s.Paused) {
        return "接收: 正常\n";
    }
    return "接收: 已暂停接收" +
           (s.PausedUntil.empty() ? std::string("(直到恢复)") : "(至 " + s.PausedUntil + ")") +
           "\n";
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
    // 1536 bytes gives 1.5, printed as "1.5 KiB"; the loop divides again only while the value is
    // at least 1024 of the current unit.
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // The loop stops at GiB: 5 TiB stays "5120.0 GiB" rather than moving to another unit.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return platform::PrintfText("%.1f %s", value, kUnits[unit]);
}

std::string FormatDuration(std::uint64_t seconds) {
    const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (seconds < 60) {
        return std::to_string(seconds) + "秒";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + "分" + two(seconds % 60) + "秒";
    }
    // From one hour on, the seconds are dropped: 3790 gives 1 hour and 63 % 60 = 3 minutes,
    // printed as "1小时03分".
    return std::to_string(seconds / 3600) + "小时" + two(seconds / 60 % 60) + "分";
}

std::string FormatStatus(const TStatusSnapshot& s) {
    std::string text = "验证: " + std::string(s.Verified ? "已验证" : "未验证");
    if (!s.Company.empty()) {
        text += "  公司 " + s.Company;
    }
    text += "\n" + ReceptionLine(s);
    if (s.Orders.empty()) {
        text += "正在接收: 无\n";
    } else {
        text += "正在接收: " + std::to_string(s.Orders.size()) + " 个订单\n";
        for (const TOrderProgressLine& order : s.Orders) {
            text += OrderLine(order);
        }
    }
    text +=
        "上次列出订单: " + (s.LastListTime.empty() ? std::string("从未") : s.LastListTime) + "\n";
    text += "最近错误: " + (s.LastError.empty() ? std::string("无") : OneLine(s.LastError)) + "\n";
    text += "软件升级: " + (s.UpdateStatus.empty() ? std::string("无") : OneLine(s.UpdateStatus)) +
            "\n";
    text +=
        "升级问题: " + (s.UpdateProblem.empty() ? std::string("无") : OneLine(s.UpdateProblem)) +
        "\n";
    return text;
}

}  // namespace tessaro
