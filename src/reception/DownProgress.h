// TDownProgress: the orders under way as their workers report them (part n
// of N, bytes, rate, time left), read by the progress window, the tray hint
// and the status query. Workers write from their own threads; readers take a
// copy. A clock is passed in so that rates can be tested.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace tessaro {

struct TOrderProgress {
    std::string GRID;
    std::string Name;  // the file's name in the received folder
    int Part = 0;      // 1-based; 0 before the first part starts
    int Parts = 0;
    std::uint64_t Bytes = 0;      // received of the whole order
    std::uint64_t PartBytes = 0;  // received of the current part
    std::uint64_t PartTotal = 0;  // the current part's length; 0 when not told
    double BytesPerSecond = 0;
    // Estimated from the current part's length, taking the parts still to
    // come as long as this one (numbered parts are cuts of one file); none
    // while the length or the rate is unknown.
    std::optional<std::chrono::seconds> TimeLeft;
};

class TDownProgress {
  public:
    using Clock = std::chrono::steady_clock;

    void Begin(const std::string& grid, const std::string& name, int parts, Clock::time_point now);
    // `resumedFrom`: bytes of the part an earlier attempt already brought.
    void PartStarted(const std::string& grid, int part, std::uint64_t length,
                     std::uint64_t resumedFrom = 0);
    void Received(const std::string& grid, std::uint64_t bytes, Clock::time_point now);
    void End(const std::string& grid);

    // The orders under way, in the order they began.
    std::vector<TOrderProgress> Orders(Clock::time_point now) const;
    std::size_t Count() const;

  private:
    // The rate is taken over the last few seconds: a stall shows as a
    // falling rate instead of the order's average.
    static constexpr std::chrono::seconds kRateWindow{5};

    struct TSample {
        Clock::time_point at;
        std::uint64_t bytes;  // the order's total at that moment
    };
    struct TEntry {
        std::uint64_t sequence = 0;
        TOrderProgress progress;
        std::vector<TSample> samples;
    };
    static double RateOf(const TEntry& entry, Clock::time_point now);

    mutable platform::TMutex FLock;
    std::map<std::string, TEntry> FOrders GUARDED_BY(FLock);
    std::uint64_t FSequence GUARDED_BY(FLock) = 0;
};

}  // namespace tessaro
