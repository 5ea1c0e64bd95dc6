// The layer stacks and the desk and strip numbers.

#include "PouchUI/Core/Design/FloatingSurfacePlan.h"

#include <algorithm>

namespace morvane {
namespace {

// Multiplies the opacity the colour already has, so a shadow at 0.5 scaled by 0.35 ends at 0.175.
ThemeColor scaled(ThemeColor color, double factor) {
    color.opacity *= factor;
    return color;
}

}  // namespace

double SurfaceLayers::outsetTop() const {
    double out = 0;
    // A shadow moved down reaches less far above the shape: blur 26 with offset 16 gives 10 here,
    // 42 below and 26 at the sides. Starting from 0 keeps the result from going negative when the
    // offset exceeds the blur.
    for (const SurfaceShadow& s : shadows) out = std::max(out, s.blur - s.offsetY);
    return out;
}

double SurfaceLayers::outsetBottom() const {
    double out = 0;
    for (const SurfaceShadow& s : shadows) out = std::max(out, s.blur + s.offsetY);
    return out;
}

double SurfaceLayers::outsetSides() const {
    double out = 0;
    for (const SurfaceShadow& s : shadows) out = std::max(out, s.blur);
    return out;
}

SurfaceLayers floatingSurfaceLayers(SurfaceMode mode, const Palette& palette) {
    SurfaceLayers layers;
    switch (mode) {
    // Leaves every layer unset, so nothing is painted and all three outsets are 0.
    case SurfaceMode::glass: break;
    case SurfaceMode::solid:
        layers.fill = palette.solidGround;
        layers.edge = palette.line2;
        layers.edgeWidth = 1;
        break;
    case SurfaceMode::snapshot:
        // The far shadow comes first so that the tighter, fainter one is painted over it.
        layers.shadows = {{palette.shadow, 26, 16}, {scaled(palette.shadow, 0.35), 3, 2}};
        layers.fill = palette.float_;
        layers.edge = ThemeColor{0, 0, 0, palette.isDark ? 0.5 : 0.14};
        layers.edgeWidth = 0.5;
        layers.rim = palette.rim;
        layers.rimWidth = 1;
        layers.rimFade = 0.12;
        break;
    }
    return layers;
}

BloomEllipse deskBloomEllipse(const DeskBloom& bloom, double width, double height) {
    BloomEllipse e;
    e.centreX = bloom.centre.x * width;
    e.centreY = bloom.centre.y * height;
    e.radius = 0.6 * bloom.reachX * width;
    // The squeeze turns the horizontal radius into the vertical one. With reaches 0.5 and 0.3 on a
    // 1000 × 500 desk, the radius is 300 and the scale 150 / 500 = 0.3, so the glow is 90 tall
    // from its centre.
    e.yScale = (bloom.reachY * height) / std::max(bloom.reachX * width, 1.0);
    e.color = bloom.color;
    return e;
}

namespace TrayStrip {

ThemeColor foreground(const Palette& palette) {
    return palette.isDark ? ThemeColor{243, 238, 241} : ThemeColor{29, 26, 28};
}

ThemeColor ground(const Palette& palette) {
    return palette.isDark ? ThemeColor{20, 16, 20, 0.42} : ThemeColor{255, 255, 255, 0.32};
}

std::optional<ThemeColor> glyphHighlight(const Palette& palette, bool open) {
    if (!open) return std::nullopt;
    return palette.isDark ? withOpacity(ThemeColor{255, 255, 255}, 0.16) : withOpacity(ThemeColor{0, 0, 0}, 0.12);
}

std::string_view clockText(Language language) {
    // Any language but Korean gets the English text. Both are string literals, so the returned
    // view stays valid.
    return language == Language::ko ? "10월 20일 (화) 오전 9:41" : "Tue 20 Oct 9:41";
}

}  // namespace TrayStrip
}  // namespace morvane
