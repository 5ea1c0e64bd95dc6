// The palette values. Every colour is sRGB with 8-bit components; the
// opacity is 1 unless given.

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {
namespace {

constexpr ThemeColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, double opacity = 1.0) {
    return ThemeColor{r, g, b, opacity, ColorSpace::srgb};
}

// The blooms share their geometry in both variants; only the colours differ.
constexpr DeskColors desk(ThemeColor base, ThemeColor c1, ThemeColor c2, ThemeColor c3) {
    // Centres and reaches are fractions of the area, so the blooms scale with it; the third is
    // centred on the bottom edge (y = 1.0).
    return DeskColors{base,
                      {{
                          {c1, {0.15, 0.1}, 0.7, 0.9},
                          {c2, {0.9, 0.2}, 0.6, 0.8},
                          {c3, {0.6, 1.0}, 0.8, 0.9},
                      }}};
}

Palette makeLight() {
    // A colour not assigned here keeps ThemeColor's default, opaque black, so a new Palette field
    // needs a line in both makeLight and makeDark.
    Palette p;
    p.float_ = rgb(252, 250, 248, 0.84);
    p.surface = rgb(255, 255, 255, 0.8);
    p.solid = rgb(253, 252, 251);
    // line, line2 and hover are one dark tone at rising or falling opacity, so they darken
    // whatever lies beneath; the dark palette does the same with white.
    p.line = rgb(42, 36, 39, 0.09);
    p.line2 = rgb(42, 36, 39, 0.15);
    p.hover = rgb(42, 36, 39, 0.05);
    // The accent's own components at low opacity, as in accentWash; a change to accent has to be
    // repeated in both by hand.
    p.selected = rgb(152, 43, 152, 0.12);
    p.selEdge = rgb(255, 255, 255, 0.6);
    p.cardEdge = rgb(255, 255, 255, 0.9);
    p.ink = rgb(30, 25, 28);
    p.ink2 = rgb(78, 68, 73);
    p.muted = rgb(102, 90, 97);
    p.accent = rgb(152, 43, 152);
    p.accentTop = rgb(176, 71, 159);
    p.accentFill = rgb(147, 42, 146);
    p.accentWash = rgb(152, 43, 152, 0.2);
    p.ok = rgb(20, 107, 73);
    p.needs = rgb(127, 82, 0);
    p.needsWash = rgb(154, 100, 0, 0.13);
    p.red = rgb(163, 18, 58);
    p.redWash = rgb(163, 18, 58, 0.1);
    p.stitch = rgb(195, 181, 166);
    p.field = rgb(255, 255, 255, 0.9);
    p.digit = rgb(63, 98, 134);
    p.solidGround = rgb(244, 239, 233);
    p.rim = rgb(255, 255, 255, 0.55);
    p.shadow = rgb(40, 20, 35, 0.32);
    p.desk = desk(rgb(232, 220, 210), rgb(245, 217, 198), rgb(217, 196, 230), rgb(185, 201, 230));
    p.isDark = false;
    return p;
}

Palette makeDark() {
    Palette p;
    p.float_ = rgb(44, 39, 43, 0.86);
    p.surface = rgb(255, 255, 255, 0.06);
    p.solid = rgb(42, 37, 40);
    p.line = rgb(255, 255, 255, 0.07);
    p.line2 = rgb(255, 255, 255, 0.13);
    p.hover = rgb(255, 255, 255, 0.05);
    p.selected = rgb(228, 153, 225, 0.16);
    p.selEdge = rgb(255, 255, 255, 0.08);
    p.cardEdge = rgb(255, 255, 255, 0.05);
    p.ink = rgb(244, 238, 241);
    p.ink2 = rgb(209, 198, 203);
    p.muted = rgb(181, 169, 175);
    p.accent = rgb(228, 153, 225);
    p.accentTop = rgb(166, 74, 164);
    p.accentFill = rgb(143, 58, 141);
    p.accentWash = rgb(228, 153, 225, 0.26);
    p.ok = rgb(92, 196, 154);
    p.needs = rgb(233, 174, 63);
    p.needsWash = rgb(233, 174, 63, 0.14);
    p.red = rgb(255, 115, 147);
    p.redWash = rgb(255, 115, 147, 0.12);
    p.stitch = rgb(100, 88, 94);
    // Black here, where the light palette uses white: fields sink below the dark surface, while
    // surface itself lightens what is under it.
    p.field = rgb(0, 0, 0, 0.22);
    p.digit = rgb(147, 182, 218);
    p.solidGround = rgb(29, 25, 28);
    p.rim = rgb(255, 255, 255, 0.14);
    p.shadow = rgb(0, 0, 0, 0.55);
    p.desk = desk(rgb(23, 20, 26), rgb(74, 44, 60), rgb(59, 42, 85), rgb(31, 44, 72));
    p.isDark = true;
    return p;
}

}  // namespace

Palette Palette::light() {
    // The static is initialised once, even when several threads arrive together; returning by
    // value keeps callers from altering it.
    static const Palette palette = makeLight();
    return palette;
}

Palette Palette::dark() {
    static const Palette palette = makeDark();
    return palette;
}

Palette Palette::forScheme(ColorScheme scheme) { return scheme == ColorScheme::dark ? dark() : light(); }

namespace NativeColors {
// The header's extern declarations give these const objects external linkage; without them each
// would be private to this file.
const NativeColor glassTint{"morvane.glassTint", rgb(233, 225, 216, 0.25), rgb(29, 25, 28, 0.3)};
// Repeats solidGround of both palettes, so the values must be changed together; the accent below
// repeats the palettes' accent likewise.
const NativeColor solidGround{"morvane.solidGround", rgb(244, 239, 233), rgb(29, 25, 28)};
// The dark ring is white in greyscale, with the level 255 held in all three components.
const NativeColor ring{"morvane.ring", rgb(42, 36, 39, 0.22), ThemeColor{255, 255, 255, 0.18, ColorSpace::greyscale}};
const NativeColor accent{"morvane.accent", rgb(152, 43, 152), rgb(228, 153, 225)};
}  // namespace NativeColors

std::vector<std::string_view> Typo::families(const FontSpec& spec) {
    const std::string_view latin = spec.design == FontDesign::monospaced ? monoFamily : sansFamily;
    // The comparison uses the numeric weights: rowStrong at 500 still gets the DemiLight face
    // ahead of the Korean family, while button at 600 skips it. The Latin face stays first in both
    // lists.
    if (spec.weight <= FontWeight::medium) return {latin, koreanLightFamily, koreanFamily};
    return {latin, koreanFamily};
}

}  // namespace morvane
