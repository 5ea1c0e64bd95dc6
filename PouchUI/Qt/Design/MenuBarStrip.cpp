// Laid out from the trailing edge: clock, glyph, network symbol, each 16
// points apart, 14 points in from the edge.

#include "PouchUI/Qt/Design/MenuBarStrip.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

#include "PouchUI/Core/Design/ColorPouchPlan.h"
#include "PouchUI/Core/Design/FloatingSurfacePlan.h"
#include "PouchUI/Core/Design/Icons.h"
#include "PouchUI/Qt/Design/ColorPouchView.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// Used both to measure the clock and to draw it, so the reserved width fits the text.
constexpr FontSpec kStripFont{TrayStrip::fontSize, FontWeight::medium};

}  // namespace

// Draws the colour pouch with its flap at lift 0 into an image of its own, then recolours that
// image pixel by pixel. Doing this off screen keeps whatever the target already holds behind the
// glyph out of the recolouring.
void paintPouchSilhouette(QPainter& painter, const QRectF& box, const QColor& color) {
    const double side = std::min(box.width(), box.height());
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Sized in device pixels to stay sharp on scaled screens: a side of 18 at a ratio of 1.5 gives
    // 27 pixels.
    const int px = static_cast<int>(std::ceil(side * dpr));
    QImage mask(px, px, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        // The inner block ends this painter before the loop below reads and writes the pixels.
        QPainter p(&mask);
        paintColorPouch(p, QRectF(0, 0, px, px), planColorPouch(0));
    }
    // One colour in two strengths: the light body faint, the flap and its
    // clasp full, so the glyph keeps its shape.
    for (int y = 0; y < px; ++y) {
        auto* line = reinterpret_cast<QRgb*>(mask.scanLine(y));
        for (int x = 0; x < px; ++x) {
            const int a = qAlpha(line[x]);
            if (a == 0) continue;
            // Lightness has to be judged on the true colour. A white edge pixel at half coverage
            // is stored as mid grey, and without this step would count as dark and get full
            // strength.
            const QColor source = QColor::fromRgba(qUnpremultiply(line[x]));
            const double strength = source.lightnessF() > 0.8 ? 0.5 : 1.0;
            // The factor goes into the colour channels as well as alpha, as the premultiplied
            // format requires. A light pixel with a = 128 under an opaque colour gives k of about
            // 0.25, so its alpha becomes 64.
            const double k = a / 255.0 * strength * color.alphaF();
            line[x] = qRgba(static_cast<int>(std::lround(color.red() * k)), static_cast<int>(std::lround(color.green() * k)),
                            static_cast<int>(std::lround(color.blue() * k)), static_cast<int>(std::lround(255 * k)));
        }
    }
    // Set only after the drawing above, which works in raw pixels; from here on the image measures
    // px / dpr units.
    mask.setDevicePixelRatio(dpr);
    painter.drawImage(QPointF(box.center().x() - side / 2, box.center().y() - side / 2), mask);
}

MenuBarStrip::MenuBarStrip(bool attention, bool open, QWidget* parent)
    : QWidget(parent), attention_(attention), open_(open), glyph_(paintPouchSilhouette) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void MenuBarStrip::setGlyphPainter(GlyphPainter painter) {
    // An empty painter is allowed: the strip then leaves the glyph out.
    glyph_ = std::move(painter);
    update();
}

double MenuBarStrip::clockWidth() const {
    return QFontMetricsF(themeFont(kStripFont)).horizontalAdvance(qs(TrayStrip::clockText(ThemeScope::of(this).language)));
}

QSize MenuBarStrip::sizeHint() const {
    using namespace TrayStrip;
    // Adds up the same pieces that painting places, in order from the leading edge: symbol, glyph
    // box, clock and the gaps between. A change to a gap or size there must be made here too, the
    // 1.25 symbol factor included.
    const double w = edgePadding + fontSize * 1.25 + spacing + glyphWidth + 2 * glyphPadX + spacing + clockWidth() +
                     edgePadding;
    return {static_cast<int>(std::ceil(w)), static_cast<int>(TrayStrip::height)};
}

QRectF MenuBarStrip::glyphBox() const {
    using namespace TrayStrip;
    // Worked back from the trailing edge, so spare width in a wider strip collects on the leading
    // side and the glyph shifts with the clock's text width.
    const double right = width() - edgePadding - clockWidth() - spacing;
    const double w = glyphWidth + 2 * glyphPadX, h = glyphHeight + 2 * glyphPadY;
    return {right - w, (this->height() - h) / 2, w, h};
}

void MenuBarStrip::paintEvent(QPaintEvent*) {
    using namespace TrayStrip;
    const ThemeEnvironment env = ThemeScope::of(this);
    const QColor fg = toQColor(foreground(env.palette));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.fillRect(rect(), toQColor(ground(env.palette)));

    const double cy = height() / 2.0;
    const double clockW = clockWidth();
    painter.setFont(themeFont(kStripFont));
    painter.setPen(fg);
    painter.drawText(QRectF(width() - edgePadding - clockW, 0, clockW, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     qs(clockText(env.language)));

    const QRectF box = glyphBox();
    // No highlight colour means no plate is drawn; the open flag is passed in to decide it.
    if (const auto highlight = glyphHighlight(env.palette, open_))
        painter.fillPath(squirclePath(box, glyphRadius), toQColor(*highlight));
    // Takes off the padding glyphBox added, leaving exactly glyphWidth by glyphHeight for the
    // glyph.
    const QRectF glyph = box.marginsRemoved(QMarginsF(glyphPadX, glyphPadY, glyphPadX, glyphPadY));
    if (glyph_) glyph_(painter, glyph, fg);
    if (attention_) {
        QPainterPath dot;
        // Centred on the glyph's top right corner, then moved by the two shifts. It is painted
        // after the glyph so that it lies on top.
        dot.addEllipse(QRectF(glyph.right() - dotSide / 2 + dotShiftX, glyph.top() - dotSide / 2 + dotShiftY, dotSide,
                              dotSide));
        painter.fillPath(dot, QColor(255, 149, 0));  // the system orange
    }

    const double symbolSide = fontSize * 1.25;
    // The point is the symbol's middle, hence half its side on top of the gap to the glyph box.
    paintSymbol(painter, Icons::wifi, QPointF(box.left() - spacing - symbolSide / 2, cy), fontSize, fg);
}

}  // namespace morvane
