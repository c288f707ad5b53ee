// Smoke mode of the benchmarks: with TESSARO_BENCH_SMOKE=1 (the test command
// sets it) each benchmark runs once on a little data, so that none rots
// unnoticed; the figures are printed and mean nothing. Full runs leave the
// variable unset.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tessaro::bench {

inline bool SmokeMode() {
    const char* value = std::getenv("TESSARO_BENCH_SMOKE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// `full` for a real run, `smoke` in smoke mode.
inline int Scaled(int full, int smoke) {
    return SmokeMode() ? smoke : full;
}

// The arguments for benchmark::Initialize: in smoke mode one iteration of
// each benchmark is enough.
class BenchArguments {
  public:
    BenchArguments(int argc, char** argv) {
        for (int i = 0; i < argc; ++i) {
            FArgs.emplace_back(argv[i]);
        }
        if (SmokeMode()) {
            FArgs.emplace_back("--benchmark_min_time=0");
        }
        for (std::string& arg : FArgs) {
            FPointers.push_back(arg.data());
        }
        FCount = static_cast<int>(FPointers.size());
        FPointers.push_back(nullptr);
    }
    int& Count() { return FCount; }
    char** Values() { return FPointers.data(); }

  private:
    std::vector<std::string> FArgs;
    std::vector<char*> FPointers;
    int FCount = 0;
};

}  // namespace tessaro::bench
