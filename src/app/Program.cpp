/*
 * Parses the command line and builds the program's parts, wiring them to each other through setup
 * structs of callbacks filled in during construction, so each part can reach only what was built
 * before it. Timer ticks from other threads are posted to the dispatcher's main thread and checked
 * against the shared FAlive flag, which the destructor clears first. The update component's status
 * and problems go to a state label, standard error and mutex-guarded strings that StatusSnapshot
 * reads from any thread. Start must follow the constructor, since it creates the log that the
 * timers' failure handlers write to.
 */
#include "app/Program.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/AsciiText.h"
#include "platform/ProtectedText.h"
#include "platform/SoundPlayer.h"
#include "platform/TextFormat.h"
#include "platform/XdgFolders.h"
#include "runtime/Pause.h"

namespace tessaro {
namespace {

// An empty folder stays empty, so callers can still tell that no folder was given.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

void Warn(const std::string& message) {
    std::fprintf(stderr, "tessaro: %s\n", message.c_str());
}

std::string SettingsFolderOf(const TProgramOptions& options) {
    // An empty option means the default settings folder found from the program's folder; a given
    // folder gets a trailing slash so that file names can be appended directly.
    return options.SettingsFolder.empty() ? platform::SettingsFolder(platform::ProgramFolder())
                                          : WithSlash(options.SettingsFolder);
}

std::string ProgramIniPath(const TProgramOptions& options) {
    return SettingsFolderOf(options) + kProgramIniName;
}

TMaindbSetup DataModuleSetup(const TProgramOptions& options) {
    TMaindbSetup setup;
    setup.ProgramFolder = platform::ProgramFolder();
    setup.SettingsFolder = SettingsFolderOf(options);
    setup.HomeFolder = platform::HomeFolder();
    setup.ProtectionKeyPath = platform::DefaultProtectionKeyPath();
    // The deploy settings come from the chosen settings folder, so --settings-dir also changes the
    // tick, URLs and limits used below.
    setup.Deploy = ReadDeploySettings(setup.SettingsFolder + kDeployIniName);
    // The log is created later and stopped at first; standard error reaches
    // the terminal or the session's journal.
    setup.Warn = Warn;
    return setup;
}

}  // namespace

std::optional<TProgramOptions> ParseProgramArguments(const std::vector<std::string>& args,
                                                     std::string& error) {
    TProgramOptions options;
    options.Arguments = args;
    // Only an exact "-n1" in the first place counts; "-n1" anywhere else is ignored like any other
    // argument without "--".
    options.AllowSecondInstance = !args.empty() && args[0] == kSecondInstanceArgument;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        if (arg == "--headless") {
            options.Headless = true;
        } else if (arg == "--status") {
            options.Status = true;
        } else if (arg == "--debug-log") {
            options.DebugLog = true;
        } else if (arg == "--settings-dir") {
            // Both "--settings-dir" as the last argument and "--settings-dir" followed by an empty
            // string fail here, before any later argument is read.
            if (k + 1 == args.size() || args[k + 1].empty()) {
                error = "--settings-dir needs a folder";
                return std::nullopt;
            }
            // The pre-increment consumes the value, so "--settings-dir --headless" takes
            // "--headless" as the folder and does not set Headless.
            options.SettingsFolder = args[++k];
        } else if (arg.starts_with("--")) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    return options;
}

std::vector<std::string> AutostartCommand(const TProgramOptions& options,
                                          const std::string& programFile) {
    std::vector<std::string> command = {programFile};
    if (options.Headless) {
        command.emplace_back("--headless");
    }
    if (options.DebugLog) {
        command.emplace_back("--debug-log");
    }
    if (!options.SettingsFolder.empty()) {
        // The error_code form of absolute does not throw; if it fails, the folder is passed on
        // exactly as given.
        std::error_code error;
        const std::filesystem::path folder =
            std::filesystem::absolute(options.SettingsFolder, error);
        command.emplace_back("--settings-dir");
        // lexically_normal drops "." and resolves ".." as text, e.g. "./cfg" run from /home/u
        // becomes "/home/u/cfg".
        command.push_back(error ? options.SettingsFolder : folder.lexically_normal().string());
    }
    return command;
}

std::string ProgramUsage() {
    return "usage: tessaro [-n1] [--headless] [--debug-log] [--settings-dir FOLDER]\n"
           "       tessaro --status\n";
}

TProgram::TProgram(const TProgramOptions& options, platform::TMainThreadDispatcher& dispatcher,
                   TProgramViews views)
    : FHeadless(options.Headless),
      FDebugLog(options.DebugLog),
      FViews(std::move(views)),
      FStartAtLogOnCommand(AutostartCommand(options, platform::ProgramFile())),
      Maindb(DataModuleSetup(options)),
      State(dispatcher),
      Control(ProgramIniPath(options)),
      UDown1(UpdateHost(options)),
      DownFile(Maindb, DownFileSetup(dispatcher)),
      Main(Maindb, State, MainParts(), MainSetup()) {
    const int tick = Maindb.Deploy().TickMilliseconds;
    // The constant is divided by 1000 before it is multiplied, so it is scaled to the tick length:
    // with a constant of 5000 and a 200 ms tick, the interval is 5 * 200 = 1000 ms.
    DownFileTimer1.SetInterval(static_cast<unsigned>(TDownFile::kTimer1IntervalMs / 1000 * tick));
    // The timer fires off the main thread; the tick is posted to the dispatcher, and the copied
    // FAlive pointer lets a tick that is still queued after destruction do nothing instead of
    // using a destroyed this.
    DownFileTimer1.SetOnTimer([this, &dispatcher, alive = FAlive](TFireTimer&) {
        dispatcher.Post([this, alive] {
            if (*alive) {
                DownFile.Timer1Timer();
            }
        });
    });
    ArrivalNoticeTimer.SetInterval(1000);
    ArrivalNoticeTimer.SetOnTimer([this, &dispatcher, alive = FAlive](TFireTimer&) {
        dispatcher.Post([this, alive] {
            if (!*alive) {
                return;
            }
            // Due yields a notice only when a group of arrivals is complete; without a Notify view
            // the notice is still taken and then dropped.
            if (auto notice = Control.Notices.Due(TArrivalNotices::Clock::now());
                notice && FViews.Notify) {
                FViews.Notify(*notice);
            }
        });
    });
    ArrivalNoticeTimer.SetEnabled(true);
    UDown1.AppID = kUpdateAppID;
    UDown1.InfoFileURL = Maindb.Deploy().UpdateUrl;
    UDown1.IsRestartAfterUpdate = true;
    UDown1.IsJustUpdate = Maindb.CurCompany.Get().IsJustUpdate;
    UDown1.OnStatus = [this](TUDown&, TStatusMsgType, const std::string& text) {
        ShowUpdateStatus(text);
    };
    UDown1.OnProgress = [this](const void*, int position, int maximum, float) {
        ShowProgress(position, maximum);
    };
    // The KEY box shows and sends its text in upper case; without a window
    // the stored account goes through the same.
    const TCompany company = Maindb.CurCompany.Get();
    State.SetAccountBoxes({company.ComBH, platform::UpperAscii(company.Key)});
    // Last in the constructor, because the server's callback calls StatusSnapshot, which reads
    // every member above.
    StartStatusServer();
}

// A second instance (-n1) finds the socket taken and goes without one.
void TProgram::StartStatusServer() {
    const std::string path = platform::DefaultStatusSocketPath();
    // An empty path means there is no runtime folder, so no socket is made and the program runs
    // without one.
    if (path.empty()) {
        Warn("XDG_RUNTIME_DIR is not set: tessaro --status cannot reach this instance");
        return;
    }
    auto server = std::make_unique<platform::TStatusServer>(
        path, [this] { return FormatStatus(StatusSnapshot()); });
    std::string error;
    // On failure the server is dropped and FStatusServer stays null, so the destructor has nothing
    // to stop.
    if (!server->Start(error)) {
        Warn("status socket: " + error);
        return;
    }
    FStatusServer = std::move(server);
}

TStatusSnapshot TProgram::StatusSnapshot() const {
    const auto now = TReceptionPause::Clock::now();
    TStatusSnapshot snapshot;
    snapshot.Verified = State.Logined();
    snapshot.Company = Maindb.CurCompany.Get().CName;
    snapshot.Paused = Control.Pause.Paused(now);
    snapshot.PausedUntil = Control.Pause.UntilText(now);
    for (const TOrderProgress& order : Control.Progress.Orders(TDownProgress::Clock::now())) {
        TOrderProgressLine line;
        line.GRID = order.GRID;
        line.Name = order.Name;
        line.Part = order.Part;
        line.Parts = order.Parts;
        line.Bytes = order.PartBytes;
        line.Total = order.PartTotal;
        line.BytesPerSecond = order.BytesPerSecond;
        snapshot.Orders.push_back(std::move(line));
    }
    snapshot.LastListTime = DownFile.LastListTime();
    snapshot.LastError = DownFile.LastError();
    // Only the two update texts need the lock; the other parts' getters are called without it.
    platform::TMutexLock guard(FUpdateLock);
    snapshot.UpdateStatus = FUpdateStatus;
    snapshot.UpdateProblem = FUpdateProblem;
    return snapshot;
}

void TProgram::ShowUpdateStatus(const std::string& text) {
    State.SetLabel(TStateLabel::Label6, text);
    // find_first_not_of also returns npos for an empty string, so both an empty text and an
    // all-space text update only the label and keep the last real status for the report.
    if (text.find_first_not_of(' ') == std::string::npos) {
        return;  // the blank that clears the label between the walk's texts
    }
    platform::TMutexLock guard(FUpdateLock);
    FUpdateStatus = text;
}

// A refusal or failure of the update is seen at once: the label (and the
// tray's hint, or a line of the console), standard error and the status
// report, besides the debug log, which reaches its file only every 10 s.
void TProgram::ShowUpdateProblem(const std::string& line) {
    Main.WriteLog(line);
    Warn(line);
    State.SetLabel(TStateLabel::Label6, line);
    platform::TMutexLock guard(FUpdateLock);
    // The problem is stored with its local time ("%Y-%m-%d %H:%M:%S" then a space), so the status
    // report shows when it happened.
    FUpdateProblem =
        platform::LocalTimeText(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + " " + line;
}

// These lambdas capture this and are only stored; Main calls them later, when every member they
// use, including Main itself, has been constructed.
TMainParts TProgram::MainParts() {
    TMainParts parts;
    parts.LoginConfig = [this] { return Main.LoginConfig(); };
    parts.CheckUpdate = [this] { UDown1.CheckUpdate(""); };
    parts.UpdateRetryDue = [this] { return UDown1.ClaimDueRetry(); };
    parts.GetBaiduToken = [this] { Main.GetBaiduToken(); };
    parts.DownFileTest = [this] { DownFile.DownFileTest(); };
    parts.DownFileRestartAll = [this] { DownFile.DownFileRestartAll(); };
    parts.SetDownFileHeading = [this](const std::string& text) { DownFile.SetLabel9(text); };
    parts.DeleteWsyw = [this] { Maindb.DeleteWsyw(); };
    parts.PauseText = [this] { return Control.Pause.Text(TReceptionPause::Clock::now()); };
    parts.ReportVersion = [this] {
        UDown1.PostData(UDown1.InfoFileURL,
                        VersionReportText(Maindb.CurCompany.Get().ComID, UDown1.AppVer()), nullptr);
    };
    return parts;
}

TMainSetup TProgram::MainSetup() {
    TMainSetup setup;
    // Read while Main is being built, which works because UDown1 is declared, and so constructed,
    // before Main.
    setup.AppVer = UDown1.AppVer();
    setup.TickPause =
        std::make_shared<TSteadyPause>(std::chrono::milliseconds(Maindb.Deploy().TickMilliseconds));
    setup.TokenUrl = Maindb.Deploy().TokenUrl;
    setup.GetData = [this](const std::string& url) { return UDown1.GetData(url); };
    return setup;
}

TProgram::~TProgram() {
    *FAlive = false;
    ArrivalNoticeTimer.SetEnabled(false);
    // DownFileTimer1 is declared before Main and destroyed after it, so its failure handler, which
    // writes through Main, must not run once Main is gone.
    DownFileTimer1.SetEnabled(false);
    // DownFileTimer1 outlives Main, which its failures are logged through.
    ArrivalNoticeTimer.SetOnFailure({});
    DownFileTimer1.SetOnFailure({});
    // Stops an update download under way before the members it reports to are destroyed.
    UDown1.CancelDown();
    // Main, which the workers log through, goes before DownFile.
    DownFile.StopWorkers();
}

TDownFileSetup TProgram::DownFileSetup(platform::TMainThreadDispatcher& dispatcher) {
    TDownFileSetup setup;
    // The company URL gets a trailing slash so file names can be joined to it.
    setup.FileWebUrl = WithSlash(Maindb.CurCompany.Get().Url);
    setup.CloudDiskUrl = Maindb.Deploy().CloudDiskUrl;
    setup.SoundFile = platform::ProgramFolder() + "Tada.wav";
    setup.SetLabel6 = [this](const std::string& text) {
        State.SetLabel(TStateLabel::Label6, text);
    };
    setup.SetIsNoResponse = [this] { State.SetIsNoResponse(true); };
    setup.BaiduToken = [this] { return State.BaiduToken(); };
    setup.Log = [this](const std::string& line) { Main.WriteLog(line); };
    setup.PlaySound = platform::PlayWaveAsync;
    // DownFileTimer1 is not constructed yet when this setup is made; the lambda only uses it
    // later, when DownFile switches the timer.
    setup.Timer1Changed = [this](bool enabled) { DownFileTimer1.SetEnabled(enabled); };
    setup.MaxParallelOrders = Maindb.Deploy().MaxParallelOrders;
    // FAlive is read when called: it is made after the download window.
    setup.DispatchSoon = [this, &dispatcher] {
        dispatcher.Post([this, alive = FAlive] {
            if (*alive) {
                DownFile.Timer1Timer();
            }
        });
    };
    // Scaled like the timer interval: the default timeout is divided by 1000, then multiplied by
    // the tick, so it grows and shrinks with the tick length.
    setup.ResponseTimeoutMs = setup.ResponseTimeoutMs / 1000 * Maindb.Deploy().TickMilliseconds;
    // The cast to 64 bits comes before the shift, so e.g. 8 MB becomes 8 << 20 = 8388608 bytes
    // with no int overflow.
    setup.MaxPartBytes = static_cast<std::uint64_t>(Maindb.Deploy().MaxPartMB) << 20;
    setup.Paused = [this] { return Control.Pause.Paused(TReceptionPause::Clock::now()); };
    setup.OrderReceived = [this](const std::string&, const std::string& file) {
        // Only the file name, without its folder, goes into the arrival notice.
        Control.Notices.Add(std::filesystem::path(file).filename().string(),
                            TArrivalNotices::Clock::now());
    };
    // Raw pointers into Control; Control is declared before DownFile, so it outlives DownFile.
    setup.Progress = &Control.Progress;
    setup.SpeedLimit = &Control.SpeedLimit;
    return setup;
}

TUDownHost TProgram::UpdateHost(const TProgramOptions& options) {
    TUDownHost host;
    host.ProgramArgs = options.Arguments;
    host.UpdatePublicKey = Maindb.Deploy().UpdatePublicKey;
    host.MessageBox = [this](const std::string& text, const std::string& caption, TUDownBox kind) {
        // Without a view, as in the headless program, the box is written to standard error and the
        // call returns at once.
        if (FViews.MessageBox) {
            FViews.MessageBox(text, caption, kind);
        } else {
            Warn(caption + ": " + text);
        }
    };
    host.Log = [this](const std::string& line) { ShowUpdateProblem(line); };
    // A skipped or failed check is tried again after 60 ticks: a minute at
    // the usual tick.
    host.RetryInterval = std::chrono::milliseconds(60 * Maindb.Deploy().TickMilliseconds);
    host.EndProcess = [this] {
        // _Exit skips destructors and atexit handlers, so the log and every C stream are flushed
        // by hand first, or buffered lines would be lost.
        Main.Log().FlushAll();
        std::fflush(nullptr);
        std::_Exit(0);
    };
    host.Terminate = [this] {
        // With no Quit view, a request to terminate does nothing.
        if (FViews.Quit) {
            FViews.Quit();
        }
    };
    return host;
}

void TProgram::Start() {
    Main.FormCreate();
    // Only now, as the log is made by FormCreate.
    for (TFireTimer* timer : {&DownFileTimer1, &ArrivalNoticeTimer}) {
        // Installed only after FormCreate: before that, Main has no log to write to.
        timer->SetOnFailure([this](const std::string& line) { Main.WriteLog(line); });
    }
    if (FDebugLog) {
        Main.Log().Star();
    }
}

void TProgram::ReceiveNow() {
    Main.ReceiveNow();
}

void TProgram::PauseReceiving(bool forAWhile) {
    if (forAWhile) {
        // A timed pause ends on its own at now plus kPauseForAWhile; the other form lasts until
        // ResumeReceiving.
        Control.Pause.Pause(TReceptionPause::Clock::now() + TReceptionControl::kPauseForAWhile);
    } else {
        Control.Pause.Pause();
    }
    ShowPauseState();
}

void TProgram::ResumeReceiving() {
    Control.Pause.Resume();
    ShowPauseState();
}

void TProgram::SetNetworkMetered(bool metered) {
    Control.Pause.SetMetered(metered);
    ShowPauseState();
}

// The labels say so at once; once receiving again, the list is looked at
// without waiting for the next 30-tick mark.
void TProgram::ShowPauseState() {
    const std::string paused = Control.Pause.Text(TReceptionPause::Clock::now());
    // An empty pause text means receiving is not paused, so the resumed message is shown and
    // logged, and the list is checked at once.
    State.SetLabel(TStateLabel::Label6, paused.empty() ? "接收已恢复" : paused);
    Main.WriteLog(paused.empty() ? "接收已恢复" : paused);
    if (paused.empty()) {
        Main.ReceiveNow();
    }
}

std::string TProgram::ReceivedFolder() const {
    return Maindb.CurCompany.Get().FilePath;
}

// The console shows a download's progress in steps of a tenth; the window
// shows the walk's status texts only.
void TProgram::ShowProgress(int position, int maximum) {
    // Only the headless program prints progress; the window shows the status texts it gets through
    // OnStatus.
    if (!FHeadless) {
        return;
    }
    const auto done = static_cast<std::uint32_t>(position);
    const auto total = static_cast<std::uint32_t>(maximum);
    // A zero total resets the step, so the next download prints its first line again.
    if (total == 0) {
        FShownPercent = -1;
        return;
    }
    // The product is taken in 64 bits: 4,000,000,000 done times 100 would overflow 32 bits. For
    // example, 350 of 1000 gives 35.
    const int percent = static_cast<int>(std::uint64_t{done} * 100 / total);
    // The >= 0 test matters because -1 / 10 is 0 in C++, so a first 5% would otherwise look
    // already shown. With 35 shown, 39 is skipped (both 3) and 40 prints.
    if (percent / 10 == FShownPercent / 10 && FShownPercent >= 0) {
        return;
    }
    FShownPercent = percent;
    std::printf("UDown1\t%u/%u (%d%%)\n", done, total, percent);
    // Flushed at once so that a pipe or the journal sees each line when it is printed.
    std::fflush(stdout);
}

}  // namespace tessaro
