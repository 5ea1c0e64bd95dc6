// The glyph's shapes, from the pouch's design: body (206, 318, 612, 468)
// with corner radius 128, the flap from the hinge at 318 down to 630, the
// clasp at 282 of the body's height.

#include "PouchUI/Core/Status/MenuGlyphPlan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morvane {
namespace {

constexpr double kPi = std::numbers::pi;

// Alpha, caps and the downward shift keep their defaults; a caller that needs others sets them on
// the returned op, as countdown() and the drop state do.
GlyphOp op(GlyphShape shape, GlyphPaint paint, double lineWidth = 1) {
    GlyphOp o;
    o.shape = std::move(shape);
    o.paint = paint;
    o.lineWidth = lineWidth;
    return o;
}

GlyphShape roundedRect(const GlyphRect& rect, double radius) {
    GlyphShape s;
    s.kind = GlyphShape::Kind::roundedRect;
    s.rect = rect;
    s.radius = radius;
    return s;
}

GlyphShape ellipse(const GlyphRect& rect) {
    GlyphShape s;
    s.kind = GlyphShape::Kind::ellipse;
    s.rect = rect;
    return s;
}

GlyphShape arc(GlyphPoint centre, double radius, double from, double to) {
    GlyphShape s;
    s.kind = GlyphShape::Kind::arc;
    s.centre = centre;
    s.radius = radius;
    s.startAngle = from;
    s.endAngle = to;
    return s;
}

GlyphShape path(std::vector<GlyphPathElement> elements) {
    GlyphShape s;
    s.kind = GlyphShape::Kind::path;
    s.path = std::move(elements);
    return s;
}

// Serves moves, lines, cubics and closes. An arc also needs a radius and two angles, so
// lockBadge() and countdown() fill in their arc elements themselves.
GlyphPathElement element(GlyphPathElement::Kind kind, GlyphPoint to = {}, GlyphPoint c1 = {}, GlyphPoint c2 = {}) {
    GlyphPathElement e;
    e.kind = kind;
    e.to = to;
    e.c1 = c1;
    e.c2 = c2;
    return e;
}

// A rectangle with each of its four edges on a device pixel.
GlyphRect snapped(const GlyphRect& r, int scale) {
    // Rounds the edges and takes the size from their difference, rather than rounding the size: at
    // 1x, edges at 13.5 and 18.5 become 14 and 19.
    const double x0 = glyphSnap(r.x, scale), y0 = glyphSnap(r.y, scale);
    const double x1 = glyphSnap(r.maxX(), scale), y1 = glyphSnap(r.maxY(), scale);
    return {x0, y0, x1 - x0, y1 - y0};
}

GlyphOp body(const GlyphMetrics& m) {
    return op(roundedRect(m.body, m.body.width * MenuGlyph::bodyRadiusRatio), GlyphPaint::stroke, m.strokeWidth);
}

GlyphOp clasp(const GlyphMetrics& m) { return op(roundedRect(glyphClasp(m), m.claspRadius), GlyphPaint::clear); }

// The order matters: a clear cuts only what is already drawn, so the clasp hole must follow the
// filled flap or the fill would close it again.
void plain(std::vector<GlyphOp>& ops, const GlyphMetrics& m) {
    ops.push_back(body(m));
    ops.push_back(op(path(glyphFlap(m, 1)), GlyphPaint::fill));
    ops.push_back(clasp(m));
}

// Adds a padlock over the lower right corner. Both clears come first, since a later one would cut
// into the padlock itself; they leave a gap around its block and its shackle so that it stands
// apart from the body.
void lockBadge(std::vector<GlyphOp>& ops, const GlyphMetrics& m) {
    const GlyphRect r{m.lockX, 11, 6, m.lockHeight};
    const GlyphRect grown{r.x - 1.5, r.y - 1.5, r.width + 3, r.height + 3};
    ops.push_back(op(roundedRect(snapped(grown, m.scale), 0), GlyphPaint::clear));
    ops.push_back(op(roundedRect(snapped({r.x + 0.5, 6.5, 5, 5}, m.scale), 0), GlyphPaint::clear));
    ops.push_back(op(roundedRect(r, 1.1), GlyphPaint::fill));
    const double sw = m.strokeWidth;
    // Centre lines of the shackle's legs, set in by half the stroke so that their outer edges lie
    // 1 inside the block. At 1x the block runs from 13 to 19, giving legs at 14.5 and 17.5 and an
    // arc of radius 1.5. The legs end 0.2 below the block's top, which leaves no seam.
    const double a = r.x + 1 + sw / 2, b = r.maxX() - 1 - sw / 2;
    GlyphPathElement arcTo;
    arcTo.kind = GlyphPathElement::Kind::arc;
    arcTo.c1 = {(a + b) / 2, r.y - 1.4};
    arcTo.radius = (b - a) / 2;
    arcTo.startAngle = kPi;
    arcTo.endAngle = 2 * kPi;  // over the top
    std::vector<GlyphPathElement> shackle{
        element(GlyphPathElement::Kind::move, {a, r.y + 0.2}),
        element(GlyphPathElement::Kind::line, {a, r.y - 1.4}),
        arcTo,
        element(GlyphPathElement::Kind::line, {b, r.y + 0.2}),
    };
    ops.push_back(op(path(std::move(shackle)), GlyphPaint::stroke, sw));
}

// The clipboard's countdown in the lower right corner: a thin track round
// a filled wedge of what is left, which still reads at 22 pixels where a
// thin arc alone does not.
void countdown(std::vector<GlyphOp>& ops, double remaining) {
    const GlyphPoint centre{MenuGlyph::countdownCentre.x, MenuGlyph::countdownCentre.y};
    // The track's stroke reaches 0.5 beyond its radius, to 4.0; cutting at 4.6 leaves a ring of
    // 0.6 between it and the pouch.
    const double cut = MenuGlyph::countdownTrack + 1.1;
    ops.push_back(op(ellipse({centre.x - cut, centre.y - cut, 2 * cut, 2 * cut}), GlyphPaint::clear));
    GlyphOp track = op(arc(centre, MenuGlyph::countdownTrack, 0, 2 * kPi), GlyphPaint::stroke, 1);
    track.alpha = 0.55;
    ops.push_back(track);
    remaining = std::min(remaining, 1.0);
    // Written as a negated comparison so that NaN stops here along with zero and negative values;
    // the empty track is already in the list by then.
    if (!(remaining > 0)) return;
    const double r = MenuGlyph::countdownWedge;
    GlyphPathElement sweep;
    sweep.kind = GlyphPathElement::Kind::arc;
    sweep.c1 = centre;
    sweep.radius = r;
    sweep.startAngle = -kPi / 2;
    // The wedge starts at twelve o'clock and runs clockwise: with 0.25 left it ends at angle 0,
    // three o'clock. As time runs out its end moves back towards the top.
    sweep.endAngle = -kPi / 2 + 2 * kPi * remaining;
    ops.push_back(op(path({element(GlyphPathElement::Kind::move, centre),
                           element(GlyphPathElement::Kind::line, {centre.x, centre.y - r}), sweep,
                           element(GlyphPathElement::Kind::close)}),
                     GlyphPaint::fill));
}

// Eases from 0 to 1 for b in 0 to 1, with no slope at either end, so the pieces of
// tuckFlapFactor() join without a jerk.
double smooth(double b) { return b * b * (3 - 2 * b); }

}  // namespace

std::string_view GlyphState::name() const {
    switch (kind) {
        case Kind::clipboard: return "clipboard";
        case Kind::tucking: return "tucking";
        case Kind::plain: return "plain";
        case Kind::empty: return "empty";
        case Kind::locked: return "locked";
        case Kind::attention: return "attention";
        case Kind::dropTarget: return "drop";
    }
    return "plain";
}

GlyphMetrics glyphMetrics(double deviceScale) {
    GlyphMetrics m;
    // The drawing knows two scales only, so a 3x screen also takes the 2x numbers.
    if (std::fabs(deviceScale) < 1.5) {
        m.scale = 1;
        m.body = {2.5, 2.5, 15, 12};
        m.strokeWidth = 1.0;
        m.claspLift = 1.6;
        m.claspHeight = 2.0;
        m.claspRadius = 0;
        m.lockX = 13;
        m.lockHeight = 4;
    } else {
        m.scale = 2;
        // The body's edges are the middle of its stroke, so they sit half a stroke off the pixel
        // grid: 2.25 with a stroke of 1.5 covers 1.5 to 3, whole device pixels at 2x. At 1x, 2.5
        // with a stroke of 1 covers 2 to 3. Change the two together.
        m.body = {2.25, 2.25, 15.5, 12};
        m.strokeWidth = 1.5;
        m.claspLift = 1.2;
        m.claspHeight = 1.5;
        m.claspRadius = m.claspHeight / 2;
        m.lockX = 13.5;
        m.lockHeight = 4.5;
    }
    return m;
}

double glyphSnap(double v, int scale) { return std::round(v * scale) / scale; }

double tuckFlapFactor(double progress) {
    const double p = std::clamp(progress, 0.0, 1.0);
    // Each piece starts at the value where the one before ends: 1, 0.42, 0.42, 1.06, then 1.
    // Halfway through the lift, at 0.15, the factor is 0.71.
    if (p < 0.3) return 1 - 0.58 * smooth(p / 0.3);
    if (p < 0.62) return 0.42;
    if (p < 0.85) return 0.42 + 0.64 * smooth((p - 0.62) / 0.23);
    return 1.06 - 0.06 * smooth((p - 0.85) / 0.15);
}

std::optional<double> tuckDotFall(double progress) {
    const double p = std::clamp(progress, 0.0, 1.0);
    if (p < 0.25 || p > 0.66) return std::nullopt;
    // The fall is complete at 0.62, just when the flap starts to close; the dot then rests at 1
    // until 0.66, when it disappears.
    return std::min((p - 0.25) / 0.37, 1.0);
}

std::vector<GlyphPathElement> glyphFlap(const GlyphMetrics& m, double k) {
    const GlyphRect& b = m.body;
    // Design units become points here: at 1x the flap's sides come to 4.61 and 15.39 and snap to 5
    // and 15.
    const double left = glyphSnap(b.x + (292.0 - 206) / 612 * b.width, m.scale);
    const double right = glyphSnap(b.x + (732.0 - 206) / 612 * b.width, m.scale);
    const double bottom = glyphSnap(b.y + (630.0 - 318) / 468 * b.height, m.scale);
    // Maps the design's flap box onto the snapped one. Only the height is multiplied by k,
    // measured from the body's top edge, so the hinge stays put while the flap shortens or, for a
    // negative k, turns upward.
    const auto at = [&](double x, double y) {
        return GlyphPoint{left + (right - left) * (x - 292) / 440, b.y + k * (bottom - b.y) * (y - 318) / 312};
    };
    using K = GlyphPathElement::Kind;
    return {
        element(K::move, at(292, 318)),
        element(K::line, at(732, 318)),
        element(K::line, at(732, 466)),
        element(K::cubic, at(512, 630), at(732, 566), at(640, 630)),
        element(K::cubic, at(292, 466), at(384, 630), at(292, 566)),
        element(K::close),
    };
}

// The hole keeps this place whatever the flap's factor is, so it only fits a flap that is nearly
// closed. At 1x its top comes to 7.13 and snaps to 7.
GlyphRect glyphClasp(const GlyphMetrics& m) {
    const GlyphRect& b = m.body;
    return {glyphSnap(b.x + b.width / 2 - 2, m.scale),
            glyphSnap(b.y + b.height * 0.6025641025641025 - m.claspLift - m.claspHeight / 2, m.scale), 4,
            m.claspHeight};
}

GlyphRect glyphDropPill(const GlyphMetrics& m) {
    const GlyphRect& b = m.body;
    return {glyphSnap(b.x + b.width / 2 - 2, m.scale),
            glyphSnap(b.y + b.height * 0.688034188034188 - m.claspHeight / 2, m.scale), 4, m.claspHeight};
}

std::vector<GlyphOp> menuGlyphPlan(const GlyphState& state, const GlyphMetrics& m) {
    std::vector<GlyphOp> ops;
    using K = GlyphState::Kind;
    switch (state.kind) {
        case K::plain: plain(ops, m); break;
        case K::empty:
            ops.push_back(body(m));
            ops.push_back(op(path(glyphFlap(m, 1)), GlyphPaint::stroke, m.strokeWidth));
            break;
        case K::locked:
            plain(ops, m);
            lockBadge(ops, m);
            break;
        case K::attention:
            plain(ops, m);
            // Cuts a hole of radius 3.6 for a dot of radius 2.5, leaving a margin of 1.1. The dot
            // is not in the plan, which has one colour only.
            ops.push_back(op(ellipse({MenuGlyph::dotCenter.x - 3.6, MenuGlyph::dotCenter.y - 3.6, 7.2, 7.2}),
                             GlyphPaint::clear));
            break;
        case K::dropTarget: {
            ops.push_back(body(m));
            ops.push_back(op(path(glyphFlap(m, -0.34)), GlyphPaint::fill));
            ops.push_back(op(roundedRect(glyphDropPill(m), m.claspRadius), GlyphPaint::fill));
            // At 1x the flipped flap's tip lies at -0.39, above the picture; moving every shape
            // down by 0.5 brings it to 0.11.
            for (GlyphOp& o : ops) o.dy = 0.5;
            break;
        }
        case K::clipboard:
            plain(ops, m);
            countdown(ops, state.value);
            break;
        case K::tucking: {
            const double k = tuckFlapFactor(state.value);
            ops.push_back(body(m));
            if (const auto fall = tuckDotFall(state.value))
                ops.push_back(op(ellipse({m.body.midX() - 1.5, m.body.y + 1 + 7.5 * *fall - 1.5, 3, 3}),
                                 GlyphPaint::fill));
            ops.push_back(op(path(glyphFlap(m, k)), GlyphPaint::fill));
            // The lifted flap ends above the clasp's place (at 1x about 6.1 against 7), where the
            // hole would cut into the falling dot instead. At 0.9 the flap reaches 10.15, past the
            // hole's lower edge at 9.
            if (k > 0.9) ops.push_back(clasp(m));
            break;
        }
    }
    return ops;
}

}  // namespace morvane
