// The message dialogs of Hult and Zm on Qt: the system variant as a
// QMessageBox, the styled one as TMessageForm, always on the GUI thread.
#pragma once

#include <QLocale>
#include <QTranslator>
#include <memory>

#include "helpers/DialogHost.h"

namespace tessaro {

// Installs Qt's own texts (the folder dialog's buttons, a message box's
// "OK") for `locale` from Qt's translations (Debian qt6-translations-l10n);
// false, and English stays, when they are missing. The translator must
// outlive the dialogs.
bool LoadQtTranslations(QTranslator& translator, const QLocale& locale = QLocale::system());

// A modal message box owned by the application; returns the result of the
// pressed button (SystemDialogResult), 0 when it closed without one.
int ShowSystemDialog(const TDialogRequest& request);

// The styled form, modal; returns its modal result.
int ShowStyledDialog(const TDialogRequest& request);

// Makes Qt dialogs the presenter while it lives: either variant, shown on
// the GUI thread; a caller on another thread waits there until the dialog is
// answered, or until this object ends (then with 0), so that a program that
// is ending never waits for a dialog nobody can show any more. Create it on
// the GUI thread, after the application object, and let it end before the
// threads that might call are joined. Without a QApplication a dialog is
// printed (PrintDialog).
class TQtDialogPresenter {
  public:
    TQtDialogPresenter();
    ~TQtDialogPresenter();
    TQtDialogPresenter(const TQtDialogPresenter&) = delete;
    TQtDialogPresenter& operator=(const TQtDialogPresenter&) = delete;

    struct TGate;

  private:
    std::shared_ptr<TGate> FGate;
};

}  // namespace tessaro
