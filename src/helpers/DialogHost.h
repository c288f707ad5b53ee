// The message dialogs of Hult and Zm, independent of any widget toolkit: a
// dialog is a request handed to the process-wide presenter. The window
// program installs one that shows real dialogs; without one (the headless
// program, tests) a dialog is one line on standard error and is answered
// with its default button.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The system message box (Hult) or the program's own styled form (Zm).
enum class TDialogVariant { System, Styled };

enum class TDialogIcon { Information, Warning, Error, Question };

// In the order they appear; the first one is the default button.
enum class TDialogButton { Ok, Cancel, Yes, No };

struct TDialogRequest {
    TDialogVariant Variant = TDialogVariant::System;
    std::string Kind;   // upper-cased, e.g. "YESNO"
    std::string Title;  // the default title already applied
    std::string Message;
    TDialogIcon Icon = TDialogIcon::Information;
    std::vector<TDialogButton> Buttons;
};

// Kinds are compared without regard to case; this is the form they are
// compared in (ASCII letters upper-cased).
std::string DialogKindName(std::string_view kind);

// The modal results of the styled form.
constexpr int kModalResultNone = 0;
constexpr int kModalResultOk = 1;
constexpr int kModalResultCancel = 2;

// Shows the request and waits for the answer. It returns, for the system
// variant, the result of the pressed button (SystemDialogResult); for the
// styled variant, the form's modal result.
using TDialogPresenter = std::function<int(const TDialogRequest&)>;

// Replaces the presenter (an empty one restores the standard-error default).
// Safe to call while other threads show dialogs: they finish with the one
// they started with.
void SetDialogPresenter(TDialogPresenter presenter);

// Shows the request with the current presenter; callable from any thread.
int PresentDialog(const TDialogRequest& request);

// The system box's answer for a pressed button: OK and Yes 1, Cancel 0, No 2.
int SystemDialogResult(TDialogButton pressed);

// The default presenter: writes "KIND<tab>Title<tab>Message" (tabs, line
// breaks and backslashes escaped as \t, \n, \r, \\) to standard error and
// answers with the default button, which is OK or Yes: the system result 1
// or the modal result 1.
int PrintDialog(const TDialogRequest& request);

}  // namespace tessaro
