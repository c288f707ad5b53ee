// SIGINT, SIGTERM and SIGHUP end the program cleanly instead of killing it:
// the signals are blocked in every thread and one thread of this class waits
// for them and asks the main loop to end.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tessaro {

class TStopSignals {
  public:
    // Blocks the signals in the calling thread and so in every thread it
    // starts later; construct it before any other thread exists.
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Runs `onStop` (on the waiting thread) at the first signal.
    void Start(std::function<void()> onStop);
    // Ends the waiting; after it `onStop` never runs. Call it before what
    // `onStop` reaches is destroyed.
    void Finish();

  private:
    std::atomic<bool> FClosing{false};
    std::thread FWaiter;
};

}  // namespace tessaro
