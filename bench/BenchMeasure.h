// What several benchmarks measure with: filled files, best-of timings and the
// process's peak resident memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tessaro::bench {

// A file of `bytes` bytes that does not compress to nothing.
inline void WriteFilled(const std::filesystem::path& path, std::size_t bytes, char seed) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<char>(seed + k * 31 % 251);
    }
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// The shortest of `rounds` runs of `work`, in seconds.
inline double BestOf(int rounds, const std::function<void()>& work) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The high-water mark of this process's resident memory since the last
// ResetPeak, in MiB.
inline double PeakMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

inline void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tessaro::bench
