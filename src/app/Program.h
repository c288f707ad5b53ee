// The program's process-wide objects in their start order, and its command
// line. Shared by the window program and the headless one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ArrivalNotices.h"
#include "app/MainState.h"
#include "app/Mainu.h"
#include "app/ReceptionControl.h"
#include "app/StatusReport.h"
#include "platform/MainThreadDispatcher.h"
#include "platform/Mutex.h"
#include "platform/StatusSocket.h"
#include "reception/DownFileu.h"
#include "reception/Maindbu.h"
#include "runtime/FireTimer.h"
#include "update/UDownu.h"

namespace tessaro {

inline constexpr char kInstanceName[] = "Tessaro";
inline constexpr char kAlreadyRunningText[] = "Tessaro已经在运行，请查看任务栏右侧图标！";
// A first argument of exactly this lets a second instance run.
inline constexpr char kSecondInstanceArgument[] = "-n1";
// The program's id at the update service.
inline constexpr char kUpdateAppID[] = "150507";

struct TProgramOptions {
    bool AllowSecondInstance = false;
    bool Headless = false;
    // The debug log runs from the start, as if its box were ticked (the
    // user service asks for it: nobody can tick a box there).
    bool DebugLog = false;
    bool Status = false;                 // --status: print the running instance's status and exit
    std::string SettingsFolder;          // empty: beside the program, see platform::SettingsFolder
    std::vector<std::string> Arguments;  // as given, to start the program again after an update
};

// Reads the arguments after the program name. Other arguments that do not
// begin with "--" are ignored, as they always were; an unknown "--" option
// or a missing value gives nothing and the reason in `error`.
std::optional<TProgramOptions> ParseProgramArguments(const std::vector<std::string>& args,
                                                     std::string& error);
std::string ProgramUsage();

// The command a start at log-on runs: `programFile` with the options that
// choose how it runs (its settings folder, made absolute, as a log-on has
// another working folder; the debug log; headless). "-n1" belongs to the
// start right after an update only, and --status to a terminal.
std::vector<std::string> AutostartCommand(const TProgramOptions& options,
                                          const std::string& programFile);

// How the program shows what the update component has to say; the window
// program and the headless one each give their own.
struct TProgramViews {
    std::function<void(const std::string& text, const std::string& caption, TUDownBox kind)>
        MessageBox;
    // Ends the program normally, from any thread.
    std::function<void()> Quit;
    // Orders have arrived (on the main thread, grouped).
    std::function<void(const TArrivalNotice& notice)> Notify;
};

class TProgram {
    // First, as the members below use them once they run.
    const bool FHeadless;
    const bool FDebugLog;
    TProgramViews FViews;
    const std::vector<std::string> FStartAtLogOnCommand;
    int FShownPercent = -1;  // of the download under way, on the walk's thread
    // What the update component last said, for the status report: its walk's
    // status text, and its last refusal or failure with the time.
    mutable platform::TMutex FUpdateLock;
    std::string FUpdateStatus GUARDED_BY(FUpdateLock);
    std::string FUpdateProblem GUARDED_BY(FUpdateLock);

  public:
    // Creates the data module (settings, first connection), the update
    // component and the main window's work; FormCreate is left to the
    // caller, once its view listens.
    TProgram(const TProgramOptions& options, platform::TMainThreadDispatcher& dispatcher,
             TProgramViews views);
    // A download of the update check under way stops at its next block.
    ~TProgram();

    TMaindb Maindb;
    TMainState State;
    // Before the download window, whose workers report to it.
    TReceptionControl Control;
    TUDown UDown1;
    TDownFile DownFile;
    // The download window's Timer1: every 5 s while the dispatcher runs, its
    // tick is handed to the main thread. Declared before Main, so that it
    // outlives the ticks of the polling cycle, which switch it on.
    TFireTimer DownFileTimer1;
    TMain Main;
    // Every second: hands a closed group of arrivals to the view.
    TFireTimer ArrivalNoticeTimer;

    // FormCreate, then the debug log when asked for.
    void Start();

    // What the autostart entry runs.
    const std::vector<std::string>& StartAtLogOnCommand() const { return FStartAtLogOnCommand; }

    // The tray's actions. Receive now: the next tick looks at the list.
    void ReceiveNow();
    // Pauses until resumed, or for TReceptionControl::kPauseForAWhile.
    void PauseReceiving(bool forAWhile);
    void ResumeReceiving();
    // The platform reports the network as metered or not.
    void SetNetworkMetered(bool metered);
    // The received files' folder (the company's Filepath).
    std::string ReceivedFolder() const;
    // What `tessaro --status` prints; safe from any thread.
    TStatusSnapshot StatusSnapshot() const;

  private:
    void ShowPauseState();
    TUDownHost UpdateHost(const TProgramOptions& options);
    TMainParts MainParts();
    TMainSetup MainSetup();
    TDownFileSetup DownFileSetup(platform::TMainThreadDispatcher& dispatcher);

    // Cleared when the program ends: a dispatcher tick still queued for the
    // main thread then does nothing.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
    void ShowProgress(int position, int maximum);
    void ShowUpdateStatus(const std::string& text) EXCLUDES(FUpdateLock);
    void ShowUpdateProblem(const std::string& line) EXCLUDES(FUpdateLock);
    void StartStatusServer();
    // Last, so that it stops answering before anything it reads is gone.
    std::unique_ptr<platform::TStatusServer> FStatusServer;
};

}  // namespace tessaro
