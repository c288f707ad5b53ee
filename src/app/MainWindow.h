// TMainWindow: the main window (a view of TMainState) with its settings and
// run-state panels, and the tray icon with its menu. The program lives in
// the tray: the window starts hidden, closing it hides it, and only the
// tray menu's "终止服务(&X)" ends the program.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/ArrivalNotices.h"
#include "app/Program.h"
#include "app/ProgressWindow.h"

namespace tessaro {

class TMainWindow : public QWidget {
  public:
    static constexpr int kWidth = 550;
    static constexpr int kHeight = 322;
    static constexpr char kNoTrayText[] = "未找到系统托盘，主窗口保持显示";

    // Builds the controls from the company record; listens to the state.
    explicit TMainWindow(TProgram& program);
    ~TMainWindow() override;

    // With a tray: shows the tray icon, the window stays hidden. Without
    // one the window is the only way to reach the program, so it is shown.
    void ShowAtStart(bool trayAvailable);
    bool HasTray() const { return FHasTray; }

    QLabel* LabelFor(TStateLabel label) const;

    // The settings panel's actions.
    void Button3Click();
    void Button4Click();
    void CheckBox1Click(bool checked);
    void CheckBox2Click(bool checked);
    // True when the autostart entry names exactly this program.
    bool CheckAutoStart() const;

    // A group of arrived orders as the desktop's notification (through the
    // tray, which speaks the freedesktop notification service).
    void ShowNotice(const TArrivalNotice& notice);
    // The tray's hint and the state of its checkable items.
    void RefreshTray();
    TProgressWindow* ProgressWindow() const { return FProgressWindow; }

    // Opens a folder in the desktop's file manager; tests give their own.
    std::function<void(const QString& folder)> OpenFolder;

    // The folder browser of Button3 (Qt's folder dialog); tests give their own.
    std::function<QString(const QString& start)> ChooseFolder;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void BuildSettingsPanel();
    void BuildRunStatePanel();
    void BuildTray();
    void AddReceptionActions();
    void ShowLabel(TStateLabel label, const std::string& text);
    void ShowFromTray();
    void ConnectSettingsPanel();
    void KeepAccountBoxes();
    QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, QRect geometry);

    TProgram& FProgram;
    bool FHasTray = false;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* CompanyName = nullptr;
    QLabel* Label10 = nullptr;
    QLineEdit* Dwbh = nullptr;
    QLineEdit* Key = nullptr;
    QPushButton* Button4 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QPushButton* Button3 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* Label6 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* ReceiveNowAction = nullptr;
    QAction* PauseAction = nullptr;
    QAction* PauseHourAction = nullptr;
    QAction* ProgressAction = nullptr;
    QAction* OpenFolderAction = nullptr;
    QAction* SpeedLimitAction = nullptr;
    TProgressWindow* FProgressWindow = nullptr;
    QTimer FTrayTimer;
    std::string FLabel6Text;
};

}  // namespace tessaro
