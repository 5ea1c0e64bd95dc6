// The controls' size formulas.

#include "PouchUI/Core/Design/ControlMetrics.h"

#include <algorithm>
#include <cmath>

namespace morvane {

ControlSize Keycaps::size(double textWidth, bool onAccent) {
    // A 6-wide text needs 16 with padding, so the minimum of 18 wins.
    return {std::max(minWidth, textWidth + 2 * padding), onAccent ? 16.0 : 18.0};
}

double Buttons::width(double titleWidth, bool spinner, double keycapWidth) {
    // A 60-wide title with spinner and an 18-wide cap gives 60 + 19 + 25 + 28 = 132.
    double row = titleWidth;
    if (spinner) row += spinnerSide + spacing;
    if (keycapWidth > 0) row += spacing + keycapWidth;
    return row + 2 * padding;
}

double Buttons::primaryShadowOpacity(bool isDark, bool dim) {
    if (dim) return 0;
    return isDark ? 0.25 : 0.4;
}

double Spinner::angle(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // One second is 1.25 turns; the whole turn is dropped, leaving 90 degrees.
    return std::fmod(seconds / period, 1.0) * 360.0;
}

ControlSize SegmentedMetrics::size(const double* textWidths, int count) {
    double width = 0;
    for (int i = 0; i < count; ++i) width += textWidths[i] + 2 * padding;
    return {width + 2 * track, height + 2 * track};
}

}  // namespace morvane
