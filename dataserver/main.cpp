// tessaro-dataserver: runs the reference data server until SIGINT or SIGTERM.
#include <pthread.h>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataserver/AddOrder.h"
#include "dataserver/DataServer.h"
#include "dataserver/DemoOrders.h"
#include "dataserver/UpdatePublish.h"
#include "dataserver/UpdateService.h"
#include "platform/MemoryTuning.h"

namespace {

using namespace tessaro::dataserver;

// Matches whole arguments only, so a flag with a value attached, such as "--publish=x", does not
// count as present.
bool Has(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// --new-update-key FILE: the secret key goes to FILE, the public key to stdout.
int NewUpdateKey(const std::vector<std::string>& args) {
    // Any "--new-update-key" routes here, so any argument besides the flag and one FILE after it
    // is a usage error (exit 2); a failure while writing the key exits 1.
    if (args.size() != 2 || args[0] != "--new-update-key") {
        std::cerr << "usage: tessaro-dataserver --new-update-key FILE\n";
        return 2;
    }
    try {
        std::cout << WriteNewUpdateKey(args[1]) << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// --add-order: the order's GRID goes to stdout.
int AddOrderCommandLine(const std::vector<std::string>& args) {
    AddOrderCommand command;
    try {
        // Only std::invalid_argument from parsing counts as a usage error (exit 2 with the usage
        // text); anything AddOrder throws later exits 1.
        command = ParseAddOrderArguments(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n" << ServerUsage();
        return 2;
    }
    try {
        std::cout << AddOrder(command) << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int Publish(const std::vector<std::string>& args) {
    PublishCommand command;
    try {
        command = ParsePublishArguments(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n" << ServerUsage();
        return 2;
    }
    try {
        // On success the app id and version are printed; any exception from publishing exits 1
        // without output on stdout.
        PublishRelease(command.releases, command.info, command.from);
    } catch (const std::exception& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n";
        return 1;
    }
    std::cout << "published " << command.info.appId << " " << command.info.appVer << std::endl;
    return 0;
}

// The demo serves the program it runs beside as its release; a server
// without that program still serves everything else.
void PublishDemo(const ServerSettings& settings) {
    if (!settings.demoData || settings.releasesFolder.empty() ||
        settings.demoReleaseProgram.empty()) {
        return;
    }
    // A failure here only warns: the server below still starts, just without a demo release.
    try {
        PublishDemoRelease(settings.releasesFolder, settings.demoReleaseProgram);
    } catch (const std::exception& e) {
        std::cerr << "tessaro-dataserver: warning: no demo release: " << e.what() << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    tessaro::platform::KeepFreedMemoryForReuse();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The three commands are checked in this order and each returns without starting the server,
    // so "--new-update-key" wins over "--publish", which wins over "--add-order".
    if (Has(args, "--new-update-key")) {
        return NewUpdateKey(args);
    }
    if (Has(args, "--publish")) {
        return Publish(args);
    }
    if (Has(args, "--add-order")) {
        return AddOrderCommandLine(args);
    }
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
    // Blocked before the server is built or started, so every thread it creates inherits the mask
    // and SIGINT or SIGTERM can only reach the sigwait below, never end a worker thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Ignored so that writing to a connection the peer has closed fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        ServerSettings settings = ParseServerArguments(args);
        CompleteDemoFolders(settings);
        PublishDemo(settings);
        DataServer server(settings);
        std::unique_ptr<DemoOrderRemoval> demoRemoval;
        // Demo orders are seeded before Start, so the first request already sees them.
        if (settings.demoData) {
            SeedDemoOrders(server);
            demoRemoval = std::make_unique<DemoOrderRemoval>(server);
        }
        server.Start();
        const int port = server.Port();
        std::cout << "tessaro-dataserver listening on " << server.Settings().listenAddress << ":"
                  << port << ", database " << server.Settings().databasePath << std::endl;
        int received = 0;
        // Blocks until SIGINT or SIGTERM arrives; `received` holds its number, for example 2 for
        // SIGINT on Linux.
        sigwait(&stopSignals, &received);
        std::cout << "tessaro-dataserver stopping (signal " << received << ")" << std::endl;
        // The demo removal is dropped before the server it was made with is stopped.
        demoRemoval.reset();
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "tessaro-dataserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
