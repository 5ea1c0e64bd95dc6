/*
 * Replays a drawing plan with QPainter. Each plan step's shape becomes a QPainterPath, goes
 * through the flap's transform if the step asks for it, and is then stroked or filled in list
 * order, so later steps cover earlier ones. The view stores only lift, size and drop and makes a
 * fresh plan on each paint; the free painting function keeps no state and can draw into any
 * painter.
 */
#include "PouchUI/Qt/Design/ColorPouchView.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <cmath>
#include <type_traits>

#include "PouchUI/Qt/Design/ThemeQt.h"

namespace morvane {
namespace {

QPainterPath toPath(const DesignShape& shape) {
    QPainterPath path;
    // With winding fill, overlapping subpaths that run the same way stay solid; the default
    // odd-even rule would cut a hole where they overlap.
    path.setFillRule(Qt::WindingFill);
    std::visit(
        [&path](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, DesignPath>) {
                for (const PathElement& e : s) {
                    switch (e.kind) {
                    case PathElement::Kind::moveTo: path.moveTo(e.to.x, e.to.y); break;
                    case PathElement::Kind::lineTo: path.lineTo(e.to.x, e.to.y); break;
                    case PathElement::Kind::cubicTo:
                        path.cubicTo(e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
                        break;
                    case PathElement::Kind::close: path.closeSubpath(); break;
                    }
                }
            } else if constexpr (std::is_same_v<T, RoundedRect>) {
                path.addRoundedRect(QRectF(s.rect.x, s.rect.y, s.rect.width, s.rect.height), s.radius, s.radius);
            } else {
                path.addEllipse(QRectF(s.rect.x, s.rect.y, s.rect.width, s.rect.height));
            }
        },
        shape);
    return path;
}

}  // namespace

void paintColorPouch(QPainter& painter, const QRectF& square, const ColorPouchPlan& plan) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Only the width sets the scale, so the square must really be square. A window side of 32
    // drawn into 64 gives k = 2, and a line width of 1 comes out 2 wide.
    const double k = square.width() / plan.windowSide;
    painter.translate(square.topLeft());
    painter.scale(k, k);
    // Applied after the scale, so these offsets are in the plan's units, not in the target's.
    painter.translate(plan.translateX, plan.translateY);
    // y' = hinge + s × (y − hinge); x unchanged.
    const double s = plan.flapScale;
    // The hinge line itself stays put: with s = 0.5, a point 10 above the hinge lands 5 above it,
    // and s = 1 changes nothing.
    const QTransform flap(1, 0, 0, s, 0, PouchGeometry::hinge * (1 - s));
    for (const PouchStep& step : plan.steps) {
        QPainterPath path = toPath(step.shape);
        // The path is mapped rather than the painter, so an outline keeps its even thickness while
        // the flap is squashed.
        if (step.throughFlap) path = flap.map(path);
        const QColor color = toQColor(step.color);
        if (step.lineWidth > 0) {
            painter.strokePath(path, QPen(color, step.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        } else {
            painter.fillPath(path, color);
        }
    }
    painter.restore();
}

ColorPouchView::ColorPouchView(double lift, double size, std::optional<double> drop, QWidget* parent)
    : QWidget(parent), lift_(lift), size_(size), drop_(drop) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

QSize ColorPouchView::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void ColorPouchView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Centred in the widget, whatever size the layout gave it.
    const QRectF square((width() - size_) / 2.0, (height() - size_) / 2.0, size_, size_);
    paintColorPouch(painter, square, planColorPouch(lift_, drop_));
}

}  // namespace morvane
