/*
 * Turns a glyph state's plan of shapes into pixels. Each operation becomes a painter path that is
 * filled, cleared or stroked in the plan's order. menuGlyphImage runs the plan on a transparent
 * image, menuGlyphBar lays that image on a grey ground and adds the attention dot, and
 * menuGlyphPixelPreview enlarges two such bars side by side.
 */
#include "PouchUI/Qt/Status/MenuGlyph.h"

#include <QPainter>
#include <QPainterPath>

#include <numbers>

namespace morvane {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

QRectF toRect(const GlyphRect& r) { return {r.x, r.y, r.width, r.height}; }
QPointF toPoint(const GlyphPoint& p) { return {p.x, p.y}; }

// Qt's arcs turn counter-clockwise for positive angles on a y-down
// picture; the plan's grow clockwise.
void arcTo(QPainterPath& path, GlyphPoint centre, double radius, double from, double to) {
    const QRectF box(centre.x - radius, centre.y - radius, 2 * radius, 2 * radius);
    // Qt takes a start and a sweep, so the end angle becomes a difference: 0 to half pi gives
    // start 0 and sweep -90, which ends at the bottom of the circle. If the path is not yet at the
    // arc's start, Qt draws a straight line to it.
    path.arcTo(box, -from * kDegrees, -(to - from) * kDegrees);
}

QPainterPath toPath(const GlyphShape& shape) {
    QPainterPath path;
    // Under the default odd-even rule overlapping subpaths would cancel into holes; winding keeps
    // them filled when they turn the same way.
    path.setFillRule(Qt::WindingFill);
    switch (shape.kind) {
        case GlyphShape::Kind::roundedRect:
            if (shape.radius > 0) path.addRoundedRect(toRect(shape.rect), shape.radius, shape.radius);
            else path.addRect(toRect(shape.rect));
            break;
        case GlyphShape::Kind::ellipse: path.addEllipse(toRect(shape.rect)); break;
        case GlyphShape::Kind::arc: {
            const double r = shape.radius;
            const QRectF box(shape.centre.x - r, shape.centre.y - r, 2 * r, 2 * r);
            // Without this move the arc would be joined by a line to the empty path's origin.
            path.arcMoveTo(box, -shape.startAngle * kDegrees);
            arcTo(path, shape.centre, r, shape.startAngle, shape.endAngle);
            break;
        }
        case GlyphShape::Kind::path:
            for (const GlyphPathElement& e : shape.path) {
                switch (e.kind) {
                    case GlyphPathElement::Kind::move: path.moveTo(toPoint(e.to)); break;
                    case GlyphPathElement::Kind::line: path.lineTo(toPoint(e.to)); break;
                    case GlyphPathElement::Kind::cubic:
                        path.cubicTo(toPoint(e.c1), toPoint(e.c2), toPoint(e.to));
                        break;
                    case GlyphPathElement::Kind::arc: arcTo(path, e.c1, e.radius, e.startAngle, e.endAngle); break;
                    case GlyphPathElement::Kind::close: path.closeSubpath(); break;
                }
            }
            break;
    }
    return path;
}

}  // namespace

QColor attentionOrange() { return QColor(255, 149, 0); }

void paintGlyphPlan(QPainter& painter, const std::vector<GlyphOp>& plan, const QColor& ink) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    for (const GlyphOp& op : plan) {
        // Saving per operation keeps one shape's offset, opacity and composition mode from
        // reaching the next.
        painter.save();
        painter.translate(0, op.dy);
        const QPainterPath path = toPath(op.shape);
        switch (op.paint) {
            case GlyphPaint::fill: {
                painter.setOpacity(op.alpha);
                painter.fillPath(path, ink);
                break;
            }
            case GlyphPaint::clear:
                // Clear mode ignores the colour and removes the alpha under the path, so op.alpha
                // plays no part and black is only a filler.
                painter.setCompositionMode(QPainter::CompositionMode_Clear);
                painter.fillPath(path, Qt::black);
                break;
            case GlyphPaint::stroke: {
                painter.setOpacity(op.alpha);
                // Butt caps and mitre joins, both for the plan's explicit butt caps and as
                // the defaults of the glyph's other strokes.
                QPen pen(ink, op.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
                // Qt's own limit of 2 would cut sharp corners into bevels much sooner.
                pen.setMiterLimit(10);
                painter.strokePath(path, pen);
                break;
            }
        }
        painter.restore();
    }
    painter.restore();
}

QImage menuGlyphImage(const GlyphState& state, int scale, const QColor& ink) {
    QImage image(static_cast<int>(MenuGlyph::width) * scale, static_cast<int>(MenuGlyph::height) * scale,
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintGlyphPlan(painter, menuGlyphPlan(state, glyphMetrics(scale)), ink);
    return image;
}

QImage menuGlyphBar(const GlyphState& state, int scale, bool dark) {
    const double ground = dark ? GlyphBar::darkGround : GlyphBar::lightGround;
    QImage bar(static_cast<int>(MenuGlyph::width) * scale, static_cast<int>(MenuGlyph::height) * scale,
               QImage::Format_ARGB32_Premultiplied);
    bar.setDevicePixelRatio(scale);
    bar.fill(QColor::fromRgbF(float(ground), float(ground), float(ground)));
    QColor ink = dark ? QColor(Qt::white) : QColor(0, 0, 0);
    if (!dark) ink.setAlphaF(float(GlyphBar::lightInkAlpha));
    QPainter painter(&bar);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The glyph arrives as a finished layer, so its cut-outs show the ground instead of erasing
    // it.
    painter.drawImage(QPointF(0, 0), menuGlyphImage(state, scale, ink));
    if (state.kind == GlyphState::Kind::attention) {
        QPainterPath dot;
        dot.addEllipse(toRect(GlyphBar::dot));
        painter.fillPath(dot, attentionOrange());
    }
    return bar;
}

QImage menuGlyphPixelPreview(const GlyphState& state, bool dark) {
    QImage preview(336, 128, QImage::Format_ARGB32_Premultiplied);
    preview.fill(QColor(128, 128, 128));
    QImage one = menuGlyphBar(state, 1, dark);
    QImage two = menuGlyphBar(state, 2, dark);
    // At ratio 1 the bars are plain grids of 20 by 16 and 40 by 32 pixels; filling 160 by 128
    // turns each source pixel into a block of 8 by 8 or 4 by 4.
    one.setDevicePixelRatio(1);
    two.setDevicePixelRatio(1);
    QPainter painter(&preview);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(0, 0, 160, 128), one);
    painter.drawImage(QRectF(176, 0, 160, 128), two);
    return preview;
}

int menuGlyphInkedPixels(const GlyphState& state) {
    // Only alpha is counted, so any opaque ink would give the same number. The test below is
    // strict: an alpha of 64 out of 255 counts, 63 does not.
    const QImage image = menuGlyphImage(state, 2, Qt::black);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alphaF() > 0.25f) ++inked;
    return inked;
}

}  // namespace morvane
