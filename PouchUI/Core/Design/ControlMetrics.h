#pragma once
// Sizes and rules of the small controls (key caps, the two buttons, the
// tick, the hairline, the segmented control), measured from their content
// so that the Qt widgets and the tests agree. Text widths come from the
// painter's font metrics; everything else is fixed here.

namespace morvane {

struct ControlSize {
    double width = 0, height = 0;
    friend bool operator==(const ControlSize&, const ControlSize&) = default;
};

namespace Keycaps {
inline constexpr double fontSize = 10.5;
inline constexpr double padding = 5;
inline constexpr double minWidth = 18;
inline constexpr double radius = 5;
// An empty cap is still 18 wide; 16 high on an accent capsule, else 18.
ControlSize size(double textWidth, bool onAccent);
}  // namespace Keycaps

namespace Buttons {
inline constexpr double height = 28;
inline constexpr double padding = 14;
inline constexpr double spacing = 7;
inline constexpr double spinnerSide = 12;
inline constexpr double dimOpacity = 0.42;
// The row of [spinner] title [key cap] with the side padding.
double width(double titleWidth, bool spinner, double keycapWidth);
// A primary button that is dim or busy ignores a click.
constexpr bool acceptsClick(bool dim, bool busy) { return !dim && !busy; }
// The accent shadow's opacity (none while dim).
double primaryShadowOpacity(bool isDark, bool dim);
}  // namespace Buttons

// The busy spinner: an arc from 0.1 to 0.8 of the circle, turning once
// every 0.8 seconds.
namespace Spinner {
inline constexpr double trimFrom = 0.1, trimTo = 0.8;
inline constexpr double lineWidth = 1.6;
inline constexpr double period = 0.8;
// The rotation in degrees after `seconds` of spinning.
double angle(double seconds);
}  // namespace Spinner

namespace Ticks {
inline constexpr double side = 14;
inline constexpr double radius = 4;
inline constexpr double checkSize = 8.5;
}  // namespace Ticks

namespace Hairlines {
inline constexpr double thickness = 0.5;
}

namespace SegmentedMetrics {
inline constexpr double fontSize = 12;
inline constexpr double padding = 11;
inline constexpr double height = 24;
inline constexpr double track = 2;  // the track around the row
inline constexpr double focusGap = 2, focusWidth = 2;
// The whole control for segments of the given text widths.
ControlSize size(const double* textWidths, int count);
}  // namespace SegmentedMetrics

}  // namespace morvane
