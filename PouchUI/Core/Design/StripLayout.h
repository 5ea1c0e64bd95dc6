#pragma once
// The category strip's data and its row layout. A `StripItem` describes one
// pill; the builders make the pills of the eight categories and the "all"
// pill. `StripRow` lays the pills out: measured at their ideal widths, then
// placed left to right, sharing any spare width of the row equally. The
// pill and strip widths follow from the pill's content: a plain pill is an
// icon at least `segment` wide; the chosen one also shows its name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Design/ControlMetrics.h"
#include "model/Category.h"
#include "model/Language.h"

namespace morvane {

struct StripItem {
    std::string id;
    std::string symbol;
    std::string label;
    std::int64_t number = 0;
    std::optional<std::int64_t> count;
    bool dimmed = false;

    friend bool operator==(const StripItem&, const StripItem&) = default;

    // A category's pill: its raw value, symbol, name in `language` and
    // number.
    static StripItem category(Category category, Language language, std::optional<std::int64_t> count = std::nullopt,
                              bool dimmed = false);
    // The "all" pill; `label` is the words table's text for it.
    static StripItem all(std::string label, std::optional<std::int64_t> count = std::nullopt);
};

// One subview's place: leading x, the width proposed to it, and its
// vertical centre.
struct StripSlot {
    double x = 0;
    double width = 0;
    double centreY = 0;
    friend bool operator==(const StripSlot&, const StripSlot&) = default;
};

struct StripRow {
    double spacing = 0;

    // The subviews' ideal widths plus the spacing between them.
    double naturalWidth(const std::vector<ControlSize>& ideal) const;
    // The width the row takes for a proposal (none, infinite or not a number
    // means no proposal); never less than the natural width.
    ControlSize sizeThatFits(const std::vector<ControlSize>& ideal, std::optional<double> proposedWidth) const;
    // Where each subview goes within bounds (x, y, width, height).
    std::vector<StripSlot> place(const std::vector<ControlSize>& ideal, double boundsX, double boundsY,
                                 double boundsWidth, double boundsHeight) const;
};

namespace Strip {
inline constexpr double pillHeight = 28;
inline constexpr double iconSide = 16;
inline constexpr double iconSpacing = 6;
inline constexpr double chosenLeading = 10, chosenTrailing = 12;
inline constexpr double track = 2;
inline constexpr double defaultSegment = 28;
inline constexpr double defaultGap = 2;
inline constexpr double labelSize = 12;
inline constexpr double dimmedOpacity = 0.32;

// A pill's ideal size; `labelWidth` counts only when chosen.
ControlSize pillSize(bool chosen, double labelWidth, double segment);
// The whole strip's natural width, track included: 242 for eight plain
// pills at 28 with a gap of 2, 4 for no pills.
double naturalWidth(const std::vector<ControlSize>& pills, double gap);
// The chosen item's index, none when `selected` matches no item.
std::optional<std::size_t> chosenIndex(const std::vector<StripItem>& items, const std::string& selected);
// A dimmed pill fades unless it is the chosen one.
double pillOpacity(const StripItem& item, bool chosen);
}  // namespace Strip

}  // namespace morvane
