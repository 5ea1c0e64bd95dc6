/*
 * Turns row kinds and measured text widths into panel sizes without drawing anything. The panel
 * height is built from the model's unfiltered rows, and the two horizontal fits give up optional
 * width in steps when room runs short. Text measuring comes in through the caller's functions,
 * which may be empty.
 */
#include "PouchUI/Core/ListPanel/PanelLayout.h"

#include <algorithm>

namespace morvane::PanelLayout {

double listHeight(const std::vector<PanelRow>& rows) {
    double total = listPadTop + listPadBottom;
    for (const PanelRow& r : rows) {
        switch (r.kind) {
            case PanelRow::Kind::header: total += header; break;
            case PanelRow::Kind::message: total += messageRow; break;
            default: total += row; break;
        }
    }
    return total;
}

// Titles and bodies of 16 points each add up to 59 and are raised to 64; a 30-point body gives 73.
double messageHeight(double titleHeight, double bodyHeight) {
    return std::max(messageRow, messageTop + titleHeight + messageGap + bodyHeight + messageBottom);
}

double listHeight(const std::vector<PanelRow>& rows, const std::function<double(const PanelRow&)>& message) {
    double total = listPadTop + listPadBottom;
    for (const PanelRow& r : rows) {
        switch (r.kind) {
            case PanelRow::Kind::header: total += header; break;
            case PanelRow::Kind::message: total += message ? message(r) : messageRow; break;
            default: total += row; break;
        }
    }
    return total;
}

double height(PanelModel& model, double screenMax) {
    const double band = model.pausedPurge() ? purgeBand : 0;
    if (model.items().empty() || model.pouch().setup != PouchSetup::ready) return band + emptyHeight;
    const double list = listHeight(model.browseRows(std::nullopt));
    model.selectFirst();
    const double needed = std::max(band + minHeight, band + top + list + footer);
    // The caps are applied last, so a screen lower than the minimum height still wins over it.
    return std::min(std::min(screenMax, maxHeight), needed);
}

// With room 300, cap 20 and spacing 4, a 200-point title leaves 68 for the label. A 250-point
// title leaves 18, under the 28 minimum, so the label goes.
HintFit fitReturnHint(double room, double titleNeeds, double cap, double capSpacing, double labelNeeds) {
    const double labelRoom = room - titleNeeds - hintGap - cap - capSpacing;
    if (labelRoom >= labelNeeds) return {titleNeeds, labelNeeds, cap + capSpacing + labelNeeds};
    if (labelRoom >= minHintLabel) return {titleNeeds, labelRoom, cap + capSpacing + labelRoom};
    return {std::max(0.0, std::min(titleNeeds, room - hintGap - cap)), 0, cap};
}

StripSegments strip(const std::vector<StripItem>& items, const std::string& selected, double room,
                    const LabelWidth& labelWidth) {
    const auto n = static_cast<double>(items.size());
    const auto chosen = std::find_if(items.begin(), items.end(), [&](const StripItem& i) { return i.id == selected; });
    double others = n;
    double selectedWidth = 0;
    if (chosen != items.end()) {
        others = n - 1;
        selectedWidth = (labelWidth ? labelWidth(chosen->label) : 0) + 32 + 12;
    }
    const double gaps = items.empty() ? 0 : 2 * (n - 1);
    // Nine tabs with a selected label 60 wide need 348 points at 28 each, over a room of 344, but
    // 316 at 24.
    for (const double segment : {28.0, 24.0}) {
        if (others * segment + 4 + selectedWidth + gaps <= room) return {segment, 2};
    }
    return {22, 1};
}

}  // namespace morvane::PanelLayout
