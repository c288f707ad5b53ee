// fire-cli: the client library on the command line, for administrators who
// check a data server, and for tests and benchmarks.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tessaro::tools {

// Runs one fire-cli command line (without the program name); returns the exit
// status. Replies go to `out`, error texts to `err`; `in` serves a BODY of "-".
int RunFireCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace tessaro::tools
