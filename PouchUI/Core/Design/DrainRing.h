#pragma once
// The small dial: a thin ring with a solid wedge inside it, measured
// clockwise from twelve o'clock, that drains back to twelve as its
// fraction falls. Any fraction draws: above 1 is a full disc, below 0 the
// ring alone, and a fraction that is not a number a full disc.

namespace morvane::DrainRing {

inline constexpr double defaultSize = 11;
inline constexpr double ringWidth = 1.5;

// The fraction the wedge shows, from 0 to 1.
double shownFraction(double fraction);

// The wedge's arc in degrees on screen (y down, clockwise positive): it
// starts at twelve o'clock (−90) and sweeps `fraction` × 360 clockwise.
struct Arc {
    double startDegrees = -90;
    double sweepDegrees = 0;
};
Arc wedge(double fraction);

}  // namespace morvane::DrainRing
