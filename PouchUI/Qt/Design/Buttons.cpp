// Both buttons measure their row ([spinner] title [key cap]) with the
// theme's fonts and paint it on a 28-point capsule. The primary button
// keeps room around its capsule for its shadow (the same above and below,
// so it lines up with a secondary button beside it). The spinner turns
// while the button is busy and on screen; in a picture it stands still.

#include "PouchUI/Qt/Design/Buttons.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

#include "PouchUI/Core/Design/ControlMetrics.h"
#include "PouchUI/Qt/Design/Keycap.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

constexpr FontSpec kSecondaryFont{13, FontWeight::medium};
// Used both for the margins in shadowRoom() and for the painted shadow, so a change here moves the
// two together.
constexpr double kShadowBlur = 5, kShadowDown = 3;

// Measures with the same keycapSize() that paintRow() places the cap by, so the two agree; without
// a key cap it adds nothing.
double keycapWidth(const std::optional<QString>& keycap, bool onAccent) {
    return keycap ? keycapSize(*keycap, onAccent).width() : 0;
}

// Paints the row centred vertically in `capsule`, starting after the left
// padding.
void paintRow(QPainter& painter, const QRectF& capsule, const QString& title, const QFont& font, const QColor& ink,
              bool spinner, double degrees, const std::optional<QString>& keycap, bool onAccent,
              const Palette& palette) {
    double x = capsule.left() + Buttons::padding;
    const double cy = capsule.center().y();
    if (spinner) {
        paintSpinner(painter, QPointF(x + Buttons::spinnerSide / 2, cy), Buttons::spinnerSide, degrees);
        x += Buttons::spinnerSide + Buttons::spacing;
    }
    const double titleW = QFontMetricsF(font).horizontalAdvance(title);
    painter.setFont(font);
    painter.setPen(ink);
    // The extra unit of width keeps a rounding difference from cutting the last glyph. Only the
    // measured width is added to x afterwards, so the slack does not push the key cap along.
    painter.drawText(QRectF(x, capsule.top(), titleW + 1, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
    x += titleW;
    if (keycap) {
        x += Buttons::spacing;
        const QSizeF cap = keycapSize(*keycap, onAccent);
        paintKeycap(painter, QPointF(x, cy - cap.height() / 2), *keycap, onAccent, palette);
    }
}

}  // namespace

// Moves the origin to the centre before rotating, so the arc turns about its own middle. The
// painter's state is saved and restored because paintRow() goes on to draw the title with the same
// painter.
void paintSpinner(QPainter& painter, QPointF centre, double side, double degrees) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(centre);
    painter.rotate(degrees);
    QPen pen(Qt::white, Spinner::lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The circle's outline starts at three o'clock and runs clockwise on
    // screen; Qt's angles run counter-clockwise, hence the minus signs.
    const double r = side / 2 - Spinner::lineWidth / 2;
    // The pen straddles the path, so the radius is half a line width short of side / 2 and the
    // stroke's outer edge stays within `side`.
    const QRectF circle(-r, -r, 2 * r, 2 * r);
    // drawArc() counts in sixteenths of a degree: a trim fraction of 0.25 would give -0.25 * 360 *
    // 16 = -1440, a quarter turn clockwise.
    const int start = static_cast<int>(std::lround(-Spinner::trimFrom * 360 * 16));
    const int span = static_cast<int>(std::lround(-(Spinner::trimTo - Spinner::trimFrom) * 360 * 16));
    painter.drawArc(circle, start, span);
    painter.restore();
}

PrimaryButton::PrimaryButton(QString title, std::optional<QString> keycap, bool dim, bool busy,
                             std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent),
      title_(std::move(title)),
      keycap_(std::move(keycap)),
      dim_(dim),
      busy_(busy),
      action_(std::move(action)),
      tick_(new QTimer(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setText(title_);
    setAccessibleName(title_);
    // About 60 repaints a second. The angle comes from elapsed time, not from counting ticks, so a
    // late tick makes the spinner jump ahead rather than slow down.
    tick_->setInterval(16);
    connect(tick_, &QTimer::timeout, this, [this] { update(); });
    connect(this, &QAbstractButton::clicked, this, [this] { runIfAllowed(); });
}

// A dim or busy button is not disabled and still emits clicked(); this check at click time is what
// holds the action back. An empty action is allowed and does nothing.
void PrimaryButton::runIfAllowed() {
    if (Buttons::acceptsClick(dim_, busy_) && action_) action_();
}

// Dimming has no part in contentWidth(), so a repaint is enough and the layout is left alone.
void PrimaryButton::setDim(bool dim) {
    dim_ = dim;
    update();
}

// Unlike dimming, the busy state enters the measured width, so the layout has to ask for the size
// hint again.
void PrimaryButton::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    syncSpinner();
    updateGeometry();
    update();
}

void PrimaryButton::setAction(std::function<void()> action) { action_ = std::move(action); }

// Brings the timer in line with the current state, and so can be called at any time and
// repeatedly. A timer already running is left untouched, since restarting the clock would throw
// the arc back to its first angle. Stopping also invalidates the clock, which paintButton() reads
// as zero degrees.
void PrimaryButton::syncSpinner() {
    if (busy_ && isVisible() && !ThemeScope::of(this).isSnapshot) {
        if (!tick_->isActive()) {
            spinning_.start();
            tick_->start();
        }
    } else {
        tick_->stop();
        spinning_.invalidate();
    }
}

// A button made busy before it was visible got no timer then; it starts here.
void PrimaryButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    syncSpinner();
}

void PrimaryButton::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    syncSpinner();
}

// With the present constants this is 5 at each side and ceil(5 + 3) = 8 both above and below,
// though the downward offset needs the larger room only below.
QMargins PrimaryButton::shadowRoom() {
    const int side = static_cast<int>(std::ceil(kShadowBlur));
    const int vertical = static_cast<int>(std::ceil(kShadowBlur + kShadowDown));
    return {side, vertical, side, vertical};
}

// Both sizeHint() and capsuleRect() build on this, and it must use the font paintButton() hands to
// paintRow(), or the row would no longer fit its capsule.
double PrimaryButton::contentWidth() const {
    return Buttons::width(QFontMetricsF(themeFont(Typo::button)).horizontalAdvance(title_), busy_,
                          keycapWidth(keycap_, true));
}

QSize PrimaryButton::sizeHint() const {
    const QMargins room = shadowRoom();
    return ceilSize(contentWidth() + room.left() + room.right(), Buttons::height + room.top() + room.bottom());
}

// Centres the capsule in whatever size the widget has. For a 28-point capsule the hinted height is
// 44, giving a top of 8 + (44 - 16 - 28) / 2 = 8; at a height of 50 it would be 11.
QRectF PrimaryButton::capsuleRect() const {
    const QMargins room = shadowRoom();
    const double w = contentWidth();
    return {(width() - w) / 2, room.top() + (height() - room.top() - room.bottom() - Buttons::height) / 2, w,
            Buttons::height};
}

// Only the capsule takes clicks, not the shadow's room around it or the corners outside its round
// ends.
bool PrimaryButton::hitButton(const QPoint& pos) const { return capsulePath(capsuleRect()).contains(QPointF(pos)); }

void PrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!dim_) {
        paintButton(painter);
        return;
    }
    // The fade applies to the button as one picture, not to each layer.
    const double dpr = devicePixelRatioF();
    // Sized in device pixels to stay sharp on scaled screens: 100 by 44 at a ratio of 2 becomes
    // 200 by 88. Setting the ratio on the image lets paintButton() keep using widget coordinates.
    QImage layer((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the image is drawn below.
        QPainter inner(&layer);
        paintButton(inner);
    }
    painter.setOpacity(Buttons::dimOpacity);
    painter.drawImage(QPointF(0, 0), layer);
}

// Layers go from back to front: shadow, fill, dark rim, shine, then the row. It works on the
// widget or on the faded layer alike, and looks up the palette on each paint, so a theme change
// needs no more than a repaint.
void PrimaryButton::paintButton(QPainter& painter) {
    const Palette palette = ThemeScope::of(this).palette;
    const QRectF capsule = capsuleRect();
    const QPainterPath shape = capsulePath(capsule);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    const double shadow = Buttons::primaryShadowOpacity(palette.isDark, dim_);
    if (shadow > 0) {
        QColor c = toQColor(palette.accent);
        c.setAlphaF(static_cast<float>(shadow));
        paintShadow(painter, shape, c, kShadowBlur, kShadowDown);
    }
    QLinearGradient fill(capsule.topLeft(), capsule.bottomLeft());
    fill.setColorAt(0, toQColor(palette.accentTop));
    fill.setColorAt(1, toQColor(palette.accentFill));
    painter.fillPath(shape, fill);
    strokeInside(painter, capsule, capsule.height() / 2, QColor(0, 0, 0, 36), 0.5);  // black at 14 %
    const QRectF inset = capsule.adjusted(0.5, 0.5, -0.5, -0.5);
    // The gradient ends at half height, and past its end the last, fully transparent colour
    // carries on, so only the upper half of the edge shines.
    QLinearGradient shine(inset.topLeft(), QPointF(inset.left(), inset.center().y()));
    shine.setColorAt(0, QColor(255, 255, 255, 89));  // white at 35 %
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    painter.strokePath(capsulePath(inset), QPen(QBrush(shine), 0.5));

    // Milliseconds become seconds for Spinner::angle(). An invalid clock means the spinner is not
    // turning, and it is drawn at its resting angle.
    const double degrees = spinning_.isValid() ? Spinner::angle(spinning_.elapsed() / 1000.0) : 0;
    paintRow(painter, capsule, title_, themeFont(Typo::button), Qt::white, busy_, degrees, keycap_, true, palette);
}

SecondaryButton::SecondaryButton(QString title, std::optional<QString> keycap, std::optional<ThemeColor> tone,
                                 std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent),
      title_(std::move(title)),
      keycap_(std::move(keycap)),
      tone_(tone),
      action_(std::move(action)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setText(title_);
    setAccessibleName(title_);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Looked up at click time, so an action given later through setAction() takes effect
        // without reconnecting.
        if (action_) action_();
    });
}

void SecondaryButton::setAction(std::function<void()> action) { action_ = std::move(action); }

// No shadow means no margins here, and the `false` leaves out the spinner, which this button never
// has.
QSize SecondaryButton::sizeHint() const {
    return ceilSize(Buttons::width(QFontMetricsF(themeFont(kSecondaryFont)).horizontalAdvance(title_), false,
                                   keycapWidth(keycap_, false)),
                    Buttons::height);
}

// Tests the whole widget as a capsule, which matches the painted one when the widget has its
// hinted size, as the Fixed policy asks of a layout.
bool SecondaryButton::hitButton(const QPoint& pos) const {
    return capsulePath(QRectF(rect())).contains(QPointF(pos));
}

void SecondaryButton::paintEvent(QPaintEvent*) {
    const Palette palette = ThemeScope::of(this).palette;
    // This is the hint's whole-number width, not the exact content width. The row starts at the
    // left padding, so any spare fraction falls to its right.
    const double w = sizeHint().width();
    const QRectF capsule((width() - w) / 2, (height() - Buttons::height) / 2, w, Buttons::height);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.fillPath(capsulePath(capsule), toQColor(palette.hover));
    strokeInside(painter, capsule, capsule.height() / 2, toQColor(palette.line2), 0.5);
    // Without a tone of its own the title takes the palette's ink, so it follows the theme.
    paintRow(painter, capsule, title_, themeFont(kSecondaryFont), toQColor(tone_.value_or(palette.ink)), false, 0,
             keycap_, false, palette);
}

}  // namespace morvane
