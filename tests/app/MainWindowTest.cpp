// The main window under Qt's offscreen platform.
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/MainWindow.h"
#include "app/QtDispatcher.h"
#include "helpers/DialogHost.h"
#include "platform/Autostart.h"
#include "platform/IniFile.h"
#include "platform/ProtectedText.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder tree, environment and program with a window over it; a single
// QApplication, made once for the suite, serves every test, as Qt allows only one per process.
class MainWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The last argument 0 keeps a platform already set in the environment; offscreen needs no
        // display.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps argc and argv by reference for its whole life, so they must outlive
        // it; statics do.
        static int argc = 1;
        static char name[] = "main_window_tests";
        static char* argv[] = {name, nullptr};
        FApp = std::make_unique<QApplication>(argc, argv);
    }
    // Before exit: Qt's own globals are gone by the time statics are destroyed.
    static void TearDownTestSuite() { FApp.reset(); }

    void SetUp() override {
        // The folder name carries the process id, so parallel test processes do not share it;
        // leftovers from an earlier run are removed first.
        FRoot = fs::temp_directory_path() / ("main-window-" + std::to_string(::getpid()));
        fs::remove_all(FRoot);
        fs::create_directories(FRoot / "settings");
        // Home and the XDG folders point into the root, so files the program places relative to
        // them stay there; Edit3's default folder below is this home.
        setenv("HOME", (FRoot / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (FRoot / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (FRoot / "state").c_str(), 1);
        fs::create_directories(FRoot / "run");
        setenv("XDG_RUNTIME_DIR", (FRoot / "run").c_str(), 1);
        // A refused port: the window does not depend on the server.
        std::ofstream(FRoot / "settings" / "deploy.ini") << "[Deploy]\nServerPort=1\n";
        TProgramOptions options;
        options.SettingsFolder = (FRoot / "settings").string();
        FDispatcher = std::make_unique<TQtDispatcher>();
        FProgram = std::make_unique<TProgram>(options, *FDispatcher, TProgramViews{});
        FWindow = std::make_unique<TMainWindow>(*FProgram);
        // The start runs once the window exists, so its labels, such as Label6's ready text, can
        // reach the window.
        FProgram->Main.FormCreate();
    }
    void TearDown() override {
        // Teardown goes in reverse order of creation: the window refers to the program, and the
        // program to the dispatcher.
        FWindow.reset();
        FProgram.reset();
        FDispatcher.reset();
        fs::remove_all(FRoot);
    }

    template <class T>
    T* Find(const char* name) const {
        // A missing child fails the test but still returns null; LabelText turns that into empty
        // text.
        T* child = FWindow->findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QString LabelText(const char* name) const {
        QLabel* label = Find<QLabel>(name);
        return label ? label->text() : QString();
    }

    // inline static, so the suite's single QApplication needs no definition outside the class;
    // TearDownTestSuite frees it.
    static inline std::unique_ptr<QApplication> FApp;
    fs::path FRoot;
    std::unique_ptr<TQtDispatcher> FDispatcher;
    std::unique_ptr<TProgram> FProgram;
    std::unique_ptr<TMainWindow> FWindow;
};

TEST_F(MainWindowTest, ControlsCarryTheirTexts) {
    EXPECT_EQ(FWindow->windowTitle().toStdString(), FProgram->Main.Caption());
    EXPECT_TRUE(FWindow->windowTitle().startsWith("Tessaro - "));
    EXPECT_EQ(FWindow->size(), QSize(550, 322));
    EXPECT_EQ(FWindow->font().pixelSize(), 13);
    EXPECT_EQ(Find<QGroupBox>("GroupBox1")->title(), " 系统设置 ");
    EXPECT_EQ(Find<QGroupBox>("GroupBox2")->title(), " 运行状态 ");
    struct Case {
        const char* name;
        const char* text;
    };
    for (const Case& c : {Case{"Label2", "1、公司账号验证设置："}, Case{"Label3", "客户号："},
                          Case{"Label4", "KEY："}, Case{"Label1", "2、接到文件后要保存至："},
                          Case{"Label5", "文件夹："}, Case{"Label7", ">> 文件接收工作"}}) {
        EXPECT_EQ(LabelText(c.name), QString(c.text)) << c.name;
    }
    EXPECT_TRUE(Find<QLabel>("CompanyName")->font().bold());
    EXPECT_TRUE(Find<QLabel>("Label8")->font().bold());
    EXPECT_EQ(Find<QPushButton>("Button4")->text(), "校 验");
    EXPECT_EQ(Find<QPushButton>("Button3")->text(), "浏 览");
    for (const Case& c :
         {Case{"CheckBox1", "开启调试日志"}, Case{"CheckBox2", "开机自动启动Tessaro"}}) {
        QCheckBox* box = Find<QCheckBox>(c.name);
        EXPECT_EQ(box->text(), QString(c.text));
        EXPECT_EQ(box->cursor().shape(), Qt::PointingHandCursor);
    }
}

TEST_F(MainWindowTest, SettingsFieldsShowTheCompanyRecord) {
    QLineEdit* dwbh = Find<QLineEdit>("Dwbh");
    QLineEdit* key = Find<QLineEdit>("Key");
    QLineEdit* edit3 = Find<QLineEdit>("Edit3");
    // The fields start from the company record the program read at start.
    EXPECT_EQ(dwbh->text(), "10001");
    EXPECT_EQ(key->text(), "DEMOKEY");
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_EQ(key->maxLength(), 32);
    EXPECT_TRUE(edit3->isReadOnly());
    EXPECT_EQ(edit3->text().toStdString(), (FRoot / "home").string() + "/");

    key->clear();
    // Typed text passes through the fields' filters: the key field upper-cases every letter, and
    // the number field drops the 'a'.
    QTest::keyClicks(key, "ab12cd");
    EXPECT_EQ(key->text(), "AB12CD") << "forced to upper case";
    dwbh->clear();
    QTest::keyClicks(dwbh, "12a3");
    EXPECT_EQ(dwbh->text(), "123") << "digits only";
    // The verification reads what the boxes say.
    EXPECT_EQ(FProgram->State.AccountBoxes().Dwbh, "123");
    EXPECT_EQ(FProgram->State.AccountBoxes().Key, "AB12CD");
}

TEST_F(MainWindowTest, TheFolderBrowserChoosesWhereFilesGo) {
    QString offered;
    // ChooseFolder is what Button3Click calls for a folder; it gets the current folder as its
    // start, and an empty result changes nothing.
    FWindow->ChooseFolder = [&offered](const QString& start) {
        offered = start;
        return QString();  // cancelled
    };
    FWindow->Button3Click();
    const std::string home = (FRoot / "home").string() + "/";
    EXPECT_EQ(offered.toStdString(), home);
    EXPECT_EQ(FProgram->Maindb.CurCompany.Get().FilePath, home);

    const std::string chosen = (FRoot / "Recv").string();
    // The chosen folder has no trailing slash; Button3Click adds one, and the same text goes to
    // Edit3, the company record and the Filepath key of the company's ini file.
    FWindow->ChooseFolder = [&chosen](const QString&) { return QString::fromStdString(chosen); };
    FWindow->Button3Click();
    EXPECT_EQ(Find<QLineEdit>("Edit3")->text().toStdString(), chosen + "/");
    EXPECT_EQ(FProgram->Maindb.CurCompany.Get().FilePath, chosen + "/");
    std::ifstream ini(FProgram->Maindb.CompanyIniPath);
    const std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Filepath=" + chosen + "/"), std::string::npos) << text;
}

// The server of this fixture refuses connections: every verification fails.
TEST_F(MainWindowTest, TheVerifyButtonTellsTheResultAndStoresBothValues) {
    std::vector<TDialogRequest> shown;
    // The presenter records each dialog and answers 1 without showing anything; it is cleared
    // again right after the click.
    SetDialogPresenter([&shown](const TDialogRequest& request) {
        shown.push_back(request);
        return 1;
    });
    QLineEdit* key = Find<QLineEdit>("Key");
    // With the key emptied, the failed verification stores an empty KEY, checked at the end.
    key->clear();
    QTest::mouseClick(Find<QPushButton>("Button4"), Qt::LeftButton);
    SetDialogPresenter({});
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].Message, " 对不起，客户号及密钥KEY验证失败！");
    EXPECT_EQ(shown[0].Title, "提示");
    EXPECT_EQ(shown[0].Icon, TDialogIcon::Information);
    EXPECT_FALSE(FProgram->State.Logined());
    // Label8 changes through queued events, so they are processed before it is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(LabelText("Label8"), "已停止");
    platform::TIniFile ini(FProgram->Maindb.CompanyIniPath);
    EXPECT_EQ(ini.ReadString("Setup", "CompanyNo", ""), "10001");
    const std::string stored = ini.ReadString("Setup", "CompanyKey", "none");
    // The key is stored protected, not plain; unprotecting it with the default key file yields the
    // text typed, here empty.
    EXPECT_TRUE(platform::IsProtectedText(stored)) << stored;
    const auto plain =
        platform::TTextProtector(platform::DefaultProtectionKeyPath()).Unprotect(stored);
    EXPECT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.text, "") << "the empty KEY is stored";
}

TEST_F(MainWindowTest, TheAutostartBoxMirrorsAndWritesTheEntry) {
    const std::string entry = platform::AutostartEntryPath();
    QCheckBox* box = Find<QCheckBox>("CheckBox2");
    // The box reads the entry each time the window is shown, hence the hide and show before each
    // check.
    FWindow->show();
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(fs::exists(entry));

    box->setChecked(true);
    // Ticking writes the entry; CheckAutoStart then finds that it names this program.
    EXPECT_TRUE(FWindow->CheckAutoStart());
    FWindow->hide();
    FWindow->show();
    EXPECT_TRUE(box->isChecked()) << "the entry names this program";

    // An entry for another program: shown unticked; ticking replaces it.
    FWindow->hide();
    box->setChecked(false);
    // An entry whose Exec names another program counts as absent for the box; ticking overwrites
    // it, and unticking deletes it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/opt/other/tessaro\n";
    FWindow->show();
    EXPECT_FALSE(box->isChecked());
    box->setChecked(true);
    EXPECT_TRUE(FWindow->CheckAutoStart());
    box->setChecked(false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(MainWindowTest, TrayMenuAndStartWithATray) {
    QMenu* menu = Find<QMenu>("PopupMenu1");
    const QList<QAction*> items = menu->actions();
    // The first three keep their texts and order; reception's items sit
    // above the end item.
    QStringList names;
    for (const QAction* item : items) {
        names << item->objectName();
    }
    EXPECT_EQ(names,
              QStringList({"S1", "N1", "ReceiveNowAction", "PauseAction", "PauseHourAction",
                           "SpeedLimitAction", "ProgressAction", "OpenFolderAction", "N2", "X1"}));
    // Ten items in all: show, a separator, six reception items, a separator and the end item.
    ASSERT_EQ(items.size(), 10);
    EXPECT_EQ(items[0]->text(), "显示主窗(&S)");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[9]->text(), "终止服务(&X)");
    QSystemTrayIcon* tray = Find<QSystemTrayIcon>("TrayIcon1");
    EXPECT_EQ(tray->toolTip(), FWindow->windowTitle());
    EXPECT_EQ(tray->contextMenu(), menu);

    // true says a tray is there, so the window stays hidden until the show item is triggered.
    FWindow->ShowAtStart(true);
    EXPECT_FALSE(FWindow->isVisible()) << "only the tray icon at start";
    items[0]->trigger();
    EXPECT_TRUE(FWindow->isVisible());
    // close() returns false: the close is refused and the window is only hidden.
    EXPECT_TRUE(FWindow->close() == false) << "closing is refused";
    EXPECT_FALSE(FWindow->isVisible()) << "and hides the window";
}

TEST_F(MainWindowTest, TrayActionsSteerReception) {
    // now is the pause's own clock, so the ends of pauses are compared on the same clock.
    const auto now = TReceptionPause::Clock::now;
    QAction* pause = Find<QAction>("PauseAction");
    QAction* receiveNow = Find<QAction>("ReceiveNowAction");
    QSystemTrayIcon* tray = Find<QSystemTrayIcon>("TrayIcon1");

    pause->trigger();
    EXPECT_TRUE(FProgram->Control.Pause.Paused(now()));
    // While paused, the receive-now item is disabled, and the tooltip and Label6 show the paused
    // text.
    EXPECT_FALSE(receiveNow->isEnabled()) << "a paused program dispatches nothing";
    EXPECT_TRUE(tray->toolTip().contains("已暂停接收"));
    QApplication::processEvents();
    EXPECT_EQ(LabelText("Label6"), QString("已暂停接收"));
    EXPECT_TRUE(FProgram->StatusSnapshot().Paused);
    pause->trigger();
    EXPECT_FALSE(FProgram->Control.Pause.Paused(now()));
    EXPECT_TRUE(receiveNow->isEnabled());

    Find<QAction>("PauseHourAction")->trigger();
    // The hour pause also ticks the pause item; it holds at 59 minutes and is over at 61.
    EXPECT_TRUE(pause->isChecked());
    EXPECT_TRUE(FProgram->Control.Pause.Paused(now() + std::chrono::minutes(59)));
    EXPECT_FALSE(FProgram->Control.Pause.Paused(now() + std::chrono::minutes(61)));
    EXPECT_TRUE(tray->toolTip().contains("恢复"));

    QAction* limit = Find<QAction>("SpeedLimitAction");
    limit->trigger();
    // The limit toggles between 1 MiB per second and 0, and its state is written as SpeedLimitOn
    // in tessaro.ini in the settings folder.
    EXPECT_EQ(FProgram->Control.SpeedLimit.BytesPerSecond(), 1024u * 1024u);
    EXPECT_EQ(platform::TIniFile((FRoot / "settings" / "tessaro.ini").string())
                  .ReadString("Setup", "SpeedLimitOn", ""),
              "1");
    limit->trigger();
    EXPECT_EQ(FProgram->Control.SpeedLimit.BytesPerSecond(), 0u);

    QString opened;
    // OpenFolder is what the action calls to open a folder, so the test only records the path.
    FWindow->OpenFolder = [&opened](const QString& folder) { opened = folder; };
    Find<QAction>("OpenFolderAction")->trigger();
    EXPECT_EQ(opened.toStdString(), FProgram->ReceivedFolder());

    Find<QAction>("ProgressAction")->trigger();
    TProgressWindow* progress = FWindow->ProgressWindow();
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->Summary()->text(), QString(TProgressWindow::kIdleText));
    // Order G1 expects 3 parts; starting part 2 makes its row show 2/3 in column 2 after Refresh,
    // and RefreshTray then counts one order in the tooltip.
    FProgram->Control.Progress.Begin("G1", "G1,客户_A.jpg", 3, TDownProgress::Clock::now());
    FProgram->Control.Progress.PartStarted("G1", 2, 4096);
    progress->Refresh();
    ASSERT_EQ(progress->Table()->rowCount(), 1);
    EXPECT_EQ(progress->Table()->item(0, 2)->text(), QString("2/3"));
    FWindow->RefreshTray();
    EXPECT_TRUE(tray->toolTip().contains("1 个订单正在接收"));
}

TEST_F(MainWindowTest, WithoutATrayTheWindowStaysReachable) {
    // false says there is no tray, so the window shows at once and Label6 says so.
    FWindow->ShowAtStart(false);
    EXPECT_TRUE(FWindow->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(LabelText("Label6"), QString(TMainWindow::kNoTrayText));
    // Without a tray, closing minimises instead of hiding, so the window can still be reached.
    FWindow->close();
    EXPECT_TRUE(FWindow->isVisible() && FWindow->isMinimized()) << "minimised, not hidden";
}

TEST_F(MainWindowTest, LabelsFollowTheStateFromAnyThread) {
    QApplication::processEvents();
    EXPECT_EQ(LabelText("Label6"), "准备...");
    // The worker sets the state off the GUI thread; the labels change only once the GUI thread
    // processes its events, hence processEvents before reading them.
    std::thread worker([this] {
        FProgram->State.SetLabel(TStateLabel::Label8, "正常运行");
        FProgram->State.SetLabel(TStateLabel::CompanyName, "(演示公司)");
        FProgram->State.SetLabel(TStateLabel::Label9, "");
    });
    worker.join();
    QApplication::processEvents();
    EXPECT_EQ(LabelText("Label8"), "正常运行");
    EXPECT_EQ(LabelText("CompanyName"), "(演示公司)");
    EXPECT_EQ(LabelText("Label9"), "");
}

TEST_F(MainWindowTest, ShowingTheWindowUnticksTheDebugLogBox) {
    FWindow->ShowAtStart(true);
    QCheckBox* debugLog = Find<QCheckBox>("CheckBox1");
    FWindow->show();
    // Showing the window again leaves the debug box unticked, whatever it was before.
    debugLog->setChecked(true);
    FWindow->hide();
    FWindow->show();
    EXPECT_FALSE(debugLog->isChecked());
}

TEST_F(MainWindowTest, EndItemEndsTheEventLoopThoughTheWindowRefusesToClose) {
    FWindow->ShowAtStart(false);
    QAction* endItem = Find<QAction>("X1");
    // The trigger is queued with a zero timer, so it runs inside the event loop that exec starts
    // below.
    QTimer::singleShot(0, endItem, [endItem] { endItem->trigger(); });
    // Guards the test against a loop that never ends.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    // After 60 seconds the guard ends the loop with 99, failing the check instead of hanging the
    // test; the end item makes exec return 0.
    guard.start(60000);
    EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
}  // namespace tessaro
