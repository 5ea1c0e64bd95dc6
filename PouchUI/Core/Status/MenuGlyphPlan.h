#pragma once
// The tray glyph: a rounded pouch body with a flap hanging from its top
// edge and a clasp hole in the flap, in a 20 × 16 point picture (origin
// top left, y down). Seven states say what the agent is doing. The
// drawing is planned here as a list of plain shapes, each filled, stroked
// or cut out; the Qt part paints the list. Edges are snapped to device
// pixels, so the plan differs between 1x and 2x.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace morvane {

struct GlyphState {
    enum class Kind { clipboard, tucking, plain, empty, locked, attention, dropTarget };
    Kind kind = Kind::plain;
    // clipboard: the part of the clipboard time left (1 full, 0 cleared);
    // tucking: the progress through the tuck-in, 0 to 1; else 0.
    double value = 0;

    static GlyphState clipboard(double remaining) { return {Kind::clipboard, remaining}; }
    static GlyphState tucking(double progress) { return {Kind::tucking, progress}; }
    static GlyphState plain() { return {Kind::plain, 0}; }
    static GlyphState empty() { return {Kind::empty, 0}; }
    static GlyphState locked() { return {Kind::locked, 0}; }
    static GlyphState attention() { return {Kind::attention, 0}; }
    static GlyphState dropTarget() { return {Kind::dropTarget, 0}; }

    // "clipboard", "tucking", "plain", "empty", "locked", "attention", "drop".
    std::string_view name() const;

    friend bool operator==(const GlyphState&, const GlyphState&) = default;
};

struct GlyphPoint {
    double x = 0, y = 0;
    friend bool operator==(const GlyphPoint&, const GlyphPoint&) = default;
};

struct GlyphRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    friend bool operator==(const GlyphRect&, const GlyphRect&) = default;
};

namespace MenuGlyph {
inline constexpr double width = 20, height = 16;
inline constexpr GlyphPoint dotCenter{17.2, 3.2};
inline constexpr double dotRadius = 2.5;
// The body's corner radius as a part of its width (128 of 612).
inline constexpr double bodyRadiusRatio = 0.20915032679738563;
// The clipboard countdown: its centre, the track's radius and the radius
// of the wedge of time left.
inline constexpr GlyphPoint countdownCentre{15.6, 11.6};
inline constexpr double countdownTrack = 3.5, countdownWedge = 2.8;
}  // namespace MenuGlyph

// The numbers a drawing takes for a pixel scale: 1x below a device scale
// of 1.5, else 2x.
struct GlyphMetrics {
    int scale = 1;
    GlyphRect body;
    double strokeWidth = 1;
    double claspLift = 0;
    double claspHeight = 0;
    double claspRadius = 0;  // of the clasp hole and the drop pill
    double lockX = 0, lockHeight = 0;
};

GlyphMetrics glyphMetrics(double deviceScale);

// v × s to the nearest whole number (halves away from zero), ÷ s.
double glyphSnap(double v, int scale);

// The tuck-in: the flap's factor at a progress (lifts to 0.42, holds,
// overshoots to 1.06, settles at 1) and how far the falling dot has come
// (present from 0.25 to 0.66).
double tuckFlapFactor(double progress);
std::optional<double> tuckDotFall(double progress);

// One element of a path.
struct GlyphPathElement {
    enum class Kind { move, line, cubic, arc, close };
    Kind kind = Kind::move;
    GlyphPoint to, c1, c2;
    // arc: around `c1` with this radius, from one angle to the other
    // (radians, growing clockwise on the picture), joined to the path.
    double radius = 0, startAngle = 0, endAngle = 0;
    friend bool operator==(const GlyphPathElement&, const GlyphPathElement&) = default;
};

struct GlyphShape {
    enum class Kind { path, roundedRect, ellipse, arc };
    Kind kind = Kind::path;
    std::vector<GlyphPathElement> path;
    GlyphRect rect;      // rounded rectangle, ellipse
    double radius = 0;   // of the corners, or of the arc
    GlyphPoint centre;   // arc
    double startAngle = 0, endAngle = 0;  // radians, growing clockwise on the picture
};

enum class GlyphPaint {
    fill,
    stroke,
    clear,  // cuts the shape out of what is drawn so far
};

struct GlyphOp {
    GlyphShape shape;
    GlyphPaint paint = GlyphPaint::fill;
    double lineWidth = 1;
    double alpha = 1;
    bool flatCap = false;  // butt caps; else the painter's default caps
    double dy = 0;         // shifted down by this much
};

// The shapes of a state, in drawing order, in the glyph's one colour.
std::vector<GlyphOp> menuGlyphPlan(const GlyphState& state, const GlyphMetrics& metrics);

// The flap path for a factor k (1 closed, below 1 lifted, negative flipped up).
std::vector<GlyphPathElement> glyphFlap(const GlyphMetrics& metrics, double k);
// The clasp hole, and the drop pill (lower, without the lift).
GlyphRect glyphClasp(const GlyphMetrics& metrics);
GlyphRect glyphDropPill(const GlyphMetrics& metrics);

// The bar behind the glyph in pictures of a light or dark tray: white
// level 0.17 dark, 0.93 light; the glyph in white (dark) or black at 0.85.
namespace GlyphBar {
inline constexpr double darkGround = 0.17, lightGround = 0.93;
inline constexpr double lightInkAlpha = 0.85;
// The orange dot of the attention state in a bar picture (y down).
inline constexpr GlyphRect dot{14.7, 0.7, 5, 5};
}  // namespace GlyphBar

}  // namespace morvane
