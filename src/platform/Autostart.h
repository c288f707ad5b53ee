// Start at log-on through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/Tessaro.desktop (default ~/.config/autostart/),
// whose Exec line names the program. The entry "exists and equals the
// program" when the file's Exec names exactly this program's path (quoted by
// the Desktop Entry rules) and nothing else.
#pragma once

#include <string>

namespace tessaro::platform {

// Where the entry lives.
std::string AutostartEntryPath();

// True when the entry exists and its Exec is exactly `programPath`.
bool AutostartNamesProgram(const std::string& programPath);

// Writes (or replaces) the entry for `programPath`; empty on success, else
// why it failed.
std::string WriteAutostartEntry(const std::string& programPath);

// Removes the entry; empty on success or when there was none.
std::string RemoveAutostartEntry();

// The Exec value that names `path` alone, quoted and escaped by the Desktop
// Entry rules (as it stands in the file); and the reverse, the program an
// Exec value names when it names one word only (else empty).
std::string DesktopExecValue(const std::string& path);
std::string ProgramOfDesktopExec(const std::string& value);

}  // namespace tessaro::platform
