#pragma once
// The shapes and painting steps every block shares: rounded rectangles
// with continuous (squircle) corners, capsules, borders drawn inside a
// shape's edge, and soft shadows blurred from the shape itself.

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QRegion>

class QPainter;

namespace morvane {

// A rounded rectangle whose corners ease into the straight sides (the
// curve starts further out than a circular arc would and bends more
// gently). A radius of half the shorter side or more gives a capsule.
QPainterPath squirclePath(const QRectF& rect, double radius);
QPainterPath capsulePath(const QRectF& rect);
// The pixels a window cut to that squircle keeps.
QRegion squircleRegion(const QRectF& rect, double radius);

// Strokes `width` wide just inside the edge of a squircle: the stroke's
// outer side lies on the shape's edge.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color, double width);

// A soft shadow of the path: filled in `color`, blurred by `blur` points
// (the shadow's radius) and moved `offsetY` points down. Drawn below
// whatever is painted next.
void paintShadow(QPainter& painter, const QPainterPath& path, const QColor& color, double blur, double offsetY);

}  // namespace morvane
