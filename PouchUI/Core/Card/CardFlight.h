#pragma once
// The card's flight into the tray icon, as numbers: the card folds to its
// header (56 high, same width), becomes a 28-point disc 16 right and 14 up
// from the folded card's bottom-left corner, then flies along a quadratic
// Bézier curve whose control point sits 40 right of the middle and 60 above
// the higher end, shrinking to 18 points and fading to alpha 0.6 as it goes.
// Progress is eased (e = t²). All rectangles are y-up.

#include "PouchUI/Core/Card/CardWindow.h"

namespace morvane {

struct CardPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const CardPoint&, const CardPoint&) = default;
};

// One frame of the flight.
struct FlightFrame {
    CardRect frame;
    double radius = 0;
    double alpha = 1;
};

namespace CardFlight {
inline constexpr double foldDuration = 0.16;
inline constexpr double foldedHeight = 56;
inline constexpr double discSize = 28;
inline constexpr double discInsetX = 16;
inline constexpr double discInsetY = 14;
inline constexpr double duration = 0.28;
inline constexpr double framesPerSecond = 60;
inline constexpr double endSize = 18;
inline constexpr double endAlpha = 0.6;
inline constexpr double controlRight = 40;
inline constexpr double controlAbove = 60;
inline constexpr double fadeDuration = 0.12;

// The card folded to its header: same left edge, top and width.
CardRect folded(const CardRect& card);
// The disc the folded card becomes.
CardRect disc(const CardRect& folded);
CardPoint centre(const CardRect& rect);
// The curve's control point for the two ends.
CardPoint control(CardPoint from, CardPoint to);
// The frame at progress t (0 … 1, clamped) from the disc's centre to the
// glyph's centre.
FlightFrame at(double t, CardPoint from, CardPoint to);
}  // namespace CardFlight

}  // namespace morvane
