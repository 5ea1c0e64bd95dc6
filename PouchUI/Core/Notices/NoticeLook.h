#pragma once
// The look notices share inside the surfaces (the list panel's bands, the
// card's problems): a tone that says how urgent a notice is, a round seal
// with a symbol in a dashed ring, and a rounded background that glows
// from where the seal sits. Plain values here; the Qt part paints them.

#include <optional>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

enum class NoticeTone { needs, blocked, ok, info };

struct ToneColors {
    ThemeColor ink;    // the symbol, a strong border
    ThemeColor wash;   // the seal's fill
    ThemeColor bloom;  // the surface's glow
    ThemeColor hair;   // a thin border
    ThemeColor ring;   // the seal's ring
    friend bool operator==(const ToneColors&, const ToneColors&) = default;
};

ToneColors toneColors(NoticeTone tone, const Palette& palette);

// The accessibility settings the notice look follows.
struct NoticeAccess {
    bool increaseContrast = false;
    bool reduceTransparency = false;
};

// The seal: a disc of `size` in the wash, the symbol in the ink at
// `iconSize`, and a ring `outer(size)` wide around it (overhanging by 3
// on each side), dashed in 24 dashes and 24 gaps in the ring colour, or
// solid in the ink with more contrast.
struct NoticeSealPlan {
    double size = 0;
    double iconSize = 0;
    double outer = 0;
    ThemeColor wash;
    ThemeColor ink;
    ThemeColor ringColor;
    double ringWidth = 1;
    std::optional<double> dash;  // the length of each dash and gap; none when solid
};

namespace NoticeSeal {
constexpr double outer(double size) { return size + 6; }
}  // namespace NoticeSeal

NoticeSealPlan noticeSealPlan(NoticeTone tone, const Palette& palette, const NoticeAccess& access, double size,
                              double iconSize);

// The surface behind a notice of w × h: the base, the glow and the border
// of one rounded shape.
struct NoticeSurfacePlan {
    double radius = 0;
    std::optional<ThemeColor> base;  // none: clear
    // The glow: a radial gradient from the bloom to the same colour at
    // opacity 0, centred at a unit point of the area, reaching `reach`.
    std::optional<ThemeColor> glow;
    UnitPoint glowCentre;
    double reach = 0;
    ThemeColor border;
    double borderWidth = 0.5;
};

// `sealX` and `sealY` are the seal's centre from the content's left and
// top (no `sealY`: the vertical middle). The base is the palette's solid
// colour when the surface is solid, transparency is reduced or contrast
// increased; else `fill`, or clear.
NoticeSurfacePlan noticeSurfacePlan(NoticeTone tone, const Palette& palette, SurfaceMode mode,
                                    const NoticeAccess& access, double radius, double sealX,
                                    std::optional<double> sealY, std::optional<ThemeColor> fill, double width,
                                    double height);

}  // namespace morvane
