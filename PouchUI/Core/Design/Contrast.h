#pragma once
// How readable a text colour is on a ground: the relative luminance and
// contrast ratio of sRGB colours (body text wants 4.5:1 or more), and
// the colour a translucent layer gives over what is behind it. The glass
// of a floating window is painted by us on X11 (no desktop blurs it), so
// it has to be nearly opaque to stay readable over any desktop: its
// backing is the solid ground at `glassBackingOpacity`, and the tint goes
// over that.

#include <vector>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

inline constexpr double bodyTextContrast = 4.5;
inline constexpr double glassBackingOpacity = 0.9;
// A quieter line still reads as body text: what antialiasing takes off
// thin strokes stays above 4.5:1.
inline constexpr double quietTextContrast = 5.5;

// 0 for black to 1 for white; the opacity is ignored.
double relativeLuminance(const ThemeColor& color);
// (lighter + 0.05) ÷ (darker + 0.05): 1 to 21, the same either way round.
double contrastRatio(const ThemeColor& a, const ThemeColor& b);
// `top` at its opacity over an opaque `bottom`; the result is opaque.
ThemeColor over(const ThemeColor& top, const ThemeColor& bottom);

// A quieter ink for secondary lines: `ink` taken toward the first ground
// only as far as it keeps `least` against every one of `grounds` (a
// toolkit's menu may paint on either of two); `ink` itself where it reads
// below that already. Opaque.
ThemeColor quietInk(const ThemeColor& ink, const std::vector<ThemeColor>& grounds, double least = quietTextContrast);

// What a glass-mode window paints under the tint: the solid ground of the
// scheme, slightly translucent.
ThemeColor glassBacking(ColorScheme scheme);
// The ground a glass-mode surface shows over an opaque desktop colour.
ThemeColor glassGround(ColorScheme scheme, const ThemeColor& desktop);

}  // namespace morvane
