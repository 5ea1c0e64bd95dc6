// The panel's action menu; see PanelActionMenu.h.

#include "PouchUI/Qt/ListPanel/PanelActionMenu.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "PouchUI/Qt/Design/Keycap.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

constexpr double kTitle = 26;
constexpr double kEntry = 28;
constexpr double kSeparator = 9;  // the hairline with 4 above and below
constexpr double kBottom = 4;

}  // namespace

PanelActionMenu::PanelActionMenu(const PanelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // The widget is larger than the menu by the shadow's room, and that margin must let the panel
    // behind show through.
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
}

// Three entries, one of them separated, give 26 + 4 + 3 × 28 + 9 = 123. entryAt and paintEvent
// step through the entries with the same constants, so a change to one must reach all three or
// clicks land on the wrong entry.
double PanelActionMenu::drawnHeight(const std::vector<ActionItem>& actions) {
    double h = kTitle + kBottom;
    for (const ActionItem& a : actions) h += kEntry + (a.separated ? kSeparator : 0);
    return h;
}

void PanelActionMenu::sync(double scrollOffset) {
    // Stored even when empty, since menuRect reads it later.
    spot_ = PanelPlacement::actionMenu(model_, scrollOffset);
    if (!spot_) {
        hide();
        return;
    }
    const double h = drawnHeight(model_.actions());
    // Moves the origin out by the shadow's room, which puts the menu's box at (24, 24) inside the
    // widget. A spot at (100.6, 50.2) with a height of 123 gives the origin (76, 26) and a widget
    // 171 high.
    setGeometry(static_cast<int>(std::floor(spot_->x)) - shadowRoom, static_cast<int>(std::floor(spot_->y)) - shadowRoom,
                static_cast<int>(PanelPlacement::menuWidth) + 2 * shadowRoom, static_cast<int>(std::ceil(h)) + 2 * shadowRoom);
    show();
    raise();
    update();
}

std::optional<QRectF> PanelActionMenu::menuRect() const {
    // isHidden() looks at the menu's own flag, so a shown menu has a rectangle even while its
    // parent is not on screen.
    if (!spot_ || isHidden()) return std::nullopt;
    return QRectF(spot_->x, spot_->y, PanelPlacement::menuWidth, drawnHeight(model_.actions()));
}

// Takes a position in the widget's coordinates. Without a separator the first entry covers y from
// 50 up to but not including 78; a separated second one starts at 87, and the gap between them,
// like the title and the shadow's margin, belongs to no entry.
std::optional<std::size_t> PanelActionMenu::entryAt(QPointF pos) const {
    const std::vector<ActionItem> actions = model_.actions();
    double y = shadowRoom + kTitle;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (actions[i].separated) y += kSeparator;
        if (pos.y() >= y && pos.y() < y + kEntry && pos.x() >= shadowRoom && pos.x() < shadowRoom + PanelPlacement::menuWidth)
            return i;
        y += kEntry;
    }
    return std::nullopt;
}

void PanelActionMenu::paintEvent(QPaintEvent*) {
    const Palette p = ThemeScope::of(this).palette;
    const std::vector<ActionItem> actions = model_.actions();
    const auto& selection = model_.selection();
    const ItemHead* head = selection ? model_.head(selection->text) : nullptr;
    // Without a selected item that the model still knows, nothing is painted, not even the box.
    if (!head) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QRectF box(shadowRoom, shadowRoom, PanelPlacement::menuWidth, drawnHeight(actions));
    const QPainterPath shape = squirclePath(box, 10);
    QColor shadow = toQColor(p.shadow);
    shadow.setAlphaF(shadow.alphaF() * 0.5);
    paintShadow(painter, shape, shadow, 14, 8);
    painter.fillPath(shape, p.isDark ? toQColor(p.solid) : QColor(255, 255, 255, 247));
    strokeInside(painter, box, 10, toQColor(p.line2), 0.5);

    const QFont tf = themeFont(11, FontWeight::semibold);
    painter.setFont(tf);
    painter.setPen(toQColor(p.muted));
    // Ends 3 above the first entry, as the text sits on the bottom edge of this box.
    const QRectF titleBox(box.left() + 12, box.top(), box.width() - 24, kTitle - 3);
    painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignBottom,
                     QFontMetricsF(tf).elidedText(QString::fromStdString(head->title), Qt::ElideRight, titleBox.width()));

    double y = box.top() + kTitle;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const ActionItem& a = actions[i];
        if (a.separated) {
            painter.fillRect(QRectF(box.left() + 8, y + 4, box.width() - 16, 0.5), toQColor(p.line));
            y += kSeparator;
        }
        const QRectF entry(box.left() + 4, y, box.width() - 8, kEntry);
        if (static_cast<std::int64_t>(i) == model_.actionIndex()) painter.fillPath(squirclePath(entry, 6), toQColor(p.selected));
        const QColor ink = toQColor(a.destructive ? p.red : p.ink);
        const QColor symbolInk = toQColor(a.destructive ? p.red : p.ink2);
        paintSymbol(painter, a.symbol, QPointF(entry.left() + 8 + 7, entry.center().y()), 12, symbolInk);
        const double right = entry.right() - 8;
        // An inset of 8, a slot of 14 with the symbol centred in it (hence the 7 above), then a
        // gap of 10.
        const double x = entry.left() + 8 + 14 + 10;
        const QString cap = QString::fromStdString(a.keycap.value_or(""));
        const QSizeF capSize = a.keycap ? keycapSize(cap, false) : QSizeF();
        const QFont ef = themeFont(13);
        // A variable's name stays whole as long as it can: its value side
        // and then the keycap make room first.
        const ActionLine line =
            fitActionLine(a, std::max(0.0, right - x), a.keycap ? capSize.width() + 12 : 0, lineMeasure(ef));
        // The 12 kept free before the keycap must match the 12 given to fitActionLine. With 200
        // between x and right, a cap 30 wide leaves 158 for the title; when the fitted line drops
        // the cap, the title gets all 200.
        double room = std::max(0.0, right - x);
        if (a.keycap && line.keycap) {
            paintKeycap(painter, QPointF(right - capSize.width(), entry.center().y() - capSize.height() / 2), cap,
                        false, p);
            room = std::max(0.0, room - capSize.width() - 12);
        }
        painter.setFont(ef);
        painter.setPen(ink);
        const QString title = QString::fromStdString(line.title);
        // Elided once more, for a title that is too wide even after the fitting.
        painter.drawText(QRectF(x, entry.top(), room, entry.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(ef).elidedText(title, Qt::ElideRight, room));
        y += kEntry;
    }
}

// The entry is looked up where the button is let go, so a press on one entry released over another
// runs the second.
void PanelActionMenu::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto i = entryAt(event->position());
    if (!i) return;
    const std::vector<ActionItem> actions = model_.actions();
    // `actions` is a local copy, so the entry handed to the hook stays valid even if the hook
    // changes the model's list.
    if (*i < actions.size()) hooks_.action(actions[*i].action);
}

}  // namespace morvane
