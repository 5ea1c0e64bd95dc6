#pragma once
// The list panel's geometry in points: fixed measures, the list and panel
// heights, and the width of the strip's tab segments.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelModel.h"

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
inline constexpr double messageRow = 64;  // at least; a longer text makes it taller
inline constexpr double messageTop = 14;   // above the message's first line
inline constexpr double messageGap = 3;    // between its title and its body
inline constexpr double messageBottom = 10;
inline constexpr int messageLines = 2;     // each of its texts at most
inline constexpr double purgeBand = 128;
inline constexpr double purgeSeal = 22;
inline constexpr double top = pad + search + gap + stripTrack + pad;  // 90
inline constexpr double stripRoom = width - 2 * pad;                  // 344
// The panel's height while the pouch is empty or not set up.
inline constexpr double emptyHeight = 280;

// The list part's height for these rows.
double listHeight(const std::vector<PanelRow>& rows);
// A message row's height for its title's and body's laid-out heights
// (each at most messageLines lines): both texts, their margins, and never
// less than messageRow.
double messageHeight(double titleHeight, double bodyHeight);
// The list's height with each message row as `message` measures it.
double listHeight(const std::vector<PanelRow>& rows, const std::function<double(const PanelRow&)>& message);

// The whole panel's height: follows the pouch as the All tab shows it with
// an empty search, never the current tab or query, so it holds still while
// the user types. Leaves tab and query alone and selects the first row.
double height(PanelModel& model, double screenMax);

// The width of a tab label in the strip's label font, rounded up to a whole
// point; the drawing layer supplies it.
using LabelWidth = std::function<double(std::string_view)>;

// The selected row's Return hint beside its title: the title gets the room
// it needs first; the hint's label is cut (with "…") to what is left, down
// to minHintLabel, and below that the hint is the key cap alone. Widths in
// points; `room` runs from the title's left edge to the row's content edge.
inline constexpr double minHintLabel = 28;
inline constexpr double hintGap = 8;  // between the title and the hint
struct HintFit {
    double title = 0;  // the title's width
    double label = 0;  // the label's width; 0: the cap alone
    double hint = 0;   // the whole hint's width
    friend bool operator==(const HintFit&, const HintFit&) = default;
};
HintFit fitReturnHint(double room, double titleNeeds, double cap, double capSpacing, double labelNeeds);

struct StripSegments {
    double segment = 28;
    double gap = 2;
    friend bool operator==(const StripSegments&, const StripSegments&) = default;
};

// The width of an unselected tab segment and the space between segments.
StripSegments strip(const std::vector<StripItem>& items, const std::string& selected, double room,
                    const LabelWidth& labelWidth);

}  // namespace morvane::PanelLayout
