// The tick, the hairline and the drain ring: small marks without input.

#include "PouchUI/Qt/Design/Tick.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "PouchUI/Core/Design/ControlMetrics.h"
#include "PouchUI/Core/Design/DrainRing.h"
#include "PouchUI/Core/Design/Icons.h"
#include "PouchUI/Qt/Design/PieSlice.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// The dial says nothing a reader needs: it reports itself invisible, so
// assistive technology skips it.
class HiddenAccessible final : public QAccessibleWidget {
public:
    // Built on the Graphic role; `state` then starts from the base class's answer and overrides
    // two flags, so the rest stays as Qt reports it.
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        s.focusable = false;
        return s;
    }
};

// Qt offers each new accessible object to the installed factories in turn. Returning null for
// anything but a DrainRingView leaves that object to the other factories.
QAccessibleInterface* hiddenFactory(const QString&, QObject* object) {
    if (auto* ring = dynamic_cast<DrainRingView*>(object)) return new HiddenAccessible(ring);
    return nullptr;
}

}  // namespace

Tick::Tick(bool on, QString tickedText, QString notTickedText, QWidget* parent)
    : QWidget(parent), on_(on), ticked_(std::move(tickedText)), notTicked_(std::move(notTickedText)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(static_cast<int>(Ticks::side), static_cast<int>(Ticks::side));
    setAccessibleName(on_ ? ticked_ : notTicked_);
}

// The accessible name has to follow the state here, since painting never touches it; without that
// a screen reader would go on reading the old text.
void Tick::setOn(bool on) {
    on_ = on;
    setAccessibleName(on_ ? ticked_ : notTicked_);
    update();
}

QSize Tick::sizeHint() const { return {static_cast<int>(Ticks::side), static_cast<int>(Ticks::side)}; }

void Tick::paintEvent(QPaintEvent*) {
    // Looked up at each paint, so a theme change needs no more than an `update()` to show.
    const Palette palette = ThemeScope::of(this).palette;
    const QRectF box(0, 0, Ticks::side, Ticks::side);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPainterPath shape = squirclePath(box, Ticks::radius);
    if (on_) {
        // Runs from the top edge to the bottom one, accentTop shading into accentFill.
        QLinearGradient fill(box.topLeft(), box.bottomLeft());
        fill.setColorAt(0, toQColor(palette.accentTop));
        fill.setColorAt(1, toQColor(palette.accentFill));
        painter.fillPath(shape, fill);
        strokeInside(painter, box, Ticks::radius, QColor(0, 0, 0, 31), 0.5);  // black at 12 %
        paintSymbol(painter, Icons::check, box.center(), Ticks::checkSize, Qt::white);
    } else {
        painter.fillPath(shape, toQColor(palette.surface));
        strokeInside(painter, box, Ticks::radius, toQColor(palette.line2), 1);
    }
}

Hairline::Hairline(double leading, bool strong, QWidget* parent) : QWidget(parent), leading_(leading), strong_(strong) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Widget heights are whole numbers, so the widget takes one unit and `lineRect` places the
    // thinner line at its top.
    setFixedHeight(1);
}

// Rounds the indent up and leaves one unit of line: a leading of 15.5 gives a width of 17.
QSize Hairline::sizeHint() const { return {static_cast<int>(std::ceil(leading_)) + 1, 1}; }

// With a width of 200 and a leading of 16 the line starts at 16 and is 184 long. A widget narrower
// than its leading gets an empty line, not a negative width.
QRectF Hairline::lineRect() const {
    return {leading_, 0, std::max(0.0, width() - leading_), Hairlines::thickness};
}

void Hairline::paintEvent(QPaintEvent*) {
    const Palette palette = ThemeScope::of(this).palette;
    QPainter painter(this);
    painter.fillRect(lineRect(), toQColor(strong_ ? palette.line2 : palette.line));
}

DrainRingView::DrainRingView(double fraction, double size, QWidget* parent)
    : QWidget(parent), fraction_(fraction), size_(size) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Clicks pass to the widget underneath, so a ring placed on a row or button does not block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    static std::once_flag once;
    // Factories are installed for the whole process; the once flag keeps a second ring from adding
    // the same one again.
    std::call_once(once, [] { QAccessible::installFactory(hiddenFactory); });
}

// The value is kept as given; `DrainRing::shownFraction` turns it into the drawn one at paint
// time.
void DrainRingView::setFraction(double fraction) {
    fraction_ = fraction;
    update();
}

// An empty optional goes back to the palette's ink2, which is looked up at paint time and so
// follows the theme.
void DrainRingView::setColor(std::optional<ThemeColor> color) {
    color_ = color;
    update();
}

QSize DrainRingView::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void DrainRingView::paintEvent(QPaintEvent*) {
    const QColor c = toQColor(color_.value_or(ThemeScope::of(this).palette.ink2));
    // Centres the ring when a layout gives the widget another size: a size of 11 in a width of 12
    // starts at 0.5.
    const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double w = DrainRing::ringWidth;
    QPen pen(c, w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen straddles its path, so the ellipse is drawn in by half the pen width and the ring's
    // outer edge lands on the box instead of being clipped.
    painter.drawEllipse(box.adjusted(w / 2, w / 2, -w / 2, -w / 2));
    painter.fillPath(pieSlicePath(box, DrainRing::shownFraction(fraction_)), c);
}

}  // namespace morvane
