#include "app/Program.h"

#include <cstdio>

#include "platform/ProtectedText.h"
#include "platform/XdgFolders.h"

namespace tessaro {
namespace {

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

TMaindbSetup DataModuleSetup(const TProgramOptions& options) {
    TMaindbSetup setup;
    setup.ProgramFolder = platform::ProgramFolder();
    setup.SettingsFolder = options.SettingsFolder.empty()
                               ? platform::SettingsFolder(setup.ProgramFolder)
                               : WithSlash(options.SettingsFolder);
    setup.HomeFolder = platform::HomeFolder();
    setup.ProtectionKeyPath = platform::DefaultProtectionKeyPath();
    setup.Deploy = ReadDeploySettings(setup.SettingsFolder + kDeployIniName);
    // The log is created later and stopped at first; standard error reaches
    // the terminal or the session's journal.
    setup.Warn = [](const std::string& message) {
        std::fprintf(stderr, "tessaro: %s\n", message.c_str());
    };
    return setup;
}

TMainSetup MainSetup() {
    TMainSetup setup;
    setup.AppVer = ProgramAppVer();
    return setup;
}

}  // namespace

std::optional<TProgramOptions> ParseProgramArguments(const std::vector<std::string>& args,
                                                     std::string& error) {
    TProgramOptions options;
    options.AllowSecondInstance = !args.empty() && args[0] == kSecondInstanceArgument;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        if (arg == "--headless") {
            options.Headless = true;
        } else if (arg == "--settings-dir") {
            if (k + 1 == args.size() || args[k + 1].empty()) {
                error = "--settings-dir needs a folder";
                return std::nullopt;
            }
            options.SettingsFolder = args[++k];
        } else if (arg.starts_with("--")) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    return options;
}

std::string ProgramUsage() {
    return "usage: tessaro [-n1] [--headless] [--settings-dir FOLDER]\n";
}

TProgram::TProgram(const TProgramOptions& options, platform::TMainThreadDispatcher& dispatcher)
    : Maindb(DataModuleSetup(options)),
      State(dispatcher),
      Main(Maindb, State, TMainParts{}, MainSetup()) {}

}  // namespace tessaro
