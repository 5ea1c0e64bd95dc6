#pragma once
// The drain ring's wedge: from the centre of a rectangle, an arc of half
// its width from twelve o'clock clockwise through `fraction` of a turn,
// closed back to the centre. A full turn is a whole disc.

#include <QPainterPath>
#include <QRectF>

namespace morvane {

QPainterPath pieSlicePath(const QRectF& rect, double fraction);

}  // namespace morvane
