// Track and pills are laid out by the core's formulas (SegmentedMetrics,
// StripRow) inside a fixed room for the focus ring; the widget paints them
// and maps clicks back to the segment or pill under the pointer.

#include "PouchUI/Qt/Design/Segmented.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <utility>

#include "PouchUI/Core/Design/ControlMetrics.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// Room on every side of the track: the ring stands 2 off the track and is
// 2 wide; the strip's badges reach 3 below it.
constexpr double kRoom = 4;
constexpr FontSpec kSegmentFont{SegmentedMetrics::fontSize};
constexpr FontSpec kSegmentChosenFont{SegmentedMetrics::fontSize, FontWeight::semibold};
constexpr FontSpec kPillLabelFont{Strip::labelSize, FontWeight::semibold};
constexpr FontSpec kBadgeFont{9, FontWeight::bold};

// The ring is centred 3 outside the track and its pen adds 1 more, so it reaches 4 out, exactly
// kRoom. A wider or more distant ring needs a larger kRoom, or the widget's edge cuts it off.
void paintTrack(QPainter& painter, const QRectF& track, const Palette& palette, bool focused) {
    painter.fillPath(capsulePath(track), toQColor(palette.hover));
    strokeInside(painter, track, track.height() / 2, toQColor(palette.line), 0.5);
    if (focused) {
        QColor ring = toQColor(palette.accent);
        ring.setAlphaF(0.45f);
        const QRectF around = track.adjusted(-3, -3, 3, 3);  // a 2-wide stroke whose inner edge is 2 off
        painter.strokePath(capsulePath(around), QPen(ring, 2));
    }
}

// A chosen segment's or pill's capsule with its soft shadow.
void paintChosen(QPainter& painter, const QRectF& r, const Palette& palette, const QColor& shadow, double blur,
                 const QColor& edge, double edgeWidth) {
    // The shadow goes down first so that the solid fill covers the part of it under the capsule.
    const QPainterPath shape = capsulePath(r);
    paintShadow(painter, shape, shadow, blur, 1);
    painter.fillPath(shape, toQColor(palette.solid));
    strokeInside(painter, r, r.height() / 2, edge, edgeWidth);
}

// The chosen label is semibold and so measures differently from the others. The font choice here
// has to match the one in paintEvent(), or labels will not fit their segments.
double segmentTextWidth(const QString& text, bool chosen) {
    return QFontMetricsF(themeFont(chosen ? kSegmentChosenFont : kSegmentFont)).horizontalAdvance(text);
}

}  // namespace

Segmented::Segmented(QStringList options, int selected, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selected_(selected) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The bold label moves from one option to another, which can change the total width, so the layout
// is told as well as the painter. The callback is not called, and an index outside the options,
// such as -1, leaves no segment chosen.
void Segmented::setSelected(int selected) {
    selected_ = selected;
    updateGeometry();
    update();
}

void Segmented::setFocused(bool focused) {
    focused_ = focused;
    update();
}

void Segmented::setOnSelect(std::function<void(int)> onSelect) { onSelect_ = std::move(onSelect); }

// Worked out afresh at each call from the labels and the selection, so painting and hit testing
// agree. Segments touch: the next starts where the last one ended. A label 30 wide gives a segment
// of 30 + 2 × padding.
std::vector<QRectF> Segmented::segmentRects() const {
    std::vector<QRectF> out;
    double x = kRoom + SegmentedMetrics::track;
    for (int i = 0; i < options_.size(); ++i) {
        const double w = segmentTextWidth(options_[i], i == selected_) + 2 * SegmentedMetrics::padding;
        out.emplace_back(x, kRoom + SegmentedMetrics::track, w, SegmentedMetrics::height);
        x += w;
    }
    return out;
}

// Measures the labels as segmentRects() does and adds kRoom on both sides, 8 in each direction,
// for the focus ring.
QSize Segmented::sizeHint() const {
    std::vector<double> widths;
    for (int i = 0; i < options_.size(); ++i) widths.push_back(segmentTextWidth(options_[i], i == selected_));
    const ControlSize s = SegmentedMetrics::size(widths.data(), static_cast<int>(widths.size()));
    return ceilSize(s.width + 2 * kRoom, s.height + 2 * kRoom);
}

void Segmented::paintEvent(QPaintEvent*) {
    const Palette palette = ThemeScope::of(this).palette;
    const std::vector<QRectF> segments = segmentRects();
    // With no options the right edge falls back to the inner left edge, and the track below comes
    // out 2 × SegmentedMetrics::track wide instead of reading back() of an empty list.
    double right = kRoom + SegmentedMetrics::track;
    if (!segments.empty()) right = segments.back().right();
    // The rectangle takes a width, not a right edge, hence the subtraction of kRoom, where it
    // starts.
    const QRectF track(kRoom, kRoom, right + SegmentedMetrics::track - kRoom,
                       SegmentedMetrics::height + 2 * SegmentedMetrics::track);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    paintTrack(painter, track, palette, focused_);
    for (int i = 0; i < static_cast<int>(segments.size()); ++i) {
        const bool chosen = i == selected_;
        if (chosen)
            paintChosen(painter, segments[static_cast<std::size_t>(i)], palette, QColor(0, 0, 0, 20), 1,
                        toQColor(palette.line2), 0.5);
        painter.setFont(themeFont(chosen ? kSegmentChosenFont : kSegmentFont));
        painter.setPen(toQColor(chosen ? palette.ink : palette.ink2));
        painter.drawText(segments[static_cast<std::size_t>(i)], Qt::AlignCenter, options_[i]);
    }
}

void Segmented::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const std::vector<QRectF> segments = segmentRects();
    for (int i = 0; i < static_cast<int>(segments.size()); ++i) {
        // The test uses the capsule, not its rectangle, so a click in a rounded corner selects
        // nothing. The index is reported even for the segment already chosen, and selected_ stays
        // as it is until setSelected() is called.
        if (capsulePath(segments[static_cast<std::size_t>(i)]).contains(event->position())) {
            if (onSelect_) onSelect_(i);
            return;
        }
    }
}

// The selection is an item's id, not its index; an id that matches no item leaves all the pills
// unchosen.
CategoryStrip::CategoryStrip(std::vector<StripItem> items, std::string selected, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), selected_(std::move(selected)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMouseTracking(false);
}

// The chosen pill alone is measured with its label, so a new choice can change the strip's width.
void CategoryStrip::setSelected(std::string selected) {
    selected_ = std::move(selected);
    updateGeometry();
    update();
}

// Badges are drawn over the pills and into the room around the track and take no part in the
// measuring, so a repaint is enough.
void CategoryStrip::setShowNumbers(bool show) {
    showNumbers_ = show;
    update();
}

void CategoryStrip::setSegment(double segment) {
    segment_ = segment;
    updateGeometry();
    update();
}

void CategoryStrip::setGap(double gap) {
    gap_ = gap;
    updateGeometry();
    update();
}

void CategoryStrip::setFocused(bool focused) {
    focused_ = focused;
    update();
}

// An expanding width lets the layout stretch the strip, and trackRect() then takes up the extra;
// the height stays fixed either way.
void CategoryStrip::setFill(bool fill) {
    fill_ = fill;
    setSizePolicy(fill ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
    update();
}

// Contrast changes colours and the width of the chosen pill's edge, not the layout.
void CategoryStrip::setIncreasedContrast(bool on) {
    contrast_ = on;
    update();
}

void CategoryStrip::setOnSelect(std::function<void(const StripItem&)> onSelect) { onSelect_ = std::move(onSelect); }

void CategoryStrip::setTexts(std::function<QString(const StripItem&)> tooltip,
                             std::function<QString(const StripItem&)> accessibleName) {
    tooltip_ = std::move(tooltip);
    accessibleName_ = std::move(accessibleName);
}

std::vector<ControlSize> CategoryStrip::idealSizes() const {
    const QFontMetricsF label(themeFont(kPillLabelFont));
    std::vector<ControlSize> out;
    for (const StripItem& item : items_) {
        const bool chosen = item.id == selected_;
        // An unchosen pill shows its symbol alone, so its label counts as 0. The font is the one
        // paintEvent() draws the label with.
        out.push_back(Strip::pillSize(chosen, chosen ? label.horizontalAdvance(qs(item.label)) : 0, segment_));
    }
    return out;
}

double CategoryStrip::naturalTrackWidth() const { return Strip::naturalWidth(idealSizes(), gap_); }

QSize CategoryStrip::sizeHint() const {
    return ceilSize(naturalTrackWidth() + 2 * kRoom, Strip::pillHeight + 2 * Strip::track + 2 * kRoom);
}

// The minimum equals the natural size, so a layout that honours it does not squeeze the pills.
QSize CategoryStrip::minimumSizeHint() const { return sizeHint(); }

QRectF CategoryStrip::trackRect() const {
    const double natural = naturalTrackWidth();
    // Filling stretches the track but never takes it below its natural width. With a natural width
    // of 200, a widget 308 wide gives 300 after the room of 4 on both sides; one 150 wide would
    // give 142, so 200 is kept and the track runs past the edge.
    const double width = fill_ ? std::max(natural, this->width() - 2 * kRoom) : natural;
    return {kRoom, kRoom, width, Strip::pillHeight + 2 * Strip::track};
}

// Turns the row's slots into rectangles in the order of items_; paintEvent() and pillAt() rely on
// that order to look items up by index. A slot gives a left edge, a width and a vertical centre,
// so the top is the centre less half the height: centre 20 and height 24 give 8.
std::vector<QRectF> CategoryStrip::pillRects() const {
    const QRectF track = trackRect();
    const QRectF row = track.adjusted(Strip::track, Strip::track, -Strip::track, -Strip::track);
    const std::vector<ControlSize> ideal = idealSizes();
    const std::vector<StripSlot> places = StripRow{gap_}.place(ideal, row.left(), row.top(), row.width(), row.height());
    std::vector<QRectF> out;
    for (std::size_t i = 0; i < places.size(); ++i)
        out.emplace_back(places[i].x, places[i].centreY - ideal[i].height / 2, places[i].width, ideal[i].height);
    return out;
}

void CategoryStrip::paintEvent(QPaintEvent*) {
    const Palette palette = ThemeScope::of(this).palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    paintTrack(painter, trackRect(), palette, focused_);
    const std::vector<QRectF> pills = pillRects();
    const QFontMetricsF labelMetrics(themeFont(kPillLabelFont));
    for (std::size_t i = 0; i < pills.size(); ++i) {
        const StripItem& item = items_[i];
        const QRectF pill = pills[i];
        const bool chosen = item.id == selected_;
        // Saved and restored around the pill so that its opacity does not carry over to the next
        // one; within the pill it applies to the capsule, symbol, label and badge alike.
        painter.save();
        painter.setOpacity(Strip::pillOpacity(item, chosen));
        // The shadow's alpha is out of 255: 77 is about 30 % on a dark palette and 26 about 10 %
        // on a light one.
        if (chosen)
            paintChosen(painter, pill, palette, QColor(0, 0, 0, palette.isDark ? 77 : 26), 1.5,
                        toQColor(contrast_ ? palette.ink2 : palette.line2), contrast_ ? 1 : 0.5);
        const double cy = pill.center().y();
        if (chosen) {
            const double labelW = labelMetrics.horizontalAdvance(qs(item.label));
            // A stretched pill can be wider than its content, so symbol and label are centred as
            // one block, with the leading and trailing space counted in. In a pill 120 wide,
            // content of 100 starts 10 in, and the symbol follows after the leading space.
            const double content =
                Strip::chosenLeading + Strip::iconSide + Strip::iconSpacing + labelW + Strip::chosenTrailing;
            const double x = pill.left() + (pill.width() - content) / 2 + Strip::chosenLeading;
            paintSymbol(painter, item.symbol, QPointF(x + Strip::iconSide / 2, cy), 13, toQColor(palette.accent));
            painter.setFont(themeFont(kPillLabelFont));
            painter.setPen(toQColor(palette.ink));
            // The extra 1 leaves slack for rounding, since drawText() clips to its rectangle.
            painter.drawText(QRectF(x + Strip::iconSide + Strip::iconSpacing, pill.top(), labelW + 1, pill.height()),
                             Qt::AlignVCenter | Qt::AlignLeft, qs(item.label));
        } else {
            paintSymbol(painter, item.symbol, pill.center(), 14, toQColor(contrast_ ? palette.ink : palette.ink2));
        }
        if (showNumbers_) {
            const QString digits = QString::number(item.number);
            const QFont font = themeFont(kBadgeFont);
            // Short numbers share one size: digits up to 11 wide give a badge of 15, while digits
            // 14 wide give 18.
            const double w = std::max(11.0, QFontMetricsF(font).horizontalAdvance(digits)) + 4;
            // Works out to a right edge 3 beyond the pill and a bottom edge 5 below it, whatever
            // the number's width. The part that passes the track has to fit in kRoom or it is cut
            // off.
            const QRectF badge(pill.right() - w + 3, pill.bottom() - 13 + 5, w, 13);
            paintShadow(painter, squirclePath(badge, 4), QColor(0, 0, 0, 31), 1, 1);
            painter.fillPath(squirclePath(badge, 4), toQColor(palette.solid));
            strokeInside(painter, badge, 4, toQColor(palette.line2), 0.5);
            painter.setFont(font);
            painter.setPen(toQColor(palette.ink));
            painter.drawText(badge, Qt::AlignCenter, digits);
        }
        painter.restore();
    }
}

// Tests the capsules that are painted, so the gaps and rounded corners give -1; callers check for
// that before indexing items_.
int CategoryStrip::pillAt(QPointF pos) const {
    const std::vector<QRectF> pills = pillRects();
    for (std::size_t i = 0; i < pills.size(); ++i)
        if (capsulePath(pills[i]).contains(pos)) return static_cast<int>(i);
    return -1;
}

void CategoryStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const int i = pillAt(event->position());
    // Hands over the item and leaves selected_ alone; the highlight moves when setSelected() is
    // called.
    if (i >= 0 && onSelect_) onSelect_(items_[static_cast<std::size_t>(i)]);
}

bool CategoryStrip::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int i = pillAt(help->pos());
        // The text is asked for at the moment of showing, so it can follow the item's current
        // state. Away from the pills, or with no callback set, a tip still on screen is taken
        // down.
        if (i >= 0 && tooltip_) {
            QToolTip::showText(help->globalPos(), tooltip_(items_[static_cast<std::size_t>(i)]), this);
        } else {
            QToolTip::hideText();
        }
        // Returning true keeps QWidget from handling the request with its own tooltip.
        return true;
    }
    // Other events have to reach the base, which passes them on to paintEvent() and
    // mouseReleaseEvent().
    return QWidget::event(event);
}

}  // namespace morvane
