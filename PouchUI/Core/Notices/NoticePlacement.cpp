// Where the HUD, toasts and update notices go, in y-up screen points.

#include "PouchUI/Core/Notices/NoticePlacement.h"

#include <algorithm>

namespace morvane::NoticePlacement {

namespace {

// Stands in for the visible area when the screen list is empty, so both placements still give a
// frame.
const PanelRect kFallback{0, 0, 1440, 900};

// The first screen flagged main, else the first in the list; none only for an empty list.
std::optional<std::size_t> mainIndex(const std::vector<PanelScreen>& screens) {
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (screens[i].main) return i;
    if (!screens.empty()) return 0;
    return std::nullopt;
}

}  // namespace

PanelRect anchored(const NoticeSize& size, const std::optional<PanelRect>& anchor,
                   const std::vector<PanelScreen>& screens) {
    PanelRect visible = kFallback;
    PanelRect spot;
    if (!anchor) {
        if (const auto main = mainIndex(screens)) visible = screens[*main].visible;
        // On a 1440-wide area the spot starts at 1320 with its centre at 1332: a notice 300 wide
        // would sit at x 1182, and the right bound below pulls it to 1132.
        spot = PanelRect{visible.right() - anchorInset, visible.top(), 24, 24};
    } else {
        spot = *anchor;
        const double cx = spot.x + spot.width / 2, cy = spot.y + spot.height / 2;
        bool found = false;
        for (const auto& screen : screens) {
            // Tested against the whole frame, not the visible part, so an icon in a bar outside
            // the visible part still finds its screen.
            if (screen.frame.contains(cx, cy)) {
                visible = screen.visible;
                found = true;
                break;
            }
        }
        if (!found) {
            if (const auto main = mainIndex(screens)) visible = screens[*main].visible;
        }
    }
    double x = spot.x + spot.width / 2 - size.width / 2;
    // Two steps, as std::clamp is undefined once the low bound passes the high one, which happens
    // for a notice wider than the visible area less 16.
    x = std::max(x, visible.x + edge);
    x = std::min(x, visible.right() - size.width - edge);  // the right bound wins
    // Below the icon, or above it in a bar at the bottom, as the panel.
    return PanelRect{x, PanelPlacement::hangingY(visible, spot, gap, size.height), size.width, size.height};
}

PanelRect topRight(const NoticeSize& size, const std::vector<PanelScreen>& screens,
                   std::optional<std::size_t> under, const std::vector<PanelRect>& avoid) {
    PanelRect visible = kFallback;
    if (under && *under < screens.size()) {
        visible = screens[*under].visible;
    } else if (const auto main = mainIndex(screens)) {
        visible = screens[*main].visible;
    }
    const PanelRect cornerSpot{visible.right() - size.width - corner, visible.top() - size.height - corner,
                               size.width, size.height};
    // Strict comparisons: rectangles that only share an edge don't overlap.
    const auto overlaps = [](const PanelRect& a, const PanelRect& b) {
        return a.x < b.right() && b.x < a.right() && a.y < b.top() && b.y < a.top();
    };
    const auto free = [&](const PanelRect& r) {
        if (r.x < visible.x || r.right() > visible.right() || r.y < visible.y || r.top() > visible.top())
            return false;
        return std::none_of(avoid.begin(), avoid.end(), [&](const PanelRect& a) { return overlaps(r, a); });
    };
    if (free(cornerSpot)) return cornerSpot;
    // Below whatever is in the way in the corner's column, then to its left.
    std::vector<PanelRect> spots;
    PanelRect below = cornerSpot;
    // Passes repeat until nothing is hit, since a drop past one surface can land on another
    // checked earlier; each hit lowers y, so the loop ends. With a height of 60 and a visible top
    // of 900 the corner's y is 824; a surface from 500 to 890 in that column sends it to 500 - 16
    // - 60 = 424.
    for (bool moved = true; moved;) {
        moved = false;
        for (const PanelRect& a : avoid) {
            if (overlaps(below, a)) {
                below.y = a.y - corner - size.height;
                moved = true;
            }
        }
        if (below.y < visible.y) break;
    }
    spots.push_back(below);
    // Each of these spots clears its own surface by 16 but may hit another, so free() tests them
    // too, after the one below.
    for (const PanelRect& a : avoid) {
        if (overlaps(cornerSpot, a)) spots.push_back(PanelRect{a.x - corner - size.width, cornerSpot.y, size.width, size.height});
    }
    for (const PanelRect& spot : spots) {
        if (free(spot)) return spot;
    }
    return cornerSpot;
}

PanelRect place(const NoticeOrigin& origin, const NoticeSize& size, const std::vector<PanelScreen>& screens,
                std::optional<std::size_t> under) {
    if (origin.kind == NoticeOrigin::Kind::topRight) return topRight(size, screens, under, origin.avoid);
    return anchored(size, origin.anchor, screens);
}

}  // namespace morvane::NoticePlacement
