#include "helpers/DialogHost.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/Mutex.h"

namespace tessaro {
namespace {

// The presenter of the process, set from the main thread and read by any.
struct TPresenterSlot {
    platform::TMutex Lock;
    TDialogPresenter Presenter GUARDED_BY(Lock);
};

TPresenterSlot& CurrentPresenter() {
    static TPresenterSlot slot;
    return slot;
}

// The line must stay one line whatever the message holds.
std::string EscapedField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string DialogKindName(std::string_view kind) {
    std::string name(kind);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

void SetDialogPresenter(TDialogPresenter presenter) {
    TPresenterSlot& slot = CurrentPresenter();
    const platform::TMutexLock lock(slot.Lock);
    slot.Presenter = std::move(presenter);
}

int PresentDialog(const TDialogRequest& request) {
    TDialogPresenter presenter;
    {
        // A copy: a dialog may stay open for long, and the presenter may be
        // replaced meanwhile.
        TPresenterSlot& slot = CurrentPresenter();
        const platform::TMutexLock lock(slot.Lock);
        presenter = slot.Presenter;
    }
    return presenter ? presenter(request) : PrintDialog(request);
}

int SystemDialogResult(TDialogButton pressed) {
    switch (pressed) {
        case TDialogButton::Ok:
        case TDialogButton::Yes:
            return 1;
        case TDialogButton::Cancel:
            return 0;
        case TDialogButton::No:
            return 2;
    }
    return 0;
}

int PrintDialog(const TDialogRequest& request) {
    const std::string line = EscapedField(request.Kind) + "\t" + EscapedField(request.Title) +
                             "\t" + EscapedField(request.Message) + "\n";
    // One write, so that lines of dialogs on several threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Every kind's first button is OK or Yes.
    return request.Variant == TDialogVariant::System ? SystemDialogResult(TDialogButton::Ok)
                                                     : kModalResultOk;
}

}  // namespace tessaro
