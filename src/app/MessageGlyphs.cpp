/*
 * Draws the message form's glyphs as QPainter shapes sized from a square, so they scale to any
 * box. PaintMessageGlyph centres a square as large as the box's shorter side, then draws a filled
 * triangle for Warning and a filled disc for every other icon, with a white cross, question mark
 * or "i" chosen by the icon. Both public painters save and restore the painter, so the caller's
 * pen, brush and hints survive.
 */
#include "app/MessageGlyphs.h"

#include <QFont>
#include <QPainterPath>
#include <QPen>

#include <algorithm>

namespace tessaro {
namespace {

// A square of `side` pixels centred in `box`.
QRectF CentredSquare(const QRectF& box, qreal side) {
    // For a 72×78 box at the origin and side 72, the centre is (36, 39) and the square is (0, 3,
    // 72, 72).
    return QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
}

void PaintInformationSymbol(QPainter& painter, const QRectF& disc) {
    // Measures are twelfths of the disc: at width 72 the unit is 6, the dot's centre sits 19.2
    // below the top, and the bar is 10.8 wide and 28.8 high from 30 down.
    const qreal unit = disc.width() / 12;
    painter.drawEllipse(QPointF(disc.center().x(), disc.top() + 3.2 * unit), unit, unit);
    painter.drawRoundedRect(
        QRectF(disc.center().x() - unit * 0.9, disc.top() + 5 * unit, unit * 1.8, 4.8 * unit),
        unit * 0.4, unit * 0.4);
}

void PaintErrorSymbol(QPainter& painter, const QRectF& disc) {
    // The arms reach 20% of the width from the centre in each direction, drawn with a round-capped
    // pen a ninth of the width thick.
    const qreal arm = disc.width() * 0.2;
    QPen pen(Qt::white, disc.width() / 9, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QPointF c = disc.center();
    painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
    painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
}

void PaintQuestionSymbol(QPainter& painter, const QRectF& disc) {
    QFont font("DejaVu Sans");
    font.setBold(true);
    font.setPixelSize(static_cast<int>(disc.height() * 0.62));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(disc, Qt::AlignCenter, QStringLiteral("?"));
}

void PaintRoundSign(QPainter& painter, const QRectF& square, TDialogIcon icon,
                    const QColor& color) {
    // The disc has no outline; the white brush set after it fills the "i" shapes, while the cross
    // and question mark set their own white pen.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(square);
    painter.setBrush(Qt::white);
    if (icon == TDialogIcon::Error) {
        PaintErrorSymbol(painter, square);
    } else if (icon == TDialogIcon::Question) {
        PaintQuestionSymbol(painter, square);
    } else {
        PaintInformationSymbol(painter, square);
    }
}

void PaintWarningSign(QPainter& painter, const QRectF& square, const QColor& color) {
    QPainterPath triangle;
    // The apex sits 6% below the top and the base 8% above the bottom; the round-joined outline in
    // the same colour softens the corners.
    triangle.moveTo(square.center().x(), square.top() + square.height() * 0.06);
    triangle.lineTo(square.right(), square.bottom() - square.height() * 0.08);
    triangle.lineTo(square.left(), square.bottom() - square.height() * 0.08);
    triangle.closeSubpath();
    painter.setPen(QPen(color, square.width() / 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(color);
    painter.drawPath(triangle);
    const qreal unit = square.width() / 12;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(
        QRectF(square.center().x() - unit * 0.8, square.top() + 3.6 * unit, unit * 1.6, 4.4 * unit),
        unit * 0.5, unit * 0.5);
    painter.drawEllipse(QPointF(square.center().x(), square.top() + 9.4 * unit), unit * 0.9,
                        unit * 0.9);
}

}  // namespace

void PaintMessageGlyph(QPainter& painter, const QRectF& box, TDialogIcon icon,
                       const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Taking the shorter side keeps the glyph inside the box.
    const QRectF square = CentredSquare(box, std::min(box.width(), box.height()));
    if (icon == TDialogIcon::Warning) {
        PaintWarningSign(painter, square, color);
    } else {
        PaintRoundSign(painter, square, icon, color);
    }
    painter.restore();
}

void PaintCloseGlyph(QPainter& painter, const QRectF& box, qreal size, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.2));
    const QRectF cross = CentredSquare(box, size);
    painter.drawLine(cross.topLeft(), cross.bottomRight());
    painter.drawLine(cross.bottomLeft(), cross.topRight());
    painter.restore();
}

}  // namespace tessaro
