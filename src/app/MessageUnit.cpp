/*
 * Builds a frameless, fixed-size modal message dialog that paints its own frame, caption bar with
 * close glyph, left-hand glyph, wrapped message text and an OK/Cancel bar. The constructor lays
 * the panels out on BorderPanel from fixed pixel constants; ApplyRequest then fills in the title
 * and message, picks the accent colour from the request's kind, hides Cancel unless the request
 * lists it and lays the buttons out again. Activation changes recolour the frame, caption and
 * close glyph. The close glyph and reject end the dialog with kModalResultCancel, OK with
 * kModalResultOk, and the caption label drags the form through an event filter.
 */
#include "app/MessageUnit.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>

#include "app/MessageGlyphs.h"

namespace tessaro {
namespace {

// Geometry of the form, in client pixels.
constexpr int kFrame = 1;
// The inner width drops the 1-pixel frame on both sides; the middle area runs from the top bar's
// bottom at 34 down to the bottom bar's top, 50 above the inner bottom.
constexpr int kInnerWidth = TMessageForm::kClientWidth - 2 * kFrame;
constexpr int kInnerBottom = TMessageForm::kClientHeight - kFrame;
constexpr int kTopBarHeight = 33;
constexpr int kBottomBarHeight = 50;
constexpr int kMiddleTop = kFrame + kTopBarHeight;
constexpr int kMiddleBottom = kInnerBottom - kBottomBarHeight;
constexpr int kCloseWidth = 45;
constexpr int kCloseHeight = 29;
constexpr int kCloseGlyphSize = 10;
constexpr int kImageWidth = 72;
constexpr int kImageHeight = 78;
constexpr int kImageLeftMargin = 15;
constexpr int kMargin = 10;
constexpr int kMessageTopMargin = 20;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 30;
constexpr int kCaptionIndent = 10;
constexpr int kInactiveGlyphOpacity = 150;
constexpr QRgb kCloseHotColor = 0xE81123;

// Tahoma where it is installed; the CJK fallback draws the Chinese texts.
QFont StyledFont(int pixelSize) {
    QFont font;
    font.setFamilies({"Tahoma", "WenQuanYi Zen Hei", "Noto Sans CJK SC"});
    font.setPixelSize(pixelSize);
    return font;
}

void SetTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

}  // namespace

// Fills the form in the window colour inside a 1-pixel frame.
class TFramePanel : public QWidget {
  public:
    explicit TFramePanel(QWidget* parent) : QWidget(parent) {}

    void SetFrameColor(const QColor& color) {
        FFrameColor = color;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The outline is shrunk by one pixel, because a 1-pixel pen drawing a rect of full size
        // would put its right and bottom lines outside the widget.
        painter.fillRect(rect(), palette().color(QPalette::Base));
        painter.setPen(FFrameColor);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

  private:
    QColor FFrameColor;
};

// The caption bar's close glyph; red while hot or pressed.
class TCloseButton : public QAbstractButton {
  public:
    explicit TCloseButton(QWidget* parent) : QAbstractButton(parent) {
        setAttribute(Qt::WA_Hover);  // repaint on entering and leaving
        setFocusPolicy(Qt::NoFocus);
    }

    void SetGlyphOpacity(int opacity) {
        FGlyphOpacity = opacity;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Hot covers both hover and press: a white glyph on red. Otherwise the glyph takes the
        // text colour, faded while the form is inactive.
        const bool hot = isDown() || underMouse();
        QColor glyph = hot ? QColor(Qt::white) : palette().color(QPalette::WindowText);
        if (!hot) {
            glyph.setAlpha(FGlyphOpacity);
        }
        if (hot) {
            painter.fillRect(rect(), QColor(kCloseHotColor));
        }
        PaintCloseGlyph(painter, QRectF(rect()), kCloseGlyphSize, glyph);
    }

  private:
    int FGlyphOpacity = 255;
};

// The glyph at the form's left.
class TGlyphImage : public QWidget {
  public:
    explicit TGlyphImage(QWidget* parent) : QWidget(parent) {}

    void SetGlyph(TDialogIcon icon, const QColor& color) {
        FIcon = icon;
        FColor = color;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The glyph fits the width, so that it keeps the box's left margin.
        const QRectF box(0, (height() - width()) / 2.0, width(), width());
        PaintMessageGlyph(painter, box, FIcon, FColor);
    }

  private:
    TDialogIcon FIcon = TDialogIcon::Information;
    QColor FColor;
};

TMessageForm::TMessageForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    // A frameless window has no system caption, which is why the form draws its own and handles
    // dragging itself.
    setFixedSize(kClientWidth, kClientHeight);
    setFont(StyledFont(11));
    setModal(true);
    FAccentColor = palette().color(QPalette::Highlight);
    BorderPanel = new TFramePanel(this);
    BorderPanel->setObjectName("BorderPanel");
    BorderPanel->setGeometry(rect());
    BuildTopBar();
    BuildMessageArea();
    BuildBottomBar();
    PlaceButtons();
    // The form is painted as active before its first show; later activation changes arrive through
    // changeEvent.
    scStyledForm1ChangeActive(true);
}

void TMessageForm::BuildTopBar() {
    scGPPanel2 = new QWidget(BorderPanel);
    scGPPanel2->setObjectName("scGPPanel2");
    scGPPanel2->setGeometry(kFrame, kFrame, kInnerWidth, kTopBarHeight);
    CloseButton = new TCloseButton(scGPPanel2);
    CloseButton->setObjectName("CloseButton");
    CloseButton->setGeometry(kInnerWidth - kCloseWidth, 0, kCloseWidth, kCloseHeight);
    connect(CloseButton, &QAbstractButton::clicked, this, &TMessageForm::reject);
    CaptionLabel = new QLabel(scGPPanel2);
    CaptionLabel->setObjectName("CaptionLabel");
    CaptionLabel->setFont(StyledFont(16));
    CaptionLabel->setIndent(kCaptionIndent);
    CaptionLabel->setGeometry(0, 0, kInnerWidth - kCloseWidth, kTopBarHeight);
    // The filter routes the caption label's mouse events to DragCaption.
    CaptionLabel->installEventFilter(this);
}

void TMessageForm::BuildMessageArea() {
    MessageImage = new TGlyphImage(BorderPanel);
    MessageImage->setObjectName("MessageImage");
    MessageImage->setGeometry(kFrame + kImageLeftMargin, kMiddleTop + kMargin, kImageWidth,
                              kImageHeight);
    MessageImage->SetGlyph(TDialogIcon::Information, FAccentColor);
    MessageLabel = new QLabel(BorderPanel);
    MessageLabel->setObjectName("MessageLabel");
    MessageLabel->setFont(StyledFont(15));
    MessageLabel->setWordWrap(true);
    MessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // geometry().right() is the last pixel of the image, so +1 is the first pixel after it: 1 + 15
    // + 72 = 88, plus the 10 margin gives 98. The label then reaches 10 pixels short of the inner
    // right edge.
    const int left = MessageImage->geometry().right() + 1 + kMargin;
    const int top = kMiddleTop + kMessageTopMargin;
    MessageLabel->setGeometry(left, top, kFrame + kInnerWidth - kMargin - left,
                              kMiddleBottom - kMargin - top);
}

void TMessageForm::BuildBottomBar() {
    scGPPanel1 = new QWidget(BorderPanel);
    scGPPanel1->setObjectName("scGPPanel1");
    scGPPanel1->setGeometry(kFrame, kMiddleBottom, kInnerWidth, kBottomBarHeight);
    scGPPanel1->setBackgroundRole(QPalette::Button);
    scGPPanel1->setAutoFillBackground(true);
    OkButton = new QPushButton(QString::fromUtf8("确 定"), scGPPanel1);
    OkButton->setObjectName("OkButton");
    OkButton->setDefault(true);
    // done() with custom codes instead of accept(), so the caller reads kModalResultOk or
    // kModalResultCancel from the dialog's result.
    connect(OkButton, &QPushButton::clicked, this, [this] { done(kModalResultOk); });
    CancelButton = new QPushButton(QString::fromUtf8("取 消"), scGPPanel1);
    CancelButton->setObjectName("CancelButton");
    connect(CancelButton, &QPushButton::clicked, this, [this] { done(kModalResultCancel); });
}

// Right-aligned with margins of 10 around each button: Cancel at the right
// end, OK left of it, or at the end when Cancel is hidden.
void TMessageForm::PlaceButtons() {
    // Both buttons shown: Cancel covers [R-100, R] with R = kInnerWidth - 10; right drops by 120,
    // so OK covers [R-220, R-120], 20 pixels left of Cancel.
    int right = kInnerWidth - kMargin;
    for (QPushButton* button : {CancelButton, OkButton}) {
        // isHidden rather than isVisible: before the form is shown no button is visible, yet only
        // an explicitly hidden Cancel should leave its place to OK.
        if (button->isHidden()) {
            continue;
        }
        button->setGeometry(right - kButtonWidth, kMargin, kButtonWidth, kButtonHeight);
        right -= kButtonWidth + 2 * kMargin;
    }
}

void TMessageForm::ApplyRequest(const TDialogRequest& request) {
    CaptionLabel->setText(QString::fromStdString(request.Title));
    MessageLabel->setText(QString::fromStdString(request.Message));
    // Any other kind, including an empty one, falls back to the palette's highlight colour.
    if (request.Kind == "WARNING") {
        FAccentColor = QColor(kWarningColor);
    } else if (request.Kind == "ERROR") {
        FAccentColor = QColor(kErrorColor);
    } else {
        FAccentColor = palette().color(QPalette::Highlight);
    }
    MessageImage->SetGlyph(request.Icon, FAccentColor);
    const auto& buttons = request.Buttons;
    // Cancel is shown only when the request's buttons include TDialogButton::Cancel; OK is never
    // hidden here.
    CancelButton->setHidden(std::find(buttons.begin(), buttons.end(), TDialogButton::Cancel) ==
                            buttons.end());
    PlaceButtons();
    // A form not yet shown is drawn as active, because it will be active when it opens; a shown
    // one keeps its real state.
    scStyledForm1ChangeActive(isHidden() || isActiveWindow());
}

void TMessageForm::scStyledForm1ChangeActive(bool active) {
    // Inactive means a Dark-role frame, a gray caption and a close glyph at opacity 150 of 255.
    BorderPanel->SetFrameColor(active ? FAccentColor : palette().color(QPalette::Dark));
    SetTextColor(CaptionLabel, active ? palette().color(QPalette::WindowText) : QColor(Qt::gray));
    CloseButton->SetGlyphOpacity(active ? 255 : kInactiveGlyphOpacity);
}

void TMessageForm::reject() {
    // Escape and the close glyph both reach reject, so both give the same Cancel result as the
    // Cancel button.
    done(kModalResultCancel);
}

void TMessageForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        scStyledForm1ChangeActive(isActiveWindow());
    }
    QDialog::changeEvent(event);
}

void TMessageForm::showEvent(QShowEvent* event) {
    CentreOnScreen();
    QDialog::showEvent(event);
}

void TMessageForm::CentreOnScreen() {
    // screen() can be null before the form has a native window; then the primary screen is used,
    // and with neither the position is kept.
    const QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (target != nullptr) {
        // Centres the form on the screen's available area, which leaves out panels and docks.
        move(target->availableGeometry().center() - rect().center());
    }
}

bool TMessageForm::eventFilter(QObject* watched, QEvent* event) {
    // Only the caption label's events are handled; everything else, and any event DragCaption
    // declines, goes to the base filter.
    if (watched == CaptionLabel && DragCaption(event)) {
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// The caption bar moves the form: by the window manager where it offers
// that, else by following the mouse.
bool TMessageForm::DragCaption(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) {
                return false;
            }
            QWindow* window = windowHandle();
            // When the window manager takes the move, FDragging stays false and the mouse moves
            // are left alone; when it refuses, or there is no native window, the form follows the
            // mouse itself. Consuming the press keeps it from the label.
            FDragging = window == nullptr || !window->startSystemMove();
            FDragOffset = mouse->globalPosition().toPoint() - pos();
            return true;
        }
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (!FDragging || !(mouse->buttons() & Qt::LeftButton)) {
                return false;
            }
            // Subtracting the press offset keeps the point grabbed on the caption under the
            // cursor.
            move(mouse->globalPosition().toPoint() - FDragOffset);
            return true;
        }
        case QEvent::MouseButtonRelease:
            // Release ends a manual drag but is not consumed, so the label still sees it.
            FDragging = false;
            return false;
        default:
            return false;
    }
}

}  // namespace tessaro
