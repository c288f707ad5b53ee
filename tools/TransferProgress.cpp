/*
 * Formats a progress line: percent, bytes done and total, rate, and estimated time left, with a
 * 30-column bar in front on a terminal. Update measures time since construction and either redraws
 * that line in place or throttles plain lines.
 */
#include "tools/TransferProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace tessaro::tools {
namespace {

constexpr int kBarWidth = 30;

std::string FormatDuration(double seconds) {
    // Negative times clamp to zero and hours do not wrap: 3725.4 seconds gives "01:02:05".
    const long total = std::lround(std::max(seconds, 0.0));
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                  total % 60);
    return text;
}

std::string Bar(double fraction) {
    // Truncates, so 0.5 fills 15 of 30 columns; Line clamps the fraction to 0..1, which keeps both
    // counts in range.
    const int filled = static_cast<int>(fraction * kBarWidth);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + "]";
}

}  // namespace

std::string FormatBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB",
    // while 512 stays "512 B".
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

TransferProgress::TransferProgress(std::ostream& out, bool terminal)
    : FOut(out), FTerminal(terminal) {}

std::string TransferProgress::Line(std::int64_t done, std::int64_t total, double seconds,
                                   bool terminal) {
    // A total of zero or less counts as complete; with no elapsed time, the rate and the time left
    // both read 0.
    const double fraction = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 1.0;
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    const double left = rate > 0 ? double(total - done) / rate : 0;
    char percent[8];
    // Truncated, not rounded: 999 of 1000 shows " 99%".
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    return (terminal ? Bar(fraction) + " " : std::string()) + percent + " " + FormatBytes(done) +
           " / " + FormatBytes(total) + " " + FormatBytes(rate) + "/s " + FormatDuration(left) +
           " left";
}

void TransferProgress::Update(std::int64_t done, std::int64_t total, bool end) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - FStarted).count();
    if (FTerminal) {
        // "\x1b[K" clears what a longer previous line left on the right.
        FOut << "\r" << Line(done, total, seconds, true) << "\x1b[K" << (end ? "\n" : "")
             << std::flush;
        return;
    }
    // FLastPlain is set only when a line is printed, so the second is measured from the last line
    // shown.
    if (end || now - FLastPlain >= std::chrono::seconds(1)) {
        FLastPlain = now;
        FOut << Line(done, total, seconds, false) << "\n" << std::flush;
    }
}

}  // namespace tessaro::tools
