// The dial's clamp and wedge angles.

#include "PouchUI/Core/Design/DrainRing.h"

#include <algorithm>
#include <cmath>

namespace morvane::DrainRing {

double shownFraction(double fraction) {
    if (std::isnan(fraction)) return 1;
    return std::max(0.0, std::min(fraction, 1.0));
}

Arc wedge(double fraction) { return Arc{-90, shownFraction(fraction) * 360}; }

}  // namespace morvane::DrainRing
