// The message dialogs of Hult and Zm without a widget toolkit: the requests
// they hand to the presenter, their results, and the standard-error default.
#include "helpers/DialogHost.h"
#include "helpers/Hultu.h"
#include "helpers/zmutils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

using enum TDialogButton;
using Buttons = std::vector<TDialogButton>;

// TearDown clears the presenter after each test, so the next test starts with the standard-error
// default unless it installs its own.
class DialogTest : public ::testing::Test {
  protected:
    void TearDown() override { SetDialogPresenter(nullptr); }

    // Records every request and answers with `answer`.
    void Record(int answer) {
        // The lambda captures this, so it must not outlive the fixture; TearDown removes it.
        SetDialogPresenter([this, answer](const TDialogRequest& request) {
            FRequests.push_back(request);
            return answer;
        });
    }

    std::vector<TDialogRequest> FRequests;
};

// Lx is the kind as the caller spells it, Kind is the uppercase name the request carries, and
// ShownTitle is the title the presenter receives: the kind's default when Title is empty,
// otherwise Title unchanged.
struct TSystemCase {
    const char* Lx;
    const char* Title;
    const char* Kind;
    const char* ShownTitle;
    TDialogIcon Icon;
    Buttons ShownButtons;
};

// Kinds are matched regardless of case, a title of a single space is kept rather than replaced by
// the default, and Hult returns the presenter's answer (here 2) unchanged.
TEST_F(DialogTest, HultShowsTheSystemBoxOfEachKindWithItsDefaultTitle) {
    const TSystemCase cases[] = {
        {"WARNING", "", "WARNING", "警告", TDialogIcon::Warning, {Ok}},
        {"okcancel", "", "OKCANCEL", "确认", TDialogIcon::Question, {Ok, Cancel}},
        {"YesNo", "", "YESNO", "询问", TDialogIcon::Question, {Yes, No}},
        {"YESNOCANCEL", "", "YESNOCANCEL", "询问", TDialogIcon::Question, {Yes, No, Cancel}},
        {"Error", "", "ERROR", "错误", TDialogIcon::Error, {Ok}},
        {"Info", "", "INFO", "提示", TDialogIcon::Information, {Ok}},
        {"info", "我的标题", "INFO", "我的标题", TDialogIcon::Information, {Ok}},
        {"YESNO", " ", "YESNO", " ", TDialogIcon::Question, {Yes, No}},
    };
    for (const TSystemCase& c : cases) {
        SCOPED_TRACE(std::string(c.Lx) + " / " + c.Title);
        // Clearing the list and reinstalling the recorder for each case lets the single-request
        // check see only this call.
        FRequests.clear();
        Record(2);
        EXPECT_EQ(Hult::ShowDialog("消息\n第二行", c.Lx, c.Title), 2);
        ASSERT_EQ(FRequests.size(), 1u);
        const TDialogRequest& request = FRequests.front();
        EXPECT_EQ(request.Variant, TDialogVariant::System);
        EXPECT_EQ(request.Kind, c.Kind);
        EXPECT_EQ(request.Title, c.ShownTitle);
        EXPECT_EQ(request.Message, "消息\n第二行");
        EXPECT_EQ(request.Icon, c.Icon);
        EXPECT_EQ(request.Buttons, c.ShownButtons);
    }
}

// Ok and Yes both map to 1, so a caller cannot tell them apart from the result alone.
TEST_F(DialogTest, SystemButtonsGiveTheirResults) {
    const std::pair<TDialogButton, int> cases[] = {{Ok, 1}, {Yes, 1}, {Cancel, 0}, {No, 2}};
    for (const auto& [button, result] : cases) {
        EXPECT_EQ(SystemDialogResult(button), result) << static_cast<int>(button);
    }
}

struct TStyledCase {
    const char* Lx;
    const char* Kind;
    TDialogIcon Icon;
    Buttons ShownButtons;
    // Only YESNO has this set; for the other kinds the call returns 0 whatever the form was closed
    // with.
    bool Answered;  // whether the form's modal result is the result
};

// The styled form shows WARNING with the information icon and YESNO with Ok and Cancel rather than
// Yes and No.
TEST_F(DialogTest, ZmShowsTheStyledFormAndAnswersOnlyTheQuestion) {
    const TStyledCase cases[] = {
        {"info", "INFO", TDialogIcon::Information, {Ok}, false},
        {"Warning", "WARNING", TDialogIcon::Information, {Ok}, false},
        {"ERROR", "ERROR", TDialogIcon::Error, {Ok}, false},
        {"yesno", "YESNO", TDialogIcon::Question, {Ok, Cancel}, true},
    };
    for (const TStyledCase& c : cases) {
        for (const int modalResult : {kModalResultOk, kModalResultCancel}) {
            SCOPED_TRACE(std::string(c.Lx) + " closed with " + std::to_string(modalResult));
            FRequests.clear();
            Record(modalResult);
            EXPECT_EQ(Zm::ShowDialog("正文", c.Lx, ""), c.Answered ? modalResult : 0);
            ASSERT_EQ(FRequests.size(), 1u);
            const TDialogRequest& request = FRequests.front();
            EXPECT_EQ(request.Variant, TDialogVariant::Styled);
            EXPECT_EQ(request.Kind, c.Kind);
            EXPECT_EQ(request.Title, "");  // the styled form has no default title
            EXPECT_EQ(request.Message, "正文");
            EXPECT_EQ(request.Icon, c.Icon);
            EXPECT_EQ(request.Buttons, c.ShownButtons);
        }
    }
    FRequests.clear();
    // The recorder from the last loop round is still installed and answers kModalResultCancel,
    // because the inner loop ends with Cancel and yesno is the last case.
    EXPECT_EQ(Zm::ShowDialog("正文", "YESNO", "标题"), kModalResultCancel);
    EXPECT_EQ(FRequests.at(0).Title, "标题");
}

// Names must match exactly after case folding, so a trailing space, an extra suffix or a full word
// such as INFORMATION gives 0, and the presenter is never called.
TEST_F(DialogTest, KindsThatMatchNoNameShowNothing) {
    Record(1);
    for (const char* lx : {"", "OK", "INFORMATION", "YESNO ", "提示", "YESNOCANCEL2"}) {
        EXPECT_EQ(Hult::ShowDialog("x", lx, ""), 0) << lx;
    }
    // The styled form knows fewer kinds than the system box.
    for (const char* lx : {"", "OKCANCEL", "YESNOCANCEL", "QUESTION"}) {
        EXPECT_EQ(Zm::ShowDialog("x", lx, "t"), 0) << lx;
    }
    EXPECT_TRUE(FRequests.empty());
}

// Values outside the four named enumerators, such as 4 and -1, fall back to INFO, and this
// overload passes an empty title even when one is given.
TEST_F(DialogTest, ZmKindByValueMapsToItsNameAndDropsTheTitle) {
    const std::pair<zmLx, const char*> cases[] = {
        {zmLx::Info, "INFO"},       {zmLx::Error, "ERROR"},         {zmLx::YesOrNo, "YESNO"},
        {zmLx::Warning, "WARNING"}, {static_cast<zmLx>(4), "INFO"}, {static_cast<zmLx>(-1), "INFO"},
    };
    for (const auto& [lx, kind] : cases) {
        FRequests.clear();
        Record(kModalResultCancel);
        const int result = Zm::ShowDialog("m", lx, "不用的标题");
        ASSERT_EQ(FRequests.size(), 1u) << kind;
        EXPECT_EQ(FRequests.front().Kind, kind);
        EXPECT_EQ(FRequests.front().Title, "");
        EXPECT_EQ(result, std::string(kind) == "YESNO" ? kModalResultCancel : 0) << kind;
    }
}

// No presenter is installed here. Each dialog prints "KIND\tTITLE\tMESSAGE\n" with tab, CR, LF and
// backslash escaped. Hult answers 1 for every known kind. Zm answers 1 only for YESNO and shows no
// default title. An unknown kind prints nothing.
TEST_F(DialogTest, WithoutPresenterADialogIsALineOnStandardErrorAnsweredWithItsDefault) {
    struct TCase {
        bool Styled;
        const char* Lx;
        const char* Title;
        const char* Message;
        std::optional<std::string> Line;  // none: nothing is printed
        int Result;
    };
    const TCase cases[] = {
        {false, "Info", "", " 恭喜您！", "INFO\t提示\t 恭喜您！\n", 1},
        {false, "warning", "", "w", "WARNING\t警告\tw\n", 1},
        {false, "OKCANCEL", "", "o", "OKCANCEL\t确认\to\n", 1},
        {false, "yesno", "问", "y", "YESNO\t问\ty\n", 1},
        {false, "YESNOCANCEL", "", "c", "YESNOCANCEL\t询问\tc\n", 1},
        {false, "ERROR", "", "a\tb\r\nc\\d", "ERROR\t错误\ta\\tb\\r\\nc\\\\d\n", 1},
        {false, "NONE", "", "n", std::nullopt, 0},
        {true, "info", "", "i", "INFO\t\ti\n", 0},
        {true, "WARNING", "标\t题", "w", "WARNING\t标\\t题\tw\n", 0},
        {true, "error", "", "e", "ERROR\t\te\n", 0},
        {true, "YesNo", "t", "y", "YESNO\tt\ty\n", 1},
        {true, "OKCANCEL", "", "o", std::nullopt, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Lx);
        ::testing::internal::CaptureStderr();
        const int result = c.Styled ? Zm::ShowDialog(c.Message, c.Lx, c.Title)
                                    : Hult::ShowDialog(c.Message, c.Lx, c.Title);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.Result);
        EXPECT_EQ(printed, c.Line.value_or(""));
    }
}

TEST_F(DialogTest, ADialogShowingKeepsItsPresenterWhileAnotherIsInstalled) {
    std::promise<void> shown;
    std::promise<void> release;
    // A shared_future can be copied into the presenter lambda, whereas the promise's plain future
    // cannot.
    std::shared_future<void> released = release.get_future().share();
    SetDialogPresenter([&shown, released](const TDialogRequest&) {
        shown.set_value();
        released.wait();
        return kModalResultCancel;
    });
    auto first = std::async(std::launch::async, [] { return Zm::ShowDialog("m", "YESNO", ""); });
    shown.get_future().wait();

    // Installing must not wait for the open dialog.
    auto installed = std::async(std::launch::async, [] {
        SetDialogPresenter([](const TDialogRequest&) { return kModalResultOk; });
    });
    // The 30-second limit turns a hang, where installation waits on the open dialog, into a
    // failure instead of a stuck test.
    const bool installedWhileOpen =
        installed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Releasing before the checks lets the first dialog finish even when installation timed out,
    // so first.get() cannot block.
    release.set_value();
    EXPECT_TRUE(installedWhileOpen);
    EXPECT_EQ(first.get(), kModalResultCancel);
    // Once the first dialog has returned, new dialogs use the presenter installed while it was
    // open.
    EXPECT_EQ(Zm::ShowDialog("m", "YESNO", ""), kModalResultOk);
}

}  // namespace
}  // namespace tessaro
