/*
 * Measures and paints a key cap, as free functions for use inside another widget's painting and as
 * a widget of its own. The size function is the shared base: painting derives its plate from it,
 * and the widget uses it for both its size hint and its placement, so the three agree for the same
 * text and accent flag.
 */
#include "PouchUI/Qt/Design/Keycap.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <utility>

#include "PouchUI/Core/Design/ControlMetrics.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

constexpr FontSpec kCapFont{Keycaps::fontSize, FontWeight::semibold};

}  // namespace

QSizeF keycapSize(const QString& text, bool onAccent) {
    // Measured in the same font the painter sets below; a different one would let the text outgrow
    // its plate.
    const ControlSize s = Keycaps::size(QFontMetricsF(themeFont(kCapFont)).horizontalAdvance(text), onAccent);
    return {s.width, s.height};
}

void paintKeycap(QPainter& painter, QPointF origin, const QString& text, bool onAccent, const Palette& palette) {
    const QRectF plate(origin, keycapSize(text, onAccent));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    if (onAccent) {
        painter.fillPath(squirclePath(plate, Keycaps::radius), QColor(255, 255, 255, 56));  // white at 22 %
    } else {
        painter.fillPath(squirclePath(plate, Keycaps::radius), toQColor(palette.surface));
        strokeInside(painter, plate, Keycaps::radius, toQColor(palette.line2), 0.5);
        // The bottom bar is one unit high and starts 2 in from either side, clear of the rounded
        // corners: a plate 20 wide gets a bar of 16.
        painter.fillRect(QRectF(plate.left() + 2, plate.bottom() - 1, plate.width() - 4, 1), toQColor(palette.line2));
    }
    painter.setFont(themeFont(kCapFont));
    painter.setPen(onAccent ? QColor(Qt::white) : toQColor(palette.ink2));
    painter.drawText(plate, Qt::AlignCenter, text);
    painter.restore();
}

Keycap::Keycap(QString text, bool onAccent, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), onAccent_(onAccent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Keycap::sizeHint() const {
    const QSizeF s = keycapSize(text_, onAccent_);
    // Rounded up so that a fractional cap is not clipped.
    return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void Keycap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QSizeF s = keycapSize(text_, onAccent_);
    // Shares out what the rounding added: a cap 17.4 wide in a widget of 18 starts at 0.3.
    paintKeycap(painter, QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), text_, onAccent_,
                ThemeScope::of(this).palette);
}

}  // namespace morvane
