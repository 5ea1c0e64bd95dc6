/*
 * Takes the first known rectangle, else works one out from the widest strip between a screen's
 * full and visible frames.
 */
#include "PouchUI/Core/ListPanel/TrayAnchor.h"

#include <algorithm>

namespace morvane::TrayAnchor {

namespace {
constexpr double kIcon = 24;  // the width of one tray icon
}

PanelRect corner(const PanelScreen& screen) {
    const PanelRect& f = screen.frame;
    const PanelRect& v = screen.visible;
    // y-up: the top strip lies above the visible frame.
    const double top = f.top() - v.top();
    const double bottom = v.y - f.y;
    const double left = v.x - f.x;
    const double right = f.right() - v.right();
    const double widest = std::max({top, bottom, left, right});
    // Ties go to the top, then the bottom, then the left. A 1440 × 900 frame with 875 visible from
    // y 0 has top 25 and gives {1416, 875, 24, 25}.
    if (widest <= 0 || widest == top) return PanelRect{v.right() - kIcon, v.top(), kIcon, std::max(top, 1.0)};
    if (widest == bottom) return PanelRect{v.right() - kIcon, f.y, kIcon, bottom};
    if (widest == left) return PanelRect{f.x, v.y, left, kIcon};
    return PanelRect{v.right(), v.y, right, kIcon};
}

PanelRect choose(const Facts& facts) {
    if (facts.icon) return *facts.icon;
    if (facts.activation) return *facts.activation;
    if (facts.pointer) return *facts.pointer;
    for (const PanelScreen& screen : facts.screens)
        if (screen.main) return corner(screen);
    if (!facts.screens.empty()) return corner(facts.screens.front());
    return corner(PanelScreen{{0, 0, 1440, 900}, {0, 0, 1440, 900}, true});
}

}  // namespace morvane::TrayAnchor
