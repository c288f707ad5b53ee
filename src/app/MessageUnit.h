// TMessageForm: the program's own styled message form (Zm::ShowDialog). A
// frameless modal dialog with a 1-pixel frame, a caption bar with its own
// close glyph, a glyph at the left, the message, and a bottom bar with the
// OK and Cancel buttons. Its modal result is 1 for OK and 2 for Cancel or
// any way of closing it.
#pragma once

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QWidget>

#include "helpers/DialogHost.h"

namespace tessaro {

class TFramePanel;
class TCloseButton;
class TGlyphImage;

class TMessageForm : public QDialog {
  public:
    static constexpr int kClientWidth = 494;
    static constexpr int kClientHeight = 183;
    static constexpr QRgb kWarningColor = 0xFF8040;
    static constexpr QRgb kErrorColor = 0xFF4040;

    explicit TMessageForm(QWidget* parent = nullptr);

    // Title, message, glyph, frame colour and buttons as the request's kind
    // wants them (WARNING orange, ERROR red, Cancel only where asked for).
    void ApplyRequest(const TDialogRequest& request);

    // Active: the frame in the kind's colour, the caption in the window-text
    // colour, the close glyph opaque; inactive: the frame in the
    // button-shadow colour, the caption grey, the close glyph at 150 of 255.
    void scStyledForm1ChangeActive(bool active);

    // Closing by the glyph, the window manager or Esc answers Cancel.
    void reject() override;

  protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildTopBar();
    void BuildMessageArea();
    void BuildBottomBar();
    void PlaceButtons();
    void CentreOnScreen();
    bool DragCaption(QEvent* event);

    QColor FAccentColor;
    QPoint FDragOffset;
    bool FDragging = false;
    TFramePanel* BorderPanel = nullptr;
    QWidget* scGPPanel2 = nullptr;
    TCloseButton* CloseButton = nullptr;
    QLabel* CaptionLabel = nullptr;
    TGlyphImage* MessageImage = nullptr;
    QLabel* MessageLabel = nullptr;
    QWidget* scGPPanel1 = nullptr;
    QPushButton* OkButton = nullptr;
    QPushButton* CancelButton = nullptr;
};

}  // namespace tessaro
