/*
 * Reads the reception settings from the program's ini file and applies them to the pause and the
 * speed limit at construction; SetSpeedLimited switches the limit at run time and writes the
 * choice back. TrayHint builds the tray text from the caption, the pause text, the count of orders
 * under way and the limit.
 */
#include "app/ReceptionControl.h"

#include <algorithm>
#include <utility>

#include "platform/IniFile.h"
#include "reception/Maindbu.h"

namespace tessaro {

TReceptionSettings ReadReceptionSettings(const std::string& programIniPath) {
    const platform::TIniFile ini(programIniPath);
    TReceptionSettings settings;
    // A limit below 1 KiB/s would hold a part for ever: at least 1.
    settings.SpeedLimitKB = static_cast<std::uint64_t>(std::max(
        1,
        ini.ReadInteger(kSetupSection, "SpeedLimitKB", static_cast<int>(settings.SpeedLimitKB))));
    settings.SpeedLimitOn = ini.ReadBool(kSetupSection, "SpeedLimitOn", settings.SpeedLimitOn);
    settings.PauseWhenMetered =
        ini.ReadBool(kSetupSection, "PauseWhenMetered", settings.PauseWhenMetered);
    return settings;
}

TReceptionControl::TReceptionControl(std::string programIniPath)
    : FProgramIniPath(std::move(programIniPath)),
      FSettings(ReadReceptionSettings(FProgramIniPath)) {
    Pause.SetPauseWhenMetered(FSettings.PauseWhenMetered);
    // Off is passed as 0; on, the default 1024 KiB/s becomes 1048576 bytes per second.
    SpeedLimit.SetBytesPerSecond(FSettings.SpeedLimitOn ? FSettings.SpeedLimitKB * 1024 : 0);
}

void TReceptionControl::SetSpeedLimited(bool on) {
    FSettings.SpeedLimitOn = on;
    SpeedLimit.SetBytesPerSecond(on ? FSettings.SpeedLimitKB * 1024 : 0);
    platform::TIniFile ini(FProgramIniPath);
    // Only SpeedLimitOn is written back; SpeedLimitKB and PauseWhenMetered stay as they were read
    // at construction.
    ini.WriteString(kSetupSection, "SpeedLimitOn", on ? "1" : "0");
}

std::string TReceptionControl::TrayHint(const std::string& caption) const {
    std::string hint = caption;
    const std::string paused = Pause.Text(TReceptionPause::Clock::now());
    // An empty pause text adds no line, so a running reception shows only the other lines.
    if (!paused.empty()) {
        hint += "\n" + paused;
    }
    const std::size_t underWay = Progress.Count();
    if (underWay > 0) {
        hint += "\n" + std::to_string(underWay) + " 个订单正在接收";
    }
    if (FSettings.SpeedLimitOn) {
        hint += "\n限速 " + std::to_string(FSettings.SpeedLimitKB) + " KB/s";
    }
    return hint;
}

}  // namespace tessaro
