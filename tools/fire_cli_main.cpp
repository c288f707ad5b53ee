/*
 * Passes the arguments after the program name and the standard streams to RunFireCli, returning
 * its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "platform/MemoryTuning.h"
#include "tools/FireCli.h"

int main(int argc, char** argv) {
    tessaro::platform::KeepFreedMemoryForReuse();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return tessaro::tools::RunFireCli(args, std::cin, std::cout, std::cerr);
}
