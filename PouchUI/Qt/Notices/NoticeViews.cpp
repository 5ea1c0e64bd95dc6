// The HUD, toast and update notice views and the notice root.

#include "PouchUI/Qt/Notices/NoticeViews.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/ColorPouchView.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/TextLayout.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Design/Tick.h"
#include "PouchUI/Qt/Notices/NoticeLook.h"
#include "PouchUI/Qt/Notices/SmallButton.h"

namespace morvane {

using Colour = ThemeColor Palette::*;

namespace {

// A check symbol in a fixed frame.
class CheckMark final : public QWidget {
public:
    CheckMark() { setFixedSize(22, 18); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The colour is looked up at each paint, so the mark follows the theme of whatever root it
        // is placed in.
        paintSymbol(painter, "checkmark", QRectF(rect()).center(), 13, toQColor(ThemeScope::of(this).palette.ok));
    }
};

// The surface's layout around a content of fixed width: asked for its
// height at a wider width (the window's, say), it lays the content's texts
// out at the content's own width, where they are drawn.
class FixedWidthColumn final : public QVBoxLayout {
public:
    FixedWidthColumn(QWidget* parent, int width) : QVBoxLayout(parent), width_(width) {}
    // With a content 300 wide, a question at 500 is answered for 300. Answered for 500, the texts
    // would count fewer lines than they are drawn with, and the last ones would be cut off. Widths
    // below the content's own pass through unchanged.
    int heightForWidth(int width) const override { return QVBoxLayout::heightForWidth(std::min(width, width_)); }

private:
    int width_;
};

// The layout every notice content uses: a column inside the surface.
QBoxLayout* column(FloatingSurface* surface, double width, QMargins padding, int spacing,
                   QBoxLayout::Direction direction) {
    // The surface owns this layout, and adding the inner widget makes it the surface's child. The
    // returned layout belongs to the inner widget, so what callers add to it ends up there. Both
    // widths drop their fraction the same way and so agree.
    auto* outer = new FixedWidthColumn(surface, static_cast<int>(width));
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget;
    inner->setFixedWidth(static_cast<int>(width));
    outer->addWidget(inner);
    auto* layout = new QBoxLayout(direction, inner);
    layout->setContentsMargins(padding);
    layout->setSpacing(spacing);
    return layout;
}

// Lines the buttons up at the right edge in the order given, since the stretch in front takes the
// spare room. The row has no parent until a caller adds it to a layout. An empty list would still
// leave a row with a margin of 4, so callers build one only when there is a button.
QHBoxLayout* buttonRow(const std::vector<QWidget*>& buttons) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(6);
    row->addStretch(1);
    for (QWidget* b : buttons) row->addWidget(b, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

// A painted text in a palette colour: wrapping, or one line cut with "…".
// The text may depend on the language of the environment it is drawn in,
// so a view gives the right words wherever it is placed. A label made from
// a CutText (the HUD's title) takes the lines that show its names whole,
// and lets them give way only when those are not enough (hudTitleShown).
class NoticeLabel final : public QWidget {
public:
    using Text = std::function<QString(Language)>;
    NoticeLabel(Text text, QFont font, Colour colour, bool oneLine, double lineSpacing = 0)
        : text_(std::move(text)), colour_(colour), oneLine_(oneLine), lineSpacing_(lineSpacing) {
        setFont(font);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Only a wrapping label's height depends on its width, so only that kind asks the layout
        // to call heightForWidth.
        policy.setHeightForWidth(!oneLine);
        setSizePolicy(policy);
    }
    NoticeLabel(QString text, QFont font, Colour colour, bool oneLine, double lineSpacing = 0)
        : NoticeLabel([text](Language) { return text; }, font, colour, oneLine, lineSpacing) {}
    // Starts with an empty text and lets setLine fill both the line and its whole wording, so the
    // constructor and later changes share one path. The label is a wrapping one, as the title may
    // take several lines.
    NoticeLabel(CutText line, QFont font, Colour colour) : NoticeLabel(QString(), font, colour, false) {
        setLine(std::move(line));
    }
    void setText(Text text) {
        text_ = std::move(text);
        // Dropping the cut line sends shownAt back to the plain text; otherwise the old title
        // would go on being drawn.
        line_.reset();
        updateGeometry();
        update();
    }
    void setLine(CutText line) {
        // The whole wording is copied out before the line is moved away on the next step, so this
        // order matters. text() then gives the uncut title, which the spoken name and the natural
        // width use, while shownAt works from the line.
        text_ = [whole = qs(line.whole())](Language) { return whole; };
        line_ = std::move(line);
        updateGeometry();
        update();
    }
    // Asks for the language at each call, so the answer can change once the label is placed under
    // a root with another language.
    QString text() const { return text_(ThemeScope::of(this).language); }
    // What is drawn at a width.
    QString shownAt(int width) const {
        // A plain text is never shortened here: it wraps, or paintEvent cuts it when the label has
        // one line.
        if (!line_) return keepingNamesWhole(text());
        // A point to spare, so the line the measure fits is never wrapped by rounding.
        const double room = width - 1;
        const QFont f = font();
        // Tries a candidate with the same joiners that are put in before drawing, as they change
        // where a line may break. The length is passed along because a string_view need not end in
        // a null.
        const auto fitsLines = [&](std::string_view t, int lines) {
            return fitsAtWordBoundaries(keepingCutsJoined(QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()))),
                                        f, room, lines);
        };
        // hudTitleShown picks the wording first; the joiners go in afterwards, so they are never
        // part of what it chooses from.
        return keepingNamesWhole(keepingCutsJoined(qs(hudTitleShown(*line_, room, lineMeasure(f), fitsLines))));
    }
    // A cut name's "…" stays with what is joined to it ("BILLING_D…=…"):
    // a word joiner after it where no space follows, so a line never begins
    // with the rest of a cut word.
    static QString keepingCutsJoined(QString text) {
        // In "A…=B" the mark is at 1 and "=" follows, so a joiner goes in at 2 and the search
        // resumes there. "A… B" and a mark at the very end stay as they are. A joiner already
        // present is not doubled, so a second pass changes nothing.
        static const QChar ellipsis(0x2026), joiner(0x2060);
        for (qsizetype i = text.indexOf(ellipsis); i >= 0 && i + 1 < text.size(); i = text.indexOf(ellipsis, i + 1)) {
            const QChar next = text.at(i + 1);
            if (!next.isSpace() && next != joiner) text.insert(i + 1, joiner);
        }
        return text;
    }
    bool hasHeightForWidth() const override { return !oneLine_; }
    int heightForWidth(int width) const override {
        // One line is as tall as its font at any width, so no text needs laying out.
        if (oneLine_) return QFontMetrics(font()).height();
        QTextLayout layout(shownAt(width), font());
        // Rounded up so the last line keeps its full height: 33.2 becomes 34. The text, font and
        // spacing are those paintEvent uses, so the height asked for matches the lines drawn.
        return static_cast<int>(std::ceil(layoutText(layout, width, lineSpacing_)));
    }
    QSize sizeHint() const override {
        // Measured on the whole text, with 2 to spare. A text 120 wide asks for 122, while one 450
        // wide asks for 300 and the height it has when wrapped there.
        const int natural = QFontMetrics(font()).horizontalAdvance(text()) + 2;
        // A label given its width is as tall as its text at that width.
        const bool fixedWidth = minimumWidth() == maximumWidth() && maximumWidth() > 0;
        const int width = fixedWidth ? maximumWidth() : std::min(natural, 300);
        return QSize(width, heightForWidth(width));
    }
    QSize minimumSizeHint() const override {
        // A one-line label can shrink to 20 because its text is cut with "…", while a wrapping one
        // stops at half its hint. The height is taken at a width of at least 20, so a label not
        // yet given any room is not laid out at 0.
        return QSize(oneLine_ ? 20 : sizeHint().width() / 2, heightForWidth(std::max(width(), 20)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(toQColor(ThemeScope::of(this).palette.*colour_));
        painter.setFont(font());
        const QString shown = shownAt(width());
        if (oneLine_) {
            painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(font()).elidedText(shown, Qt::ElideRight, width()));
            return;
        }
        QTextLayout layout(shown, font());
        // Breaks the text again at the present width, since the label keeps no layout between
        // paints.
        layoutText(layout, width(), lineSpacing_);
        layout.draw(&painter, QPointF(0, 0));
    }

private:
    Text text_;
    std::optional<CutText> line_;
    Colour colour_;
    bool oneLine_;
    double lineSpacing_;
};

// ---- HUDView

namespace {
// Returns a function instead of finished words: the seconds are fixed now, but the language is
// chosen each time the label is measured, drawn or read.
NoticeLabel::Text clearsText(int seconds) {
    return [seconds](Language language) {
        return qs(Words(language).t(WordKey::hudClears, {{"s", std::to_string(seconds)}}));
    };
}
}  // namespace

// Builds the row of check mark, texts and optional button, then passes the content through
// setContent. That call uses the title, the clearing text and the ring, so all three must exist
// before it.
HUDView::HUDView(HUDContent content, std::function<void()> onMarkUsed, QWidget* parent)
    : FloatingSurface(NoticeSizes::hudRadius, parent), content_(std::move(content)) {
    auto* row = column(this, content_.width(), QMargins(14, 10, 14, 10), 8, QBoxLayout::LeftToRight);
    row->addWidget(new CheckMark, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    // The title's names give way to keep its words whole; a title with no
    // names to cut (a code's) wraps beside Mark Used.
    title_ = new NoticeLabel(content_.title, themeFont(13, FontWeight::semibold), &Palette::ink);
    texts->addWidget(title_);
    auto* clearsRow = new QHBoxLayout;
    clearsRow->setSpacing(6);
    clearsRow->setContentsMargins(0, 0, 0, 0);
    clears_ = new NoticeLabel(clearsText(content_.seconds), themeFont(11.5, FontWeight::regular, true), &Palette::ink2, true);
    ring_ = new DrainRingView(content_.remaining(), 11);
    clearsRow->addWidget(clears_, 0, Qt::AlignVCenter);
    clearsRow->addWidget(ring_, 0, Qt::AlignVCenter);
    clearsRow->addStretch(1);
    texts->addLayout(clearsRow);
    // The stretch gives the texts all the width that the check mark and the button leave, and that
    // is the width the title is fitted to.
    row->addLayout(texts, 1);
    if (content_.markUsed) {
        row->addWidget(new SmallButton(WordKey::hudMarkUsed, std::move(onMarkUsed)), 0, Qt::AlignVCenter);
    }
    // Sets the spoken name, which nothing above has done yet.
    setContent(content_);
}

HUDView::~HUDView() {
    // The observer registered in follow captures this view, and the shared model may outlive it.
    // Without this, the next change would call into a destroyed view.
    if (model_) model_->observers().unobserve(token_);
}

// Refreshes the existing labels and ring in place, so a ticking countdown builds no new widgets.
// It runs from the constructor, on each change of a followed model, and again from noticeRoot.
void HUDView::setContent(const HUDContent& content) {
    content_ = content;
    title_->setLine(content_.title);
    clears_->setText(clearsText(content_.seconds));
    ring_->setFraction(content_.remaining());
    // One element for assistive technology: the title and the clearing time.
    setAccessibleName(qs(content_.title.whole()) + QStringLiteral(", ") + clears_->text());
}

// Depends on the width the title has now, so it is meaningful only once the view has been laid
// out.
QString HUDView::titleShown() const { return title_->shownAt(title_->width()); }

int HUDView::titleLines() const {
    QTextLayout layout(titleShown(), title_->font());
    // The title is made without extra line spacing, so 0 lays it out just as it is painted.
    layoutText(layout, title_->width(), 0);
    return layout.lineCount();
}

// Leaves the old model before taking the new one, because the token belongs to the old model's
// observers. Passing null stops the updates and leaves the last content on show.
void HUDView::follow(std::shared_ptr<HUDModel> model) {
    if (model_) model_->observers().unobserve(token_);
    model_ = std::move(model);
    if (!model_) return;
    token_ = model_->observers().observe([this] { setContent(model_->content()); });
    // Observing reports later changes only through the callback, so the model's present content is
    // put in by hand.
    setContent(model_->content());
}

// ---- ToastView

ToastView::ToastView(ToastContent content, std::function<void()> onEdit, std::function<void()> onUndo,
                     QWidget* parent)
    : FloatingSurface(NoticeSizes::toastRadius, parent),
      content_(std::move(content)),
      onEdit_(std::move(onEdit)),
      onUndo_(std::move(onUndo)) {
    // The callbacks were stored in the view first, and the buttons reach them through it. The
    // buttons are its descendants, so they do not outlive what they capture.
    auto* row = column(this, NoticeSizes::toastWidth, QMargins(14, 12, 14, 12), 10, QBoxLayout::LeftToRight);
    auto* pouch = new ColorPouchView(0, 24);
    auto* pouchBox = new QVBoxLayout;
    pouchBox->setContentsMargins(0, 1, 0, 0);
    pouchBox->addWidget(pouch);
    // The stretch below keeps the pouch at the top, beside the title, when the texts grow taller
    // than it.
    pouchBox->addStretch(1);
    row->addLayout(pouchBox);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(new NoticeLabel(qs(content_.title), themeFont(13, FontWeight::semibold), &Palette::ink, false));
    // An empty body gets no label, since even an empty one would add its height and the spacing of
    // 3.
    if (!content_.body.empty())
        texts->addWidget(new NoticeLabel(qs(content_.body), themeFont(12), &Palette::ink2, false, 1.5));
    if (content_.undo || content_.edit) {
        std::vector<QWidget*> buttons;
        if (content_.edit) {
            buttons.push_back(new SmallButton(WordKey::toastEdit, [this] {
                // A toast may offer the button without a callback; a click then does nothing,
                // where calling an empty function would throw.
                if (onEdit_) onEdit_();
            }));
        }
        if (content_.undo) {
            buttons.push_back(new SmallButton(WordKey::toastUndo, [this] {
                if (onUndo_) onUndo_();
            }));
        }
        texts->addLayout(buttonRow(buttons));
    }
    row->addLayout(texts, 1);
    setAccessibleName(qs(content_.title));
}

// ---- UpdateNoticeView

UpdateNoticeView::UpdateNoticeView(UpdateNoticeContent content, std::function<void()> onAction, QWidget* parent)
    : FloatingSurface(NoticeSizes::updatedRadius, parent), content_(std::move(content)) {
    // Laid out like the toast, but the width comes from the content and the one action is handed
    // straight to its button.
    auto* row = column(this, content_.width(), QMargins(14, 12, 14, 12), 10, QBoxLayout::LeftToRight);
    auto* pouchBox = new QVBoxLayout;
    pouchBox->setContentsMargins(0, 1, 0, 0);
    pouchBox->addWidget(new ColorPouchView(0, 24));
    pouchBox->addStretch(1);
    row->addLayout(pouchBox);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(new NoticeLabel(qs(content_.title), themeFont(13, FontWeight::semibold), &Palette::ink, false));
    if (!content_.detail.empty())
        texts->addWidget(new NoticeLabel(qs(content_.detail), themeFont(12), &Palette::ink2, false, 1.5));
    if (content_.action) texts->addLayout(buttonRow({new SmallButton(qs(*content_.action), std::move(onAction))}));
    row->addLayout(texts, 1);
    setAccessibleName(qs(content_.title));
}

// ---- ProblemNoticeView

ProblemNoticeView::ProblemNoticeView(ProblemNoticeContent content, std::function<void()> onAction,
                                     std::function<void()> onCopy, QWidget* parent)
    : FloatingSurface(NoticeSizes::problemRadius, parent), content_(std::move(content)) {
    constexpr double sealSize = 24;
    constexpr int padX = 14, padY = 12;
    // The ring is 6 wider than the seal, so 24 gives 30 and a centre 15 in. With the paddings the
    // glow starts at 29 across and 27 down, where the seal sits. Changing the paddings or the
    // seal's box without these values would part the two.
    const double sealCentre = NoticeSeal::outer(sealSize) / 2;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The glowing surface lies between the view and its content, which is why this notice does not
    // use column.
    auto* surface = new NoticeSurfaceView(NoticeTone::needs, NoticeSizes::problemRadius, padX + sealCentre,
                                          padY + sealCentre, std::nullopt);
    surface->setFixedWidth(static_cast<int>(NoticeSizes::problemWidth));
    outer->addWidget(surface);
    auto* row = new QHBoxLayout(surface);
    row->setContentsMargins(padX, padY, padX, padY);
    row->setSpacing(10);
    auto* sealBox = new QVBoxLayout;
    sealBox->setContentsMargins(0, 0, 0, 0);
    sealBox->addWidget(new NoticeSealView("exclamationmark.triangle", NoticeTone::needs, sealSize, 12));
    sealBox->addStretch(1);
    row->addLayout(sealBox);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->setContentsMargins(0, 3, 0, 0);
    // The room beside the seal: long texts wrap to it, all of them shown.
    const int textWidth = static_cast<int>(NoticeSizes::problemWidth) - 2 * padX -
                          static_cast<int>(std::ceil(NoticeSeal::outer(sealSize))) - row->spacing();
    auto* title = new NoticeLabel(qs(content_.title), themeFont(13, FontWeight::semibold), &Palette::ink, false);
    // The fixed width makes the label's size hint give its full wrapped height. In a notice 360
    // wide the room would be 360 - 28 - 30 - 10 = 292. The row's spacing is read back for this
    // sum, so it has to be set earlier.
    title->setFixedWidth(textWidth);
    texts->addWidget(title);
    if (!content_.detail.empty()) {
        detail_ = new NoticeLabel(qs(content_.detail), themeFont(12), &Palette::ink2, false, 1.5);
        detail_->setFixedWidth(textWidth);
        texts->addWidget(detail_);
    }
    std::vector<QWidget*> buttons;
    // The copy button comes first and so stands to the left of the action. With neither, no row is
    // added and its top margin takes no room.
    if (!content_.copyLine.empty()) buttons.push_back(new SmallButton(WordKey::hotkeyCopyLine, std::move(onCopy)));
    if (content_.action) buttons.push_back(new SmallButton(qs(*content_.action), std::move(onAction)));
    if (!buttons.empty()) texts->addLayout(buttonRow(buttons));
    row->addLayout(texts, 1);
    setAccessibleName(qs(content_.title));
    // Read out as plain words: a line to copy's break marks are not.
    QString spoken = qs(content_.detail);
    // Works on a copy, so the label keeps its marks. A zero-width space vanishes and a no-break
    // space becomes a plain one.
    spoken.remove(QChar(0x200B)).replace(QChar(0xA0), QLatin1Char(' '));
    setAccessibleDescription(spoken);
}

// Lays the detail out again at the label's present width and cuts the shown text at each line's
// start and length, so it needs a finished layout. The list is empty when the notice has no
// detail.
QStringList ProblemNoticeView::detailLines() const {
    QStringList lines;
    if (!detail_) return lines;
    const QString shown = detail_->shownAt(detail_->width());
    QTextLayout layout(shown, detail_->font());
    layoutText(layout, detail_->width(), 0);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        lines << shown.mid(line.textStart(), line.textLength());
    }
    return lines;
}

// ---- roots

namespace {

// Holds one notice and reports when the pointer enters or leaves it. Qt sends no leave when the
// pointer moves onto a child, so going from the text to a button still counts as inside.
class NoticeRootView final : public QWidget {
public:
    NoticeRootView(QWidget* content, std::function<void(bool)> hover) : hover_(std::move(hover)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        // The callback may be empty, as it is for noticePicture.
        if (hover_) hover_(true);
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        if (hover_) hover_(false);
        QWidget::leaveEvent(event);
    }

private:
    std::function<void(bool)> hover_;
};

}  // namespace

// Picks the view by the kind of content held. The result has no parent, so the caller owns it
// until it is placed, as noticeRoot does.
QWidget* makeNoticeContentView(const NoticeView& view) {
    if (const auto* hud = std::get_if<HUDContent>(&view.content)) {
        auto* widget = new HUDView(*hud, view.onAction);
        // Following a model replaces the content given above with the model's own at once, then
        // keeps it current.
        if (view.hud) widget->follow(view.hud);
        return widget;
    }
    if (const auto* toast = std::get_if<ToastContent>(&view.content))
        return new ToastView(*toast, view.onEdit, view.onUndo);
    if (const auto* problem = std::get_if<ProblemNoticeContent>(&view.content)) return new ProblemNoticeView(*problem, view.onAction, view.onCopy);
    // Reached when the other three kinds are ruled out; std::get would throw if the content were
    // anything else.
    return new UpdateNoticeView(std::get<UpdateNoticeContent>(view.content), view.onAction);
}

QWidget* noticeRoot(QWidget* content, SurfaceMode mode, ColorScheme scheme, Language language,
                    std::function<void(bool)> hover) {
    // Takes the content as its child first, then sets the environment on the root, so the
    // content's views find it when they look up their theme.
    auto* root = new NoticeRootView(content, std::move(hover));
    ThemeEnvironment env;
    env.language = language;
    env.surfaceMode = mode;
    ThemeScope::set(root, env.withScheme(scheme));
    // The name was first put together before the view had this environment, perhaps in another
    // language. Setting the same content again rebuilds it with the right words.
    if (auto* hud = dynamic_cast<HUDView*>(content)) hud->setContent(hud->content());  // its spoken name
    if (auto* surface = dynamic_cast<FloatingSurface*>(content)) surface->refreshRoom();
    return root;
}

QWidget* noticePicture(const NoticeView& view, SurfaceMode mode, ColorScheme scheme) {
    QWidget* root = noticeRoot(makeNoticeContentView(view), mode, scheme, view.language, {});
    // Activating the layout brings its sizes up to date before the root is measured, as it has not
    // been shown. The caller owns the returned root.
    if (root->layout()) root->layout()->activate();
    root->resize(sizeLaidOut(root));
    return root;
}

}  // namespace morvane
