/*
 * Paints the seal and the glowing surface of a notice from plans that hold sizes and colours
 * already worked out. Each widget's paintEvent asks for a fresh plan, built from the palette of
 * its theme scope, its access settings and its stored measures, and hands it to the matching paint
 * function. No plan is kept between paints, so a setter only stores its value and asks for a
 * repaint. The paint functions save and restore the painter, so a caller's pen, brush and hints
 * survive them.
 */
#include "PouchUI/Qt/Notices/NoticeLook.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {

void paintNoticeSeal(QPainter& painter, QPointF centre, std::string_view symbol, const NoticeSealPlan& plan) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath disc;
    disc.addEllipse(centre, plan.size / 2, plan.size / 2);
    painter.fillPath(disc, toQColor(plan.wash));
    paintSymbol(painter, symbol, centre, plan.iconSize, toQColor(plan.ink));
    // The ring lies inside its own frame: its centre line is half a line in.
    const double r = (plan.outer - plan.ringWidth) / 2;
    // Flat caps keep each dash at its set length; Qt's default square caps would lengthen it by
    // half a line width at both ends and narrow the gaps.
    QPen pen(toQColor(plan.ringColor), plan.ringWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    if (plan.dash) {
        // Qt counts dashes in line widths.
        pen.setDashPattern({*plan.dash / plan.ringWidth, *plan.dash / plan.ringWidth});
    }
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Start at three o'clock and run round, as the dash count assumes.
    QPainterPath ring;
    // arcTo joins the current point to the arc's start with a line, so the path must already stand
    // there.
    ring.moveTo(centre.x() + r, centre.y());
    ring.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 0, -360);
    painter.drawPath(ring);
    painter.restore();
}

void paintNoticeSurface(QPainter& painter, const QRectF& area, const NoticeSurfacePlan& plan) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPainterPath shape = squirclePath(area, plan.radius);
    if (plan.base) painter.fillPath(shape, toQColor(*plan.base));
    if (plan.glow) {
        const QPointF centre(area.left() + plan.glowCentre.x * area.width(),
                             area.top() + plan.glowCentre.y * area.height());
        // The lower bound keeps the radius above zero when the plan's reach is 0.
        QRadialGradient gradient(centre, std::max(plan.reach, 0.001));
        QColor from = toQColor(*plan.glow);
        QColor to = from;
        // Only the opacity falls along the reach. Past it the gradient stays at its last, clear
        // colour, so the base shows unchanged.
        to.setAlpha(0);
        gradient.setColorAt(0, from);
        gradient.setColorAt(1, to);
        painter.fillPath(shape, gradient);
    }
    // The border goes on last, so neither the base nor the glow covers it.
    strokeInside(painter, area, plan.radius, toQColor(plan.border), plan.borderWidth);
    painter.restore();
}

NoticeSealView::NoticeSealView(std::string symbol, NoticeTone tone, double size, double iconSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), tone_(tone), size_(size), iconSize_(iconSize) {
    setAttribute(Qt::WA_TranslucentBackground, true);
    // Hidden from screen readers: the notice's text says what it means.
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void NoticeSealView::setAccess(const NoticeAccess& access) {
    access_ = access;
    update();
}

QSize NoticeSealView::sizeHint() const {
    // Rounded up so a fractional ring still fits: 29.2 gives a side of 30.
    const int side = static_cast<int>(std::ceil(NoticeSeal::outer(size_)));
    return {side, side};
}

void NoticeSealView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const NoticeSealPlan plan = noticeSealPlan(tone_, ThemeScope::of(this).palette, access_, size_, iconSize_);
    paintNoticeSeal(painter, QRectF(rect()).center(), symbol_, plan);
}

NoticeSurfaceView::NoticeSurfaceView(NoticeTone tone, double radius, double sealX, std::optional<double> sealY,
                                     std::optional<ThemeColor> fill, QWidget* parent)
    : QWidget(parent), tone_(tone), radius_(radius), sealX_(sealX), sealY_(sealY), fill_(fill) {
    setAttribute(Qt::WA_TranslucentBackground, true);
}

void NoticeSurfaceView::setAccess(const NoticeAccess& access) {
    access_ = access;
    update();
}

void NoticeSurfaceView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const ThemeEnvironment env = ThemeScope::of(this);
    // The plan takes the current width and height, so the glow is worked out again whenever the
    // widget is painted at a new size.
    const NoticeSurfacePlan plan = noticeSurfacePlan(tone_, env.palette, env.surfaceMode, access_, radius_, sealX_,
                                                     sealY_, fill_, width(), height());
    paintNoticeSurface(painter, QRectF(rect()), plan);
}

}  // namespace morvane
