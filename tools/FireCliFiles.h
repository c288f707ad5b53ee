// fire-cli's "file" command: the connection's remote file operations.
//   file exists VPATH NAME            prints "exists"
//   file get VPATH NAME [LOCAL]       downloads to LOCAL (default: NAME's last part)
//   file put VPATH NAME [LOCAL]       uploads LOCAL (default: NAME's last part)
//   file rm VPATH NAME                prints "deleted"
// "--chunk N" among the arguments moves get and put in chunks of N bytes
// with a progress report.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "fire/FireClientConnect.h"

namespace tessaro::tools {

// True when `args` (the words after "file") form a file command.
bool FileCommandFits(const std::vector<std::string>& args);

// Runs the file command on a signed-in connection; returns the exit status.
// `terminal`: `out` is a terminal, so progress redraws one line.
int RunFileCommand(TFireConnection& connection, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err, bool terminal);

}  // namespace tessaro::tools
