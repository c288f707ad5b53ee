// The message dialogs on Qt (offscreen platform): the system box of Hult,
// the styled form of Zm, and dialogs asked for by other threads.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/MessageUnit.h"
#include "app/QtDialogs.h"
#include "helpers/Hultu.h"
#include "helpers/zmutils.h"

namespace tessaro {
namespace {

// Hands every modal dialog that comes up to `answer`, which looks at it and
// closes it. A dialog left open is closed after a while, and the test fails.
class TDialogAnswerer {
  public:
    // QTimer fires only while something spins the GUI event loop, such as a modal dialog's own
    // exec loop or QTest::qWait. So the answer runs inside the call that shows the dialog, polling
    // every 10 ms.
    explicit TDialogAnswerer(std::function<void(QWidget*)> answer) : FAnswer(std::move(answer)) {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
        FTimer.start(10);
    }

    // Counts modal dialogs handed to the answer. A dialog that stays open across many ticks counts
    // once.
    int Seen() const { return FSeen; }

  private:
    // FOpenTicks counts consecutive ticks with a modal widget up and drops back to zero when none
    // is. Only the first tick of each run calls the answer, so a dialog still closing is not
    // answered twice. After more than 3000 ticks, about 30 s at 10 ms, the dialog is forced shut
    // with -1 so a stuck test still ends.
    void Tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            FOpenTicks = 0;
            return;
        }
        if (FOpenTicks++ == 0) {
            ++FSeen;
            FAnswer(modal);
        } else if (FOpenTicks > 3000) {
            ADD_FAILURE() << "the answer left the dialog open";
            static_cast<QDialog*>(modal)->done(-1);
        }
    }

    std::function<void(QWidget*)> FAnswer;
    QTimer FTimer;
    int FSeen = 0;
    int FOpenTicks = 0;
};

// ASSERT_NE returns only from this helper, not from the test. A missing button means no click, and
// the answerer's timeout then closes the dialog.
void Click(QWidget* dialog, const char* name) {
    auto* button = dialog->findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

// As drawn on screen: 8 bits a channel, opaque.
QRgb PixelAt(QWidget* widget, QPoint at) {
    // grab() renders the widget into a pixmap, which lets the colour tests read pixels from forms
    // that are never shown.
    return widget->grab().toImage().pixel(at);
}

// QColor::rgb() packs the colour with opaque alpha, so it compares directly with what PixelAt
// returns.
QRgb Rgb(const QColor& color) {
    return color.rgb();
}

// Title and message default to empty, for tests that check only layout or colour.
TDialogRequest StyledRequest(std::string kind, TDialogIcon icon, std::vector<TDialogButton> buttons,
                             std::string title = "", std::string message = "") {
    return {.Variant = TDialogVariant::Styled,
            .Kind = std::move(kind),
            .Title = std::move(title),
            .Message = std::move(message),
            .Icon = icon,
            .Buttons = std::move(buttons)};
}

class DialogsTest : public ::testing::Test {
  protected:
    // setenv with overwrite 0 keeps a platform already chosen in the environment. The static argc
    // and argv outlive the QApplication, which keeps references to them. One application serves
    // the whole suite.
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "dialog_tests";
        static char* argv[] = {name, nullptr};
        FApp = std::make_unique<QApplication>(argc, argv);
    }
    static void TearDownTestSuite() { FApp.reset(); }

    // Each test starts with a fresh presenter. One test ends it early, and reset on an already
    // empty optional does nothing.
    void SetUp() override { FPresenter.emplace(); }
    void TearDown() override { FPresenter.reset(); }

    static std::unique_ptr<QApplication> FApp;
    std::optional<TQtDialogPresenter> FPresenter;
};

std::unique_ptr<QApplication> DialogsTest::FApp;

// Lx is the kind passed to the call. ShownTitle is the window title expected for the given Title.
// Presses pairs each button with the value the call must return for it.
struct TBoxCase {
    const char* Lx;
    const char* Title;
    const char* ShownTitle;
    QMessageBox::Icon Icon;
    std::vector<std::pair<QMessageBox::StandardButton, int>> Presses;
};

TEST_F(DialogsTest, SystemBoxShowsItsKindAndAnswersEachButton) {
    const TBoxCase cases[] = {
        {"WARNING", "", "警告", QMessageBox::Warning, {{QMessageBox::Ok, 1}}},
        {"OkCancel",
         "",
         "确认",
         QMessageBox::Question,
         {{QMessageBox::Ok, 1}, {QMessageBox::Cancel, 0}}},
        {"yesno",
         "标题",
         "标题",
         QMessageBox::Question,
         {{QMessageBox::Yes, 1}, {QMessageBox::No, 2}}},
        {"YESNOCANCEL",
         "",
         "询问",
         QMessageBox::Question,
         {{QMessageBox::Yes, 1}, {QMessageBox::No, 2}, {QMessageBox::Cancel, 0}}},
        {"Error", "", "错误", QMessageBox::Critical, {{QMessageBox::Ok, 1}}},
        {"Info", "", "提示", QMessageBox::Information, {{QMessageBox::Ok, 1}}},
    };
    for (const TBoxCase& c : cases) {
        // The full button set is the union of the pressed buttons: YESNOCANCEL gives
        // Yes|No|Cancel. Each press opens its own box, so YESNOCANCEL shows three boxes.
        QMessageBox::StandardButtons expectedButtons;
        for (const auto& press : c.Presses) {
            expectedButtons |= press.first;
        }
        for (const auto& [button, result] : c.Presses) {
            SCOPED_TRACE(std::string(c.Lx) + " pressing " + std::to_string(button));
            // The answer runs while the call below is still inside its modal loop, so the
            // references to c and expectedButtons stay valid.
            TDialogAnswerer answerer([&c, &expectedButtons, button = button](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                ASSERT_NE(box, nullptr);
                EXPECT_EQ(box->windowTitle().toStdString(), c.ShownTitle);
                EXPECT_EQ(box->text().toStdString(), " 恭喜您，客户号、密钥KEY检测通过！");
                EXPECT_EQ(box->icon(), c.Icon);
                EXPECT_EQ(box->standardButtons(), expectedButtons);
                EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
                EXPECT_EQ(box->parentWidget(), nullptr);
                box->button(button)->click();
            });
            // Upper and mixed case of a kind are expected to behave alike. An empty Title gives
            // the kind's own caption. Ok and Yes return 1, No returns 2, Cancel returns 0.
            EXPECT_EQ(Hult::ShowDialog(" 恭喜您，客户号、密钥KEY检测通过！", c.Lx, c.Title),
                      result);
            EXPECT_EQ(answerer.Seen(), 1);
        }
    }
}

// Each kind here is expected to return 0 without opening anything. Any dialog that did appear
// would be closed with 1 and counted.
TEST_F(DialogsTest, KindsWithoutADialogShowNothing) {
    TDialogAnswerer answerer([](QWidget* modal) { static_cast<QDialog*>(modal)->done(1); });
    EXPECT_EQ(Hult::ShowDialog("x", "QUESTION", ""), 0);
    EXPECT_EQ(Zm::ShowDialog("x", "OKCANCEL", ""), 0);
    QTest::qWait(50);  // room for a dialog that should not be there
    EXPECT_EQ(answerer.Seen(), 0);
}

TEST_F(DialogsTest, StyledFormIsLaidOutAsDesigned) {
    TMessageForm form;
    form.ApplyRequest(StyledRequest("YESNO", TDialogIcon::Question,
                                    {TDialogButton::Ok, TDialogButton::Cancel}, "询问",
                                    "继续吗？"));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
    // The size is fixed, and centring is measured against the screen's available geometry, not its
    // full area.
    EXPECT_EQ(form.size(), QSize(494, 183));
    EXPECT_EQ(form.geometry().center(), form.screen()->availableGeometry().center());

    // Maps each child's origin into form coordinates, so nested children are compared in one
    // frame. A missing child records a failure and yields an empty rect instead of a crash.
    const auto inForm = [&form](const char* name) {
        auto* child = form.findChild<QWidget*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child == nullptr ? QRect() : QRect(child->mapTo(&form, QPoint(0, 0)), child->size());
    };
    EXPECT_EQ(inForm("BorderPanel"), QRect(0, 0, 494, 183));
    EXPECT_EQ(inForm("scGPPanel2"), QRect(1, 1, 492, 33));
    // The caption is 447 wide from x 1, so it ends at 448 where the close button starts.
    EXPECT_EQ(inForm("CloseButton"), QRect(448, 1, 45, 29));
    EXPECT_EQ(inForm("CaptionLabel"), QRect(1, 1, 447, 33));
    EXPECT_EQ(inForm("MessageImage"), QRect(16, 44, 72, 78));
    EXPECT_EQ(inForm("MessageLabel"), QRect(98, 54, 385, 68));
    EXPECT_EQ(inForm("scGPPanel1"), QRect(1, 132, 492, 50));
    // Buttons are 100 wide with a gap of 20: OK spans 263 to 363, Cancel spans 383 to 483, leaving
    // 11 pixels to the form's right edge at 494.
    EXPECT_EQ(inForm("OkButton"), QRect(263, 142, 100, 30));
    EXPECT_EQ(inForm("CancelButton"), QRect(383, 142, 100, 30));

    auto* caption = form.findChild<QLabel*>("CaptionLabel");
    auto* message = form.findChild<QLabel*>("MessageLabel");
    EXPECT_EQ(caption->text(), "询问");
    EXPECT_EQ(caption->font().pixelSize(), 16);
    EXPECT_EQ(message->text(), "继续吗？");
    EXPECT_EQ(message->font().pixelSize(), 15);
    EXPECT_TRUE(message->wordWrap());
    EXPECT_TRUE(message->alignment() & Qt::AlignVCenter);
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_EQ(form.findChild<QPushButton*>("OkButton")->text(), "确 定");
    EXPECT_EQ(form.findChild<QPushButton*>("CancelButton")->text(), "取 消");

    // Without Cancel, OK takes the right end.
    form.ApplyRequest(StyledRequest("INFO", TDialogIcon::Information, {TDialogButton::Ok}));
    // The same form takes a second request, so layout and visibility must be re-applied, not only
    // set up once.
    EXPECT_TRUE(form.findChild<QPushButton*>("CancelButton")->isHidden());
    EXPECT_EQ(inForm("OkButton"), QRect(383, 142, 100, 30));
}

// Control names the child to click, or Escape to press that key instead.
struct TStyledCase {
    const char* Lx;
    const char* Control;  // clicked, or "Escape"
    bool CancelShown;
    int Result;
};

// For the question kind, OK gives 1, while Cancel, the close button and Escape all give 2. Every
// other kind returns 0 whatever closes it and shows no Cancel button.
TEST_F(DialogsTest, StyledFormAnswersWithItsModalResultForTheQuestionOnly) {
    const TStyledCase cases[] = {
        {"YESNO", "OkButton", true, 1},    {"YesNo", "CancelButton", true, 2},
        {"yesno", "CloseButton", true, 2}, {"YESNO", "Escape", true, 2},
        {"INFO", "OkButton", false, 0},    {"Warning", "CloseButton", false, 0},
        {"error", "OkButton", false, 0},
    };
    for (const TStyledCase& c : cases) {
        SCOPED_TRACE(std::string(c.Lx) + " by " + c.Control);
        TDialogAnswerer answerer([&c](QWidget* modal) {
            ASSERT_NE(dynamic_cast<TMessageForm*>(modal), nullptr);
            EXPECT_EQ(modal->findChild<QLabel*>("CaptionLabel")->text(), "标题");
            EXPECT_EQ(modal->findChild<QLabel*>("MessageLabel")->text(), "正文");
            // isVisible is meaningful here because the form is on screen as the modal widget when
            // the answer runs.
            EXPECT_EQ(modal->findChild<QPushButton*>("CancelButton")->isVisible(), c.CancelShown);
            if (std::string(c.Control) == "Escape") {
                QTest::keyClick(modal, Qt::Key_Escape);
            } else {
                Click(modal, c.Control);
            }
        });
        EXPECT_EQ(Zm::ShowDialog("正文", c.Lx, "标题"), c.Result);
        EXPECT_EQ(answerer.Seen(), 1);
    }
}

TEST_F(DialogsTest, StyledKindByValueShowsNoTitle) {
    TDialogAnswerer answerer([](QWidget* modal) {
        EXPECT_EQ(modal->findChild<QLabel*>("CaptionLabel")->text(), "");
        EXPECT_TRUE(modal->findChild<QPushButton*>("CancelButton")->isVisible());
        Click(modal, "OkButton");
    });
    // The kind is passed as a value, not a string. The title argument is expected to be dropped,
    // yet Cancel still shows and OK still returns 1.
    EXPECT_EQ(Zm::ShowDialog("m", zmLx::YesOrNo, "不用的标题"), 1);
    EXPECT_EQ(answerer.Seen(), 1);
}

TEST_F(DialogsTest, StyledFormColoursFrameAndGlyphByKind) {
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    const std::pair<const char*, QColor> cases[] = {
        {"INFO", highlight},
        {"YESNO", highlight},
        {"WARNING", QColor(0xFF, 0x80, 0x40)},
        {"ERROR", QColor(0xFF, 0x40, 0x40)},
    };
    for (const auto& [kind, color] : cases) {
        SCOPED_TRACE(kind);
        TMessageForm form;
        // The icon is Information in every case, so the colours checked follow the kind alone.
        form.ApplyRequest(StyledRequest(kind, TDialogIcon::Information, {TDialogButton::Ok}));
        // (0,0) is the frame's top-left pixel, and (493,100) lies on its right edge, since the
        // form is 494 wide.
        EXPECT_EQ(PixelAt(&form, {0, 0}), Rgb(color));
        EXPECT_EQ(PixelAt(&form, {493, 100}), Rgb(color));
        // Inside the disc, beside the symbol.
        EXPECT_EQ(PixelAt(form.findChild<QWidget*>("MessageImage"), {14, 39}), Rgb(color));
    }
}

TEST_F(DialogsTest, StyledFormDimsWhenInactive) {
    TMessageForm form;
    form.ApplyRequest(StyledRequest("WARNING", TDialogIcon::Information, {TDialogButton::Ok}));
    auto* close = form.findChild<QWidget*>("CloseButton");
    auto* caption = form.findChild<QLabel*>("CaptionLabel");
    const QPoint glyphCentre = close->rect().center();
    // The active glyph pixel is recorded first so reactivation can be checked for an exact return.
    const QRgb activeGlyph = PixelAt(close, glyphCentre);

    // Calling the handler directly dims the form without any window system. The frame takes the
    // palette's Dark colour, the caption turns gray and the close glyph gets lighter.
    form.scStyledForm1ChangeActive(false);
    EXPECT_EQ(PixelAt(&form, {0, 0}), Rgb(form.palette().color(QPalette::Dark)));
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(Qt::gray));
    EXPECT_GT(QColor(PixelAt(close, glyphCentre)).lightness(), QColor(activeGlyph).lightness());

    // Reactivation must restore the exact frame colour, caption colour and glyph pixel.
    form.scStyledForm1ChangeActive(true);
    EXPECT_EQ(PixelAt(&form, {0, 0}), qRgb(0xFF, 0x80, 0x40));
    EXPECT_EQ(caption->palette().color(QPalette::WindowText),
              form.palette().color(QPalette::WindowText));
    EXPECT_EQ(PixelAt(close, glyphCentre), activeGlyph);

    // The window system's activation drives the same change.
    form.show();
    QWidget other;
    other.show();
    other.activateWindow();
    // qWaitForWindowActive spins the loop until the platform reports the activation, so the frame
    // is read only after the form has lost focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(PixelAt(&form, {0, 0}), Rgb(form.palette().color(QPalette::Dark)));
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(PixelAt(&form, {0, 0}), qRgb(0xFF, 0x80, 0x40));
}

TEST_F(DialogsTest, CloseGlyphTurnsRedWhilePressed) {
    TMessageForm form;
    auto* close = form.findChild<QAbstractButton*>("CloseButton");
    const QRgb idle = PixelAt(close, {2, 2});
    // setDown changes only the drawn state without emitting clicked, so the form does not react as
    // if closed.
    close->setDown(true);
    EXPECT_EQ(PixelAt(close, {2, 2}), qRgb(0xE8, 0x11, 0x23));
    close->setDown(false);
    EXPECT_EQ(PixelAt(close, {2, 2}), idle);
}

TEST_F(DialogsTest, DraggingTheCaptionMovesTheForm) {
    TMessageForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* caption = form.findChild<QLabel*>("CaptionLabel");
    const QPoint start = form.pos();
    const QPoint grip(40, 10);
    const QPoint globalGrip = caption->mapToGlobal(grip);
    const auto send = [caption](QEvent::Type type, QPoint local, QPoint global,
                                Qt::MouseButton button, Qt::MouseButtons buttons) {
        // sendEvent delivers synchronously, so the form's position can be checked right after each
        // event.
        QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(caption, &event);
    };
    send(QEvent::MouseButtonPress, grip, globalGrip, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, grip + QPoint(30, 20), globalGrip + QPoint(30, 20), Qt::NoButton,
         Qt::LeftButton);
    send(QEvent::MouseButtonRelease, grip + QPoint(30, 20), globalGrip + QPoint(30, 20),
         Qt::LeftButton, Qt::NoButton);
    // The form moves by the same (30, 20) as the global cursor, whatever the grip point inside the
    // caption.
    EXPECT_EQ(form.pos(), start + QPoint(30, 20));
    // Released: moving no longer drags.
    send(QEvent::MouseMove, grip, globalGrip + QPoint(60, 60), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(form.pos(), start + QPoint(30, 20));
}

TEST_F(DialogsTest, DialogOfAnotherThreadIsShownOnTheGuiThread) {
    QThread* shownOn = nullptr;
    TDialogAnswerer answerer([&shownOn](QWidget* modal) {
        shownOn = modal->thread();
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::No)->click();
    });
    // The call runs on a worker thread. qWaitFor keeps the GUI loop spinning so the dialog can
    // appear and the answerer's timer can fire.
    auto result =
        std::async(std::launch::async, [] { return Hult::ShowDialog("来自线程", "YESNO", ""); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&result] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        30000));
    // No gives 2, and the box must live on the application's thread, not the worker's.
    EXPECT_EQ(result.get(), 2);
    EXPECT_EQ(shownOn, QApplication::instance()->thread());
}

TEST_F(DialogsTest, EndingThePresenterReleasesAThreadWaitingForADialog) {
    std::future<int> result;
    bool releasedWhileOpen = false;
    // Inside the open dialog the presenter is ended first. The worker's future must then become
    // ready before the dialog closes, and done(1) afterwards must not reach the worker, whose
    // result is 0.
    TDialogAnswerer answerer([this, &result, &releasedWhileOpen](QWidget* modal) {
        FPresenter.reset();
        releasedWhileOpen = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        static_cast<QDialog*>(modal)->done(1);
    });
    result = std::async(std::launch::async, [] { return Zm::ShowDialog("m", "YESNO", ""); });
    ASSERT_TRUE(QTest::qWaitFor([&answerer] { return answerer.Seen() == 1; }, 30000));
    EXPECT_TRUE(releasedWhileOpen);
    EXPECT_EQ(result.get(), 0);
}

// On a Chinese desktop Qt's own buttons speak Chinese; a language Qt has no
// texts for keeps English.
TEST_F(DialogsTest, QtsOwnTextsFollowTheDesktopsLanguage) {
    {
        // The loaded translator must be in effect for translate while it lives. Leaving the block
        // destroys it, and OK reads in English again.
        QTranslator translator;
        ASSERT_TRUE(LoadQtTranslations(translator, QLocale(QLocale::Chinese, QLocale::China)));
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QString("确定"));
        EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), QString("Look in:"));
    }
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QString("OK"));
    QTranslator none;
    // Yoruba has no Qt texts, so loading is expected to fail.
    EXPECT_FALSE(LoadQtTranslations(none, QLocale(QLocale::Yoruba)));
}

}  // namespace
}  // namespace tessaro
