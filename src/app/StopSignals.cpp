/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the constructing thread, and lets one waiter thread take
 * the first of them with sigwait. Finish sets FClosing and then sends SIGTERM to that thread
 * itself, so the waiter wakes and skips onStop.
 */
#include "app/StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace tessaro {
namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

TStopSignals::TStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TStopSignals::Start(std::function<void()> onStop) {
    FWaiter = std::thread([this, onStop = std::move(onStop)] {
        const sigset_t set = StopSet();
        int signal = 0;
        sigwait(&set, &signal);
        // A wake caused by Finish finds FClosing already set and returns without calling onStop.
        if (!FClosing) {
            onStop();
        }
    });
}

TStopSignals::~TStopSignals() {
    Finish();
}

void TStopSignals::Finish() {
    if (FWaiter.joinable()) {
        // Wakes the waiter when the program ended another way.
        FClosing = true;
        pthread_kill(FWaiter.native_handle(), SIGTERM);
        FWaiter.join();
    }
}

}  // namespace tessaro
