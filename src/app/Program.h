// The program's process-wide objects in their start order, and its command
// line. Shared by the window program and the headless one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/MainState.h"
#include "app/Mainu.h"
#include "platform/MainThreadDispatcher.h"
#include "reception/Maindbu.h"

namespace tessaro {

inline constexpr char kInstanceName[] = "Tessaro";
inline constexpr char kAlreadyRunningText[] = "Tessaro已经在运行，请查看任务栏右侧图标！";
// A first argument of exactly this lets a second instance run.
inline constexpr char kSecondInstanceArgument[] = "-n1";

struct TProgramOptions {
    bool AllowSecondInstance = false;
    bool Headless = false;
    std::string SettingsFolder;  // empty: beside the program, see platform::SettingsFolder
};

// Reads the arguments after the program name. Other arguments that do not
// begin with "--" are ignored, as they always were; an unknown "--" option
// or a missing value gives nothing and the reason in `error`.
std::optional<TProgramOptions> ParseProgramArguments(const std::vector<std::string>& args,
                                                     std::string& error);
std::string ProgramUsage();

class TProgram {
  public:
    // Creates the data module (settings, first connection) and the main
    // window's work; FormCreate is left to the caller, once its view listens.
    TProgram(const TProgramOptions& options, platform::TMainThreadDispatcher& dispatcher);

    TMaindb Maindb;
    TMainState State;
    TMain Main;
};

}  // namespace tessaro
