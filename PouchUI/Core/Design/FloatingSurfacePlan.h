#pragma once
// What stands behind a floating surface, the desk behind snapshot scenes and
// the pictured tray strip, as plain data the Qt part paints. Each surface
// kind gets its own stack of layers: nothing over glass (the window's own
// translucent backing shows), an opaque fill with an inner edge when solid,
// and the full drawing with rim light and two shadows in a picture. Every
// edge line lies inside the shape; only the snapshot shadows reach out.

#include <optional>
#include <string_view>
#include <vector>

#include "PouchUI/Core/Design/Theme.h"
#include "model/Language.h"

namespace morvane {

struct SurfaceShadow {
    ThemeColor color;
    double blur = 0;     // radius in points
    double offsetY = 0;  // points down
};

// From the bottom up: shadows, then the fill, the inner edge and the rim.
struct SurfaceLayers {
    std::vector<SurfaceShadow> shadows;  // the far shadow first
    std::optional<ThemeColor> fill;
    std::optional<ThemeColor> edge;  // an inner border of the shape
    double edgeWidth = 0;
    // A stroke along the shape inset by half a point, fading from `rim` at
    // the top to clear at `rimFade` of the height.
    std::optional<ThemeColor> rim;
    double rimWidth = 0;
    double rimFade = 0;

    // How far the drawing reaches outside the shape on each side.
    double outsetTop() const;
    double outsetBottom() const;
    double outsetSides() const;
};

SurfaceLayers floatingSurfaceLayers(SurfaceMode mode, const Palette& palette);

// One soft glow of the desk in a w × h area: its centre, the radius of the
// circle drawn before the vertical squeeze, and the squeeze itself (the y
// scale divides by at least 1, so a zero-width desk still draws).
struct BloomEllipse {
    double centreX = 0, centreY = 0;
    double radius = 0;
    double yScale = 1;
    ThemeColor color;
};

BloomEllipse deskBloomEllipse(const DeskBloom& bloom, double width, double height);

// The tray strip pictured in snapshot scenes.
namespace TrayStrip {
inline constexpr double height = 26;
inline constexpr double edgePadding = 14;
inline constexpr double spacing = 16;
inline constexpr double glyphWidth = 20, glyphHeight = 16;
inline constexpr double glyphPadX = 6, glyphPadY = 2;
inline constexpr double glyphRadius = 5;
inline constexpr double fontSize = 13;
inline constexpr double dotSide = 5, dotShiftX = -0.3, dotShiftY = 0.7;

ThemeColor foreground(const Palette& palette);
ThemeColor ground(const Palette& palette);
// The highlight behind the glyph of an open status item; none when closed.
std::optional<ThemeColor> glyphHighlight(const Palette& palette, bool open);
// The fixed sample time of the clock, in the strip's language.
std::string_view clockText(Language language);
}  // namespace TrayStrip

}  // namespace morvane
