// The user's folders as the XDG Base Directory rules name them, and the
// program's own folders. Every folder is returned with a trailing "/".
#pragma once

#include <string>

namespace tessaro::platform {

// $HOME, else the password database's home folder, else "/tmp/".
std::string HomeFolder();
// $XDG_CONFIG_HOME, else ~/.config/. A relative value is invalid and ignored.
std::string XdgConfigHome();
// $XDG_RUNTIME_DIR, or empty when it is not set (or relative).
std::string XdgRuntimeDir();
// The running program's file (/proc/self/exe); empty when it cannot be read.
std::string ProgramFile();
// The folder of the running program.
std::string ProgramFolder();
// Where the settings files live: `programFolder` when this user may write
// it, else $XDG_CONFIG_HOME/tessaro/ (an installed program's folder is not
// writable).
std::string SettingsFolder(const std::string& programFolder);

}  // namespace tessaro::platform
