// Start at log-on through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/Tessaro.desktop (default ~/.config/autostart/),
// whose Exec line is the program's command: its path and the arguments it
// runs with (a settings folder of its own must stay its own at log-on). The
// entry "exists and equals the program" when the file's Exec names exactly
// this command (each word quoted by the Desktop Entry rules) and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessaro::platform {

// Where the entry lives.
std::string AutostartEntryPath();

// True when the entry exists and its Exec is exactly `command` (the
// program's path, then its arguments).
bool AutostartNamesProgram(const std::vector<std::string>& command);

// Writes (or replaces) the entry for `command`; empty on success, else why
// it failed.
std::string WriteAutostartEntry(const std::vector<std::string>& command);

// Removes the entry; empty on success or when there was none.
std::string RemoveAutostartEntry();

// The Exec value of `command`, each word quoted and escaped by the Desktop
// Entry rules (as it stands in the file); and the reverse, the words of an
// Exec value (empty when it breaks the rules or names nothing).
std::string DesktopExecValue(const std::vector<std::string>& command);
std::optional<std::vector<std::string>> CommandOfDesktopExec(const std::string& value);

}  // namespace tessaro::platform
