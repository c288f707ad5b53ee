// The text `tessaro --status` prints: what the running program is doing, as
// the program fills it in for each query of its status socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

struct TOrderProgressLine {
    std::string GRID;
    std::string Name;
    int Part = 0;  // 1-based; 0 before the first part starts
    int Parts = 0;
    std::uint64_t Bytes = 0;
    std::uint64_t Total = 0;  // 0 = unknown
    double BytesPerSecond = 0;
};

struct TStatusSnapshot {
    bool Verified = false;
    std::string Company;
    bool Paused = false;
    std::string PausedUntil;  // "" = until resumed
    std::vector<TOrderProgressLine> Orders;
    std::string LastListTime;  // "" = never
    std::string LastError;     // "" = none
    // The update component's last status text (its walk, "" = none yet) and
    // its last refusal or failure, with its time ("" = none).
    std::string UpdateStatus;
    std::string UpdateProblem;
};

// A few lines of text, one per fact and one per order under way.
std::string FormatStatus(const TStatusSnapshot& s);

// "512 B", "1.5 KiB", "20.0 MiB", "3.2 GiB".
std::string FormatBytes(std::uint64_t bytes);
// "45秒", "2分05秒", "1小时03分".
std::string FormatDuration(std::uint64_t seconds);

}  // namespace tessaro
