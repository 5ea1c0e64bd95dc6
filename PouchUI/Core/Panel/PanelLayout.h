#pragma once
// The list panel's geometry in points: fixed measures, the list and panel
// heights, and the width of the strip's tab segments.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PouchUI/Core/Panel/PanelModel.h"

namespace morvane::PanelLayout {

inline constexpr double width = 360;
inline constexpr double radius = 16;
inline constexpr double pad = 8;
inline constexpr double search = 36;
inline constexpr double searchRadius = 8;
inline constexpr double gap = 6;
inline constexpr double stripTrack = 32;
inline constexpr double row = 32;
inline constexpr double rowInset = 8;
inline constexpr double header = 24;
inline constexpr double footer = 40;
inline constexpr double iconX = 20;
inline constexpr double nameX = 40;
inline constexpr double factRight = 340;
inline constexpr double factMax = 120;
inline constexpr double minHeight = 240;
inline constexpr double maxHeight = 600;
inline constexpr double listPadTop = 2;
inline constexpr double listPadBottom = 6;
inline constexpr double messageRow = 64;
inline constexpr double purgeBand = 128;
inline constexpr double purgeSeal = 22;
inline constexpr double top = pad + search + gap + stripTrack + pad;  // 90
inline constexpr double stripRoom = width - 2 * pad;                  // 344
// The panel's height while the pouch is empty or not set up.
inline constexpr double emptyHeight = 280;

// The list part's height for these rows.
double listHeight(const std::vector<PanelRow>& rows);

// The whole panel's height: follows the pouch as the All tab shows it with
// an empty search, never the current tab or query, so it holds still while
// the user types. Leaves tab and query alone and selects the first row.
double height(PanelModel& model, double screenMax);

// The width of a tab label in the strip's label font, rounded up to a whole
// point; the drawing layer supplies it.
using LabelWidth = std::function<double(std::string_view)>;

struct StripSegments {
    double segment = 28;
    double gap = 2;
    friend bool operator==(const StripSegments&, const StripSegments&) = default;
};

// The width of an unselected tab segment and the space between segments.
StripSegments strip(const std::vector<StripItem>& items, const std::string& selected, double room,
                    const LabelWidth& labelWidth);

}  // namespace morvane::PanelLayout
