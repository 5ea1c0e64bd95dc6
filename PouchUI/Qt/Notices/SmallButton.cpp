// The notices' small capsule button.

#include "PouchUI/Qt/Notices/SmallButton.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {

namespace {

constexpr double kButtonHeight = 24;
constexpr double kPadding = 11;
constexpr double kButtonRadius = 7;
constexpr double kLine = 0.5;

QFont buttonFont() { return themeFont(FontSpec{12.5, FontWeight::medium}); }

}  // namespace

SmallButton::SmallButton(QString title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), action_(std::move(action)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // A click on the button leaves the keyboard focus where it is.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

// The plain title stays empty here; once the key is set, title() looks only at the key.
SmallButton::SmallButton(WordKey title, std::function<void()> action, QWidget* parent)
    : SmallButton(QString(), std::move(action), parent) {
    key_ = title;
}

// The word is looked up at each call and not kept, so a new language shows at the next sizing or
// painting without any notice to the button.
QString SmallButton::title() const {
    if (key_) return QString::fromStdString(Words(ThemeScope::of(this).language).t(*key_));
    return title_;
}

// Measures with the font that paintEvent draws with, and rounds up so the text does not lose a
// fraction of a point: a text 41.3 wide needs 63.3 with its padding and gets 64.
QSize SmallButton::sizeHint() const {
    const double text = QFontMetricsF(buttonFont()).horizontalAdvance(title());
    return QSize(static_cast<int>(std::ceil(text + 2 * kPadding)), static_cast<int>(kButtonHeight));
}

void SmallButton::paintEvent(QPaintEvent*) {
    const Palette palette = ThemeScope::of(this).palette;
    const QString shown = title();
    // The accessible name follows what the button shows.
    if (accessibleName() != shown) setAccessibleName(shown);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // In a taller widget the shape keeps its height and sits in the middle: at a height of 30 it
    // starts at 3.
    const QRectF shape(0, (height() - kButtonHeight) / 2, width(), kButtonHeight);
    QPainterPath fill;
    fill.addRoundedRect(shape, kButtonRadius, kButtonRadius);
    painter.fillPath(fill, toQColor(palette.surface));
    // The edge stays inside the shape: inset by half the line width.
    const QRectF edge = shape.adjusted(kLine / 2, kLine / 2, -kLine / 2, -kLine / 2);
    painter.setPen(QPen(toQColor(palette.line2), kLine));
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks with the inset, from 7 to 6.75, so the line runs parallel to the fill's
    // corners.
    painter.drawRoundedRect(edge, kButtonRadius - kLine / 2, kButtonRadius - kLine / 2);
    painter.setPen(toQColor(palette.ink));
    painter.setFont(buttonFont());
    painter.drawText(shape, Qt::AlignCenter, shown);
}

}  // namespace morvane
