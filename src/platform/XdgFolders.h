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
// $XDG_STATE_HOME, else ~/.local/state/. A relative value is invalid and ignored.
std::string XdgStateHome();
// The file the program was started from, as /proc/self/exe names it at the
// first call (main makes that call before anything else); empty when it
// cannot be read. Once an update has renamed a new file over it, the link
// reads "<path> (deleted)", and the program's own path is still <path>: so
// the path is taken once, while the name is still the program's own, and
// kept for the life of the process.
std::string ProgramFile();
// The path of the executable that `link` (a /proc/<pid>/exe link) names,
// without the " (deleted)" the kernel appends once that file has been
// renamed over or removed (a file really named so keeps its name); empty
// when the link cannot be read.
std::string ExecutablePath(const std::string& link);
// The folder of the running program.
std::string ProgramFolder();
// Where the settings files live: `programFolder` when this user may write
// it, else $XDG_CONFIG_HOME/tessaro/ (an installed program's folder is not
// writable).
std::string SettingsFolder(const std::string& programFolder);

}  // namespace tessaro::platform
