/*
 * Builds the widget trees of the sheets: makeSheetView() picks a builder by the type of the
 * content, and the builder fills a card from makeCard() with painted labels, field boxes and
 * buttons. Secrets are painted by SecretText, which decodes its bytes again for each measuring and
 * each paint, inside a SecretBox that answers for it to accessibility tools. The password sheet
 * and the presence prompt change while shown: followingModel() ties a state object to the life of
 * its view and calls refresh() when the model moves. Widgets remember which palette colour they
 * use and look its value up through ThemeScope while painting.
 */
#include "PouchUI/Qt/Sheets/SheetViews.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>
#include <vector>

#include "PouchUI/Core/Design/ScreenReader.h"
#include "PouchUI/Core/Sheets/SheetText.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/TextLayout.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Design/Tick.h"
#include "PouchUI/Qt/Sheets/SheetFields.h"

namespace morvane {
namespace {

using Colour = ThemeColor Palette::*;

// What the reveal sheet lays out of a note or a file: its frame, 260 points
// high, shows a few hundred characters, far fewer than this.
constexpr std::size_t kRevealShownTextBytes = 16384;

// A Colour is a pointer to a member of Palette, so a widget stores the role and not the value. The
// lookup happens at the call, which lets a later theme show at the next paint without rebuilding
// the widget.
QColor colourOf(const QWidget* w, Colour c) { return toQColor(ThemeScope::of(w).palette.*c); }

// The value as text; with a `limit`, only its first `limit` bytes, cut back
// to the start of a character.
QString fromSecret(const SecretBytes& s, std::size_t limit = 0) {
    return s.withBytes([limit](std::span<const std::uint8_t> b) {
        std::size_t n = b.size();
        if (limit > 0 && n > limit) {
            // The byte at the cut decides: while it is a UTF-8 continuation byte, the cut moves
            // back. With a limit of 4 and "abcéd" (a, b, c, C3, A9, d), b[4] is A9, so n falls to
            // 3, where C3 starts a character, and "abc" is kept. Reading b[n] stays in range
            // because n is below the size in this branch.
            n = limit;
            while (n > 0 && (b[n] & 0xC0) == 0x80) --n;
        }
        return QString::fromUtf8(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(n));
    });
}

// A painted text in a palette colour; wraps at its width.
class SheetLabel : public QWidget {
public:
    // Two strings are kept: text_ as given, for the accessible name and the natural width, and
    // shown_ for layout and painting. They must change together, as setText() does. A maxLines of
    // 0 means no limit.
    SheetLabel(QString text, QFont font, Colour colour, double lineSpacing = 0, int maxLines = 0)
        : text_(std::move(text)), shown_(keepingNamesWhole(text_)), colour_(colour), lineSpacing_(lineSpacing),
          maxLines_(maxLines) {
        setFont(font);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setAccessibleName(text_);
    }
    void setText(QString text) {
        text_ = std::move(text);
        shown_ = keepingNamesWhole(text_);
        setAccessibleName(text_);
        updateGeometry();
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // Lays the text out with the same string, font, spacing and line limit as paintEvent(), so the
    // height reserved agrees with what is drawn. A change to one of the two calls has to be made
    // in the other.
    int heightForWidth(int width) const override {
        QTextLayout layout(shown_, font());
        return static_cast<int>(std::ceil(layoutText(layout, width, lineSpacing_, maxLines_)));
    }
    QSize sizeHint() const override {
        // Two spare pixels are added to the single-line width and the result is capped at 380. A
        // text 120 wide asks for 122, while one 500 wide asks for 380 and the height of its
        // wrapped lines.
        const int natural = QFontMetrics(font()).horizontalAdvance(text_) + 2;
        const int width = std::min(natural, 380);
        return QSize(width, heightForWidth(width));
    }
    // The least width is at most 40, but the height is that of the width the label has now, so a
    // label that is already laid out does not get squeezed below its wrapped lines.
    QSize minimumSizeHint() const override { return QSize(std::min(sizeHint().width(), 40), heightForWidth(width())); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(colourOf(this, colour_));
        QTextLayout layout(shown_, font());
        layoutText(layout, width(), lineSpacing_, maxLines_);
        // A text longer than its lines ends its last line with "…".
        if (maxLines_ <= 0 || layout.lineCount() <= maxLines_) {
            layout.draw(&painter, QPointF(0, 0));
            return;
        }
        for (int k = 0; k + 1 < maxLines_; ++k) layout.lineAt(k).draw(&painter, QPointF(0, 0));
        const QTextLine last = layout.lineAt(maxLines_ - 1);
        const QFontMetrics metrics(font());
        const QString rest = metrics.elidedText(shown_.mid(last.textStart()).simplified(), Qt::ElideRight, width());
        painter.drawText(QPointF(0, last.y() + last.ascent()), rest);
    }

private:
    QString text_;
    QString shown_;  // as laid out: names kept whole
    Colour colour_;
    double lineSpacing_;
    int maxLines_;
};

// A text made from a secret, painted from its buffer on every paint; the
// transient string is overwritten when the paint is done.
class SecretText : public QWidget {
public:
    struct Style {
        QFont font;
        Colour colour = &Palette::ink;
        double tracking = 0;
        double lineSpacing = 0;
        bool grouped = false;  // groups of four, tinted by class
        bool strike = false;
        bool centred = false;
        // Bytes of the value laid out, 0 for all: a text shown in a frame of
        // bounded height needs only as much as fills the frame.
        std::size_t shownBytes = 0;
    };
    // Tracking and strike-out go into the widget's own font, so measuring and painting, which both
    // use font(), see the same character widths.
    SecretText(SecretBytes text, Style style) : text_(std::move(text)), style_(std::move(style)) {
        QFont f = style_.font;
        f.setLetterSpacing(QFont::AbsoluteSpacing, style_.tracking);
        f.setStrikeOut(style_.strike);
        setFont(f);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        QList<QTextLayout::FormatRange> formats;
        QString text = display(formats);
        QTextLayout layout(text, font());
        const double h = layoutText(layout, width, style_.lineSpacing, 0);
        wipeString(text);
        // An empty value still gets the height of one line, so its box does not collapse. The
        // formats are not needed for measuring: they carry foreground colours, which do not change
        // a width.
        return static_cast<int>(std::ceil(std::max(h, static_cast<double>(QFontMetrics(font()).height()))));
    }
    QSize sizeHint() const override { return QSize(200, heightForWidth(200)); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QList<QTextLayout::FormatRange> formats;
        QString text = display(formats);
        {
            // The layout shares the string's buffer. It ends with this block, before the wipe
            // below: while the buffer is shared, writing to the string would detach it and
            // overwrite a fresh copy, leaving the original characters in memory.
            QTextLayout layout(text, font());
            layout.setFormats(formats);
            layoutText(layout, width(), style_.lineSpacing, 0);
            painter.setPen(colourOf(this, style_.colour));
            double dx = 0;
            if (style_.centred && layout.lineCount() > 0) {
                // Each line centred on its own.
                for (int i = 0; i < layout.lineCount(); ++i) {
                    QTextLine line = layout.lineAt(i);
                    line.draw(&painter, QPointF((width() - line.naturalTextWidth()) / 2, 0));
                }
            } else {
                layout.draw(&painter, QPointF(dx, 0));
            }
        }
        wipeString(text);
    }

private:
    // Line breaks of every kind become the layout's own line separator, in
    // place (CR LF keeps its width as CR and a zero-width space), so the
    // string is never reallocated with a copy left behind.
    static void markLineBreaks(QString& text) {
        QChar* c = text.data();
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t u = c[i].unicode();
            // Handled before the single characters, and the index moves past the LF, so a CR LF
            // gives one break and not two. "a", CR, LF, "b" becomes "a", U+2028, U+200B, "b",
            // still four units long. The bounds check comes first because a CR may be the last
            // character.
            if (u == u'\r' && i + 1 < text.size() && c[i + 1].unicode() == u'\n') {
                c[i] = QChar(QChar::LineSeparator);
                c[++i] = QChar(0x200B);
            } else if (u == u'\n' || u == u'\r' || u == u'\v' || u == u'\f' || u == 0x85 || u == 0x2029) {
                c[i] = QChar(QChar::LineSeparator);
            }
        }
    }

    // Marking comes after the formats are made and replaces one unit by one unit, so the ranges
    // that displayText() recorded still cover the same characters.
    QString display(QList<QTextLayout::FormatRange>& formats) const {
        QString out = displayText(formats);
        markLineBreaks(out);
        return out;
    }

    QString displayText(QList<QTextLayout::FormatRange>& formats) const {
        // A plain value leaves the formats empty and takes the whole text in the one colour of the
        // style. The byte limit applies on this path; grouped text is laid out whole.
        if (!style_.grouped) return fromSecret(text_, style_.shownBytes);
        const Palette palette = ThemeScope::of(this).palette;
        QString out;
        text_.withBytes([&](std::span<const std::uint8_t> bytes) {
            // Room for every run and a space before each: the string never
            // moves, so no copy of the value is left behind.
            out.reserve(static_cast<qsizetype>(2 * bytes.size() + 2));
            for (const auto& run : groupedRuns(text_)) {
                if (run.spaceBefore) out += QLatin1Char(' ');
                // Positions are taken from the string built so far and not from the byte offsets,
                // because a format range counts UTF-16 units: "é" is two bytes in the value but
                // one unit here, and the spaces added between groups have no bytes at all. The
                // start is read after the space, which therefore stays outside the coloured range.
                const qsizetype start = out.size();
                QString part = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data() + run.offset),
                                                 static_cast<qsizetype>(run.length));
                out += part;
                wipeString(part);
                QTextCharFormat format;
                format.setForeground(toQColor(run.tint == ValueTint::digit    ? palette.digit
                                              : run.tint == ValueTint::letter ? palette.ink
                                                                               : palette.ink2));
                formats.append({static_cast<int>(start), static_cast<int>(out.size() - start), format});
            }
        });
        return out;
    }

    SecretBytes text_;
    Style style_;
};

// A framed box of the sheets: rounded, filled with `field`, a half-point
// line2 border inside its edge.
class FieldFrame : public QWidget {
public:
    explicit FieldFrame(double radius) : radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen is centred on the path it draws. Moving the shape in by 0.25, half the pen's width
        // of 0.5, keeps the whole border inside the widget instead of losing its outer half to
        // clipping.
        const QRectF shape = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        painter.setPen(QPen(colourOf(this, &Palette::line2), 0.5));
        painter.setBrush(colourOf(this, &Palette::field));
        painter.drawRoundedRect(shape, radius_, radius_);
    }

private:
    double radius_;
};

// The box that shows a secret: one accessibility element whose label is
// the value only while a screen reader runs.
class SecretBox final : public FieldFrame {
public:
    // The spoken value and the count are given apart from the painted child, because they can
    // differ from it: the recovery key sheet paints `shown` but speaks `key`.
    SecretBox(double radius, SecretBytes spoken, std::size_t characters)
        : FieldFrame(radius), spoken_(std::move(spoken)), characters_(characters) {
        setObjectName(QStringLiteral("secretBox"));
    }
    QString spokenLabel(Language language) const {
        // Asked at each call and not remembered, so the label follows a screen reader that starts
        // or stops while the sheet is open. Without one, the label gives the number of characters
        // and leaves the value out.
        if (ScreenReader::isOn()) return fromSecret(spoken_);
        const Words words(language);
        return qs(words.t(WordKey::revealShownToVoiceOver,
                          {{"chars", words.characters(static_cast<std::int64_t>(characters_))}}));
    }

private:
    SecretBytes spoken_;
    std::size_t characters_;
};

// The accessibility face of a SecretBox. The static_cast in text() relies on secretBoxFactory(),
// which makes this object for a SecretBox and nothing else. The language is read from the theme
// scope at each query.
class SecretBoxAccessible final : public QAccessibleWidget {
public:
    explicit SecretBoxAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QString();
        const auto* box = static_cast<const SecretBox*>(widget());
        return box->spokenLabel(ThemeScope::of(box).language);
    }
    // Reports no children, so the box is a single element and tools do not walk on to the widgets
    // inside that paint the secret.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

// The key is ignored: SecretBox has no meta-object of its own, so the class name Qt passes cannot
// tell it from its base, and the cast decides instead. Returning null lets Qt go on to its other
// factories for every other object.
QAccessibleInterface* secretBoxFactory(const QString&, QObject* object) {
    if (auto* box = dynamic_cast<SecretBox*>(object)) return new SecretBoxAccessible(box);
    return nullptr;
}

void installSecretBoxAccessibility() {
    // makeCard() calls this for each card; the flag lets the first call register the factory and
    // makes the later ones do nothing.
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(secretBoxFactory); });
}

class SymbolView final : public QWidget {
public:
    SymbolView(std::string name, double size, Colour colour) : name_(std::move(name)), size_(size), colour_(colour) {
        // The square is a quarter larger than the symbol and rounded up: size 15 gives 18.75 and
        // so 19, size 11.5 gives 14.375 and so 15. The side is fixed here, which is why set()
        // repaints but does not touch the geometry.
        const int side = static_cast<int>(std::ceil(size * 1.25));
        setFixedSize(side, side);
    }
    void set(std::string name, Colour colour) {
        name_ = std::move(name);
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, name_, QRectF(rect()).center(), size_, colourOf(this, colour_));
    }

private:
    std::string name_;
    double size_;
    Colour colour_;
};

// Bullets standing for typed characters (pictures only).
QWidget* bullets(std::int64_t typed) {
    // Negative counts become 0 and long ones stop at 24, so 30 typed characters show 24 bullets.
    // With none, a single space is laid out in place of an empty text.
    const auto n = std::clamp<std::int64_t>(typed, 0, 24);
    QFont font = themeFont(13);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return new SheetLabel(n < 1 ? QStringLiteral(" ") : QString(static_cast<qsizetype>(n), QChar(0x2022)), font,
                          &Palette::ink, 0, 1);
}

// A one-line field box, 30 high, radius 7, the content inset 10 at the sides.
QWidget* fieldBox(QWidget* content) {
    auto* box = new FieldFrame(7);
    box->setFixedHeight(30);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(10, 0, 10, 0);
    // Adding the content makes it a child of the box. For a live input widget this means that it
    // must be taken out again before the card is deleted, or it is deleted along with the box.
    layout->addWidget(content, 1, Qt::AlignVCenter);
    return box;
}

QWidget* errorRow(const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    // Aligned to the top, so the symbol stays beside the first line when a long error wraps.
    layout->addWidget(new SymbolView("exclamationmark.triangle", 11.5, &Palette::red), 0, Qt::AlignTop);
    layout->addWidget(new SheetLabel(text, themeFont(11.5), &Palette::red), 1);
    return row;
}

// The card: a floating surface holding a column `width` wide, inset `inset`.
struct Card {
    // Callers add their rows to `column` and hand back `surface`, which owns the rest of the tree.
    FloatingSurface* surface;
    QVBoxLayout* column;
};

Card makeCard(double width, int inset, int spacing) {
    installSecretBoxAccessibility();
    auto* surface = new FloatingSurface(14);
    auto* outer = new QVBoxLayout(surface);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget;
    // The width counts the insets: a card 420 wide with an inset of 20 leaves 380 for its rows.
    // The surface itself is not fixed, so it can take the room it needs around this column.
    inner->setFixedWidth(static_cast<int>(width));
    outer->addWidget(inner);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(spacing);
    return {surface, column};
}

// The layout has no parent yet. The caller has to add it to another layout, which then owns it;
// widgets put in earlier get their parent at that moment.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QWidget* secretValueBox(QWidget* content, SecretBytes spoken, std::size_t characters, QMargins insets, int maxHeight = 0) {
    auto* box = new SecretBox(8, std::move(spoken), characters);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(insets);
    layout->addWidget(content, 0, Qt::AlignTop);
    // The limit given is for the content, so the insets are added to it: 260 with 10 above and
    // below makes a box at most 280 high. Zero leaves the height free. What does not fit is
    // clipped, as there is no scroller here.
    if (maxHeight > 0) box->setMaximumHeight(maxHeight + insets.top() + insets.bottom());
    return box;
}

}  // namespace

QFont valueFont(double size, FontWeight weight) {
    FontSpec spec;
    spec.size = size;
    spec.weight = weight;
    spec.design = FontDesign::monospaced;
    return themeFont(spec);
}

QSize sheetViewSize(QWidget* view) {
    // The surface has to refresh its room before the layout is measured, since the measured size
    // depends on the state it leaves behind. A view of another type is measured as it is.
    if (auto* surface = dynamic_cast<FloatingSurface*>(view)) surface->refreshRoom();
    return sizeLaidOut(view);
}

QString secretBoxSpokenLabel(const QWidget* box) {
    // Null and any widget that is not a SecretBox both fail the cast and give an empty string.
    const auto* secret = dynamic_cast<const SecretBox*>(box);
    return secret ? secret->spokenLabel(ThemeScope::of(box).language) : QString();
}

// ---- LinkButton

LinkButton::LinkButton(QString title, std::function<void()> action, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), action_(std::move(action)) {
    setFont(themeFont(12.5, FontWeight::medium));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title_);
    // Takes no keyboard focus, so a click on the link does not pull the caret out of the password
    // field.
    setFocusPolicy(Qt::NoFocus);
}

void LinkButton::setTitle(QString title) {
    title_ = std::move(title);
    setAccessibleName(title_);
    // The size policy is fixed, so the width comes from sizeHint() alone; without this call a
    // longer title would be painted into the old width.
    updateGeometry();
    update();
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics m(font());
    return QSize(m.horizontalAdvance(title_) + 2, m.height() + 2);
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics m(font());
    painter.setPen(colourOf(this, &Palette::ink2));
    painter.drawText(QPointF(0, m.ascent()), title_);
    painter.setPen(QPen(colourOf(this, &Palette::line2), 1));
    const double y = m.ascent() + 2.5;
    painter.drawLine(QPointF(0, y), QPointF(m.horizontalAdvance(title_), y));
}

void LinkButton::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release and checks the position, so a press can be called off by sliding away before
    // letting go. An empty action is accepted and does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && action_) action_();
}

// ---- StrengthMeterView

StrengthMeterView::StrengthMeterView(std::optional<PasswordStrength> strength, QWidget* parent)
    : QWidget(parent), strength_(strength) {
    setFont(themeFont(11.5));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

PasswordStrength::Level StrengthMeterView::level() const {
    // No strength at all is treated as the empty level, so the drawing and the texts have one case
    // fewer to handle.
    return strength_ ? strength_->level() : PasswordStrength::Level::empty;
}

void StrengthMeterView::setStrength(std::optional<PasswordStrength> strength) {
    strength_ = strength;
    const Words words(ThemeScope::of(this).language);
    // The accessible name is set here and not in the constructor, so a new meter has none until
    // this has been called once. The level's text can also wrap differently, hence the new
    // geometry below.
    setAccessibleName(qs(words.t(WordKey::a11yMeter, {{"level", words.strength(level())}})));
    updateGeometry();
    update();
}

int StrengthMeterView::heightForWidth(int width) const {
    const Words words(ThemeScope::of(this).language);
    QTextLayout layout(qs(words.strength(level())), font());
    // Two above the bar, four for the bar and five below it add up to 11, the y at which
    // paintEvent() draws the text. Change these numbers together with the ones there.
    return 2 + 4 + 5 + static_cast<int>(std::ceil(layoutText(layout, width, 0, 0)));
}

QSize StrengthMeterView::sizeHint() const { return QSize(380, heightForWidth(380)); }

void StrengthMeterView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto lvl = level();
    const Words words(ThemeScope::of(this).language);
    const int filled = strengthMeterFilled(lvl);
    const bool warns = strengthMeterWarns(lvl);
    const QColor on = colourOf(this, warns ? &Palette::needs : &Palette::ink2);
    const QColor off = colourOf(this, &Palette::line2);
    // Four segments share the width left by three gaps of 3. At 380 wide, a segment is (380 − 9) /
    // 4 = 92.75, the starts are 0, 95.75, 191.5 and 287.25, and the last one ends exactly at 380.
    const double segment = (width() - 3.0 * 3) / 4;
    for (int i = 0; i < 4; ++i) {
        const QRectF capsule(i * (segment + 3), 2, segment, 4);
        painter.setPen(Qt::NoPen);
        // Segments fill from the left: with `filled` at 2, the first two take the strong colour
        // and the other two the line colour.
        painter.setBrush(i < filled ? on : off);
        painter.drawRoundedRect(capsule, 2, 2);
    }
    painter.setPen(colourOf(this, warns ? &Palette::needs : &Palette::muted));
    QTextLayout layout(qs(words.strength(lvl)), font());
    layoutText(layout, width(), 0, 0);
    layout.draw(&painter, QPointF(0, 11));
}

// ---- Reveal

QWidget* makeRevealView(const RevealSheet& sheet, Language language) {
    const Words words(language);
    Card card = makeCard(380, 14, 10);
    // Header.
    auto* header = row(7);
    header->addWidget(new SymbolView("eye", 12, &Palette::ink2));
    auto* title = new SheetLabel(qs(sheet.title), themeFont(13, FontWeight::semibold), &Palette::ink, 0, 1);
    header->addWidget(title, 1);
    header->addSpacing(8);
    const int total = sheet.total;
    // The part of the ring that is left: 12 of 30 seconds gives 0.4. A total below 1 gives 0 and
    // avoids dividing by zero. The total is captured by value, because the observer below uses
    // this after the sheet reference has gone.
    const auto fraction = [total](int left) { return total >= 1 ? static_cast<double>(left) / total : 0.0; };
    // Without a model the card is a still picture with the full time on it, and no observer is
    // added.
    const int seconds = sheet.model ? sheet.model->seconds() : total;
    auto* ring = new DrainRingView(fraction(seconds), 11);
    header->addWidget(ring);
    auto* countdown = new SheetLabel(qs(words.t(WordKey::revealHidesIn, {{"s", std::to_string(seconds)}})),
                                     themeFont(11.5, FontWeight::semibold, true), &Palette::ink2, 0, 1);
    countdown->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The size is fixed from the first text plus 8 spare pixels. The digits change while the sheet
    // is open, and a label that followed them would shift the title and the ring.
    countdown->setFixedSize(countdown->sizeHint().width() + 8, countdown->sizeHint().height());
    header->addWidget(countdown);
    card.column->addLayout(header);
    if (sheet.model) {
        auto model = sheet.model;
        // The callback holds plain pointers to the ring and the label, and a share of the model
        // that stores it. It must therefore be removed when the card goes: otherwise it would
        // reach deleted widgets, and the model would keep itself alive.
        const auto token = model->observers().observe([ring, countdown, model, fraction, language] {
            ring->setFraction(fraction(model->seconds()));
            countdown->setText(qs(Words(language).t(WordKey::revealHidesIn, {{"s", std::to_string(model->seconds())}})));
        });
        QObject::connect(card.surface, &QObject::destroyed, [model, token] { model->observers().unobserve(token); });
    }
    // The value.
    const RevealContent& content = *sheet.content;
    QWidget* inner = nullptr;
    // Stays 0, meaning no limit, for grouped values and codes, whose boxes grow with their
    // content; the text case alone sets it.
    int maxHeight = 0;
    switch (content.kind) {
        case RevealContent::Kind::grouped: {
            SecretText::Style style;
            style.font = valueFont(15, FontWeight::regular);
            style.tracking = 0.3;
            style.lineSpacing = 4;
            style.grouped = true;
            inner = new SecretText(content.text, style);
            break;
        }
        case RevealContent::Kind::codes: {
            inner = new QWidget;
            auto* rows = new QVBoxLayout(inner);
            rows->setContentsMargins(0, 0, 0, 0);
            rows->setSpacing(5);
            // Two codes go on a row, numbered from 1 across and then down. Five codes give the
            // rows 1 2, 3 4 and 5; the std::min in the inner loop stops the odd last one from
            // reading past the end.
            for (std::size_t n = 0; n < content.lines.size(); n += 2) {
                auto* line = row(18);
                for (std::size_t k = n; k < std::min(n + 2, content.lines.size()); ++k) {
                    auto* code = row(8);
                    auto* number = new SheetLabel(QString::number(k + 1), themeFont(10.5, FontWeight::regular, true),
                                                  &Palette::muted, 0, 1);
                    number->setFixedWidth(16);
                    code->addWidget(number);
                    // `used` is a count from the front of the list, not a mark on each code: with
                    // 3 used, codes 1 to 3 are muted and struck through and code 4 is the first in
                    // ink.
                    const bool used = static_cast<std::int64_t>(k) < content.used;
                    SecretText::Style style;
                    style.font = valueFont(14, FontWeight::regular);
                    style.colour = used ? &Palette::muted : &Palette::ink;
                    style.strike = used;
                    auto* text = new SecretText(sheetGroupedEvery(content.lines[k], 5), style);
                    // Replaces the expanding policy SecretText gives itself, so the codes keep to
                    // their hint and the stretch at the end of the row takes the spare width. The
                    // least width of 120 helps the second column line up from row to row.
                    text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
                    text->setMinimumWidth(120);
                    code->addWidget(text);
                    line->addLayout(code);
                }
                line->addStretch(1);
                rows->addLayout(line);
            }
            break;
        }
        case RevealContent::Kind::text: {
            SecretText::Style style;
            style.font = valueFont(13, FontWeight::regular);
            style.lineSpacing = 3;
            // The frame shows 260 points of the text, a few hundred
            // characters at most. A long note or a file of megabytes is laid
            // out only as far as the frame can show: the whole of it took
            // seconds, at every drawing of the sheet.
            style.shownBytes = kRevealShownTextBytes;
            inner = new SecretText(content.text, style);
            maxHeight = 260;
            break;
        }
    }
    // The spoken value and the count come from the content and not from the painted widget, whose
    // string may be cut at shownBytes.
    card.column->addWidget(
        secretValueBox(inner, content.spokenValue(), content.characterCount(), QMargins(12, 10, 12, 10), maxHeight));
    // Footer.
    auto* footer = row(8);
    footer->addWidget(new SheetLabel(qs(words.t(WordKey::revealNote)), themeFont(11.5), &Palette::muted), 1);
    footer->addSpacing(8);
    auto* hide = new SecondaryButton(qs(words.t(WordKey::revealHide)), std::nullopt, std::nullopt, sheet.onHide);
    footer->addWidget(hide, 0, Qt::AlignTop);
    card.column->addLayout(footer);
    return card.surface;
}

// ---- Password

namespace {

// The keys that name one situation of the password sheet, so that title, body and main button
// cannot come from different ones.
struct PasswordTexts {
    WordKey title, body, button;
};

PasswordTexts passwordTexts(const PasswordModel& model) {
    // Checked before the action, because the question whether to replace the recovery key takes
    // over the sheet whatever mode it was opened in.
    if (model.confirmReplace()) return {WordKey::rkReplaceTitle, WordKey::rkReplaceBody, WordKey::rkReplace};
    switch (model.action()) {
        case PasswordMode::add: return {WordKey::pwAddTitle, WordKey::pwAddBody, WordKey::pwAdd};
        case PasswordMode::change: return {WordKey::pwChangeTitle, WordKey::pwChangeBody, WordKey::pwChange};
        case PasswordMode::remove: return {WordKey::pwRemoveTitle, WordKey::pwRemoveBody, WordKey::pwTurnOff};
        case PasswordMode::confirm: return {WordKey::pwConfirmTitle, WordKey::pwConfirmBody, WordKey::pwContinue};
        case PasswordMode::enter: return {WordKey::pwEnterTitle, WordKey::pwEnterBody, WordKey::pwOpen};
        case PasswordMode::enterRecoveryKey: return {WordKey::rkEnterTitle, WordKey::rkEnterBody, WordKey::pwOpen};
    }
    // Reached for a value outside the enumeration, and needed because the function must return
    // something; it falls back to the texts for adding a password.
    return {WordKey::pwAddTitle, WordKey::pwAddBody, WordKey::pwAdd};
}

// The password sheet's rows, kept and brought up to date as the model moves.
class PasswordViewState {
public:
    PasswordViewState(const PasswordSheet& sheet, Language language, const SheetPlaceholders& placeholders)
        : sheet_(sheet), language_(language), placeholders_(placeholders) {}

    // Makes the fixed rows once, with title, body and link still empty, and leaves everything that
    // depends on the model's state to refresh(). That call has to stay last: it uses the pointers
    // set above it, and it also makes the main button.
    QWidget* build() {
        const Words words(language_);
        const PasswordModel& model = *sheet_.model;
        Card card = makeCard(420, 20, 14);
        surface_ = card.surface;
        auto* header = row(10);
        symbol_ = new SymbolView("lock", 15, &Palette::ink2);
        header->addWidget(symbol_, 0, Qt::AlignTop);
        title_ = new SheetLabel(QString(), themeFont(15, FontWeight::semibold), &Palette::ink);
        header->addWidget(title_, 1);
        card.column->addLayout(header);
        body_ = new SheetLabel(QString(), themeFont(12.5), &Palette::ink2, 2);
        card.column->addWidget(body_);

        suggestionBlock_ = new QWidget;
        suggestionColumn_ = new QVBoxLayout(suggestionBlock_);
        suggestionColumn_->setContentsMargins(0, 0, 0, 0);
        suggestionColumn_->setSpacing(7);
        card.column->addWidget(suggestionBlock_);

        fieldsBlock_ = new QWidget;
        auto* fields = new QVBoxLayout(fieldsBlock_);
        fields->setContentsMargins(0, 0, 0, 0);
        fields->setSpacing(10);
        // Rows are made for the fields the model names at this moment. Later refreshes show or
        // hide the block as a whole and do not add or remove rows.
        const auto keys = model.fields();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto* entry = new QVBoxLayout;
            entry->setSpacing(5);
            entry->addWidget(new SheetLabel(qs(words.t(keys[i])), themeFont(11.5, FontWeight::semibold), &Palette::ink2));
            QWidget* live = nullptr;
            // `live` stays null when the sheet gives fewer fields than the model names, or a field
            // of another implementation. Bullets then stand in, counted from the placeholders,
            // with 0 for an index they lack.
            if (i < sheet_.fields.size())
                if (auto* f = dynamic_cast<QtSheetField*>(sheet_.fields[i].get())) live = f->widget();
            entry->addWidget(fieldBox(live ? live
                                           : bullets(i < placeholders_.typed.size() ? placeholders_.typed[i] : 0)));
            // The meter sits under the first field alone. A model with no fields leaves meter_
            // null, which refresh() checks.
            if (i == 0) {
                meter_ = new StrengthMeterView(model.strength());
                entry->addWidget(meter_);
            }
            fields->addLayout(entry);
        }
        card.column->addWidget(fieldsBlock_);

        errorHolder_ = new QWidget;
        errorLayout_ = new QVBoxLayout(errorHolder_);
        errorLayout_->setContentsMargins(0, 0, 0, 0);
        card.column->addWidget(errorHolder_);

        auto* buttons = row(8);
        link_ = new LinkButton(QString(), sheet_.onSwitch);
        buttons->addWidget(link_, 0, Qt::AlignVCenter);
        buttons->addStretch(1);
        buttons->addWidget(new SecondaryButton(qs(words.t(WordKey::pwCancel)), std::nullopt, std::nullopt, sheet_.onCancel));
        card.column->addLayout(buttons);
        // Kept so that refresh() can append the main button, which lands to the right of Cancel
        // because it is added last.
        buttonsRow_ = buttons;
        refresh();
        return surface_;
    }

    // Brings the rows in line with the model. It may run any number of times: parts that are
    // costly or cannot be changed in place are rebuilt when they differ from what was last shown,
    // and the rest is simply set again.
    void refresh() {
        const Words words(language_);
        const PasswordModel& model = *sheet_.model;
        const PasswordTexts texts = passwordTexts(model);
        if (model.confirmReplace())
            symbol_->set("exclamationmark.triangle", &Palette::needs);
        else
            symbol_->set(model.action() == PasswordMode::enterRecoveryKey ? "key.horizontal" : "lock", &Palette::ink2);
        title_->setText(qs(words.t(texts.title)));
        body_->setText(qs(words.t(texts.body)));
        // The suggestion: rebuilt when the passphrase changes.
        const bool showsSuggestion = model.showsSuggestion();
        const std::optional<SecretBytes>& suggestion = model.suggestion();
        // Two absent suggestions count as the same, and two present ones are compared by storage
        // and not by their characters. The first run with a suggestion therefore builds the block,
        // and later runs leave it alone until the model has another one.
        const bool sameSuggestion = shownSuggestion_.has_value() == suggestion.has_value() &&
                                    (!suggestion || shownSuggestion_->sharesStorageWith(*suggestion));
        if (!sameSuggestion) {
            // takeAt() hands over the item, so it is deleted here. The note is a nested layout,
            // and its widgets are children of the block and not of that layout: deleting the
            // layout alone would leave them on screen, so they are deleted one by one first.
            while (auto* item = suggestionColumn_->takeAt(0)) {
                if (item->widget()) delete item->widget();
                if (item->layout()) {
                    while (auto* inner = item->layout()->takeAt(0)) {
                        delete inner->widget();
                        delete inner;
                    }
                }
                delete item;
            }
            // Remembered even when absent, so the next refresh compares with what the block really
            // holds.
            shownSuggestion_ = suggestion;
            if (suggestion) {
                suggestionColumn_->addWidget(
                    new SheetLabel(qs(words.t(WordKey::pwSuggested)), themeFont(11.5, FontWeight::semibold), &Palette::ink2));
                SecretText::Style style;
                style.font = valueFont(15, FontWeight::medium);
                style.tracking = 0.4;
                suggestionColumn_->addWidget(secretValueBox(new SecretText(*suggestion, style), *suggestion,
                                                            sheetCharacterCount(*suggestion), QMargins(12, 10, 12, 10)));
                auto* note = row(8);
                note->addWidget(new SheetLabel(qs(words.t(WordKey::pwSuggestedNote)), themeFont(11.5), &Palette::muted), 1);
                note->addSpacing(8);
                note->addWidget(new SecondaryButton(qs(words.t(WordKey::pwAnother)), std::nullopt, std::nullopt,
                                                    sheet_.onAnother),
                                0, Qt::AlignTop);
                suggestionColumn_->addLayout(note);
            }
        }
        // Visibility is separate from the content: the block may keep a built suggestion while
        // hidden, and switching back shows it without building it again.
        suggestionBlock_->setVisible(showsSuggestion);
        fieldsBlock_->setVisible(model.showsFields());
        if (meter_) {
            meter_->setVisible(model.showsMeter());
            meter_->setStrength(model.strength());
        }
        // Compared by text, so a refresh for another reason keeps the row that is there, and an
        // error that goes away empties the holder. The holder is then hidden too, so that it
        // leaves no gap in the column.
        if (model.error() != shownError_) {
            shownError_ = model.error();
            while (auto* item = errorLayout_->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            if (shownError_) errorLayout_->addWidget(errorRow(qs(*shownError_)));
        }
        errorHolder_->setVisible(shownError_.has_value());
        // The link is withheld while the sheet asks about replacing the recovery key, even if the
        // model offers a suggestion.
        const bool offersLink = model.offersSuggestion() && !model.confirmReplace();
        link_->setVisible(offersLink);
        // The title names the choice that is not showing: with the suggestion on screen it offers
        // an own password, and otherwise the suggested one.
        link_->setTitle(qs(words.t(showsSuggestion ? WordKey::pwUseOwn : WordKey::pwUseSuggested)));
        const QString mainTitle = qs(words.t(texts.button));
        // The first refresh finds main_ null and makes the button even if the title were equal to
        // the initial empty string.
        if (!main_ || mainTitle != mainTitle_) {
            // The button's title is fixed when it is made: a new title is a new button.
            delete main_;
            mainTitle_ = mainTitle;
            main_ = new PrimaryButton(mainTitle, std::nullopt, false, model.busy(), sheet_.onSubmit);
            buttonsRow_->addWidget(main_);
        }
        // Set on every refresh, because the model can become busy while the title, and so the
        // button, stays the same.
        main_->setBusy(model.busy());
        // Rows may have been hidden, shown or replaced above; dropping the cached sizes makes the
        // next measuring count them as they are now.
        if (surface_->layout()) surface_->layout()->invalidate();
    }

private:
    // A copy, so the model, the fields and the callbacks it refers to stay usable after the
    // caller's sheet has gone.
    PasswordSheet sheet_;
    Language language_;
    SheetPlaceholders placeholders_;
    // These plain pointers do not own anything: the widgets belong to the card's tree. They are
    // good while the view exists, which is as long as followingModel() lets the observer call
    // refresh().
    FloatingSurface* surface_ = nullptr;
    SymbolView* symbol_ = nullptr;
    SheetLabel* title_ = nullptr;
    SheetLabel* body_ = nullptr;
    QWidget* suggestionBlock_ = nullptr;
    QVBoxLayout* suggestionColumn_ = nullptr;
    std::optional<SecretBytes> shownSuggestion_;
    QWidget* fieldsBlock_ = nullptr;
    StrengthMeterView* meter_ = nullptr;
    QWidget* errorHolder_ = nullptr;
    QVBoxLayout* errorLayout_ = nullptr;
    std::optional<std::string> shownError_;
    LinkButton* link_ = nullptr;
    PrimaryButton* main_ = nullptr;
    QString mainTitle_;
    QHBoxLayout* buttonsRow_ = nullptr;
};

}  // namespace

namespace {

// Builds the view of a state that follows its model: every change of the
// model refreshes it, until the view goes (and takes the state with it).
template <class State, class Model>
QWidget* followingModel(std::shared_ptr<State> state, std::shared_ptr<Model> model) {
    // Built before observing starts, so a notification cannot reach refresh() while the pointers
    // it uses are still null.
    QWidget* view = state->build();
    // The observer holds the state weakly and the connection below holds it strongly. The view's
    // life thus decides the state's life, and a callback that finds the state gone does nothing.
    std::weak_ptr<State> weak = state;
    const auto token = model->observers().observe([weak] {
        if (auto s = weak.lock()) s->refresh();
    });
    QObject::connect(view, &QObject::destroyed, [model, token, state]() mutable {
        // Observing ends first, then the state is let go. The model is captured by share, so its
        // observer list still exists when the view is the last to need it.
        model->observers().unobserve(token);
        state.reset();
    });
    return view;
}

}  // namespace

QWidget* makePasswordView(const PasswordSheet& sheet, Language language, const SheetPlaceholders& placeholders) {
    return followingModel(std::make_shared<PasswordViewState>(sheet, language, placeholders), sheet.model);
}

// ---- Presence prompt

namespace {

// The state behind the presence prompt. Title, reason, field and button texts are set once in
// build(); refresh() changes the error area and the busy mark of the confirm button.
class PresenceViewState {
public:
    PresenceViewState(PresencePromptSheet sheet, Language language) : sheet_(std::move(sheet)), language_(language) {}

    QWidget* build() {
        const PresencePromptText text = presencePromptText(*sheet_.model, language_);
        Card card = makeCard(400, 20, 12);
        surface_ = card.surface;
        auto* header = row(10);
        header->addWidget(new SymbolView("person.badge.key", 15, &Palette::ink2), 0, Qt::AlignTop);
        header->addWidget(new SheetLabel(qs(text.title), themeFont(15, FontWeight::semibold), &Palette::ink), 1);
        card.column->addLayout(header);
        card.column->addWidget(new SheetLabel(qs(text.reason), themeFont(12.5), &Palette::ink2, 2));
        auto* entry = new QVBoxLayout;
        entry->setSpacing(5);
        entry->addWidget(new SheetLabel(qs(text.passwordLine), themeFont(11.5, FontWeight::semibold), &Palette::ink2));
        // A field given by the caller becomes a child of the card here; without one, bullets show
        // the count in `typed`.
        entry->addWidget(fieldBox(sheet_.field ? sheet_.field : bullets(sheet_.typed)));
        card.column->addLayout(entry);
        errorHolder_ = new QWidget;
        errorLayout_ = new QVBoxLayout(errorHolder_);
        errorLayout_->setContentsMargins(0, 0, 0, 0);
        errorLayout_->setSpacing(4);
        card.column->addWidget(errorHolder_);
        auto* buttons = row(8);
        buttons->addStretch(1);
        buttons->addWidget(new SecondaryButton(qs(text.cancel), std::nullopt, std::nullopt, sheet_.onCancel));
        confirm_ = new PrimaryButton(qs(text.confirm), std::nullopt, false, false, sheet_.onConfirm);
        buttons->addWidget(confirm_);
        card.column->addLayout(buttons);
        // Comes after the error holder and the confirm button exist, since it uses both without
        // checking them.
        refresh();
        return surface_;
    }

    void refresh() {
        const PresencePromptText text = presencePromptText(*sheet_.model, language_);
        // Both parts are compared, because the details can change while the error above them stays
        // the same. When neither has changed, the rows are left alone and no layout work is
        // caused.
        if (text.error != shownError_ || text.details != shownDetails_) {
            shownError_ = text.error;
            shownDetails_ = text.details;
            while (auto* item = errorLayout_->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            std::vector<QWidget*> rows;
            if (shownError_) rows.push_back(errorRow(qs(*shownError_)));
            for (const std::string& detail : shownDetails_) {
                auto* line = new SheetLabel(qs(detail), themeFont(11.5), &Palette::ink2, 1);
                auto* indented = new QWidget;
                auto* layout = new QHBoxLayout(indented);
                layout->setContentsMargins(19, 0, 0, 0);  // under the error's text, past its symbol
                layout->addWidget(line);
                rows.push_back(indented);
            }
            // Rows added to a holder on screen would show only on the next
            // turn of the loop, and a layout leaves out what is hidden: the
            // window would fit an empty error area. They show now, so the
            // fit that follows this refresh counts them.
            for (QWidget* r : rows) {
                errorLayout_->addWidget(r);
                r->show();
            }
        }
        // The holder follows the error alone, so details without an error stay out of sight even
        // though their rows were made.
        errorHolder_->setVisible(shownError_.has_value());
        // Busy in the checking phase and in no other, so the mark goes again as soon as the model
        // moves on.
        confirm_->setBusy(sheet_.model->phase() == PresencePhase::checking);
        // The sizes cached on the way up are dropped now, so the window can
        // fit the new rows at once.
        for (QWidget* w = errorHolder_; w && w != surface_->parentWidget(); w = w->parentWidget()) w->updateGeometry();
        if (surface_->layout()) surface_->layout()->invalidate();
    }

private:
    PresencePromptSheet sheet_;
    Language language_;
    FloatingSurface* surface_ = nullptr;
    QWidget* errorHolder_ = nullptr;
    QVBoxLayout* errorLayout_ = nullptr;
    // What the error area was last built from; refresh() compares with these two to decide whether
    // to rebuild it.
    std::optional<std::string> shownError_;
    std::vector<std::string> shownDetails_;
    PrimaryButton* confirm_ = nullptr;
};

}  // namespace

QWidget* makePresencePromptView(const PresencePromptSheet& sheet, Language language) {
    return followingModel(std::make_shared<PresenceViewState>(sheet, language), sheet.model);
}

// ---- Edit

QWidget* makeEditView(const EditSheet& sheet, Language language, const SheetPlaceholders& placeholders) {
    const Words words(language);
    // Decides the shape of the whole card: a note gets a wider card and a tall editor, while every
    // other kind gets a one-line field with the remark that the old value stays.
    const bool note = sheet.head.kind == ItemKind::note;
    Card card = makeCard(note ? 480 : 420, 20, 12);
    auto* header = row(10);
    const char* symbol = "key";
    switch (sheet.head.kind) {
        case ItemKind::key: symbol = "key"; break;
        case ItemKind::password: symbol = "ellipsis.rectangle"; break;
        case ItemKind::codes: symbol = "lifepreserver"; break;
        case ItemKind::note: symbol = "note.text"; break;
        case ItemKind::file: symbol = "doc"; break;
    }
    header->addWidget(new SymbolView(symbol, 14, &Palette::ink2), 0, Qt::AlignTop);
    header->addWidget(new SheetLabel(qs(words.t(note ? WordKey::editNoteTitle : WordKey::editValueTitle,
                                                {{"name", sheet.head.title}})),
                                     themeFont(15, FontWeight::semibold), &Palette::ink, 0, 2),
                      1);
    card.column->addLayout(header);
    // Stays null when the sheet has no editor or one of another implementation; both branches
    // below then draw a still picture from the placeholders.
    QWidget* live = nullptr;
    if (auto* f = dynamic_cast<QtSheetField*>(sheet.editor.get())) live = f->widget();
    if (note) {
        auto* box = new FieldFrame(8);
        // Less the insets of 10 above and below, this leaves 180 for the editor, the height
        // makeSecretTextView() gives it.
        box->setFixedHeight(200);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(10, 10, 10, 10);
        if (live) {
            layout->addWidget(live);
        } else {
            SecretText::Style style;
            style.font = valueFont(12.5, FontWeight::regular);
            style.lineSpacing = 3;
            // A missing placeholder is drawn as an empty note. The stretch after it keeps a short
            // text at the top of the box.
            layout->addWidget(new SecretText(placeholders.noteText.value_or(SecretBytes()), style), 0, Qt::AlignTop);
            layout->addStretch(1);
        }
        card.column->addWidget(box);
    } else {
        auto* entry = new QVBoxLayout;
        entry->setSpacing(5);
        entry->addWidget(new SheetLabel(qs(words.t(WordKey::editNewValue)), themeFont(11.5, FontWeight::semibold), &Palette::ink2));
        entry->addWidget(fieldBox(live ? live : bullets(placeholders.typed.empty() ? 0 : placeholders.typed[0])));
        card.column->addLayout(entry);
        card.column->addWidget(new SheetLabel(qs(words.t(WordKey::editOldStays)), themeFont(11.5), &Palette::muted));
    }
    auto* buttons = row(8);
    buttons->addStretch(1);
    // Both buttons just call the sheet's callbacks. This view observes no model, so nothing in it
    // changes after it is built except what the user types in the live field.
    buttons->addWidget(new SecondaryButton(qs(words.t(WordKey::pwCancel)), std::nullopt, std::nullopt, sheet.onCancel));
    buttons->addWidget(new PrimaryButton(qs(words.t(WordKey::editSave)), std::nullopt, false, false, sheet.onSave));
    card.column->addLayout(buttons);
    return card.surface;
}

// ---- Recovery key

QWidget* makeRecoveryKeyView(const RecoveryKeySheet& sheet, Language language) {
    const Words words(language);
    Card card = makeCard(440, 20, 14);
    auto* header = row(10);
    header->addWidget(new SymbolView("key.horizontal", 15, &Palette::ink2));
    header->addWidget(new SheetLabel(qs(words.t(WordKey::rkTitle)), themeFont(15, FontWeight::semibold), &Palette::ink), 1);
    card.column->addLayout(header);
    // Not marked as grouped: `shown` is painted exactly as it comes, in one colour and without
    // added spaces.
    SecretText::Style style;
    style.font = valueFont(19, FontWeight::medium);
    style.tracking = 1;
    style.centred = true;
    // Paints `shown` but speaks and counts `key`, so characters that are there for display do not
    // reach the spoken label or its count. The side insets are 0 because each line is centred
    // across the full width.
    card.column->addWidget(secretValueBox(new SecretText(sheet.shown, style), sheet.key, sheetCharacterCount(sheet.key),
                                          QMargins(0, 14, 0, 14)));
    card.column->addWidget(new SheetLabel(qs(words.t(WordKey::rkBody)), themeFont(12.5), &Palette::ink2));
    auto* buttons = row(8);
    buttons->addStretch(1);
    buttons->addWidget(new PrimaryButton(qs(words.t(WordKey::rkDone)), std::nullopt, false, false, sheet.onDone));
    card.column->addLayout(buttons);
    return card.surface;
}

QWidget* makeSheetView(const SheetContent& content, Language language, const SheetPlaceholders& placeholders) {
    // One branch is compiled in for each type the variant can hold. A type added to the variant
    // without a branch here would still compile and give a null view, so both have to be extended
    // together. The presence prompt is not reached this way; it has its own builder above.
    return std::visit(
        [&](const auto& sheet) -> QWidget* {
            using T = std::decay_t<decltype(sheet)>;
            if constexpr (std::is_same_v<T, RevealSheet>) return makeRevealView(sheet, language);
            if constexpr (std::is_same_v<T, PasswordSheet>) return makePasswordView(sheet, language, placeholders);
            if constexpr (std::is_same_v<T, EditSheet>) return makeEditView(sheet, language, placeholders);
            if constexpr (std::is_same_v<T, RecoveryKeySheet>) return makeRecoveryKeyView(sheet, language);
            return nullptr;
        },
        content);
}

}  // namespace morvane
