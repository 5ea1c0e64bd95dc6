// Strip items, the row layout and the strip's widths.

#include "PouchUI/Core/Design/StripLayout.h"

#include <algorithm>
#include <cmath>

#include "PouchUI/Core/Design/Icons.h"

namespace morvane {

// The id is the category's raw value, which is what chosenIndex compares with the selection.
StripItem StripItem::category(Category category, Language language, std::optional<std::int64_t> count, bool dimmed) {
    const LocalizedText name = categoryName(category);
    return StripItem{std::string(toString(category)),
                     std::string(Icons::category(category)),
                     language == Language::ko ? name.ko : name.en,
                     categoryNumber(category),
                     count,
                     dimmed};
}

StripItem StripItem::all(std::string label, std::optional<std::int64_t> count) {
    return StripItem{"all", std::string(Icons::all), std::move(label), 0, count, false};
}

double StripRow::naturalWidth(const std::vector<ControlSize>& ideal) const {
    double sum = 0;
    for (const ControlSize& s : ideal) sum += s.width;
    // One gap fewer than pills: eight pills of 28 with spacing 2 give 224 + 14 = 238. The guard
    // matters for an empty row, where the unsigned size() - 1 would wrap to a huge number.
    if (ideal.size() >= 2) sum += spacing * static_cast<double>(ideal.size() - 1);
    return sum;
}

ControlSize StripRow::sizeThatFits(const std::vector<ControlSize>& ideal, std::optional<double> proposedWidth) const {
    const double natural = naturalWidth(ideal);
    double width = natural;
    // A proposal narrower than the natural width is ignored, so the row never shrinks its pills.
    if (proposedWidth && std::isfinite(*proposedWidth) && *proposedWidth > natural) width = *proposedWidth;
    double height = 0;
    for (const ControlSize& s : ideal) height = std::max(height, s.height);
    return {width, height};
}

std::vector<StripSlot> StripRow::place(const std::vector<ControlSize>& ideal, double boundsX, double boundsY,
                                       double boundsWidth, double boundsHeight) const {
    std::vector<StripSlot> out;
    // Returning here also keeps the division by ideal.size() below from dividing by zero.
    if (ideal.empty()) return out;
    const double natural = naturalWidth(ideal);
    // Bounds of 258 around a natural 238 leave 20, so each of eight pills gains 2.5. In bounds too
    // narrow, extra is 0 and the row runs past the right edge.
    const double extra = std::max(0.0, (boundsWidth - natural) / static_cast<double>(ideal.size()));
    double x = boundsX;
    const double centreY = boundsY + boundsHeight / 2;
    for (const ControlSize& s : ideal) {
        out.push_back({x, s.width + extra, centreY});
        x += s.width + extra + spacing;
    }
    return out;
}

namespace Strip {

ControlSize pillSize(bool chosen, double labelWidth, double segment) {
    // A chosen pill with a label of 40 needs 10 + 16 + 6 + 40 + 12 = 84; a plain one needs 16,
    // which a segment of 28 then widens to 28.
    const double content = chosen ? chosenLeading + iconSide + iconSpacing + labelWidth + chosenTrailing : iconSide;
    return {std::max(segment, content), pillHeight};
}

double naturalWidth(const std::vector<ControlSize>& pills, double gap) {
    return StripRow{gap}.naturalWidth(pills) + 2 * track;
}

std::optional<std::size_t> chosenIndex(const std::vector<StripItem>& items, const std::string& selected) {
    // With duplicate ids the first match wins.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == selected) return i;
    return std::nullopt;
}

double pillOpacity(const StripItem& item, bool chosen) { return item.dimmed && !chosen ? dimmedOpacity : 1.0; }

}  // namespace Strip
}  // namespace morvane
