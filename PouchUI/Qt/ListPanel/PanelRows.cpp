// Row painting for the list panel; see PanelRows.h.

#include "PouchUI/Qt/ListPanel/PanelRows.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Keycap.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"

namespace morvane {
namespace {

constexpr double kPad = 12;        // content padding inside the row background
constexpr double kIcon = 16;       // the symbol's frame
constexpr double kSpacing = 4;
constexpr double kFactShort = 18;  // facts shorter than this keep their width
constexpr double kReturnSpacing = 6;

QString q(const std::string& s) { return QString::fromStdString(s); }

QColor factColor(FactTone tone, const Palette& p) {
    switch (tone) {
        case FactTone::neutral: return toQColor(p.muted);
        case FactTone::amber: return toQColor(p.needs);
        case FactTone::red: return toQColor(p.red);
    }
    return toQColor(p.muted);
}

// The row background: inset 8 on each side.
QRectF background(const QRectF& rect) {
    return QRectF(rect.left() + PanelLayout::rowInset, rect.top(), rect.width() - 2 * PanelLayout::rowInset,
                  rect.height());
}

void paintBackground(QPainter& painter, const QRectF& rect, const PanelRowLook& look, const Palette& p) {
    const QRectF bg = background(rect);
    if (look.selected) {
        painter.fillPath(squirclePath(bg, 8), toQColor(p.selected));
        painter.fillRect(QRectF(bg.left() + 6, bg.top(), bg.width() - 12, 0.5), toQColor(p.selEdge));
        if (look.increasedContrast) strokeInside(painter, bg, 8, toQColor(p.accent), 1);
    } else if (look.hovered) {
        painter.fillPath(squirclePath(bg, 8), toQColor(p.hover));
    }
}

QFont returnHintFont() { return themeFont(11); }

// The Return cap and its label, cut to `labelWidth` (0: the cap alone), at
// the trailing edge; answers its width.
double paintReturnHint(QPainter& painter, const QRectF& content, const QString& label, const Palette& p,
                       std::optional<double> labelWidth = std::nullopt) {
    const QFont f = returnHintFont();
    const double natural = std::ceil(QFontMetricsF(f).horizontalAdvance(label));
    const double labelW = labelWidth ? std::min(*labelWidth, natural) : natural;
    const QSizeF cap = keycapSize("Enter", false);
    const double width = labelW > 0 ? cap.width() + kReturnSpacing + labelW : cap.width();
    const double x = content.right() - width;
    paintKeycap(painter, QPointF(x, content.center().y() - cap.height() / 2), "Enter", false, p);
    if (labelW <= 0) return width;
    painter.setFont(f);
    painter.setPen(toQColor(p.ink2));
    painter.drawText(QRectF(x + cap.width() + kReturnSpacing, content.top(), labelW + 1, content.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(f).elidedText(label, Qt::ElideRight, labelW + 1));
    return width;
}

void paintIconButton(QPainter& painter, const QRectF& r, const char* symbol, const Palette& p) {
    painter.fillPath(squirclePath(r, 6), toQColor(p.surface));
    strokeInside(painter, r, 6, toQColor(p.line2), 0.5);
    paintSymbol(painter, symbol, r.center(), 11, toQColor(p.ink2));
}

// The title split around the search's match, which is drawn bold.
struct TitleRuns {
    QString text[3];
    bool matched = false;
};

TitleRuns titleRuns(const QString& title, const QString& query) {
    TitleRuns runs;
    const std::optional<TitleMatch> match = panelTitleMatch(title, query);
    if (!match) {
        runs.text[0] = title;
        return runs;
    }
    runs.text[0] = title.left(match->start);
    runs.text[1] = title.mid(match->start, match->length);
    runs.text[2] = title.mid(match->start + match->length);
    runs.matched = true;
    return runs;
}

QFont titleFont(bool bold) { return themeFont(13, bold ? FontWeight::bold : FontWeight::medium); }

// The width the title takes as drawn, its bold match included.
double titleAdvance(const QString& title, const QString& query) {
    const TitleRuns runs = titleRuns(title, query);
    double w = 0;
    for (int i = 0; i < 3; ++i) w += QFontMetricsF(titleFont(i == 1)).horizontalAdvance(runs.text[i]);
    return w;
}

// The title, with the match bold over an accent underline; cut with an
// ellipsis where it meets the box's end.
void paintTitle(QPainter& painter, const QRectF& box, const QString& title, const QString& query, const Palette& p) {
    const QFontMetricsF fm(titleFont(false));
    painter.setPen(toQColor(p.ink));
    const TitleRuns runs = titleRuns(title, query);
    if (!runs.matched) {
        painter.setFont(titleFont(false));
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(title, Qt::ElideRight, box.width()));
        return;
    }
    double widths[3];
    for (int i = 0; i < 3; ++i) widths[i] = QFontMetricsF(titleFont(i == 1)).horizontalAdvance(runs.text[i]);
    double x = box.left();
    const double baseline = box.center().y() + (fm.ascent() - fm.descent()) / 2;
    painter.save();
    painter.setClipRect(box);
    for (int i = 0; i < 3; ++i) {
        const QFont f = titleFont(i == 1);
        const QFontMetricsF metrics(f);
        QString text = runs.text[i];
        double w = widths[i];
        // The rest of the title from here on, as drawn.
        double rest = 0;
        for (int j = i; j < 3; ++j) rest += widths[j];
        const bool cut = x + rest > box.right() + 0.5;
        if (cut && x + w > box.right() - metrics.horizontalAdvance(QChar(0x2026))) {
            text = metrics.elidedText(text, Qt::ElideRight, box.right() - x);
            w = metrics.horizontalAdvance(text);
        }
        painter.setFont(f);
        painter.drawText(QPointF(x, baseline), text);
        if (i == 1) painter.fillRect(QRectF(x, baseline + 1.5, w, 1), toQColor(p.accent));
        x += w;
        if (text != runs.text[i]) break;
    }
    painter.restore();
}

void paintItemRow(QPainter& painter, const QRectF& rect, const ItemHead& head, const PanelModel& model,
                  const PanelRowLook& look, const Palette& p) {
    paintBackground(painter, rect, look, p);
    const QRectF content = background(rect).adjusted(kPad, 0, -kPad, 0);
    const Words words(model.language());
    paintSymbol(painter, model.icon(head), QPointF(content.left() + kIcon / 2, content.center().y()), 13,
                toQColor(look.selected ? p.accent : p.ink2));

    const double titleX = content.left() + kIcon + kSpacing + 4;
    double trailing = 0;
    const PanelFact fact = model.fact(head);
    const QString title = q(head.title);
    const bool pin = head.pinned && model.tabCategory().has_value();
    const double pinRoom = pin ? 6 + 11 : 0;
    const double titleNeeds = titleAdvance(title, q(model.query()));
    if (look.selected) {
        // The title keeps its room; the hint gives way.
        const QString label = q(words.t(model.pouch().locked ? WordKey::panelCopyTouchID : WordKey::panelCopy));
        const PanelLayout::HintFit fit = PanelLayout::fitReturnHint(
            content.right() - titleX, std::ceil(titleNeeds) + 1 + pinRoom,
            keycapSize("Enter", false).width(), kReturnSpacing,
            std::ceil(QFontMetricsF(returnHintFont()).horizontalAdvance(label)));
        trailing = paintReturnHint(painter, content, label, p, fit.label);
    } else if (look.hovered) {
        paintIconButton(painter, panelRowCopyButton(rect), "doc.on.doc", p);
        paintIconButton(painter, panelRowMoreButton(rect), "ellipsis", p);
        trailing = 50;
    }
    if (!look.selected && !look.hovered && !fact.text.empty()) {
        const QFont ff = themeFont(11.5, FontWeight::regular, true);
        const QString text = q(fact.text);
        const double ideal = std::min(PanelLayout::factMax, std::ceil(QFontMetricsF(ff).horizontalAdvance(text)));
        const double room = content.right() - 8 - titleX - pinRoom;
        double width = ideal;
        if (text.size() >= kFactShort) {
            // A long fact gives way to the title, down to a short stub.
            width = std::clamp(room - titleNeeds, std::min(ideal, 48.0), ideal);
        }
        painter.setFont(ff);
        painter.setPen(factColor(fact.tone, p));
        const QRectF box(content.right() - width, content.top(), width, content.height());
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter,
                         QFontMetricsF(ff).elidedText(text, Qt::ElideRight, width));
        trailing = width;
    }
    const double titleRoom = std::max(0.0, content.right() - (trailing > 0 ? trailing + 8 : 0) - titleX - pinRoom);
    const double titleWidth = std::min(titleRoom, titleNeeds + 1);
    paintTitle(painter, QRectF(titleX, content.top(), titleWidth, content.height()), title, q(model.query()), p);
    if (pin)
        paintSymbol(painter, "pin", QPointF(titleX + titleWidth + 6 + 5.5, content.center().y()), 9,
                    toQColor(p.muted));
}

void paintLinkRow(QPainter& painter, const QRectF& rect, const PanelRow& row, const PanelModel& model,
                  const PanelRowLook& look, const Palette& p) {
    PanelRowLook quiet = look;
    quiet.hovered = false;
    paintBackground(painter, rect, quiet, p);
    const QRectF content = background(rect).adjusted(kPad, 0, -kPad, 0);
    const Words words(model.language());
    const std::string_view symbol = row.kind == PanelRow::Kind::showCategory ? categorySymbol(row.category) : "arrow.right";
    paintSymbol(painter, symbol, QPointF(content.left() + kIcon / 2, content.center().y()), 13,
                toQColor(look.selected ? p.accent : p.ink2));
    const std::string n = std::to_string(row.count);
    const QString title =
        row.kind == PanelRow::Kind::showCategory
            ? q(words.t(WordKey::panelShowCategory,
                        {{"category", words.category(row.category)}, {"things", words.things(row.count)}}))
            : q(words.t(WordKey::panelShowInAll, {{"n", n}}));
    double trailing = 0;
    if (look.selected) trailing = paintReturnHint(painter, content, q(words.t(WordKey::panelShow)), p) + 8;
    const double x = content.left() + kIcon + kSpacing + 4;
    const QFont f = themeFont(13, FontWeight::medium);
    painter.setFont(f);
    painter.setPen(toQColor(p.ink));
    const double width = std::max(0.0, content.right() - trailing - x);
    painter.drawText(QRectF(x, content.top(), width, content.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(f).elidedText(title, Qt::ElideRight, width));
}

}  // namespace

PanelRowLook panelRowLook(const PanelModel& model, const PanelRow& row, bool increasedContrast) {
    PanelRowLook look;
    look.increasedContrast = increasedContrast;
    look.selected = model.selection() == row;
    look.hovered = row.kind == PanelRow::Kind::item && !look.selected && model.hovered() == row.text;
    return look;
}

QRectF panelRowMoreButton(const QRectF& rect) {
    const double right = rect.right() - PanelLayout::rowInset - kPad;
    return QRectF(right - 24, rect.center().y() - 11, 24, 22);
}

QRectF panelRowCopyButton(const QRectF& rect) { return panelRowMoreButton(rect).translated(-26, 0); }

std::optional<TitleMatch> panelTitleMatch(const QString& title, const QString& query) {
    const QString needle = query.trimmed();
    if (needle.isEmpty()) return std::nullopt;
    if (title.startsWith(needle, Qt::CaseInsensitive)) return TitleMatch{0, static_cast<int>(needle.size())};
    const auto at = title.indexOf(needle, 0, Qt::CaseInsensitive);
    if (at < 0) return std::nullopt;
    return TitleMatch{static_cast<int>(at), static_cast<int>(needle.size())};
}

namespace {

// A message's texts: 20 points in from both sides, each wrapped to at most
// PanelLayout::messageLines lines.
constexpr double kMessageInset = 20;
constexpr int kMessageFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

QFont messageTitleFont() { return themeFont(12.5); }
QFont messageBodyFont() { return themeFont(11.5); }

struct MessageLayout {
    double width = 0;
    double title = 0;  // the laid-out heights
    double body = 0;
};

double wrappedHeight(const QFont& font, double width, const QString& text) {
    const QFontMetricsF metrics(font);
    const QRectF box = metrics.boundingRect(QRectF(0, 0, width, 1e6), kMessageFlags, text);
    return std::ceil(std::min(box.height(), PanelLayout::messageLines * metrics.lineSpacing()));
}

MessageLayout messageLayout(const PanelRow& row) {
    MessageLayout m;
    m.width = PanelLayout::width - 2 * kMessageInset;
    m.title = wrappedHeight(messageTitleFont(), m.width, q(row.text));
    m.body = row.body.empty() ? 0 : wrappedHeight(messageBodyFont(), m.width, q(row.body));
    return m;
}

}  // namespace

double panelRowHeight(const PanelRow& row) {
    if (row.kind != PanelRow::Kind::message) return PanelPlacement::rowHeight(row);
    const MessageLayout m = messageLayout(row);
    return PanelLayout::messageHeight(m.title, m.body);
}

void paintPanelRow(QPainter& painter, const QRectF& rect, const PanelRow& row, const PanelModel& model,
                   const PanelRowLook& look, const Palette& p) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    switch (row.kind) {
        case PanelRow::Kind::header: {
            painter.setFont(themeFont(11, FontWeight::semibold));
            painter.setPen(toQColor(p.muted));
            painter.drawText(QRectF(rect.left() + PanelLayout::iconX, rect.top() + 4, 320, rect.height() - 4),
                             Qt::AlignLeft | Qt::AlignVCenter, q(row.text));
            break;
        }
        case PanelRow::Kind::message: {
            const MessageLayout m = messageLayout(row);
            const double left = rect.left() + kMessageInset;
            const double top = rect.top() + PanelLayout::messageTop;
            painter.setFont(messageTitleFont());
            painter.setPen(toQColor(p.ink2));
            painter.drawText(QRectF(left, top, m.width, m.title), kMessageFlags, q(row.text));
            painter.setFont(messageBodyFont());
            painter.setPen(toQColor(p.muted));
            painter.drawText(QRectF(left, top + m.title + PanelLayout::messageGap, m.width, m.body), kMessageFlags,
                             q(row.body));
            break;
        }
        case PanelRow::Kind::item:
            if (const ItemHead* head = model.head(row.text)) paintItemRow(painter, rect, *head, model, look, p);
            break;
        case PanelRow::Kind::showCategory:
        case PanelRow::Kind::showInAll: paintLinkRow(painter, rect, row, model, look, p); break;
    }
    painter.restore();
}

}  // namespace morvane
