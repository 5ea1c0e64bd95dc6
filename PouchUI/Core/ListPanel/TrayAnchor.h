#pragma once
// What the panel and the notices hang from on Linux, best first: the tray
// icon's rectangle when the tray tells it; the point the tray's last
// activation of the icon carried (a StatusNotifierItem host passes the
// click's place); the pointer, where it can be trusted; else the corner of
// the screen where the desktop's own panel, and with it the tray, most
// likely is. On a Wayland session the pointer an XWayland client sees is
// where it was when it last crossed one of our windows, so it is not used
// there. Rectangles are y-up, as in PanelPlacement.

#include <optional>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"

namespace morvane {

namespace TrayAnchor {

struct Facts {
    std::optional<PanelRect> icon;
    // A 1 × 1 rectangle at the point of the last activation.
    std::optional<PanelRect> activation;
    // A 1 × 1 rectangle at the pointer; none where it can't be trusted.
    std::optional<PanelRect> pointer;
    std::vector<PanelScreen> screens;
};

PanelRect choose(const Facts& facts);

// The tray's corner of a screen: at the far end of the edge the desktop's
// panel takes from the visible frame (the widest strip the frame leaves
// out: the right end of a top or bottom bar, the bottom of a side bar); the
// top right corner when no edge is taken. The rectangle covers the bar's
// strip there (at least one point deep), so the list panel hangs below a
// top bar and rises above a bottom one.
PanelRect corner(const PanelScreen& screen);

}  // namespace TrayAnchor

}  // namespace morvane
