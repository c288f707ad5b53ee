// tessaro: receives the company's orders; lives in the notification area.
// See README.md for the command line.
#include <QApplication>
#include <QMessageBox>
#include <QNetworkInformation>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Headless.h"
#include "app/MainWindow.h"
#include "app/Program.h"
#include "app/QtDialogs.h"
#include "app/QtDispatcher.h"
#include "app/StopSignals.h"
#include "platform/MemoryTuning.h"
#include "platform/SingleInstance.h"
#include "platform/StatusSocket.h"
#include "platform/XdgFolders.h"

namespace {

using tessaro::TProgramOptions;

// The box ends like the program does: a stop signal closes it.
int ShowAlreadyRunning(const TProgramOptions& options, tessaro::TStopSignals& stopSignals, int argc,
                       char** argv) {
    if (options.Headless) {
        std::fprintf(stderr, "%s\n", tessaro::kAlreadyRunningText);
        return 1;
    }
    QApplication app(argc, argv);
    QTranslator translator;
    tessaro::LoadQtTranslations(translator);
    QMessageBox box(QMessageBox::NoIcon, "Tessaro", tessaro::kAlreadyRunningText, QMessageBox::Ok);
    tessaro::TQtDispatcher dispatcher;
    stopSignals.Start(
        [&dispatcher, &box] { dispatcher.Post([&box] { box.done(QMessageBox::Ok); }); });
    box.exec();
    stopSignals.Finish();
    return 1;
}

// --status: asks the running instance through its status socket; needs no
// display, no lock and no settings.
int PrintStatus() {
    std::string error;
    const auto text = tessaro::platform::QueryStatus(tessaro::platform::DefaultStatusSocketPath(),
                                                     std::chrono::seconds(3), error);
    if (!text) {
        std::fprintf(stderr, "tessaro --status: %s\n", error.c_str());
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
}

// Qt would abort without a display; say what to do instead.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// The update component's messages as boxes on the main thread; its walk may
// run on another.
tessaro::TProgramViews WindowViews(tessaro::TQtDispatcher& dispatcher) {
    tessaro::TProgramViews views;
    views.MessageBox = [&dispatcher](const std::string& text, const std::string& caption,
                                     tessaro::TUDownBox kind) {
        dispatcher.Post([text, caption, kind] {
            const QMessageBox::Icon icon = kind == tessaro::TUDownBox::Error ? QMessageBox::Critical
                                           : kind == tessaro::TUDownBox::Information
                                               ? QMessageBox::Information
                                               : QMessageBox::NoIcon;
            QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text),
                            QMessageBox::Ok);
            box.exec();
        });
    };
    views.Quit = [&dispatcher] { dispatcher.Post([] { QCoreApplication::exit(0); }); };
    return views;
}

// Reception pauses while the network is metered, where the platform tells
// (NetworkManager's backend); without such a backend nothing pauses.
void FollowMeteredNetwork(tessaro::TProgram& program) {
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Metered)) {
        return;
    }
    QNetworkInformation* information = QNetworkInformation::instance();
    if (information->isMetered()) {
        program.SetNetworkMetered(true);
    }
    QObject::connect(information, &QNetworkInformation::isMeteredChanged, information,
                     [&program](bool metered) { program.SetNetworkMetered(metered); });
}

int RunWindows(const TProgramOptions& options, tessaro::TStopSignals& stopSignals, int argc,
               char** argv) {
    QApplication app(argc, argv);
    QTranslator translator;
    tessaro::LoadQtTranslations(translator);
    QApplication::setApplicationName("Tessaro");
    QApplication::setQuitOnLastWindowClosed(false);
    tessaro::TQtDispatcher dispatcher;
    stopSignals.Start([&dispatcher] { dispatcher.Post([] { QCoreApplication::exit(0); }); });
    tessaro::TMainWindow* shownWindow = nullptr;
    tessaro::TProgramViews views = WindowViews(dispatcher);
    views.Notify = [&shownWindow](const tessaro::TArrivalNotice& notice) {
        if (shownWindow != nullptr) {
            shownWindow->ShowNotice(notice);
        }
    };
    tessaro::TProgram program(options, dispatcher, std::move(views));
    tessaro::TMainWindow window(program);
    shownWindow = &window;
    FollowMeteredNetwork(program);
    // Ends first, so that no thread of the program waits for a dialog once
    // the event loop has stopped.
    const tessaro::TQtDialogPresenter dialogPresenter;
    program.Start();
    window.ShowAtStart(QSystemTrayIcon::isSystemTrayAvailable());
    const int code = QApplication::exec();
    stopSignals.Finish();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's path is taken now, while /proc/self/exe still names this
    // program's file: an update may rename a newer one over it later.
    tessaro::platform::ProgramFile();
    tessaro::platform::KeepFreedMemoryForReuse();
    // A write beyond the file-size limit fails with EFBIG, which ends that
    // order's download; by default the signal would end the whole program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before any thread starts, so that every thread inherits the blocked signals.
    tessaro::TStopSignals stopSignals;
    std::string error;
    const auto options =
        tessaro::ParseProgramArguments(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tessaro: %s\n%s", error.c_str(), tessaro::ProgramUsage().c_str());
        return 2;
    }
    if (options->Status) {
        return PrintStatus();
    }
    if (!options->Headless && !HasDisplay()) {
        std::fprintf(stderr, "tessaro: no display; run it with --headless\n");
        return 2;
    }
    // Held until the process ends.
    const tessaro::platform::TSingleInstanceLock instanceLock(
        tessaro::platform::SingleInstanceLockPath(tessaro::kInstanceName));
    switch (instanceLock.Result()) {
        case tessaro::platform::TSingleInstanceLock::TResult::AlreadyHeld:
            if (!options->AllowSecondInstance) {
                return ShowAlreadyRunning(*options, stopSignals, argc, argv);
            }
            break;
        case tessaro::platform::TSingleInstanceLock::TResult::Failed:
            // Running twice is the lesser harm than not running at all.
            std::fprintf(stderr, "tessaro: no single-instance lock: %s\n",
                         instanceLock.Error().c_str());
            break;
        case tessaro::platform::TSingleInstanceLock::TResult::Acquired:
            break;
    }
    if (options->Headless) {
        return tessaro::RunHeadless(*options, stopSignals);
    }
    return RunWindows(*options, stopSignals, argc, argv);
}
