/*
 * Tracks each order under way, keyed by its grid and guarded by one lock. Begin resets an entry
 * and stamps it with a sequence number. PartStarted and Received advance the byte counts and
 * append time samples, and End drops the entry. Orders copies every entry, derives a rate and a
 * time left from its samples, and returns the copies in the order they began. Calls for a grid
 * without an entry (before Begin or after End) change nothing.
 */
#include "reception/DownProgress.h"

#include <algorithm>
#include <cmath>

namespace tessaro {

void TDownProgress::Begin(const std::string& grid, const std::string& name, int parts,
                          Clock::time_point now) {
    platform::TMutexLock guard(FLock);
    TEntry& entry = FOrders[grid];
    // Reusing a grid starts over, with a new sequence, so a begun-again order sorts after the
    // others.
    entry = TEntry{};
    entry.sequence = ++FSequence;
    entry.progress.GRID = grid;
    entry.progress.Name = name;
    // A count of 0 or less becomes 1, so the estimate never counts parts before the first.
    entry.progress.Parts = std::max(parts, 1);
    // A zero sample at the start lets the first rate span from Begin.
    entry.samples.push_back({now, 0});
}

void TDownProgress::PartStarted(const std::string& grid, int part, std::uint64_t length,
                                std::uint64_t resumedFrom) {
    platform::TMutexLock guard(FLock);
    const auto found = FOrders.find(grid);
    if (found == FOrders.end()) {
        return;
    }
    TEntry& entry = found->second;
    TOrderProgress& progress = entry.progress;
    // A part asked again (after a failure) starts its count over, from the
    // bytes an earlier attempt kept. The samples move with the count, so
    // that the rate shows only what arrives.
    const std::uint64_t before = progress.Bytes;
    // Example: with Bytes 1000, and part 2 at PartBytes 300 started again from 100, Bytes goes
    // 700, then 800, a shift of -200.
    if (progress.Part == part) {
        progress.Bytes -= std::min(progress.Bytes, progress.PartBytes);
    }
    progress.Bytes += resumedFrom;
    // The unsigned difference wraps when the count falls; read back as signed, it is the negative
    // shift.
    const auto shift = static_cast<std::int64_t>(progress.Bytes - before);
    for (TSample& sample : entry.samples) {
        sample.bytes = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, static_cast<std::int64_t>(sample.bytes) + shift));
    }
    progress.Part = part;
    progress.PartBytes = resumedFrom;
    progress.PartTotal = length;
}

void TDownProgress::Received(const std::string& grid, std::uint64_t bytes, Clock::time_point now) {
    platform::TMutexLock guard(FLock);
    const auto found = FOrders.find(grid);
    if (found == FOrders.end()) {
        return;
    }
    TEntry& entry = found->second;
    entry.progress.Bytes += bytes;
    entry.progress.PartBytes += bytes;
    entry.samples.push_back({now, entry.progress.Bytes});
    // Keep one sample older than the window, so the window is always spanned.
    const auto windowStart = now - kRateWindow;
    // At least two samples stay, and the front is dropped only while the next one is itself at or
    // before windowStart.
    while (entry.samples.size() > 2 && entry.samples[1].at <= windowStart) {
        entry.samples.erase(entry.samples.begin());
    }
}

void TDownProgress::End(const std::string& grid) {
    platform::TMutexLock guard(FLock);
    FOrders.erase(grid);
}

double TDownProgress::RateOf(const TEntry& entry, Clock::time_point now) {
    if (entry.samples.empty()) {
        return 0;
    }
    const TSample& first = entry.samples.front();
    // This is measured to now, not to the last sample, so a stall lowers the rate as time passes.
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    if (seconds <= 0) {
        return 0;
    }
    // Example: front sample 10000 bytes five seconds ago, Bytes now 60000, gives 10000 bytes per
    // second.
    return static_cast<double>(entry.progress.Bytes - first.bytes) / seconds;
}

std::vector<TOrderProgress> TDownProgress::Orders(Clock::time_point now) const {
    platform::TMutexLock guard(FLock);
    std::vector<std::pair<std::uint64_t, TOrderProgress>> ordered;
    for (const auto& [grid, entry] : FOrders) {
        TOrderProgress progress = entry.progress;
        progress.BytesPerSecond = RateOf(entry, now);
        if (progress.PartTotal > 0 && progress.BytesPerSecond > 0) {
            const std::uint64_t partLeft =
                progress.PartTotal - std::min(progress.PartTotal, progress.PartBytes);
            // Example: Parts 3, Part 1, PartTotal 100, PartBytes 40 and rate 20 give 60 + 2 × 100
            // = 260 bytes, so ceil(13) = 13 s; Part 0 counts as 1.
            const auto partsAfter = static_cast<std::uint64_t>(
                std::max(progress.Parts - std::max(progress.Part, 1), 0));
            const double left = static_cast<double>(partLeft + partsAfter * progress.PartTotal);
            progress.TimeLeft = std::chrono::seconds(
                static_cast<long long>(std::ceil(left / progress.BytesPerSecond)));
        }
        ordered.emplace_back(entry.sequence, std::move(progress));
    }
    // The map sorts by grid, so the sequence restores the order of Begin.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TOrderProgress> orders;
    orders.reserve(ordered.size());
    for (auto& [sequence, progress] : ordered) {
        orders.push_back(std::move(progress));
    }
    return orders;
}

std::size_t TDownProgress::Count() const {
    platform::TMutexLock guard(FLock);
    return FOrders.size();
}

}  // namespace tessaro
