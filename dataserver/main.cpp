// tessaro-dataserver: runs the reference data server until SIGINT or SIGTERM.
#include <pthread.h>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "dataserver/DataServer.h"

int main(int argc, char** argv) {
    using namespace tessaro::dataserver;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << ServerUsage();
            return 0;
        }
        if (arg == "--secret") {
            std::cerr << "tessaro-dataserver: warning: --secret is visible to every user in the "
                         "process list; use --secret-file or FIRE_SECRET\n";
        }
    }
    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        DataServer server(ParseServerArguments(args));
        server.Start();
        const int port = server.Port();
        std::cout << "tessaro-dataserver listening on " << server.Settings().listenAddress << ":"
                  << port << ", database " << server.Settings().databasePath << std::endl;
        int received = 0;
        sigwait(&stopSignals, &received);
        std::cout << "tessaro-dataserver stopping (signal " << received << ")" << std::endl;
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
