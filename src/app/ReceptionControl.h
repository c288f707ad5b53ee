// TReceptionControl: what the user steers of reception beyond the settings
// panel — pause and resume (also for an hour), the pause while the network
// is metered, the download speed limit — and what the program shows of the
// work under way: the workers' progress, the grouped arrival notices and the
// tray's hint. Its settings live in tessaro.ini, section "Setup":
// "SpeedLimitKB" (KiB per second for all workers together, 1024),
// "SpeedLimitOn" (0) and "PauseWhenMetered" (1).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/ArrivalNotices.h"
#include "reception/DownProgress.h"
#include "reception/ReceptionPause.h"
#include "runtime/SpeedLimit.h"

namespace tessaro {

struct TReceptionSettings {
    std::uint64_t SpeedLimitKB = 1024;
    bool SpeedLimitOn = false;
    bool PauseWhenMetered = true;
};

TReceptionSettings ReadReceptionSettings(const std::string& programIniPath);

class TReceptionControl {
  public:
    static constexpr std::chrono::hours kPauseForAWhile{1};

    explicit TReceptionControl(std::string programIniPath);

    // Switches the limit on or off for every worker at once and keeps the
    // choice in tessaro.ini.
    void SetSpeedLimited(bool on);
    bool SpeedLimited() const { return FSettings.SpeedLimitOn; }
    std::uint64_t SpeedLimitKB() const { return FSettings.SpeedLimitKB; }

    // The tray's hint: the caption, then what reception is doing.
    std::string TrayHint(const std::string& caption) const;

    TReceptionPause Pause;
    TDownProgress Progress;
    TSpeedLimit SpeedLimit;
    TArrivalNotices Notices;

  private:
    const std::string FProgramIniPath;
    TReceptionSettings FSettings;
};

}  // namespace tessaro
