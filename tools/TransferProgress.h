// The progress of a file transfer on the command line: on a terminal one
// line redrawn in place (a bar, bytes done of the total, rate, time left);
// elsewhere plain lines, at most one a second and the last one always.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tessaro::tools {

// "1.5 MiB", "512 B": binary units, one decimal above bytes.
std::string FormatBytes(double bytes);

class TransferProgress {
  public:
    TransferProgress(std::ostream& out, bool terminal);

    // Reports `done` of `total` bytes; `end` on the last report.
    void Update(std::int64_t done, std::int64_t total, bool end);

    // The text of one report, without line ends.
    static std::string Line(std::int64_t done, std::int64_t total, double seconds, bool terminal);

  private:
    std::ostream& FOut;
    const bool FTerminal;
    const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point FLastPlain{};
};

}  // namespace tessaro::tools
