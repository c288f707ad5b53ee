/*
 * Shows dialog requests either as the system's message box or as the program's own styled form,
 * always on the GUI thread. A presenter installed at construction sends each request through
 * ShowFromAnyThread: without a QApplication it is printed, on the GUI thread it is shown at once,
 * and from other threads it is queued to the GUI thread while the caller waits on a shared gate.
 * The gate's Closed flag, set by the presenter's destructor, releases every waiter with a result
 * of 0 and stops queued requests from showing.
 */
#include "app/QtDialogs.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QThread>

#include <memory>
#include <utility>
#include <vector>

#include "app/MessageUnit.h"
#include "platform/Mutex.h"

namespace tessaro {

bool LoadQtTranslations(QTranslator& translator, const QLocale& locale) {
    // If no translation loads, nothing is installed and Qt's own dialog texts stay in their
    // built-in language.
    if (!translator.load(locale, "qt", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    QCoreApplication::installTranslator(&translator);
    return true;
}
namespace {

QMessageBox::Icon BoxIcon(TDialogIcon icon) {
    switch (icon) {
        case TDialogIcon::Warning:
            return QMessageBox::Warning;
        case TDialogIcon::Error:
            return QMessageBox::Critical;
        case TDialogIcon::Question:
            return QMessageBox::Question;
        case TDialogIcon::Information:
            break;
    }
    // Information is also the fallback for any value outside the listed cases.
    return QMessageBox::Information;
}

QMessageBox::StandardButton BoxButton(TDialogButton button) {
    switch (button) {
        case TDialogButton::Cancel:
            return QMessageBox::Cancel;
        case TDialogButton::Yes:
            return QMessageBox::Yes;
        case TDialogButton::No:
            return QMessageBox::No;
        case TDialogButton::Ok:
            break;
    }
    return QMessageBox::Ok;
}

// The texts of the system's message boxes in Chinese.
const char* BoxButtonText(TDialogButton button) {
    switch (button) {
        case TDialogButton::Cancel:
            return "取消";
        case TDialogButton::Yes:
            return "是(&Y)";
        case TDialogButton::No:
            return "否(&N)";
        case TDialogButton::Ok:
            break;
    }
    return "确定";
}

int ShowOnThisThread(const TDialogRequest& request) {
    return request.Variant == TDialogVariant::System ? ShowSystemDialog(request)
                                                     : ShowStyledDialog(request);
}

}  // namespace

int ShowSystemDialog(const TDialogRequest& request) {
    QMessageBox box(BoxIcon(request.Icon), QString::fromStdString(request.Title),
                    QString::fromStdString(request.Message), QMessageBox::NoButton);
    box.setWindowModality(Qt::ApplicationModal);
    std::vector<std::pair<QAbstractButton*, TDialogButton>> buttons;
    for (const TDialogButton button : request.Buttons) {
        QAbstractButton* added = box.addButton(BoxButton(button));
        // The standard role is kept for layout and Esc handling; only the visible text is
        // replaced.
        added->setText(QString::fromUtf8(BoxButtonText(button)));
        buttons.emplace_back(added, button);
    }
    box.exec();
    // Maps the clicked button back to the request's button; a box closed by other means matches
    // none.
    for (const auto& [added, button] : buttons) {
        if (box.clickedButton() == added) {
            return SystemDialogResult(button);
        }
    }
    return 0;  // the program ended the box
}

int ShowStyledDialog(const TDialogRequest& request) {
    TMessageForm form;
    form.ApplyRequest(request);
    // The form's exec result is 1 for OK and 2 for Cancel or any other way of closing it.
    return form.exec();
}

// Shared by the presenter and every caller waiting on another thread.
struct TQtDialogPresenter::TGate {
    platform::TMutex Mutex;  // also guards every TPendingDialog
    platform::TCondVar Answered;
    bool Closed GUARDED_BY(Mutex) = false;
};

namespace {

struct TPendingDialog {
    bool Done = false;
    int Result = 0;
};

// On the GUI thread: shows the dialog unless the presenter ended meanwhile.
void AnswerPending(TQtDialogPresenter::TGate& gate, TPendingDialog& pending,
                   const TDialogRequest& request) {
    {
        // The lock is released before the dialog is shown, so the modal loop does not block
        // waiters or the destructor.
        const platform::TMutexLock lock(gate.Mutex);
        if (gate.Closed) {
            return;
        }
    }
    const int result = ShowOnThisThread(request);
    const platform::TMutexLock lock(gate.Mutex);
    pending.Result = result;
    pending.Done = true;
    gate.Answered.NotifyAll();
}

int ShowFromAnyThread(const std::shared_ptr<TQtDialogPresenter::TGate>& gate,
                      const TDialogRequest& request) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        // Without a QApplication there is no GUI to show a dialog, so the request is printed and
        // answered there.
        return PrintDialog(request);
    }
    if (QThread::currentThread() == app->thread()) {
        // Showing directly is required here: waiting on the GUI thread for a queued call would
        // block the event loop that has to run it.
        return ShowOnThisThread(request);
    }
    // Widgets live on the GUI thread only: the dialog is shown there, from
    // its event loop, and this thread waits for the answer.
    auto pending = std::make_shared<TPendingDialog>();
    // gate, pending and a copy of request are captured, so they stay alive even if this caller has
    // returned before the GUI thread runs the lambda.
    QMetaObject::invokeMethod(
        app, [gate, pending, request] { AnswerPending(*gate, *pending, request); },
        Qt::QueuedConnection);
    const platform::TMutexLock lock(gate->Mutex);
    // The loop guards against spurious wakeups; if the gate closes first, Result is still 0 and
    // that is returned.
    while (!pending->Done && !gate->Closed) {
        gate->Answered.Wait(gate->Mutex);
    }
    return pending->Result;
}

}  // namespace

TQtDialogPresenter::TQtDialogPresenter() : FGate(std::make_shared<TGate>()) {
    SetDialogPresenter(
        [gate = FGate](const TDialogRequest& request) { return ShowFromAnyThread(gate, request); });
}

TQtDialogPresenter::~TQtDialogPresenter() {
    // Unregistered before closing the gate, so new requests no longer come here; waiting callers
    // are then woken and return 0.
    SetDialogPresenter(nullptr);
    const platform::TMutexLock lock(FGate->Mutex);
    FGate->Closed = true;
    FGate->Answered.NotifyAll();
}

}  // namespace tessaro
