// The steps of a fade-in; see FadeIn.h.

#include "PouchUI/Core/FloatingPanels/FadeIn.h"

#include <algorithm>

namespace morvane {

double FadeIn::first() const { return seconds_ <= frame ? 1.0 : frame / seconds_; }

double FadeIn::next(double sinceFirst, double shown) const {
    if (seconds_ <= frame) return 1.0;
    const double step = frame / seconds_;
    const double byTime = (frame + std::max(sinceFirst, 0.0)) / seconds_;
    const double alpha = std::min(byTime, shown + mostStepsAFrame * step);
    // The last step lands on 1 exactly, never a hair short of it.
    if (alpha >= 1.0 - step / 100) return 1.0;
    return std::max(alpha, shown);
}

}  // namespace morvane
