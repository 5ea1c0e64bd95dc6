#pragma once
// Where the list panel and its action menu go. The panel hangs below its
// anchor (the tray icon, or a fallback rectangle near the top right corner
// of the screen) with its right edge 12 points right of the anchor's, kept
// 8 points inside the screen's visible frame. Screen rectangles here are
// y-up (origin at the bottom left of the primary screen); the one adapter
// that talks to the window system converts them.
//
// The action menu floats beside the selected item row. Its row top is the
// row's place in the list less the list's scroll offset, so in a scrolled
// list the menu stays beside the row the keys act on, and the menu is kept
// inside the panel whatever the offset.

#include <optional>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelModel.h"

namespace morvane {

struct PanelRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double top() const { return y + height; }  // y-up
    bool contains(double px, double py) const { return px >= x && px < right() && py >= y && py < top(); }
    friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

struct PanelScreen {
    PanelRect frame;
    PanelRect visible;
    bool main = false;
};

namespace PanelPlacement {

// The visible frame the panel opens on: the first screen whose frame holds
// the anchor's centre; else the main screen; else 1440 × 900 at the origin.
PanelRect visibleFrame(const std::optional<PanelRect>& anchor, const std::vector<PanelScreen>& screens);

// The rectangle the panel hangs from when the tray gives none.
PanelRect fallbackAnchor(const PanelRect& visible);

// The y (y-up) of a frame of `height` hung `gap` below the anchor (or below
// the top of the visible frame, whichever is lower); where that leaves the
// visible frame (a bar at the bottom) and there is room, `gap` above it.
double hangingY(const PanelRect& visible, const PanelRect& anchor, double gap, double height);

// The panel's frame (y-up) for its height: below the anchor, or above it
// where below would leave the visible frame and above fits.
PanelRect panelFrame(const PanelRect& visible, const std::optional<PanelRect>& anchor, double height);

// A y-up rectangle in y-down coordinates (and back: the map is its own
// inverse) for a desktop whose primary screen is `primaryHeight` high.
PanelRect flip(const PanelRect& rect, double primaryHeight);

// The height a row takes in the list.
double rowHeight(const PanelRow& row);

// The selected row's top in panel points (y-down from the panel's top),
// before scrolling; none when the selection is not among the rows.
std::optional<double> rowTop(const std::vector<PanelRow>& rows, const PanelRow& selection, bool purgePending);

// The menu's height estimate for these entries.
double menuHeight(const std::vector<ActionItem>& actions);

struct MenuSpot {
    double x = 56;
    double y = 0;
    bool below = true;
    friend bool operator==(const MenuSpot&, const MenuSpot&) = default;
};

inline constexpr double menuX = 56;
inline constexpr double menuWidth = 290;
inline constexpr double menuMargin = 6;

// Where the menu goes for a row top (unscrolled), the list's scroll offset,
// the menu's height and the panel's height: below the row when it fits,
// else above it; then kept within 6 points of the panel's top and bottom.
MenuSpot menuSpot(double rowTop, double scrollOffset, double menuHeight, double panelHeight);

// The menu's place for the model as it stands, or none when no menu shows
// (closed, no item selected, the item gone, the row not in the list).
std::optional<MenuSpot> actionMenu(const PanelModel& model, double scrollOffset);

}  // namespace PanelPlacement
}  // namespace morvane
