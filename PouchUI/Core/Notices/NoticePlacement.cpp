// Where the HUD, toasts and update notices go, in y-up screen points.

#include "PouchUI/Core/Notices/NoticePlacement.h"

#include <algorithm>

namespace morvane::NoticePlacement {

namespace {

const PanelRect kFallback{0, 0, 1440, 900};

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
        spot = PanelRect{visible.right() - anchorInset, visible.top(), 24, 24};
    } else {
        spot = *anchor;
        const double cx = spot.x + spot.width / 2, cy = spot.y + spot.height / 2;
        bool found = false;
        for (const auto& screen : screens) {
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
    x = std::max(x, visible.x + edge);
    x = std::min(x, visible.right() - size.width - edge);  // the right bound wins
    const double y = std::min(visible.top(), spot.y) - gap - size.height;
    return PanelRect{x, y, size.width, size.height};
}

PanelRect topRight(const NoticeSize& size, const std::vector<PanelScreen>& screens,
                   std::optional<std::size_t> under) {
    PanelRect visible = kFallback;
    if (under && *under < screens.size()) {
        visible = screens[*under].visible;
    } else if (const auto main = mainIndex(screens)) {
        visible = screens[*main].visible;
    }
    return PanelRect{visible.right() - size.width - corner, visible.top() - size.height - corner, size.width,
                     size.height};
}

PanelRect place(const NoticeOrigin& origin, const NoticeSize& size, const std::vector<PanelScreen>& screens,
                std::optional<std::size_t> under) {
    if (origin.kind == NoticeOrigin::Kind::topRight) return topRight(size, screens, under);
    return anchored(size, origin.anchor, screens);
}

}  // namespace morvane::NoticePlacement
