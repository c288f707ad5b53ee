// Starts programs that outlive the caller: the update's replacement script
// and the main program of an update. The new process runs in a session of
// its own (no terminal, no stop signal of ours reaches it), with standard
// input and output on /dev/null, and is never waited for: an intermediate
// child exits at once, so no zombie is left behind.
#pragma once

#include <string>
#include <vector>

namespace tessaro::platform {

struct TSpawnRequest {
    std::string program;            // path of the file to run
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program's path
    std::string workingFolder;      // empty: the caller's
};

// Empty when the program has been started (its exec succeeded); otherwise
// the reason it could not be.
std::string SpawnDetached(const TSpawnRequest& request);

}  // namespace tessaro::platform
