#pragma once
// The shared look of every surface: the two palettes, the four native
// colours of the window backings, the nine text styles and the seven
// animation durations. Plain constants, built once and never changed; the
// Qt part turns them into QColor and QFont.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morvane {

enum class ColorScheme { light, dark };

// The kind of window surface a view is drawn on. `solid` stands in for the
// glass when the user asks for more contrast or less transparency;
// `snapshot` is an offscreen render that paints its own fill and shadows.
enum class SurfaceMode { glass, solid, snapshot };

enum class ColorSpace { srgb, greyscale };

// One colour: three 8-bit components (each is the number ÷ 255) and an
// opacity. A greyscale colour keeps its white level in all three components.
struct ThemeColor {
    std::uint8_t r = 0, g = 0, b = 0;
    double opacity = 1.0;
    ColorSpace space = ColorSpace::srgb;

    friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

// The colour at another opacity.
inline ThemeColor withOpacity(ThemeColor color, double opacity) {
    color.opacity = opacity;
    return color;
}

// A point in unit coordinates of the drawn area.
struct UnitPoint {
    double x = 0, y = 0;
    friend bool operator==(const UnitPoint&, const UnitPoint&) = default;
};

// A soft patch of colour on the desk backdrop: its centre and its reach as
// fractions of the area's width and height.
struct DeskBloom {
    ThemeColor color;
    UnitPoint centre;
    double reachX = 0, reachY = 0;
    friend bool operator==(const DeskBloom&, const DeskBloom&) = default;
};

struct DeskColors {
    ThemeColor base;
    std::array<DeskBloom, 3> blooms;
    friend bool operator==(const DeskColors&, const DeskColors&) = default;
};

struct Palette {
    ThemeColor float_;  // "float" is a keyword
    ThemeColor surface;
    ThemeColor solid;
    ThemeColor line;
    ThemeColor line2;
    ThemeColor hover;
    ThemeColor selected;
    ThemeColor selEdge;
    ThemeColor cardEdge;
    ThemeColor ink;
    ThemeColor ink2;
    ThemeColor muted;
    ThemeColor accent;
    ThemeColor accentTop;
    ThemeColor accentFill;
    ThemeColor accentWash;
    ThemeColor ok;
    ThemeColor needs;
    ThemeColor needsWash;
    ThemeColor red;
    ThemeColor redWash;
    ThemeColor stitch;
    ThemeColor field;
    ThemeColor digit;
    ThemeColor solidGround;
    ThemeColor rim;
    ThemeColor shadow;
    DeskColors desk;
    bool isDark = false;

    friend bool operator==(const Palette&, const Palette&) = default;

    // Built once on first use (safe from any thread); handed out as copies.
    static Palette light();
    static Palette dark();
    // The dark palette for the dark scheme, the light one for anything else.
    static Palette forScheme(ColorScheme scheme);
};

// A colour that follows the appearance it is drawn in.
struct NativeColor {
    std::string_view name;
    ThemeColor light;
    ThemeColor dark;

    const ThemeColor& resolve(ColorScheme scheme) const { return scheme == ColorScheme::dark ? dark : light; }
};

// The four colours of the window-level drawing behind the surfaces.
namespace NativeColors {
extern const NativeColor glassTint;    // tint over the translucent backing
extern const NativeColor solidGround;  // the opaque backing in solid mode
extern const NativeColor ring;         // the opaque backing's border
extern const NativeColor accent;       // insertion point of text fields
}  // namespace NativeColors

enum class FontWeight { regular = 400, medium = 500, semibold = 600, bold = 700 };
enum class FontDesign { standard, monospaced };

// A text style: the interface face, or the monospaced face for `mono`.
struct FontSpec {
    double size = 13;  // points
    FontWeight weight = FontWeight::regular;
    FontDesign design = FontDesign::standard;
    bool monospacedDigits = false;

    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

namespace Typo {
inline constexpr FontSpec title{22, FontWeight::regular};
inline constexpr FontSpec headline{15, FontWeight::semibold};
inline constexpr FontSpec row{13};
inline constexpr FontSpec rowStrong{13, FontWeight::medium};
inline constexpr FontSpec meta{12, FontWeight::regular, FontDesign::standard, true};
inline constexpr FontSpec small{11};
inline constexpr FontSpec smallStrong{11, FontWeight::semibold};
inline constexpr FontSpec mono{12, FontWeight::regular, FontDesign::monospaced};
inline constexpr FontSpec button{13, FontWeight::semibold};

// The faces behind the styles: a sans with tabular digits, its Korean
// companion for Hangul, and a monospaced face with a marked zero.
inline constexpr std::string_view sansFamily = "Noto Sans";
inline constexpr std::string_view koreanFamily = "Noto Sans CJK KR";
// Hangul is denser than Latin: at the regular weight it reads heavier than
// the Latin beside it, and its DemiLight cut matches the Latin regular.
inline constexpr std::string_view koreanLightFamily = "Noto Sans CJK KR DemiLight";
inline constexpr std::string_view monoFamily = "JetBrains Mono";

// The families a style asks for, in order: the Latin face, then the Korean
// face that looks as heavy as the Latin beside it (DemiLight up to medium,
// where the Latin face draws its regular; bolder ones as asked), then the
// Korean family itself for systems without the DemiLight cut.
std::vector<std::string_view> families(const FontSpec& spec);
}  // namespace Typo

// Animation durations in seconds; the curve is chosen where one is used.
namespace Motion {
inline constexpr double open = 0.18;
inline constexpr double pour = 0.24;
inline constexpr double pill = 0.2;
inline constexpr double rowStagger = 0.03;
inline constexpr double flight = 0.28;
inline constexpr double tucked = 0.52;
inline constexpr double fast = 0.12;
}  // namespace Motion

}  // namespace morvane
