// The card's drawing. Text, symbols, shapes and the .env table are painted
// from a list of small painting steps made on each rebuild; the pouch, the
// choosers, the buttons and the hosted fields are child widgets placed on
// the same grid; clickable marks are transparent children that fire the
// hooks. Every line of the card is a gutter row: a 24-point icon column at
// x 16, 12 points of gap, the content from x 52 (the spine), and a
// trailing part at its own width with 12 points before it.

#include "PouchUI/Qt/Card/CardView.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "PouchUI/Core/Card/CardViewFacts.h"
#include "PouchUI/Core/Card/PeekFormat.h"
#include "PouchUI/Core/Design/ControlMetrics.h"
#include "PouchUI/Core/Design/FloatingSurfacePlan.h"
#include "PouchUI/Core/Design/Icons.h"
#include "PouchUI/Core/Design/ScreenReader.h"
#include "PouchUI/Core/Design/StripLayout.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/ColorPouchView.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/Keycap.h"
#include "PouchUI/Qt/Design/Segmented.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Notices/NoticeLook.h"

namespace morvane {
namespace {

using K = WordKey;
namespace CL = CardLayout;
using CardViewFacts::NoticeTone;

// The card keeps this one width in whatever state it is in; `rebuild` varies just the height and
// the corner radius. Code that places something from the right edge can therefore count back from
// `kWidth` without asking the widget.
constexpr double kWidth = CL::width;
// The left edge shared by the title, the row contents and the footer text. A new kind of row
// should start its content here to stay in line with the others.
constexpr double kContentX = CL::spine;  // 16 + 24 + 12

// Letter spacing is set in absolute units, not as a percentage of the font's own. A width measured
// for tracked text must come from this same font, or the box reserved for it will be too small.
QFont fontOf(const FontSpec& spec, double tracking = 0) {
    QFont f = themeFont(spec);
    if (tracking != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return f;
}

double advance(const QString& text, const QFont& font) { return QFontMetricsF(font).horizontalAdvance(text); }

// The opacity multiplies the alpha the theme colour already has rather than replacing it: a colour
// at alpha 0.5 asked for at 0.45 comes out at 0.225.
QColor colorOf(const ThemeColor& c, double opacity = 1) {
    QColor q = toQColor(c);
    q.setAlphaF(static_cast<float>(q.alphaF() * opacity));
    return q;
}

// One line of text in a box, cut to fit with an ellipsis where asked.
void drawLine(QPainter& painter, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
              Qt::Alignment align = Qt::AlignLeft, Qt::TextElideMode elide = Qt::ElideRight) {
    const QFontMetricsF metrics(font);
    // The half point of slack keeps a text whose box was cut to its own measured width from
    // gaining an ellipsis through rounding. `Qt::ElideNone` callers have already measured or
    // shortened their text, so it is passed through whole.
    const QString shown = elide == Qt::ElideNone ? text : metrics.elidedText(text, elide, box.width() + 0.5);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(box, static_cast<int>(align | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

// Pieces of one line in their own colours, one after the other; the last
// piece that overflows is cut with an ellipsis.
void drawRuns(QPainter& painter, const QRectF& box, const std::vector<std::pair<QString, QColor>>& runs,
              const QFont& font) {
    // `x` moves by the full width of each piece, not by what was visible of it. A piece cut with
    // an ellipsis therefore pushes `x` to or past the right edge, and the next turn finds no room
    // and stops, so nothing is drawn after the ellipsis.
    double x = box.left();
    for (const auto& [text, color] : runs) {
        const double room = box.right() - x;
        if (room <= 0) break;
        const double w = advance(text, font);
        drawLine(painter, QRectF(x, box.top(), room, box.height()), text, font, color);
        x += w;
    }
}

// A transparent child that fires a hook when clicked inside it, and tells
// assistive technology what it is.
class Clickable : public QWidget {
public:
    // `action` may be empty: the release handler tests it before calling, so a hook nobody set
    // gives a mark that simply does nothing.
    Clickable(QWidget* parent, std::function<void()> action, const QString& name, QAccessible::Role role)
        : QWidget(parent), action_(std::move(action)), role_(role) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAccessibleName(name);
        setCursor(Qt::ArrowCursor);
    }
    QAccessible::Role role() const { return role_; }

protected:
    // Accepting the press keeps it from travelling on to the card, and makes this widget the one
    // that receives the matching release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The action fires on release and just when the pointer is still inside, so a press can be
        // called off by dragging away. The event is touched again after the action, so the action
        // must not delete this widget on the spot; the card's deferred rebuild sees to that.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && action_) action_();
        event->accept();
    }

private:
    std::function<void()> action_;
    QAccessible::Role role_;
};

// A transparent child that takes no clicks and only carries what a screen
// reader says of a painted part (one element that combines its children).
class Mark : public QWidget {
public:
    Mark(QWidget* parent, const QString& name) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        // Without this the mark would swallow clicks and wheel turns meant for what lies beneath
        // it, such as the scrolling table or the card itself.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(name);
    }
};

// The tick's look (as the design system's Tick draws it).
void paintTick(QPainter& painter, QPointF topLeft, bool on, const Palette& p) {
    const QRectF box(topLeft, QSizeF(Ticks::side, Ticks::side));
    const QPainterPath shape = squirclePath(box, Ticks::radius);
    if (on) {
        QLinearGradient fill(box.topLeft(), box.bottomLeft());
        fill.setColorAt(0, toQColor(p.accentTop));
        fill.setColorAt(1, toQColor(p.accentFill));
        painter.fillPath(shape, fill);
        // A thin dark edge at about 12 per cent black (31 of 255), drawn inside the shape so that
        // a ticked box keeps the same outer size as an unticked one.
        strokeInside(painter, box, Ticks::radius, QColor(0, 0, 0, 31), 0.5);
        paintSymbol(painter, Icons::check, box.center(), Ticks::checkSize, Qt::white);
    } else {
        painter.fillPath(shape, toQColor(p.surface));
        strokeInside(painter, box, Ticks::radius, toQColor(p.line2), 1);
    }
}

// The .env table's row that has the keyboard: the selection's tint and
// the card's focus ring (the accent, as around a focused strip), so the
// stop that Tab, the arrows and Space act on shows in either look.
void paintFocusedRow(QPainter& painter, const QRectF& row, const Palette& p) {
    // The band stops half an inset short of each side of the card and one point short of the row's
    // top and bottom, so that the rings of neighbouring rows could not touch.
    const QRectF band = row.adjusted(CL::inset / 2, 1, -CL::inset / 2, -1);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(squirclePath(band, 6), toQColor(p.selected));
    QColor ring = toQColor(p.accent);
    ring.setAlphaF(0.45f);
    // The 2-point pen is centred on its path, so the path sits 1 point inside the band and the
    // ring's outer edge falls on the band's edge. The radius drops from 6 to 5 with it, which
    // keeps the two curves parallel.
    painter.strokePath(squirclePath(band.adjusted(1, 1, -1, -1), 5), QPen(ring, 2));
    painter.restore();
}

constexpr FontSpec kCategoryFont{12};

// One line of the .env table, as its row draws it.
struct TableLine {
    // The row's place in the proposal's split, not its place in the table. The two can differ
    // because `table` skips indices that are out of range, so ticks must be reported with this
    // number and not with the line's position.
    int index = 0;
    QString envName, title, categoryName;
    std::string symbol;
    // When false, the title column carries the words for a value that is not secret, and the
    // category column stays empty, both when painted and when read aloud.
    bool secret = false;
    bool ticked = false;
    bool selected = false;
    bool refused = false;  // the pouch refused this row's name
    std::int64_t length = 0;
};

// Column edges of the table: tick, env name, title, category, characters.
constexpr double kColTick = CL::inset;
// The tick column plus one gap. The click area for the ticks ends before this gap, and the spoken
// mark for the rest of the row begins here.
constexpr double kColName = kColTick + CL::gutterWidth + CL::columnGap;

// The columns of one table: their widths (CardLayout::tableColumnsFor) and
// left edges.
struct TableColumns {
    // Holds the default widths until `table` replaces them with widths measured for its lines.
    // Each left edge is worked out from the column before it, so widening one column moves the
    // later ones and the captions above them together.
    std::array<double, 4> width = CL::tableColumns;
    double name() const { return kColName; }
    double title() const { return name() + width[0] + CL::columnGap; }
    double category() const { return title() + width[1] + CL::columnGap; }
    double chars() const { return category() + width[2] + CL::columnGap; }
};

// Draws one line with its top at `y`. The same function serves the live table and the faded
// picture, so it takes the palette and columns as arguments and leaves the painter as it found it.
void paintTableLine(QPainter& painter, const TableLine& line, double y, const Palette& p, const TableColumns& col) {
    painter.save();
    if (line.selected) paintFocusedRow(painter, QRectF(0, y, kWidth, CL::tableRow), p);
    // An unticked line is dimmed: its tick faded, its texts in the quietest
    // ink, which still reads at 4.5:1 on the glass over any desktop (a faded
    // text would not).
    painter.setOpacity(line.ticked ? 1.0 : 0.6);
    // The tick is centred in its column and in the row, while the texts below get the full row
    // height and are centred by `drawLine`. Both depend on the row height, so changing it needs no
    // other correction here.
    const double mid = y + CL::tableRow / 2;
    paintTick(painter, QPointF(kColTick + (CL::gutterWidth - Ticks::side) / 2, mid - Ticks::side / 2), line.ticked, p);
    // Full opacity has to return before the texts are drawn; from here on an unticked line is told
    // apart by its ink alone.
    painter.setOpacity(1.0);
    // Refusal wins over the tick state, so a refused name shows red even on an unticked line. The
    // character count further down does not use this function and stays muted in each case.
    const auto ink = [&](const ThemeColor& c) { return toQColor(line.refused ? p.red : line.ticked ? c : p.muted); };
    // The cut falls in the middle so that both ends of a long name stay readable, which matters
    // where many names in one file share a beginning.
    drawLine(painter, QRectF(col.name(), y, col.width[0], CL::tableRow), line.envName, fontOf(Typo::mono),
             ink(p.ink2), Qt::AlignLeft, Qt::ElideMiddle);
    drawLine(painter, QRectF(col.title(), y, col.width[1], CL::tableRow), line.title, fontOf(Typo::row),
             ink(line.secret ? p.ink : p.muted));
    if (line.secret) {
        // The symbol's centre lies 6.5 points into the column and its size works out at 10.4
        // points. The category name starts `tableCategorySymbol` further in, and `table` adds the
        // same amount when it measures the column.
        paintSymbol(painter, line.symbol, QPointF(col.category() + 6.5, mid), 11 * 13.0 / 13.75, ink(p.ink2));
        drawLine(painter,
                 QRectF(col.category() + CL::tableCategorySymbol, y, col.width[2] - CL::tableCategorySymbol,
                        CL::tableRow),
                 line.categoryName, fontOf(kCategoryFont), ink(p.ink2));
    }
    drawLine(painter, QRectF(col.chars(), y, col.width[3], CL::tableRow), QString::number(line.length),
             fontOf(Typo::meta), toQColor(p.muted), Qt::AlignRight, Qt::ElideNone);
    painter.restore();
}

// The body of the .env table: every line, one under the other. In a
// picture of a long table it is cut to seven lines whose last 12 points
// fade out; in the live card a scroll area holds it whole.
class TableBodyView : public QWidget {
public:
    // Takes a snapshot of the lines and builds the invisible children over them: a clickable tick
    // and a spoken mark per line. Nothing here updates a tick after a click; `tick` reports it,
    // and a changed model brings a new body through `CardView::rebuild`.
    TableBodyView(QWidget* parent, std::vector<TableLine> lines, TableColumns columns, bool fade,
                  std::function<void(int)> tick, const QString& tickedText, const QString& notTickedText)
        : QWidget(parent), lines_(std::move(lines)), columns_(columns), fade_(fade) {
        setAttribute(Qt::WA_TranslucentBackground);
        for (std::size_t k = 0; k < lines_.size(); ++k) {
            const TableLine& line = lines_[k];
            // Must stay the same formula as in `paintEvent`: the children are laid over painted
            // rows, and a difference would put the clicks and the spoken names on the wrong line.
            const double y = static_cast<double>(k) * CL::tableRow;
            // The whole tick column takes the click.
            auto* hit = new Clickable(
                this, [tick, i = line.index] { tick(i); }, line.ticked ? tickedText : notTickedText,
                QAccessible::CheckBox);
            hit->setGeometry(QRect(static_cast<int>(kColTick), static_cast<int>(y), static_cast<int>(CL::gutterWidth),
                                   static_cast<int>(CL::tableRow)));
            // Builds one spoken sentence for the row in column order, for example name, title,
            // category, length. The category is left out where the painted row shows none.
            QString name = line.envName + ", " + line.title;
            if (line.secret) name += ", " + line.categoryName;
            name += ", " + QString::number(line.length);
            auto* mark = new Mark(this, name);
            mark->setGeometry(QRect(static_cast<int>(kColName), static_cast<int>(y),
                                    static_cast<int>(kWidth - kColName - CL::inset), static_cast<int>(CL::tableRow)));
        }
    }
    // The height of all lines, not of the visible part. The scroll area needs it to know how far
    // it can scroll.
    double contentHeight() const { return static_cast<double>(lines_.size()) * CL::tableRow; }

protected:
    void paintEvent(QPaintEvent*) override {
        // The palette is looked up at paint time, unlike the card's own painting steps, which
        // carry the colours of their last rebuild.
        const Palette p = ThemeScope::of(this).palette;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        if (!fade_) {
            for (std::size_t k = 0; k < lines_.size(); ++k)
                paintTableLine(painter, lines_[k], static_cast<double>(k) * CL::tableRow, p, columns_);
            return;
        }
        // Drawn into a layer first, whose last 12 points are then faded.
        const double dpr = painter.device()->devicePixelRatioF();
        // The layer is sized in device pixels, rounded up so that a fractional scale does not lose
        // the last row or column: 101 points at 1.5 give 151.5, so 152 pixels. Setting the ratio
        // on the image lets the drawing below go on in points.
        QImage layer(QSize(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr))),
                     QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(dpr);
        layer.fill(Qt::transparent);
        {
            QPainter lp(&layer);
            lp.setRenderHint(QPainter::Antialiasing, true);
            lp.setRenderHint(QPainter::TextAntialiasing, true);
            // All lines are drawn, but the ones below the widget's height fall outside the layer
            // and are cut off there.
            for (std::size_t k = 0; k < lines_.size(); ++k)
                paintTableLine(lp, lines_[k], static_cast<double>(k) * CL::tableRow, p, columns_);
            // In this mode the fill keeps what is already in the layer in proportion to the fill's
            // own alpha. Done straight on the widget it would also fade the card's surface behind
            // the rows, which is why the layer exists.
            lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            // The mask is opaque at `solid` and fully transparent 12 points lower, at the bottom
            // of the last visible row. The fill covers just that strip, so the rows above it keep
            // their full strength.
            const double solid = CL::maxTableRows * CL::tableRow - 12;
            QLinearGradient mask(0, solid, 0, solid + 12);
            mask.setColorAt(0, Qt::black);
            mask.setColorAt(1, Qt::transparent);
            lp.fillRect(QRectF(0, solid, width(), height() - solid), mask);
        }
        painter.drawImage(QPointF(0, 0), layer);
    }

private:
    std::vector<TableLine> lines_;
    TableColumns columns_;
    bool fade_;
};

QFont bandFont() { return fontOf(FontSpec{CL::bandFontSize}); }

}  // namespace

// ---- The band's one line metric ----

BandLines bandLines(const QString& text, double width) {
    // Breaks `text` into lines and answers where each one starts and how long it is, counted in
    // the UTF-16 units of `text`. `band` paints from these same positions, so the font and the
    // width must be the same for measuring and for drawing.
    const QFont font = bandFont();
    const QFontMetricsF metrics(font);
    BandLines out;
    out.lineHeight = metrics.lineSpacing() * CL::bandLineHeightMultiple;
    // Paragraphs at newlines, each wrapped at the width.
    qsizetype start = 0;
    // The test is `<=` so that an end position still yields a line. An empty text gives one empty
    // line, and "ab" followed by a newline gives two: the pairs 0, 2 and 3, 0.
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) end = text.size();
        const QString paragraph = text.mid(start, end - start);
        if (paragraph.isEmpty()) {
            // A text layout is not needed for an empty paragraph, but the line still has to be
            // recorded, or a blank line between two paragraphs would vanish from the height.
            out.lines.emplace_back(static_cast<int>(start), 0);
        } else {
            QTextLayout layout(paragraph, font);
            QTextOption option;
            // Wraps between words where it can, and inside a word when that word alone is wider
            // than the notice, so a long unbroken name does not run out of the band.
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width has to be set before the line's length is read, since it decides how
                // much text the line takes in.
                line.setLineWidth(width);
                // The layout counts from the start of its paragraph, so the paragraph's own start
                // is added. In "ab", newline, "cd" the second paragraph starts at 3, and its first
                // line is recorded as 3, 2 rather than 0, 2.
                out.lines.emplace_back(static_cast<int>(start) + line.textStart(), line.textLength());
            }
            layout.endLayout();
        }
        if (end >= text.size()) break;
        start = end + 1;
    }
    return out;
}

// Hands the painting code's own line breaking to the model, so that the height the model reserves
// for a band is the height the band is later painted with.
TextMeasurer bandMeasurer() {
    return [](std::string_view text, double width) { return bandLines(qs(text), width).height(); };
}

// ---- The view ----

CardView::CardView(CardModel& model, CardHooks hooks, QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Must be set before the first `rebuild`, which asks the model for its height, and that height
    // can depend on how the band's text wraps.
    model_.measurer = bandMeasurer();
    observer_ = model_.observe([this](CardProperty) {
        // Several changes in one turn of the event loop end in a single rebuild: the first sets
        // the flag and the timer, and the rest return here.
        if (pending_) return;
        pending_ = true;
        // The rebuild waits for the next turn because a change often starts in a child's own click
        // handler, and rebuilding deletes that child. Naming `this` as the timer's context drops
        // the call if the view is gone by then.
        QTimer::singleShot(0, this, [this] {
            // The flag is checked again because another route may have rebuilt the card in the
            // meantime; `rebuild` clears it.
            if (pending_) rebuild();
        });
    });
    rebuild();
}

CardView::~CardView() {
    // Comes first, because the observer holds `this` and must not be called while the view is
    // being taken apart.
    model_.unobserve(observer_);
    // The hosted fields belong to the controller, which outlives the view.
    for (QWidget* field : {hooks_.valueField.data(), hooks_.nameField.data(), hooks_.p12Field.data()}) {
        // Taking the field out of the view is what keeps it alive: a widget deletes its remaining
        // children when it is destroyed. The parent is checked because a field may by now sit in
        // another view, which must keep it.
        if (field && field->parentWidget() == this) {
            field->hide();
            field->setParent(nullptr);
        }
    }
}

bool CardView::event(QEvent* event) {
    // A new environment (language or scheme) set on the view or above it
    // (setting one repaints the tree): rebuilt on the next turn.
    const QEvent::Type type = event->type();
    // The lookup of the current environment comes last, so it is made for just these three event
    // types and not while a rebuild is already waiting. Placing children during a rebuild raises
    // such events too, but `built_` is set before that and so they match.
    if ((type == QEvent::Polish || type == QEvent::ChildAdded || type == QEvent::Paint) && !pending_ &&
        ThemeScope::of(this) != built_) {
        pending_ = true;
        QTimer::singleShot(0, this, [this] {
            if (pending_) rebuild();
        });
    }
    // The event goes on in each case; this override watches events and does not consume them.
    return QWidget::event(event);
}

void CardView::host(QWidget* field, const QRectF& area) {
    // A null field is ignored, so callers may pass a field that has since been destroyed.
    if (!field) return;
    if (field->parentWidget() != this) field->setParent(this);
    field->setGeometry(area.toAlignedRect());
    // Needed on each rebuild, not just the first: `rebuild` hides all hosted fields, and the ones
    // the current state uses come back through this call.
    field->show();
    // Puts the field above the widgets made earlier in the same rebuild, so that none of them
    // covers it or takes its clicks.
    field->raise();
}

// Throws away the previous painting steps and child widgets and makes new ones from the model's
// present state. The order counts: clear, take the environment, set the size, then surface,
// header, rows, footer and drag overlay, since later steps paint over earlier ones.
void CardView::rebuild() {
    // Cleared at the start rather than the end, so a model change that arrives during the rebuild
    // still schedules another one.
    pending_ = false;
    // The pointers are guarded because an owned widget may already have been destroyed in some
    // other way, for instance together with its parent; such an entry reads as null and is
    // skipped.
    for (QPointer<QWidget>& w : owned_)
        if (w) delete w.data();
    owned_.clear();
    // The steps hold copies of what they draw, so they stay valid after the functions that made
    // them return, but they also go stale: a change in the model shows after a rebuild, not after
    // a mere repaint.
    paints_.clear();
    for (QWidget* field : {hooks_.valueField.data(), hooks_.nameField.data(), hooks_.p12Field.data()})
        if (field && field->parentWidget() == this) field->hide();

    const ThemeEnvironment env = ThemeScope::of(this);
    // Recorded before any child is made, so that the events those children cause in `event`
    // compare equal and do not ask for another rebuild.
    built_ = env;
    const Words words(env.language);
    const double h = model_.height();
    // Has to come before the parts are laid out, because `dragOverlay` reads the widget's height.
    // The widget gets a rounded height, while the painting below goes on with the exact one.
    setFixedSize(static_cast<int>(kWidth), static_cast<int>(std::lround(h)));
    radius_ = model_.isCapsule() ? CL::capsuleRadius : CL::openRadius;
    setAccessibleName(qs(words.t(K::a11yCard)));

    // The floating surface, without the shadows that a window draws
    // around it (the view is exactly the card).
    SurfaceLayers layers = floatingSurfaceLayers(env.surfaceMode, env.palette);
    layers.shadows.clear();
    const double radius = radius_;
    paints_.push_back([layers, radius, h](QPainter& painter) {
        paintFloatingSurface(painter, QRectF(0, 0, kWidth, h), radius, layers);
    });

    header(env);
    // Without rows the card is just its header, so the footer depends on the rows as well.
    // `rowsRegion` reads the rows without checking and relies on this test.
    if (model_.rows()) {
        rowsRegion(env, CL::header);
        // The footer is placed from the bottom of the card rather than after the last row, so it
        // stays at the edge even if the rows take less room than the model reckoned.
        footer(env, h - CL::footer);
    }
    if (model_.phase() == CardModel::Phase::dragging) dragOverlay(env);
    update();
}

void CardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    for (const Paint& paint : paints_) {
        // Each step may change the pen, font or brush as it likes; saving and restoring around it
        // keeps those changes out of the next step.
        painter.save();
        paint(painter);
        painter.restore();
    }
}

// ---- Header ----

void CardView::header(const ThemeEnvironment& env) {
    using Phase = CardModel::Phase;
    const Palette& p = env.palette;
    const Words words(env.language);
    const Phase phase = model_.phase();
    const double y = 0, h = CL::header;

    auto* pouch = own(new ColorPouchView(phase == Phase::dragging ? 1.25 : 1.0, 28, std::nullopt, this));
    // The pouch is wider than its column and is centred on it: with a 24-point column at x 16 it
    // starts at 16 + (24 - 28) / 2 = 14, which leaves 2 points over on either side.
    pouch->setGeometry(QRect(static_cast<int>(CL::gutterX + (CL::gutterWidth - 28) / 2), static_cast<int>(y + (h - 28) / 2),
                             28, 28));
    pouch->show();

    // The trailing part first: the title takes what is left.
    const double right = kWidth - CL::inset;
    // The width taken at the right edge. It stays 0 in states with nothing to show there, and then
    // the title gets the whole line without a gap.
    double trailing = 0;
    const QFont meta = fontOf(Typo::meta);
    if (phase == Phase::empty) {
        const QString cap = qs(CardViewFacts::linuxKeycap("\xE2\x8C\x98V"));
        const QSizeF size = keycapSize(cap, false);
        trailing = size.width();
        const QPointF origin(right - size.width(), y + (h - size.height()) / 2);
        paints_.push_back([cap, origin, p](QPainter& painter) { paintKeycap(painter, origin, cap, false, p); });
    } else if (phase == Phase::typing) {
        const QString count = qs(words.characters(model_.typedCount()));
        const double eye = 16;
        const double countWidth = std::ceil(advance(count, meta));
        // Count, 10 points of gap, then the eye: a count 60 points wide reserves 86. The count is
        // drawn from the left of that room and the eye is centred 8 points from its right end.
        trailing = countWidth + 10 + eye;
        const std::string symbol = model_.showTyping() ? "eye.slash" : "eye";
        const QRectF countBox(right - trailing, y, countWidth, h);
        const QPointF eyeCentre(right - eye / 2, y + h / 2);
        paints_.push_back([=](QPainter& painter) {
            drawLine(painter, countBox, count, meta, toQColor(p.muted), Qt::AlignLeft, Qt::ElideNone);
            paintSymbol(painter, symbol, eyeCentre, 13, toQColor(p.ink2));
        });
        // Covers just the 16-point square of the eye, so a click on the count beside it does not
        // toggle anything.
        auto* hit = own(new Clickable(this, hooks_.toggleTyping, qs(words.t(K::cardShowTyping)), QAccessible::Button));
        hit->setToolTip(qs(words.t(K::cardShowTyping)));
        hit->setGeometry(QRect(static_cast<int>(right - eye), static_cast<int>(y + (h - eye) / 2), static_cast<int>(eye),
                               static_cast<int>(eye)));
        hit->show();
    } else if (phase == Phase::dragging) {
        const std::optional<DragFacts> drag = model_.drag();
        // A dragged text has no files to count, so the right side stays empty for it. The size is
        // added when the drag gave one.
        if (drag && !drag->text) {
            std::string text = words.files(drag->files);
            if (drag->bytes) text += " \xC2\xB7 " + words.size(*drag->bytes);
            const QString shown = qs(text);
            trailing = std::ceil(advance(shown, meta));
            const QRectF box(right - trailing, y, trailing, h);
            paints_.push_back([=](QPainter& painter) {
                drawLine(painter, box, shown, meta, toQColor(p.muted), Qt::AlignLeft, Qt::ElideNone);
            });
        }
    } else if (phase == Phase::ready && model_.isEnvThings()) {
        // Opens on the first segment because this control is made just while the block is being
        // taken as separate things; choosing the other segment reports the note mode.
        auto* control = own(new Segmented({qs(words.things(model_.thingsToAdd())), qs(words.t(K::cardOneNote))}, 0, this));
        control->setFocused(false);
        control->setOnSelect([hook = hooks_.envMode](int i) { hook(i != 0 ? EnvMode::note : EnvMode::things); });
        const QSize size = control->sizeHint();
        trailing = size.width() - 8;  // less the room kept around the track
        // The control's size includes 4 points of room on each side of its track. For a size of
        // 208 the track is 200 wide, so 200 is reserved, and the control starts at `right` - 204,
        // which puts the track's right end exactly on `right`.
        control->setGeometry(QRect(static_cast<int>(right - size.width() + 4), static_cast<int>(y + (h - size.height()) / 2),
                                   size.width(), size.height()));
        control->show();
    } else if (phase == Phase::refused) {
        const std::optional<ProblemHeader> problem = model_.problemHeader();
        if (problem && problem->size) {
            const QString shown = qs(words.size(*problem->size));
            trailing = std::ceil(advance(shown, meta));
            const QRectF box(right - trailing, y, trailing, h);
            paints_.push_back([=](QPainter& painter) {
                drawLine(painter, box, shown, meta, toQColor(p.muted), Qt::AlignLeft, Qt::ElideNone);
            });
        }
    }

    // The gap is taken off just when something stands at the right. `title` below is the box that
    // both the painted titles and the hosted fields are placed in, so they line up with each
    // other.
    const double titleRight = trailing > 0 ? right - trailing - CL::columnGap : right;
    const QRectF title(kContentX, y, titleRight - kContentX, h);
    const QFont titleFont = fontOf(Typo::title);
    const auto plain = [&](const QString& text, const ThemeColor& color, Qt::TextElideMode elide = Qt::ElideRight) {
        // The inner step copies the text, box and font because it runs at paint time, long after
        // `header` has returned and its locals are gone.
        paints_.push_back([=, c = toQColor(color)](QPainter& painter) {
            drawLine(painter, title, text, titleFont, c, Qt::AlignLeft, elide);
        });
    };
    switch (phase) {
    case Phase::empty:
        // The empty and the typing state host the same field in the same way, so typing the first
        // character does not swap the widget under the cursor. The painted words stand in when no
        // field was given.
        if (hooks_.valueField)
            host(hooks_.valueField, title);
        else
            plain(qs(words.t(K::cardPlaceholder)), p.muted);
        break;
    case Phase::typing:
        if (hooks_.valueField) {
            host(hooks_.valueField, title);
        } else {
            QString bullets;
            // Without a field the typed value appears as bullets. Their number comes from the
            // typed count alone, so the step never holds the value.
            bullets.fill(QChar(0x2022), CardViewFacts::typingBullets(model_.typedCount()));
            const QFont tracked = fontOf(Typo::title, 1);
            paints_.push_back([=, c = toQColor(p.ink)](QPainter& painter) {
                drawLine(painter, title, bullets, tracked, c, Qt::AlignLeft, Qt::ElideNone);
            });
        }
        break;
    case Phase::dragging: plain(qs(words.t(K::cardDropHere)), p.ink); break;
    case Phase::ready:
        if (model_.isEnvThings()) {
            const std::int64_t n = model_.proposal() ? static_cast<std::int64_t>(model_.proposal()->split.size()) : 0;
            const std::vector<std::pair<QString, QColor>> runs{
                {qs(model_.blockTitle()), toQColor(p.ink)},
                {qs(" \xC2\xB7 " + words.names(n)), toQColor(p.muted)}};
            paints_.push_back([=](QPainter& painter) { drawRuns(painter, title, runs, titleFont); });
        } else if (hooks_.nameField) {
            host(hooks_.nameField, title);
            // A negative row means the refused name is the card's own title; a row of 0 or more
            // points into the .env table, where `table` marks that line red instead.
            if (model_.band() && model_.band()->is(Band::Case::nameRefused) && model_.band()->row < 0) {
                // The name the pouch refused: a line under the field.
                paints_.push_back([=, c = toQColor(p.red)](QPainter& painter) {
                    painter.fillRect(QRectF(title.left(), title.bottom() - 1, title.width(), 1.5), c);
                });
            }
        } else if (!model_.name().empty()) {
            const QString name = qs(model_.name());
            const bool selected = model_.nameSelected();
            paints_.push_back([=](QPainter& painter) {
                const QFontMetricsF metrics(titleFont);
                const double pad = selected ? 1 : 0;
                // Leaves room for the selection's wash. Selected, the text may be `title.width()`
                // - 4 wide, and the wash then ends exactly at the title's right edge.
                const QString shown = metrics.elidedText(name, Qt::ElideRight, title.width() - 2 * pad - 2);
                const double w = metrics.horizontalAdvance(shown);
                if (selected) {
                    const double lineH = metrics.height();
                    // Reaches 3 points past the text on both sides: the text starts at left + 1
                    // and the wash at left - 2, and on the right they end at left + 1 + `w` and
                    // left + 4 + `w`.
                    const QRectF wash(title.left() - 2, title.center().y() - lineH / 2 - 2, w + 2 * pad + 4, lineH + 4);
                    painter.fillPath(squirclePath(wash, 3), toQColor(p.accentWash));
                }
                // The text was already shortened above, so it is drawn without a second cut, in a
                // box one point wider than measured to allow for rounding.
                drawLine(painter, QRectF(title.left() + pad, title.top(), w + 1, title.height()), shown, titleFont,
                         toQColor(p.ink), Qt::AlignLeft, Qt::ElideNone);
            });
        } else {
            const QString prompt = qs(words.t(K::cardNamePlaceholder));
            paints_.push_back([=](QPainter& painter) {
                // A painted caret, 2 points wide and 25 high, stands for the empty name field. The
                // prompt follows 11 points from the left edge, and its box is 11 points narrower
                // to match.
                const QRectF caret(title.left(), title.center().y() - 12.5, 2, 25);
                painter.fillPath(squirclePath(caret, 1), toQColor(p.accent));
                drawLine(painter, QRectF(title.left() + 2 + 1 + 8, title.top(), title.width() - 11, title.height()),
                         prompt, titleFont, toQColor(p.muted));
            });
        }
        break;
    case Phase::refused:
        if (const std::optional<ProblemHeader> problem = model_.problemHeader())
            plain(qs(problem->name), p.ink, Qt::ElideMiddle);
        else
            plain(qs(words.t(K::cardPlaceholder)), p.muted);
        break;
    }
}

// ---- Rows region ----

void CardView::rowsRegion(const ThemeEnvironment& env, double top) {
    // Takes a copy of the rows and splits them: the lines of the .env table are collected by index
    // and drawn together by `table`, while the other rows are stacked one after another.
    const std::vector<CardRow> rows = *model_.rows();
    std::vector<CardRow> shown;
    std::vector<int> tableIndices;
    for (const CardRow& row : rows) {
        if (row.kind == CardRow::Kind::tableRow)
            tableIndices.push_back(row.index);
        else
            shown.push_back(row);
    }
    const Palette& p = env.palette;
    paints_.push_back([top, line = toQColor(p.line2)](QPainter& painter) {
        painter.fillRect(QRectF(CL::spine, top, kWidth - CL::spine, Hairlines::thickness), line);
    });
    // The padding belongs to the first row, so it is left out when no row is to be stacked.
    double y = top + (shown.empty() ? 0 : CL::bodyPad);
    for (const CardRow& row : shown) {
        switch (row.kind) {
        case CardRow::Kind::tableHeader:
            table(env, tableIndices, y);
            // Advances past the caption line and the visible lines only. With a limit of seven, a
            // table of ten lines takes the room of seven and the rest is scrolled to or faded out.
            y += CL::tableHeader +
                 std::min(static_cast<int>(tableIndices.size()), CL::maxTableRows) * CL::tableRow;
            break;
        case CardRow::Kind::band: {
            // Must advance by the same sum that `band` uses for its notice, the measured height
            // plus the space above it, or the next row would overlap the notice.
            band(env, y);
            const std::string text = model_.band() ? model_.bandText(*model_.band()) : std::string();
            y += model_.band() ? CL::bandHeight(text, model_.measurer) + CL::bandTop : row.height();
            break;
        }
        default:
            propertyRow(env, row, y);
            y += row.height();
            break;
        }
    }
}

void CardView::propertyRow(const ThemeEnvironment& env, const CardRow& row, double y) {
    const Palette& p = env.palette;
    const Language lang = env.language;
    const Words words(lang);
    const std::optional<Proposal>& proposal = model_.proposal();
    // The height the row's parts are centred in. `rowsRegion` moves on by `row.height()` instead,
    // so the two have to agree for a row to look centred.
    const double h = row.kind == CardRow::Kind::strip ? CL::strip : CL::property;
    const double right = kWidth - CL::inset;
    const QFont meta = fontOf(Typo::meta);
    const QColor ink2 = toQColor(p.ink2);

    const auto icon = [&](std::string_view name) {
        paints_.push_back([=, symbol = std::string(name)](QPainter& painter) {
            paintSymbol(painter, symbol, QPointF(CL::gutterX + CL::gutterWidth / 2, y + h / 2), 14 * 16.0 / 17.5, ink2);
        });
    };
    // A meta text at the right; answers the left edge of the content's room.
    const auto trailingMeta = [&](const QString& text) {
        // An empty text reserves nothing, not even the gap, so the content may run to the card's
        // right margin.
        if (text.isEmpty()) return right;
        const double w = std::ceil(advance(text, meta));
        const QRectF box(right - w, y, w, h);
        paints_.push_back([=, c = toQColor(p.muted)](QPainter& painter) {
            drawLine(painter, box, text, meta, c, Qt::AlignLeft, Qt::ElideNone);
        });
        return right - w - CL::columnGap;
    };
    const auto content = [&](double contentRight, const QString& text, const FontSpec& font, const ThemeColor& color,
                             Qt::TextElideMode elide = Qt::ElideRight) {
        // Callers pass the right edge that `trailingMeta` answered, which is why they call it
        // first: the trailing text keeps its full width and the content is the part that gets
        // shortened.
        const QRectF box(kContentX, y, contentRight - kContentX, h);
        paints_.push_back([=, f = fontOf(font), c = toQColor(color)](QPainter& painter) {
            drawLine(painter, box, text, f, c, Qt::AlignLeft, elide);
        });
    };

    switch (row.kind) {
    case CardRow::Kind::kind: kindRow(env, y); break;
    case CardRow::Kind::envName: {
        icon(Icons::code);
        const double r = trailingMeta(qs(words.t(K::cardEnvName)));
        content(r, qs(proposal && proposal->envName ? *proposal->envName : std::string()), Typo::mono, p.ink,
                Qt::ElideMiddle);
        break;
    }
    case CardRow::Kind::account: {
        // A network is read from the `site` field, which is used below without a check;
        // `isNetwork` must therefore be true just for proposals that have a site.
        const bool network = proposal && CardViewFacts::isNetwork(*proposal);
        icon(network ? Icons::wifi : Icons::person);
        const double r = trailingMeta(qs(words.t(network ? K::cardNetwork : K::cardAccount)));
        std::string text;
        // For other proposals the account is preferred and the site is the fallback. With neither,
        // the row keeps its icon and caption and shows an empty content.
        if (proposal) {
            if (network)
                text = *proposal->site;
            else if (proposal->account)
                text = *proposal->account;
            else if (proposal->site)
                text = *proposal->site;
        }
        content(r, qs(text), Typo::row, p.ink);
        break;
    }
    case CardRow::Kind::file: {
        icon(Icons::doc);
        const double r = trailingMeta(qs(words.size(proposal && proposal->file ? proposal->file->size : 0)));
        content(r, qs(proposal && proposal->file ? proposal->file->name : std::string()), Typo::mono, p.ink,
                Qt::ElideMiddle);
        break;
    }
    case CardRow::Kind::choices: {
        // `rfind` with position 0 tests whether the name starts with this prefix, without
        // searching further into it. The remark at the right is shown for such a file name and
        // left out otherwise.
        const bool fromName = proposal && proposal->file && proposal->file->name.rfind("AuthKey_", 0) == 0;
        const double r = trailingMeta(fromName ? qs(words.t(K::cardKeyIdFromName)) : QString());
        QStringList options;
        if (proposal)
            for (const Choice& c : proposal->choices) options << qs(c.label.text(lang));
        auto* control = own(new Segmented(options, model_.choice(), this));
        control->setFocused(model_.focus() == CardFocus::choices);
        control->setOnSelect([hook = hooks_.choice](int i) { hook(i); });
        const QSize size = control->sizeHint();
        // The control may be 8 points wider than the content's room because 4 points on each side
        // are empty space around its track. With 300 points of room it can be up to 308 wide, and
        // it starts 4 points to the left of the spine.
        const int w = std::min(size.width(), static_cast<int>(r - kContentX) + 8);
        control->setGeometry(QRect(static_cast<int>(kContentX) - 4, static_cast<int>(y + (h - size.height()) / 2), w,
                                   size.height()));
        control->show();
        break;
    }
    case CardRow::Kind::p12Password:
        icon(Icons::lock);
        if (hooks_.p12Field)
            host(hooks_.p12Field, QRectF(kContentX, y, right - kContentX, h));
        else
            content(right, qs(words.t(K::cardP12Password)), Typo::row, p.muted);
        break;
    case CardRow::Kind::strip: {
        std::vector<StripItem> items;
        // Each number from 1 to 8 must have a category, as the answer is used unchecked. Their
        // order here is the order of the segments.
        for (int n = 1; n <= 8; ++n) items.push_back(StripItem::category(*categoryForNumber(n), lang));
        // The selection is matched by the item's id, so it is built in the same way as the items
        // themselves.
        const std::string selected = StripItem::category(model_.category(), lang).id;
        auto* strip = own(new CategoryStrip(items, selected, this));
        strip->setShowNumbers(model_.cmdHeld());
        strip->setSegment(CL::segment);
        strip->setGap(CL::segmentGap);
        strip->setFocused(model_.focus() == CardFocus::strip);
        strip->setFill(false);
        strip->setOnSelect([hook = hooks_.category](const StripItem& item) {
            // The id is turned back into a category before the hook is called; an id that matches
            // none is dropped silently.
            if (const std::optional<Category> c = categoryFromRawValue(item.id)) hook(*c);
        });
        const QSize size = strip->sizeHint();
        strip->setGeometry(QRect(static_cast<int>(kContentX) - 4, static_cast<int>(y + (h - size.height()) / 2),
                                 size.width(), size.height()));
        strip->show();
        break;
    }
    case CardRow::Kind::envNamesLine:
        content(right, qs(words.t(K::cardEnvNoteLine)), FontSpec{12}, p.muted);
        break;
    default: break;
    }
}

void CardView::kindRow(const ThemeEnvironment& env, double y) {
    const Palette& p = env.palette;
    const Language lang = env.language;
    const Words words(lang);
    const double h = CL::property;
    const double right = kWidth - CL::inset;
    const std::optional<Proposal>& proposal = model_.proposal();
    // A plain pointer makes the many checks below shorter. It points into the model's proposal and
    // is used just while this function runs, not inside the painting steps.
    const Proposal* prop = proposal ? &*proposal : nullptr;
    const QFont meta = fontOf(Typo::meta);
    const QFont row = fontOf(Typo::row);

    const std::string icon(CardViewFacts::kindRowIcon(prop, model_.kind()));
    paints_.push_back([=, c = toQColor(p.ink2)](QPainter& painter) {
        paintSymbol(painter, icon, QPointF(CL::gutterX + CL::gutterWidth / 2, y + h / 2), 14 * 16.0 / 17.5, c);
    });

    // Trailing part.
    double trailing = 0;
    // The first case that fits decides: a split block, then a note, then codes whose number is
    // known. Codes without a number fall through to the dots, as does any other kind.
    std::optional<QString> phrase;
    if (prop && !prop->split.empty())
        phrase = qs(words.lines(prop->lines.value_or(0)));
    else if (prop && prop->kind == ItemKind::note)
        phrase = qs(words.lines(prop->lines.value_or(1)));
    else if (prop && prop->kind == ItemKind::codes && prop->codes)
        phrase = qs(words.codes(*prop->codes));
    if (phrase) {
        trailing = std::ceil(advance(*phrase, meta));
        const QRectF box(right - trailing, y, trailing, h);
        paints_.push_back([=, text = *phrase, c = toQColor(p.muted)](QPainter& painter) {
            drawLine(painter, box, text, meta, c, Qt::AlignLeft, Qt::ElideNone);
        });
    } else {
        const QFont dotsFont = fontOf(FontSpec{12}, 1);
        // The number of dots is fixed at four, so they say that a value is hidden without hinting
        // at its length. The length is given beside them in words when it is known.
        const QString dots = QString(4, QChar(0x2022));
        const double dotsWidth = std::ceil(advance(dots, dotsFont));
        const std::optional<std::int64_t> length = model_.length();
        const QString chars = length ? qs(words.characters(*length)) : QString();
        const double charsWidth = length ? std::ceil(advance(chars, meta)) : 0;
        // The gap counts just when there is a number to show: dots 30 wide and a count of 70 take
        // 106 points, the dots alone 30.
        trailing = dotsWidth + (length ? 6 + charsWidth : 0);
        const double x = right - trailing;
        // The dots are text too: in the quietest ink, not faded below it.
        paints_.push_back([=, c = toQColor(p.muted)](QPainter& painter) {
            drawLine(painter, QRectF(x, y, dotsWidth, h), dots, dotsFont, c, Qt::AlignLeft, Qt::ElideNone);
            if (!chars.isEmpty())
                drawLine(painter, QRectF(x + dotsWidth + 6, y, charsWidth, h), chars, meta, c, Qt::AlignLeft,
                         Qt::ElideNone);
        });
        auto* mark = own(new Mark(this, length ? qs(words.t(K::a11yHiddenChars, {{"chars", words.characters(*length)}}))
                                               : qs(words.t(K::a11yHidden))));
        mark->setGeometry(QRectF(x, y, trailing, h).toAlignedRect());
        mark->show();
    }
    const double contentRight = right - trailing - CL::columnGap;
    const QRectF box(kContentX, y, contentRight - kContentX, h);

    // Content.
    if (std::optional<SecretBytes> peek = model_.peekText()) {
        // The grouping in fours is for the eye. The screen reader below gets the ungrouped value,
        // so the spaces are neither drawn from nor added to the original.
        const SecretBytes grouped = PeekFormat::grouped(*peek, 4);
        // When the model gives no length, the characters are counted as the number of character
        // ends found in the bytes, not as the number of bytes, which is larger for text outside
        // ASCII.
        const std::int64_t chars = model_.length().value_or(peek->withBytes([](std::span<const std::uint8_t> b) {
            return static_cast<std::int64_t>(
                PeekFormat::characterEnds(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())).size());
        }));
        // The step keeps the value as `SecretBytes` and turns it into a string on each paint, so
        // that no decoded string lives in the list between two paints.
        paints_.push_back([=, c = toQColor(p.ink)](QPainter& painter) {
            QString text = grouped.withBytes([](std::span<const std::uint8_t> b) {
                return QString::fromUtf8(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
            });
            drawLine(painter, box, text, fontOf(FontSpec{13, FontWeight::regular, FontDesign::monospaced}), c,
                     Qt::AlignLeft, Qt::ElideMiddle);
            // Overwrites the decoded string, so it must come after the drawing that reads it.
            text.fill(QChar(u'\0'));
        });
        // What a screen reader hears: the value only while one runs.
        QString label;
        if (ScreenReader::isOn()) {
            label = peek->withBytes([](std::span<const std::uint8_t> b) {
                return QString::fromUtf8(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
            });
        } else {
            label = qs(words.t(K::revealShownToVoiceOver, {{"chars", words.characters(chars)}}));
        }
        auto* mark = own(new Mark(this, label));
        mark->setGeometry(box.toAlignedRect());
        mark->show();
    } else if (prop && !prop->split.empty()) {
        const std::vector<std::pair<QString, QColor>> runs{
            {qs(model_.blockTitle()), toQColor(p.ink)},
            {qs(" \xC2\xB7 " + words.names(static_cast<std::int64_t>(prop->split.size()))), toQColor(p.muted)}};
        paints_.push_back([=](QPainter& painter) { drawRuns(painter, box, runs, row); });
    } else if (prop && !prop->known) {
        // The kind chip, then the words for an unrecognised value.
        const bool focused = model_.focus() == CardFocus::choices;
        const QString name = qs(words.kind(model_.kind()));
        const QFont chipFont = fontOf(FontSpec{13, FontWeight::medium});
        const double textW = std::ceil(advance(name, chipFont));
        const double chevron = 8 * 1.25;
        const double padX = focused ? 6 : 0;
        // Text, 5 points of gap, the chevron of 10, and the padding on both sides: a 40-point name
        // gives 55, or 67 with the keyboard focus. The chip's left edge stays on the spine, so
        // focus moves its text 6 points to the right.
        const double chipW = textW + 5 + chevron + 2 * padX;
        const double chipH = QFontMetricsF(chipFont).height() + 4;
        const QRectF chip(kContentX, y + (h - chipH) / 2, chipW, chipH);
        const QString unknown = qs(words.t(K::cardUnknown));
        paints_.push_back([=, ink = toQColor(p.ink), muted = toQColor(p.muted), ring = colorOf(p.accent, 0.45)](
                              QPainter& painter) {
            if (focused) strokeInside(painter, chip, 6, ring, 2);
            drawLine(painter, QRectF(chip.left() + padX, chip.top(), textW + 1, chip.height()), name, chipFont, ink,
                     Qt::AlignLeft, Qt::ElideNone);
            paintSymbol(painter, "chevron.down", QPointF(chip.left() + padX + textW + 5 + chevron / 2, chip.center().y()),
                        8, muted);
            drawLine(painter, QRectF(chip.right() + 8, box.top(), box.right() - chip.right() - 8, box.height()), unknown,
                     row, muted);
        });
        // The following kind is fixed when the chip is made. Stepping on again works because the
        // change of kind leads to a rebuild, and with it to a new chip that holds the next step.
        const ItemKind next = CardViewFacts::nextKind(model_.kind());
        auto* hit = own(new Clickable(this, [hook = hooks_.kind, next] { hook(next); }, name, QAccessible::ComboBox));
        hit->setGeometry(chip.toAlignedRect());
        hit->show();
    } else {
        const QString label = prop ? qs(prop->kindLabel.text(lang)) : QString();
        paints_.push_back([=, c = toQColor(p.ink)](QPainter& painter) { drawLine(painter, box, label, row, c); });
    }
}

// ---- The .env table and the band ----

void CardView::table(const ThemeEnvironment& env, const std::vector<int>& indices, double y) {
    const Palette& p = env.palette;
    const Language lang = env.language;
    const Words words(lang);
    const QFont caption = fontOf(FontSpec{11});
    const QColor muted = toQColor(p.muted);
    const std::optional<Proposal>& proposal = model_.proposal();
    std::vector<TableLine> lines;
    const std::vector<bool> ticked = model_.ticked();
    const std::vector<Category> categories = model_.rowCategories();
    const std::vector<std::string> titles = model_.rowTitles();
    for (int i : indices) {
        // Indices that no longer fit the proposal are skipped, so the table may hold fewer lines
        // than it was given indices.
        if (!proposal || i < 0 || i >= static_cast<int>(proposal->split.size())) continue;
        const SplitRow& s = proposal->split[static_cast<std::size_t>(i)];
        const auto at = static_cast<std::size_t>(i);
        TableLine line;
        line.index = i;
        line.envName = qs(s.envName);
        line.secret = s.secret;
        // The lists of titles, categories and ticks run parallel to the split but may be shorter.
        // A missing title is shown as empty, a missing category is taken from the row itself, and
        // a missing tick counts as unticked.
        line.title = s.secret ? qs(at < titles.size() ? titles[at] : std::string()) : qs(words.t(K::cardNotSecret));
        const Category category = at < categories.size() ? categories[at] : s.category;
        line.categoryName = qs(words.category(category));
        line.symbol = std::string(Icons::category(category));
        line.ticked = at < ticked.size() && ticked[at];
        // The ring shows just while the table has the card's focus; the selected row is remembered
        // by the model but not marked when the focus is elsewhere.
        line.selected = model_.focus() == CardFocus::table && model_.tableSelection() == i;
        line.refused = model_.band() && model_.band()->is(Band::Case::nameRefused) && model_.band()->row == i;
        line.length = s.length;
        lines.push_back(std::move(line));
    }
    // The columns' widths for the widest cell each must show.
    double nameNeeds = 0, titleNeeds = 0, categoryNeeds = 0;
    const QFontMetricsF nameFont(fontOf(Typo::mono)), titleFont(fontOf(Typo::row)), categoryFont(fontOf(kCategoryFont));
    for (const TableLine& line : lines) {
        nameNeeds = std::max(nameNeeds, nameFont.horizontalAdvance(line.envName));
        titleNeeds = std::max(titleNeeds, titleFont.horizontalAdvance(line.title));
        // Lines that are not secret draw no category, so they ask for no room in that column. The
        // fonts used here must be the ones `paintTableLine` draws with, or texts would be cut in
        // columns that seemed wide enough.
        if (line.secret)
            categoryNeeds = std::max(categoryNeeds, CL::tableCategorySymbol + categoryFont.horizontalAdvance(line.categoryName));
    }
    TableColumns col;
    col.width = CL::tableColumnsFor(nameNeeds, titleNeeds, categoryNeeds);
    const std::vector<std::pair<QRectF, std::pair<QString, Qt::Alignment>>> heads{
        {QRectF(col.name(), y, col.width[0], CL::tableHeader), {qs(words.t(K::cardInTheFile)), Qt::AlignLeft}},
        {QRectF(col.title(), y, col.width[1], CL::tableHeader), {qs(words.t(K::cardColName)), Qt::AlignLeft}},
        {QRectF(col.category(), y, col.width[2], CL::tableHeader), {qs(words.t(K::cardColCategory)), Qt::AlignLeft}},
        // The characters column is narrow: its caption keeps the column's
        // right edge and may reach left into the gap before it.
        {QRectF(col.chars() - 48, y, col.width[3] + 48, CL::tableHeader),
         {qs(words.t(K::cardColChars)), Qt::AlignRight}}};
    paints_.push_back([=](QPainter& painter) {
        for (const auto& [box, text] : heads)
            drawLine(painter, box, text.first, caption, muted, text.second,
                     text.second == Qt::AlignRight ? Qt::ElideNone : Qt::ElideRight);
    });
    // Counted now because the lines are moved into the body a few lines further down.
    const int n = static_cast<int>(lines.size());
    // A card with one of these fields is one the user can work with; without them it is a still
    // picture, in which a long table cannot be scrolled. `tableBody` picks the mode from this and
    // the number of lines.
    const bool live = hooks_.valueField || hooks_.nameField;
    const CardViewFacts::TableBody mode = CardViewFacts::tableBody(n, live);
    const double bodyTop = y + CL::tableHeader;
    const double bodyH = std::min(n, CL::maxTableRows) * CL::tableRow;
    // Made without a parent because its owner depends on the mode: either the scroll area takes
    // it, or it becomes a direct child of the card and is listed as owned.
    auto* body = new TableBodyView(nullptr, std::move(lines), col, mode == CardViewFacts::TableBody::fade,
                                   hooks_.tickRow, qs(words.t(K::a11yTicked)), qs(words.t(K::a11yNotTicked)));
    const QRect area(0, static_cast<int>(bodyTop), static_cast<int>(kWidth), static_cast<int>(bodyH));
    if (mode == CardViewFacts::TableBody::scroll) {
        auto* scroll = own(new QScrollArea(this));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setAttribute(Qt::WA_TranslucentBackground);
        scroll->viewport()->setAutoFillBackground(false);
        // The rows keep the size given to them on the next line instead of being squeezed to the
        // visible area, which would leave nothing to scroll.
        scroll->setWidgetResizable(false);
        body->resize(static_cast<int>(kWidth), static_cast<int>(body->contentHeight()));
        // The scroll area becomes the owner of the rows here, so just the scroll area is recorded
        // for deletion in the next rebuild.
        scroll->setWidget(body);
        // Taking the rows in fills them with the palette's window colour,
        // which a translucent card has none of (black, or the desktop
        // behind): the card's own surface shows through them instead.
        body->setAutoFillBackground(false);
        // A slim thumb in the card's muted ink on no track, in the light
        // and the dark look alike, instead of the toolkit's light bar.
        QColor thumb = muted;
        // The style sheet takes the alpha as a whole number from 0 to 255, so 0.45 arrives there
        // as 115.
        thumb.setAlphaF(0.45f);
        scroll->verticalScrollBar()->setStyleSheet(
            QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 2px 2px 0; }"
                           "QScrollBar::handle:vertical { background: rgba(%1, %2, %3, %4); border-radius: 3px;"
                           " min-height: 24px; }"
                           "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                           "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                .arg(thumb.red())
                .arg(thumb.green())
                .arg(thumb.blue())
                .arg(thumb.alpha()));
        scroll->setGeometry(area);
        scroll->show();
    } else {
        own(body);
        body->setParent(this);
        body->setGeometry(area);
        body->show();
    }
}

void CardView::band(const ThemeEnvironment& env, double y) {
    const std::optional<Band> b = model_.band();
    // Nothing is drawn without a band; `rowsRegion` then advances by the row's own height.
    if (!b) return;
    const Palette& p = env.palette;
    const QString text = qs(model_.bandText(*b));
    const double noticeH = CL::bandHeight(text.toStdString(), model_.measurer);
    const QRectF notice(8, y + CL::bandTop, kWidth - 16, noticeH);
    const NoticeTone tone = CardViewFacts::bandTone(b->kind);
    const std::string symbol(CardViewFacts::bandSymbol(b->kind));
    // Broken at the same width that the model's measurer is given through `bandHeight`. If the two
    // widths differed, the text could need more lines than the notice has room for.
    const BandLines lines = bandLines(text, CL::bandTextWidth);
    // The notice look every surface shares: the surface glowing from the
    // seal in the middle of the 24-point column 8 points into the notice,
    // and the seal with its ring.
    const NoticeAccess access{};
    const NoticeSurfacePlan surface = noticeSurfacePlan(tone, p, env.surfaceMode, access, 10, 20, std::nullopt,
                                                        p.surface, notice.width(), notice.height());
    const NoticeSealPlan seal = noticeSealPlan(tone, p, access, CL::bandSeal, 10);
    paints_.push_back([=, ink2 = toQColor(p.ink2)](QPainter& painter) {
        paintNoticeSurface(painter, notice, surface);
        // The seal's centre is at 8 + 20 = 28 in the card, the middle of the icon column that runs
        // from 16 to 40, so it lines up with the icons of the rows above.
        paintNoticeSeal(painter, QPointF(notice.left() + 20, notice.center().y()), symbol, seal);
        // The text, line by line, with the same metric that measured it.
        const QFont font = bandFont();
        const QFontMetricsF metrics(font);
        // Adds up to the spine: 8 for the notice's own margin, 8 inside it, 24 for the column and
        // 12 for the gap make 52.
        const double textX = notice.left() + 8 + CL::gutterWidth + CL::columnGap;
        const double textTop = notice.top() + (noticeH - lines.height()) / 2;
        painter.setFont(font);
        painter.setPen(ink2);
        for (std::size_t k = 0; k < lines.lines.size(); ++k) {
            const auto [start, length] = lines.lines[k];
            const double top = textTop + static_cast<double>(k) * lines.lineHeight;
            // The line height is a multiple of the font's spacing. Half of the extra goes above
            // each line, and the ascent then leads down to the baseline, because drawing at a
            // point places the baseline there and not the top.
            const double baseline = top + (lines.lineHeight - metrics.lineSpacing()) / 2 + metrics.ascent();
            // The positions count in the units of this same `text`. Trimming drops the space at
            // which a line was wrapped.
            painter.drawText(QPointF(textX, baseline), text.mid(start, length).trimmed());
        }
    });
    auto* mark = own(new Mark(this, text));
    mark->setGeometry(notice.toAlignedRect());
    mark->show();
}

// ---- Footer ----

void CardView::footer(const ThemeEnvironment& env, double y) {
    const Palette& p = env.palette;
    const Words words(env.language);
    const double h = CL::footer;
    paints_.push_back([y, line = toQColor(p.line2)](QPainter& painter) {
        painter.fillRect(QRectF(CL::spine, y, kWidth - CL::spine, Hairlines::thickness), line);
    });
    const bool cmd = model_.cmdHeld();

    // Buttons from the right: the primary, then the secondary before it.
    double x = kWidth - CL::buttonInset;
    const auto cap = [&](const CardButton& b) -> std::optional<QString> {
        // Shortcuts appear on the buttons just while the command key is held, and not on a button
        // that has none.
        if (!cmd || b.keycap.empty()) return std::nullopt;
        return qs(CardViewFacts::linuxKeycap(b.keycap));
    };
    if (const std::optional<CardButton> primary = model_.primary()) {
        auto* button = own(new PrimaryButton(qs(primary->title), cap(*primary), !primary->enabled, model_.busy(),
                                             hooks_.primary, this));
        const QSize size = button->sizeHint();
        const QMargins room = PrimaryButton::shadowRoom();
        // The widget is larger than the visible button by the room for its shadow. With a size of
        // 120 and 6 points of room on each side it starts at `x` - 114, so the visible part runs
        // from `x` - 108 to `x`, and `x` then moves by 108.
        button->setGeometry(QRect(static_cast<int>(x) - size.width() + room.right(),
                                  static_cast<int>(y + (h - size.height()) / 2), size.width(), size.height()));
        button->show();
        x -= size.width() - room.left() - room.right();
    }
    if (const std::optional<CardButton> secondary = model_.secondary()) {
        // The 6 points separate two buttons, so a secondary button standing alone goes right up to
        // the inset.
        if (model_.primary()) x -= 6;
        auto* button = own(new SecondaryButton(qs(secondary->title), cap(*secondary), std::nullopt, hooks_.secondary, this));
        const QSize size = button->sizeHint();
        button->setGeometry(QRect(static_cast<int>(x) - size.width(), static_cast<int>(y + (h - size.height()) / 2),
                                  size.width(), size.height()));
        button->show();
        x -= size.width();
    }
    // An unchanged `x` means that no button was placed, and then the text needs no gap before one.
    const double contentRight = x < kWidth - CL::buttonInset ? x - CL::columnGap : x;
    const QRectF box(kContentX, y, contentRight - kContentX, h);

    // The left side shows one of two things: where the value came from, or the key hints while the
    // command key is held.
    if (!cmd) {
        const QString provenance = qs(model_.provenance());
        paints_.push_back([=, f = fontOf(FontSpec{11.5}), c = toQColor(p.muted)](QPainter& painter) {
            drawLine(painter, box, provenance, f, c);
        });
        return;
    }
    // Key hints: a cap and its caption each, as many as fit.
    struct Hint {
        QString cap, caption;
        double width = 0;
    };
    const QFont caption = fontOf(FontSpec{11});
    const auto hint = [&](const char* capText, K key) {
        Hint out{qs(CardViewFacts::linuxKeycap(capText)), qs(words.t(key)), 0};
        // Cap, 5 points of gap and caption. The 12 points between two hints are not part of this
        // width; they are added when the row is drawn.
        out.width = keycapSize(out.cap, false).width() + 5 + std::ceil(advance(out.caption, caption));
        return out;
    };
    // The first hint follows what the card holds: ticking lines for a table of separate things,
    // choosing a category otherwise.
    const Hint first = model_.isEnvThings() ? hint("\xE2\x90\xA3", K::hintTick) : hint("\xE2\x86\x90 \xE2\x86\x92", K::hintCategory);
    const Hint next = hint("\xE2\x87\xA5", K::hintNext);
    const Hint close = hint("esc", K::hintClose);
    const int fit = CardViewFacts::hintsThatFit(first.width, next.width, close.width, box.width());
    std::vector<Hint> shown;
    // Hints are dropped from the front as room runs out, so the one for closing stays longest.
    // With a `fit` of 0 the list remains empty and nothing is drawn.
    if (fit == 3) shown = {first, next, close};
    if (fit == 2) shown = {next, close};
    if (fit == 1) shown = {close};
    paints_.push_back([=, c = toQColor(p.muted)](QPainter& painter) {
        double hx = box.left();
        for (const Hint& item : shown) {
            const QSizeF size = keycapSize(item.cap, false);
            paintKeycap(painter, QPointF(hx, y + (h - size.height()) / 2), item.cap, false, p);
            drawLine(painter, QRectF(hx + size.width() + 5, y, item.width - size.width() - 5 + 1, h), item.caption,
                     caption, c, Qt::AlignLeft, Qt::ElideNone);
            hx += item.width + 12;
        }
    });
}

// ---- The drag overlay ----

void CardView::dragOverlay(const ThemeEnvironment& env) {
    const Palette& p = env.palette;
    // Reads the widget's height, which `rebuild` has set by now, so the frame follows the real,
    // rounded edge of the card.
    const double h = height();
    paints_.push_back([=, accent = toQColor(p.accent), stitch = toQColor(p.stitch)](QPainter& painter) {
        const QRectF outer(0, 0, kWidth, h);
        strokeInside(painter, outer, CL::capsuleRadius, accent, 1.5);
        const QRectF inner = outer.adjusted(5, 5, -5, -5);
        QPen pen(stitch, 1.5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Dash lengths are given in multiples of the pen's width, so dividing by 1.5 gives dashes
        // of 5 points and gaps of 4. Whoever changes the width has to change both divisors.
        pen.setDashPattern({5 / 1.5, 4 / 1.5});
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The path runs half a pen width, 0.75, inside the inner frame, so that the whole stitch
        // stays within it. The radius shrinks by the same amount, from 23 to 22.25.
        painter.drawPath(squirclePath(inner.adjusted(0.75, 0.75, -0.75, -0.75), 23 - 0.75));
    });
}

}  // namespace morvane
