/*
 * Builds the main window's fixed-geometry panels and the tray menu. It then wires every control
 * either to TProgram directly or through TMainState. Label changes arrive on the main thread
 * through the state's observer and also feed the tray's hint. A one-second timer keeps the tray's
 * checkable items and hint in step with the reception controls. The account boxes are mirrored
 * into the state so that other threads can read them.
 */
#include "app/MainWindow.h"

#include "platform/Autostart.h"
#include "platform/XdgFolders.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyle>
#include <QUrl>

namespace tessaro {
namespace {

QFont WindowFont() {
    QFont font;
    // SimSun where installed, else the CJK fonts of Linux desktops.
    font.setFamilies({"SimSun", "宋体", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Noto Sans CJK"});
    font.setPixelSize(13);
    return font;
}

QFont BoldFont() {
    // Starts from WindowFont, so the bold labels keep the same family list and pixel size.
    QFont font = WindowFont();
    font.setBold(true);
    return font;
}

// A blue disc with a white arrow into a tray: the program receives files.
QIcon ProgramIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1e, 0x6f, 0xd9));
    painter.setPen(Qt::NoPen);
    // A 60-pixel disc inset 2 pixels on the 64-pixel canvas. The shaft, the arrowhead meeting at
    // (32, 39) and the open-topped tray are drawn on top in the 7-pixel white pen.
    painter.drawEllipse(2, 2, 60, 60);
    painter.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(32, 14, 32, 38);
    painter.drawPolyline(QPolygon({QPoint(21, 28), QPoint(32, 39), QPoint(43, 28)}));
    painter.drawPolyline(
        QPolygon({QPoint(16, 40), QPoint(16, 48), QPoint(48, 48), QPoint(48, 40)}));
    return QIcon(pixmap);
}

QString Text(const std::string& text) {
    // Qt reads the std::string as UTF-8, which the Chinese texts here rely on.
    return QString::fromStdString(text);
}

}  // namespace

TMainWindow::TMainWindow(TProgram& program) : FProgram(program) {
    setObjectName("Main");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowOpacity(1.0);
    setFont(WindowFont());
    setFixedSize(kWidth, kHeight);
    setWindowTitle(Text(FProgram.Main.Caption()));
    setWindowIcon(ProgramIcon());
    // Order matters. The settings panel's widgets must exist before ConnectSettingsPanel wires
    // them, and the tray's actions must exist before RefreshTray runs.
    BuildSettingsPanel();
    BuildRunStatePanel();
    BuildTray();
    ConnectSettingsPanel();
    // Centres the window on the primary screen's free area. rect() already has the fixed size set
    // above.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    // The observer is set last: ShowLabel calls LabelFor and RefreshTray, which need all the
    // labels and the tray built.
    FProgram.State.SetObserver(
        [this](TStateLabel label, const std::string& text) { ShowLabel(label, text); });
}

TMainWindow::~TMainWindow() {
    // Without this, changes still queued in the dispatcher would reach labels of a destroyed
    // window.
    FProgram.State.SetObserver({});
}

QLabel* TMainWindow::AddLabel(QWidget* parent, const char* name, const QString& text,
                              QRect geometry) {
    // The parent owns the label and deletes it with itself.
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    return label;
}

void TMainWindow::BuildSettingsPanel() {
    // A copy of the company record; the boxes start from it.
    const TCompany company = FProgram.Maindb.CurCompany.Get();
    GroupBox1 = new QGroupBox(" 系统设置 ", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(8, 6, 534, 150);
    AddLabel(GroupBox1, "Label2", "1、公司账号验证设置：", {16, 22, 160, 20});
    CompanyName = AddLabel(GroupBox1, "CompanyName", "", {176, 22, 250, 20});
    CompanyName->setFont(BoldFont());
    Label10 = AddLabel(GroupBox1, "Label10", "", {430, 22, 92, 20});
    Label10->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    AddLabel(GroupBox1, "Label3", "客户号：", {32, 52, 60, 22});
    Dwbh = new QLineEdit(Text(company.ComBH), GroupBox1);
    Dwbh->setObjectName("Dwbh");
    Dwbh->setGeometry(92, 52, 130, 22);
    Dwbh->setAlignment(Qt::AlignLeft);
    // The pattern allows only digits, including an empty box.
    Dwbh->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), Dwbh));
    AddLabel(GroupBox1, "Label4", "KEY：", {236, 52, 40, 22});
    Key = new QLineEdit(Text(company.Key).toUpper(), GroupBox1);
    Key->setObjectName("Key");
    Key->setGeometry(276, 52, 170, 22);
    Key->setMaxLength(32);
    Key->setEchoMode(QLineEdit::Password);
    // textEdited fires only on the user's edits, not on setText. Uppercasing inside it therefore
    // does not loop, and the cursor is put back because setText moves it to the end.
    connect(Key, &QLineEdit::textEdited, Key, [this](const QString& text) {
        const int cursor = Key->cursorPosition();
        Key->setText(text.toUpper());
        Key->setCursorPosition(cursor);
    });
    Button4 = new QPushButton("校 验", GroupBox1);
    Button4->setObjectName("Button4");
    Button4->setGeometry(456, 50, 68, 26);

    AddLabel(GroupBox1, "Label1", "2、接到文件后要保存至：", {16, 88, 200, 20});
    AddLabel(GroupBox1, "Label5", "文件夹：", {32, 116, 60, 22});
    Edit3 = new QLineEdit(Text(company.FilePath), GroupBox1);
    Edit3->setObjectName("Edit3");
    Edit3->setGeometry(92, 116, 354, 22);
    // Only Button3's folder choice changes this box.
    Edit3->setReadOnly(true);
    Button3 = new QPushButton("浏 览", GroupBox1);
    Button3->setObjectName("Button3");
    Button3->setGeometry(456, 114, 68, 26);
}

void TMainWindow::BuildRunStatePanel() {
    GroupBox2 = new QGroupBox(" 运行状态 ", this);
    GroupBox2->setObjectName("GroupBox2");
    GroupBox2->setGeometry(8, 164, 534, 150);
    AddLabel(GroupBox2, "Label7", ">> 文件接收工作", {16, 22, 120, 20});
    Label8 = AddLabel(GroupBox2, "Label8", "", {136, 22, 380, 20});
    Label8->setFont(BoldFont());
    Label9 = AddLabel(GroupBox2, "Label9", "", {16, 50, 508, 20});
    Label6 = AddLabel(GroupBox2, "Label6", "", {16, 78, 508, 20});
    CheckBox1 = new QCheckBox("开启调试日志", GroupBox2);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setGeometry(16, 114, 160, 22);
    CheckBox1->setCursor(Qt::PointingHandCursor);
    CheckBox2 = new QCheckBox("开机自动启动Tessaro", GroupBox2);
    CheckBox2->setObjectName("CheckBox2");
    CheckBox2->setGeometry(200, 114, 200, 22);
    CheckBox2->setCursor(Qt::PointingHandCursor);
}

void TMainWindow::BuildTray() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    QAction* S1 = PopupMenu1->addAction("显示主窗(&S)");
    S1->setObjectName("S1");
    QAction* N1 = PopupMenu1->addSeparator();
    N1->setObjectName("N1");
    AddReceptionActions();
    PopupMenu1->addSeparator()->setObjectName("N2");
    QAction* X1 = PopupMenu1->addAction("终止服务(&X)");
    X1->setObjectName("X1");
    // A double-click on the tray icon does the same as the first menu item.
    connect(S1, &QAction::triggered, this, [this] { ShowFromTray(); });
    // exit, not quit: quit first asks every window to close, and this window
    // refuses (closing only hides it), which would cancel the end.
    connect(X1, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });

    TrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon1->setObjectName("TrayIcon1");
    TrayIcon1->setToolTip(windowTitle());
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) {
                    ShowFromTray();
                }
            });
    // Pause and reception state are read against the clock, so a timed pause shows as ended within
    // a second without any event.
    FTrayTimer.setInterval(1000);
    connect(&FTrayTimer, &QTimer::timeout, this, [this] { RefreshTray(); });
    FTrayTimer.start();
}

// Above the end item: what users steer of reception from the tray.
void TMainWindow::AddReceptionActions() {
    // Parented to the window, so Qt deletes it with the window.
    FProgressWindow = new TProgressWindow(FProgram.Control.Progress, this);
    OpenFolder = [](const QString& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    };
    const auto add = [this](const char* name, const char* text) {
        QAction* action = PopupMenu1->addAction(text);
        action->setObjectName(name);
        return action;
    };
    ReceiveNowAction = add("ReceiveNowAction", "立即接收(&R)");
    PauseAction = add("PauseAction", "暂停接收(&P)");
    PauseAction->setCheckable(true);
    PauseHourAction = add("PauseHourAction", "暂停一小时(&H)");
    SpeedLimitAction = add("SpeedLimitAction", "限速下载(&L)");
    SpeedLimitAction->setCheckable(true);
    ProgressAction = add("ProgressAction", "下载进度(&D)");
    OpenFolderAction = add("OpenFolderAction", "打开接收文件夹(&O)");
    connect(ReceiveNowAction, &QAction::triggered, this, [this] { FProgram.ReceiveNow(); });
    // Ticking passes false where the hour item passes true. Refreshing right after makes the
    // checkmark show the actual state rather than just the click.
    connect(PauseAction, &QAction::triggered, this, [this](bool checked) {
        checked ? FProgram.PauseReceiving(false) : FProgram.ResumeReceiving();
        RefreshTray();
    });
    connect(PauseHourAction, &QAction::triggered, this, [this] {
        FProgram.PauseReceiving(true);
        RefreshTray();
    });
    connect(SpeedLimitAction, &QAction::triggered, this, [this](bool checked) {
        FProgram.Control.SetSpeedLimited(checked);
        RefreshTray();
    });
    connect(ProgressAction, &QAction::triggered, this, [this] {
        FProgressWindow->show();
        FProgressWindow->raise();
        FProgressWindow->activateWindow();
    });
    connect(OpenFolderAction, &QAction::triggered, this,
            [this] { OpenFolder(Text(FProgram.ReceivedFolder())); });
    // Sets the initial checks. TrayIcon1 is still null here, so RefreshTray stops before the hint.
    RefreshTray();
}

void TMainWindow::RefreshTray() {
    if (PauseAction == nullptr) {
        return;  // a label shown while the tray is being built
    }
    // The checkmark follows only a pause the user made. Receive-now is disabled for a pause of any
    // cause.
    const bool paused = FProgram.Control.Pause.PausedByUser(TReceptionPause::Clock::now());
    PauseAction->setChecked(paused);
    ReceiveNowAction->setEnabled(!FProgram.Control.Pause.Paused(TReceptionPause::Clock::now()));
    SpeedLimitAction->setChecked(FProgram.Control.SpeedLimited());
    // The item's text carries the current limit in KB/s.
    SpeedLimitAction->setText(QString("限速下载 %1 KB/s(&L)")
                                  .arg(static_cast<qulonglong>(FProgram.Control.SpeedLimitKB())));
    if (TrayIcon1 == nullptr) {
        return;
    }
    std::string hint = FProgram.Control.TrayHint(FProgram.Main.Caption());
    // Label6's text is appended to the hint unless it is empty, only spaces, or already part of
    // the hint. For example, "   " adds nothing.
    const bool blank = FLabel6Text.find_first_not_of(' ') == std::string::npos;
    if (!blank && hint.find(FLabel6Text) == std::string::npos) {
        hint += "\n" + FLabel6Text;
    }
    TrayIcon1->setToolTip(Text(hint));
}

void TMainWindow::ShowNotice(const TArrivalNotice& notice) {
    // Without a tray, or on a platform where the tray cannot show messages, the notice is dropped.
    if (FHasTray && QSystemTrayIcon::supportsMessages()) {
        TrayIcon1->showMessage(Text(NoticeTitle(notice)), Text(NoticeBody(notice)),
                               QSystemTrayIcon::Information, 8000);
    }
}

void TMainWindow::ShowAtStart(bool trayAvailable) {
    FHasTray = trayAvailable;
    if (FHasTray) {
        TrayIcon1->show();
        return;
    }
    // Set through the state, so the text reaches Label6 through the dispatcher like any other
    // change.
    FProgram.State.SetLabel(TStateLabel::Label6, kNoTrayText);
    show();
}

void TMainWindow::ShowFromTray() {
    // showNormal also restores a window that was minimised because there was no tray.
    showNormal();
    raise();
    activateWindow();
}

QLabel* TMainWindow::LabelFor(TStateLabel label) const {
    switch (label) {
        case TStateLabel::Label6:
            return Label6;
        case TStateLabel::Label8:
            return Label8;
        case TStateLabel::Label9:
            return Label9;
        case TStateLabel::Label10:
            return Label10;
        case TStateLabel::CompanyName:
            return CompanyName;
    }
    return nullptr;
}

void TMainWindow::ShowLabel(TStateLabel label, const std::string& text) {
    LabelFor(label)->setText(Text(text));
    // The tray's hint carries what Label6 says (the update check's walk among
    // others), so it can be seen without opening the window.
    if (label == TStateLabel::Label6) {
        FLabel6Text = text;
        RefreshTray();
    }
}

// Closing never destroys the window. Without a tray a hidden window could
// not be reached again, so it is minimised instead.
void TMainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (FHasTray) {
        hide();
    } else {
        showMinimized();
    }
}

void TMainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // setChecked emits toggled only when the state changes. In that case CheckBox1Click starts or
    // stops the log to match the timer.
    CheckBox1->setChecked(FProgram.Main.FireTimer1.Enabled());
    // A change here runs CheckBox2Click. If the entry no longer names this program, a ticked box
    // unticks and the entry is removed.
    CheckBox2->setChecked(CheckAutoStart());
}

// The boxes' handlers run on every change of their state, from the user or
// from the code (as showing the window sets them).
void TMainWindow::ConnectSettingsPanel() {
    ChooseFolder = [](const QString& start) {
        return QFileDialog::getExistingDirectory(nullptr, QString(), start);
    };
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
    connect(CheckBox1, &QCheckBox::toggled, this,
            [this](bool checked) { CheckBox1Click(checked); });
    connect(CheckBox2, &QCheckBox::toggled, this,
            [this](bool checked) { CheckBox2Click(checked); });
    connect(Dwbh, &QLineEdit::textChanged, this, [this] { KeepAccountBoxes(); });
    connect(Key, &QLineEdit::textChanged, this, [this] { KeepAccountBoxes(); });
    // Stores the texts loaded from the company record before any edit, since textChanged has not
    // fired yet.
    KeepAccountBoxes();
}

// The verification reads the boxes from any thread: it sees them through
// the state.
void TMainWindow::KeepAccountBoxes() {
    // Also runs on Key's uppercasing setText, because textChanged fires for programmatic changes
    // too.
    FProgram.State.SetAccountBoxes({Dwbh->text().toStdString(), Key->text().toStdString()});
}

void TMainWindow::Button3Click() {
    const QString chosen = ChooseFolder(Text(FProgram.Maindb.CurCompany.Get().FilePath));
    // An empty result means the dialog was cancelled; nothing changes.
    if (chosen.isEmpty()) {
        return;
    }
    // The stored folder always ends in a slash. For example, "/home/u/in" becomes "/home/u/in/".
    Edit3->setText(chosen.endsWith('/') ? chosen : chosen + '/');
    const std::string folder = Edit3->text().toStdString();
    // The record is updated before SaveFilePath, which is then called to save the path.
    FProgram.Maindb.CurCompany.Update([&folder](TCompany& company) { company.FilePath = folder; });
    FProgram.Maindb.SaveFilePath();
}

void TMainWindow::Button4Click() {
    FProgram.Main.Button4Click();
}

void TMainWindow::CheckBox1Click(bool checked) {
    if (checked) {
        FProgram.Main.Log().Star();
    } else {
        FProgram.Main.Log().Stop();
    }
}

// Ticking it writes the entry (a failure is shown, as a failed write always
// was); unticking removes it quietly.
void TMainWindow::CheckBox2Click(bool checked) {
    if (!checked) {
        platform::RemoveAutostartEntry();
        return;
    }
    const std::string failure = platform::WriteAutostartEntry(FProgram.StartAtLogOnCommand());
    // An empty string means the entry was written.
    if (!failure.empty()) {
        QMessageBox::critical(this, "Tessaro", Text(failure));
    }
}

bool TMainWindow::CheckAutoStart() const {
    // Compared against the same command that CheckBox2Click writes.
    return platform::AutostartNamesProgram(FProgram.StartAtLogOnCommand());
}

}  // namespace tessaro
