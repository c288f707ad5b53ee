// The glyphs of the styled message form, drawn with QPainter so that they
// scale and take any colour.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

#include "helpers/DialogHost.h"

namespace tessaro {

// A round sign (information "i", error cross, question mark) or a
// triangular one (warning "!") in `color`, its symbol cut out in white,
// centred in `box` and as large as the box's shorter side.
void PaintMessageGlyph(QPainter& painter, const QRectF& box, TDialogIcon icon, const QColor& color);

// The close glyph: a cross `size` pixels wide, centred in `box`.
void PaintCloseGlyph(QPainter& painter, const QRectF& box, qreal size, const QColor& color);

}  // namespace tessaro
