// Panel and action-menu placement; see PanelPlacement.h.

#include "PouchUI/Core/ListPanel/PanelPlacement.h"

#include <algorithm>

#include "PouchUI/Core/ListPanel/PanelLayout.h"

namespace morvane::PanelPlacement {

namespace {
constexpr double kEdge = 8;          // kept inside the visible frame
constexpr double kRightOverhang = 12;  // the panel's right edge past the anchor's
constexpr double kDrop = 6;          // below the anchor
constexpr double kRowGap = 2;        // between the row and a menu below it
}  // namespace

PanelRect visibleFrame(const std::optional<PanelRect>& anchor, const std::vector<PanelScreen>& screens) {
    if (anchor) {
        const double cx = anchor->x + anchor->width / 2;
        const double cy = anchor->y + anchor->height / 2;
        for (const PanelScreen& s : screens)
            if (s.frame.contains(cx, cy)) return s.visible;
    }
    for (const PanelScreen& s : screens)
        if (s.main) return s.visible;
    return PanelRect{0, 0, 1440, 900};
}

PanelRect fallbackAnchor(const PanelRect& visible) { return PanelRect{visible.right() - 140, visible.top(), 24, 22}; }

double hangingY(const PanelRect& visible, const PanelRect& anchor, double gap, double height) {
    const double below = std::min(visible.top(), anchor.y) - gap - height;
    // An anchor at the bottom of the screen (a bottom bar's tray): hanging
    // below it would leave the screen, so the frame rises above it.
    if (below < visible.y) {
        const double above = std::max(visible.y, anchor.top()) + gap;
        if (above + height <= visible.top()) return above;
    }
    return below;
}

PanelRect panelFrame(const PanelRect& visible, const std::optional<PanelRect>& anchor, double height) {
    const PanelRect a = anchor ? *anchor : fallbackAnchor(visible);
    const double w = PanelLayout::width;
    const double x = std::min(visible.right() - w - kEdge,
                              std::max(visible.x + kEdge, a.right() + kRightOverhang - w));
    return PanelRect{x, hangingY(visible, a, kDrop, height), w, height};
}

PanelRect flip(const PanelRect& rect, double primaryHeight) {
    return PanelRect{rect.x, primaryHeight - rect.y - rect.height, rect.width, rect.height};
}

double rowHeight(const PanelRow& row) {
    switch (row.kind) {
        case PanelRow::Kind::header: return PanelLayout::header;
        case PanelRow::Kind::message: return PanelLayout::messageRow;
        case PanelRow::Kind::item:
        case PanelRow::Kind::showCategory:
        case PanelRow::Kind::showInAll: return PanelLayout::row;
    }
    return PanelLayout::row;
}

std::optional<double> rowTop(const std::vector<PanelRow>& rows, const PanelRow& selection, bool purgePending) {
    double top = PanelLayout::top + PanelLayout::listPadTop + (purgePending ? PanelLayout::purgeBand : 0);
    for (const PanelRow& row : rows) {
        if (row == selection) return top;
        top += rowHeight(row);
    }
    return std::nullopt;
}

double menuHeight(const std::vector<ActionItem>& actions) {
    const auto separated = std::count_if(actions.begin(), actions.end(), [](const ActionItem& a) { return a.separated; });
    return 28.0 * static_cast<double>(actions.size()) + 9.0 * static_cast<double>(separated) + 30 + 8;
}

MenuSpot menuSpot(double rowTop, double scrollOffset, double menuHeight, double panelHeight) {
    const double top = rowTop - scrollOffset;
    MenuSpot spot;
    spot.x = menuX;
    if (top + PanelLayout::row + kRowGap + menuHeight <= panelHeight - menuMargin) {
        spot.y = top + PanelLayout::row + kRowGap;
        spot.below = true;
    } else {
        spot.y = std::max(top - menuHeight - kRowGap, menuMargin);
        spot.below = false;
    }
    // Kept inside the panel: a row scrolled past either edge must not carry
    // the menu off it. A menu taller than the panel keeps its top edge.
    const double lowest = std::max(menuMargin, panelHeight - menuMargin - menuHeight);
    spot.y = std::clamp(spot.y, menuMargin, lowest);
    return spot;
}

std::optional<MenuSpot> actionMenu(const PanelModel& model, double scrollOffset) {
    if (!model.actionsOpen()) return std::nullopt;
    const auto& selection = model.selection();
    if (!selection || selection->kind != PanelRow::Kind::item) return std::nullopt;
    if (!model.head(selection->text)) return std::nullopt;
    const auto top = rowTop(model.rows(), *selection, model.pausedPurge().has_value());
    if (!top) return std::nullopt;
    return menuSpot(*top, scrollOffset, menuHeight(model.actions()), model.height());
}

}  // namespace morvane::PanelPlacement
