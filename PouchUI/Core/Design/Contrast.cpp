#include "PouchUI/Core/Design/Contrast.h"

#include <algorithm>
#include <cmath>

namespace morvane {
namespace {

double linear(std::uint8_t component) {
    const double c = component / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::uint8_t mix(std::uint8_t top, std::uint8_t bottom, double opacity) {
    return static_cast<std::uint8_t>(std::lround(top * opacity + bottom * (1 - opacity)));
}

}  // namespace

double relativeLuminance(const ThemeColor& color) {
    return 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b);
}

double contrastRatio(const ThemeColor& a, const ThemeColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ThemeColor over(const ThemeColor& top, const ThemeColor& bottom) {
    const double a = std::clamp(top.opacity, 0.0, 1.0);
    return ThemeColor{mix(top.r, bottom.r, a), mix(top.g, bottom.g, a), mix(top.b, bottom.b, a), 1.0};
}

ThemeColor quietInk(const ThemeColor& ink, const std::vector<ThemeColor>& grounds, double least) {
    const ThemeColor solid = withOpacity(ink, 1.0);
    if (grounds.empty()) return solid;
    const auto reads = [&](const ThemeColor& c) {
        return std::all_of(grounds.begin(), grounds.end(),
                           [&](const ThemeColor& g) { return contrastRatio(c, withOpacity(g, 1.0)) >= least; });
    };
    if (!reads(solid)) return solid;
    // The most of the first ground mixed in at which the line still reads,
    // found by halving the share 16 times (to within 1/65536). Rounding
    // each channel of that mix can cost the last bit of contrast, so the
    // result is checked once more and the ink kept whole if it fails.
    const ThemeColor toward = withOpacity(grounds.front(), 1.0);
    double low = 0, high = 1;  // `low` reads
    for (int i = 0; i < 16; ++i) {
        const double mid = (low + high) / 2;
        if (reads(over(withOpacity(toward, mid), solid))) low = mid;
        else high = mid;
    }
    const ThemeColor quiet = over(withOpacity(toward, low), solid);
    return reads(quiet) ? quiet : solid;
}

ThemeColor glassBacking(ColorScheme scheme) {
    ThemeColor backing = NativeColors::solidGround.resolve(scheme);
    backing.opacity = glassBackingOpacity;
    return backing;
}

ThemeColor glassGround(ColorScheme scheme, const ThemeColor& desktop) {
    return over(NativeColors::glassTint.resolve(scheme), over(glassBacking(scheme), desktop));
}

}  // namespace morvane
