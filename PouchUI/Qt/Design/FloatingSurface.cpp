// Paints the surface layers from the bottom up: the far and the close
// shadow, the fill, the inner edge and the rim light that fades out near
// the top.

#include "PouchUI/Qt/Design/FloatingSurface.h"

#include <QEvent>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {

void paintFloatingSurface(QPainter& painter, const QRectF& shape, double radius, const SurfaceLayers& layers) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPainterPath path = squirclePath(shape, radius);
    for (const SurfaceShadow& s : layers.shadows) paintShadow(painter, path, toQColor(s.color), s.blur, s.offsetY);
    if (layers.fill) painter.fillPath(path, toQColor(*layers.fill));
    if (layers.edge && layers.edgeWidth > 0)
        strokeInside(painter, shape, radius, toQColor(*layers.edge), layers.edgeWidth);
    if (layers.rim) {
        const QRectF inset = shape.adjusted(0.5, 0.5, -0.5, -0.5);
        QLinearGradient fade(inset.center().x(), inset.top(), inset.center().x(), inset.top() + inset.height() * layers.rimFade);
        QColor clear = toQColor(*layers.rim);
        fade.setColorAt(0, clear);
        clear.setAlpha(0);
        fade.setColorAt(1, clear);
        QPen pen(QBrush(fade), layers.rimWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.strokePath(squirclePath(inset, std::max(0.0, radius - 0.5)), pen);
    }
    painter.restore();
}

FloatingSurface::FloatingSurface(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
    setAttribute(Qt::WA_TranslucentBackground);
    refreshRoom();
}

QMargins FloatingSurface::shadowRoom() const { return room_; }

QRectF FloatingSurface::shapeRect() const { return QRectF(rect()).marginsRemoved(QMarginsF(room_)); }

void FloatingSurface::refreshRoom() {
    const ThemeEnvironment env = ThemeScope::of(this);
    const SurfaceLayers layers = floatingSurfaceLayers(env.surfaceMode, env.palette);
    const auto up = [](double v) { return static_cast<int>(std::ceil(v)); };
    const QMargins room(up(layers.outsetSides()), up(layers.outsetTop()), up(layers.outsetSides()),
                        up(layers.outsetBottom()));
    if (room == room_) return;
    room_ = room;
    setContentsMargins(room_);
}

bool FloatingSurface::event(QEvent* event) {
    // The environment is carried by a child object: a new one may change
    // the mode and with it the shadows' room.
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished ||
        event->type() == QEvent::Polish)
        refreshRoom();
    return QWidget::event(event);
}

void FloatingSurface::paintEvent(QPaintEvent*) {
    refreshRoom();
    const ThemeEnvironment env = ThemeScope::of(this);
    QPainter painter(this);
    SurfaceLayers layers = floatingSurfaceLayers(env.surfaceMode, env.palette);
    // A window cut to its shape (where nothing composites the desktop) shows
    // every pixel inside the cut as painted, with no blending: the fill goes
    // under the rounded edge as well, or the edge's soft pixels show black.
    // An opaque fill over the whole rectangle leaves nothing for the
    // rounded one to add.
    if (layers.fill && !window()->mask().isEmpty()) {
        const QColor fill = toQColor(*layers.fill);
        painter.fillRect(shapeRect(), fill);
        if (fill.alpha() == 255) layers.fill.reset();
    }
    paintFloatingSurface(painter, shapeRect(), radius_, layers);
}

void paintDeskBackdrop(QPainter& painter, const QRectF& area, const DeskColors& desk) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(area, toQColor(desk.base));
    for (const DeskBloom& bloom : desk.blooms) {
        const BloomEllipse e = deskBloomEllipse(bloom, area.width(), area.height());
        if (e.radius <= 0) continue;
        painter.save();
        painter.translate(area.left() + e.centreX, area.top() + e.centreY);
        painter.scale(1, e.yScale);
        QRadialGradient glow(QPointF(0, 0), e.radius);
        QColor c = toQColor(e.color);
        glow.setColorAt(0, c);
        c.setAlpha(0);
        glow.setColorAt(1, c);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(QPointF(0, 0), e.radius, e.radius);
        painter.restore();
    }
    painter.restore();
}

DeskBackdrop::DeskBackdrop(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void DeskBackdrop::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintDeskBackdrop(painter, rect(), ThemeScope::of(this).palette.desk);
}

}  // namespace morvane
