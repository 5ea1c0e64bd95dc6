#include "PouchUI/Qt/Design/PieSlice.h"

#include "PouchUI/Core/Design/DrainRing.h"

namespace morvane {

QPainterPath pieSlicePath(const QRectF& rect, double fraction) {
    const DrainRing::Arc arc = DrainRing::wedge(fraction);
    const double r = rect.width() / 2;
    const QPointF c = rect.center();
    QPainterPath path;
    path.moveTo(c);
    // Qt's angles grow counter-clockwise on screen: twelve o'clock is 90 and
    // a clockwise sweep is negative.
    path.arcTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -arc.startDegrees, -arc.sweepDegrees);
    path.closeSubpath();
    return path;
}

}  // namespace morvane
