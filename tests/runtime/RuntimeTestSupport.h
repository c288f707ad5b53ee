// Helpers that make the runtime's threads step when a test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Pause.h"

namespace tessaro::testing {

// Long enough for any loaded machine; only a broken build waits this long.
inline constexpr std::chrono::seconds kPatience{30};

// A pause that ends only when the test calls Step (or at Cancel). Each Wait
// is recorded with its duration, so a test can wait for the worker to reach
// its n-th pause and check how long that pause was meant to be.
class TSteppedPause final : public TPause {
  public:
    void Wait(std::chrono::milliseconds duration) override {
        std::unique_lock lock(FLock);
        FDurations.push_back(duration);
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return FSteps > 0 || FCancelled; });
        if (FSteps > 0) {
            --FSteps;
        }
    }
    void Cancel() override {
        std::lock_guard lock(FLock);
        FCancelled = true;
        FChanged.notify_all();
    }
    // Ends the pause under way, or the next one.
    void Step() {
        std::lock_guard lock(FLock);
        ++FSteps;
        FChanged.notify_all();
    }
    // True once the worker has entered `count` pauses in all.
    bool WaitForPauses(std::size_t count) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, kPatience, [&] { return FDurations.size() >= count; });
    }
    std::vector<std::chrono::milliseconds> Durations() {
        std::lock_guard lock(FLock);
        return FDurations;
    }

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::chrono::milliseconds> FDurations;
    int FSteps = 0;
    bool FCancelled = false;
};

// A count that other threads raise and a test can wait for.
class TEventCounter {
  public:
    void Add() {
        std::lock_guard lock(FLock);
        ++FCount;
        FChanged.notify_all();
    }
    int Count() {
        std::lock_guard lock(FLock);
        return FCount;
    }
    bool WaitFor(int count) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, kPatience, [&] { return FCount >= count; });
    }

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FCount = 0;
};

// A gate that holds threads until the test opens it.
class TGate {
  public:
    void Pass() {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FOpen; });
    }
    void Open() {
        std::lock_guard lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
};

// Polls `condition` until it holds; false after kPatience.
inline bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tessaro::testing
