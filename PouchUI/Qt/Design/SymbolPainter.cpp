#include "PouchUI/Qt/Design/SymbolPainter.h"

#include <QFont>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>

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

// The cloud glyph with an exclamation mark cut out of it, made on a layer
// so the cut shows what lies beneath.
void drawCloudAlert(QPainter& painter, const QRectF& box, const QColor& color) {
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels(static_cast<int>(std::ceil(box.width() * dpr)), static_cast<int>(std::ceil(box.height() * dpr)));
    QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        lp.setRenderHint(QPainter::Antialiasing, true);
        lp.setRenderHint(QPainter::TextAntialiasing, true);
        const QRectF local(0, 0, box.width(), box.height());
        drawCodePoint(lp, kCloud, local, color);
        lp.setCompositionMode(QPainter::CompositionMode_Clear);
        const double u = box.width() / 24.0;  // the glyph's grid
        lp.fillRect(QRectF(11.0 * u, 8.5 * u, 2.0 * u, 5.0 * u), Qt::transparent);
        lp.fillRect(QRectF(11.0 * u, 14.5 * u, 2.0 * u, 2.0 * u), Qt::transparent);
    }
    painter.drawImage(box.topLeft(), layer);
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
        const double d = size * 0.85;
        QPainterPath dot;
        dot.addEllipse(QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d));
        painter.fillPath(dot, color);
        break;
    }
    case DrawnSymbol::none:
        if (glyph->mirrored) {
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
