#pragma once
// Where notices go. The HUD and the updating notice hang 6 points below
// the tray icon (or below the top of the screen, whichever is lower), or
// rise 6 points above an icon too low for that (a bar at the bottom),
// centred on it and kept 8 points inside the screen; toasts and the
// updated notice sit 16 points in from the top right corner of the screen
// under the pointer. y-up rectangles (PanelPlacement.h).

#include <cstddef>
#include <optional>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Core/Notices/NoticeWindow.h"

namespace morvane {

// Where a notice is anchored: below `anchor` (none: a spot in the tray
// area near the right end of the main screen), or the top right corner of
// the screen under the pointer.
struct NoticeOrigin {
    enum class Kind { anchored, topRight };
    Kind kind = Kind::anchored;
    std::optional<PanelRect> anchor;
    // topRight: the frames of open surfaces the notice must not cover.
    std::vector<PanelRect> avoid;

    static NoticeOrigin below(std::optional<PanelRect> anchor) { return {Kind::anchored, anchor, {}}; }
    static NoticeOrigin topRight(std::vector<PanelRect> avoid = {}) {
        return {Kind::topRight, std::nullopt, std::move(avoid)};
    }
};

namespace NoticePlacement {

inline constexpr double edge = 8;       // an anchored notice stays this far inside the screen
inline constexpr double gap = 6;        // below the anchor
inline constexpr double corner = 16;    // a top-right notice's distance from both edges
inline constexpr double anchorInset = 120;  // the stand-in anchor's distance from the right end

// The frame (y-up) of an anchored notice of `size`.
PanelRect anchored(const NoticeSize& size, const std::optional<PanelRect>& anchor,
                   const std::vector<PanelScreen>& screens);

// The frame (y-up) of a top-right notice on the screen `under` (an index
// into `screens`; none: the main screen; no screens: 1440 × 900). When that
// spot would cover one of `avoid`, the notice goes below the surfaces in
// its way, else to their left, at the first spot on the screen that covers
// none; when there is none it keeps the corner.
PanelRect topRight(const NoticeSize& size, const std::vector<PanelScreen>& screens,
                   std::optional<std::size_t> under, const std::vector<PanelRect>& avoid = {});

PanelRect place(const NoticeOrigin& origin, const NoticeSize& size, const std::vector<PanelScreen>& screens,
                std::optional<std::size_t> under);

}  // namespace NoticePlacement
}  // namespace morvane
