/*
 * Paints a named symbol by one of two routes. paintSymbol looks the name up in SymbolTable, builds
 * a square box round the centre and switches on the entry's drawn kind: some are filled as paths,
 * the rest go to drawCodePoint as text in the icon font. The cloud with its mark uses both, taking
 * the glyph's outline from iconFont and cutting into it. The helpers may change font, pen or
 * transform freely, because paintSymbol saves the painter before them and restores it after.
 */
#include "PouchUI/Qt/Design/SymbolPainter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include "PouchUI/Core/Design/SymbolTable.h"
#include "PouchUI/Qt/Design/ThemeQt.h"

namespace morvane {
namespace {

constexpr char32_t kCloud = 0xe2bd;

QFont iconFont(double side) {
    QFont font(QString::fromUtf8(SymbolTable::iconFontFamily.data(),
                                 static_cast<qsizetype>(SymbolTable::iconFontFamily.size())));
    font.setPointSizeF(qtPointSize(side));
    font.setHintingPreference(QFont::PreferNoHinting);
    // Without merging, a character the icon font lacks is not borrowed from another family.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

void drawCodePoint(QPainter& painter, char32_t codePoint, const QRectF& box, const QColor& color) {
    painter.setFont(iconFont(box.width()));
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter, QString::fromUcs4(&codePoint, 1));
}

void drawSparkle(QPainter& painter, const QRectF& box, const QColor& color) {
    const QPointF c = box.center();
    const double r = box.width() * 0.42;
    // For a box 20 wide, r is 8.4 and w about 1.34. The control points lie that near the centre,
    // which pulls each side inward between two tips.
    const double w = r * 0.16;  // how far the waist stands off the centre
    QPainterPath star;
    star.moveTo(c.x(), c.y() - r);
    star.quadTo(c.x() + w, c.y() - w, c.x() + r, c.y());
    star.quadTo(c.x() + w, c.y() + w, c.x(), c.y() + r);
    star.quadTo(c.x() - w, c.y() + w, c.x() - r, c.y());
    star.quadTo(c.x() - w, c.y() - w, c.x(), c.y() - r);
    star.closeSubpath();
    painter.fillPath(star, color);
}

// The cloud glyph's outline with an exclamation mark cut out of it, so the
// cut shows what lies beneath.
void drawCloudAlert(QPainter& painter, const QRectF& box, const QColor& color) {
    const QFont font = iconFont(box.width());
    const QFontMetricsF metrics(font);
    const QString cloud = QString::fromUcs4(&kCloud, 1);
    // Placed as drawText centres it in the box.
    const double x = box.left() + (box.width() - metrics.horizontalAdvance(cloud)) / 2;
    const double baseline = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
    QPainterPath outline;
    outline.addText(QPointF(x, baseline), font, cloud);
    const QRectF bounds = outline.boundingRect();
    // The mark is sized from the glyph's own bounds, not the box: the bar runs from 26% to 62% of
    // the height and the round dot starts at 70%, which leaves a gap.
    const double stroke = bounds.width() * 0.1;
    const double cx = bounds.center().x();
    QPainterPath mark;
    mark.addRoundedRect(QRectF(cx - stroke / 2, bounds.top() + bounds.height() * 0.26, stroke, bounds.height() * 0.36),
                        stroke / 2, stroke / 2);
    mark.addEllipse(QRectF(cx - stroke / 2, bounds.top() + bounds.height() * 0.7, stroke, stroke));
    painter.fillPath(outline.subtracted(mark), color);
}

}  // namespace

bool paintSymbol(QPainter& painter, std::string_view name, QPointF centre, double size, const QColor& color) {
    const std::optional<SymbolGlyph> glyph = SymbolTable::glyph(name);
    if (!glyph) return false;
    const double side = size * 1.25;
    const QRectF box(centre.x() - side / 2, centre.y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    switch (glyph->drawn) {
    case DrawnSymbol::sparkle: drawSparkle(painter, box, color); break;
    case DrawnSymbol::cloudAlert: drawCloudAlert(painter, box, color); break;
    case DrawnSymbol::dot: {
        // Taken from size, not from the box: at size 16 the box is 20 wide and the dot 13.6.
        const double d = size * 0.85;
        QPainterPath dot;
        dot.addEllipse(QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d));
        painter.fillPath(dot, color);
        break;
    }
    case DrawnSymbol::none:
        if (glyph->mirrored) {
            // Flips about the centre, taking x to 2 * centre.x() - x, so the box lands on itself.
            painter.translate(centre);
            painter.scale(-1, 1);
            painter.translate(-centre);
        }
        drawCodePoint(painter, glyph->codePoint, box, color);
        break;
    }
    painter.restore();
    return true;
}

}  // namespace morvane
