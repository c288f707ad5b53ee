// Text made by the C library's formatters. The formats are string literals at
// every call, so the compiler checks them against their arguments.
#pragma once

#include <chrono>
#include <string>

namespace tessaro::platform {

// printf's text of the arguments, of any length.
[[gnu::format(printf, 1, 2)]] std::string PrintfText(const char* format, ...);

// The local time of a moment as strftime would write it ("%Y%m%d" and the like).
std::string LocalTimeText(std::chrono::system_clock::time_point when, const char* format);

}  // namespace tessaro::platform
