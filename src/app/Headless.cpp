#include "app/Headless.h"

#include <cstdio>
#include <string>

#include "platform/MainThreadDispatcher.h"

namespace tessaro {
namespace {

void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);  // a reader of the pipe sees each change at once
}

void PrintLabel(TStateLabel label, const std::string& text) {
    PrintLine(std::string(LabelName(label)) + "\t" + text + "\n");
}

}  // namespace

int RunHeadless(const TProgramOptions& options, TStopSignals& stopSignals) {
    platform::TQueueDispatcher dispatcher;
    stopSignals.Start([&dispatcher] { dispatcher.Quit(); });
    // A message of the update component is a line on standard error; nobody
    // could answer a box.
    TProgramViews views;
    views.MessageBox = [](const std::string& text, const std::string& caption, TUDownBox) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    };
    views.Quit = [&dispatcher] { dispatcher.Quit(); };
    // No desktop to notify: arrivals are a line like the labels' changes.
    views.Notify = [](const TArrivalNotice& notice) {
        PrintLine("Notice\t" + NoticeLine(notice) + "\n");
    };
    TProgram program(options, dispatcher, std::move(views));
    program.State.SetObserver(PrintLabel);
    program.Start();
    dispatcher.Run();
    stopSignals.Finish();
    return 0;
}

}  // namespace tessaro
