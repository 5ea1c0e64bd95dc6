// The tray glyph's plan: the metrics of each scale, the pixel snapping,
// the tuck curve, and what each state draws (and must not draw).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "PouchUI/Core/Status/MenuGlyphPlan.h"

namespace morvane {
namespace {

// Counts operations by paint, which lets a test state what a plan must not contain without knowing
// its order or geometry.
int count(const std::vector<GlyphOp>& plan, GlyphPaint paint) {
    return static_cast<int>(std::count_if(plan.begin(), plan.end(), [&](const GlyphOp& o) { return o.paint == paint; }));
}

// Takes only operations whose own shape is an arc. An arc inside a path, like the countdown's
// wedge, is not counted, and the countdown test relies on that to see the track alone.
std::vector<GlyphOp> arcs(const std::vector<GlyphOp>& plan) {
    std::vector<GlyphOp> out;
    for (const GlyphOp& o : plan)
        if (o.shape.kind == GlyphShape::Kind::arc) out.push_back(o);
    return out;
}

// The numbers make stroke edges land on device pixels. At 1x a 1-wide line centred on 2.5 covers 2
// to 3; at 2x a 1.5-wide line centred on 2.25 covers 1.5 to 3, which is pixels 3 to 6.
TEST(MenuGlyphPlanTest, MetricsFollowTheDeviceScale) {
    const GlyphMetrics one = glyphMetrics(1);
    EXPECT_EQ(one.scale, 1);
    EXPECT_EQ(one.body, (GlyphRect{2.5, 2.5, 15, 12}));
    EXPECT_EQ(one.strokeWidth, 1.0);
    EXPECT_EQ(one.claspRadius, 0) << "square clasp at 1x";
    const GlyphMetrics two = glyphMetrics(2);
    EXPECT_EQ(two.scale, 2);
    EXPECT_EQ(two.body, (GlyphRect{2.25, 2.25, 15.5, 12}));
    EXPECT_EQ(two.strokeWidth, 1.5);
    EXPECT_EQ(two.claspHeight, 1.5);
    EXPECT_EQ(two.claspRadius, 0.75);
    EXPECT_EQ(two.lockX, 13.5);
    EXPECT_EQ(two.lockHeight, 4.5);
    // Any scale is reduced to 1 or 2 by its size, with the switch at exactly 1.5.
    EXPECT_EQ(glyphMetrics(1.49).scale, 1);
    EXPECT_EQ(glyphMetrics(1.5).scale, 2);
    EXPECT_EQ(glyphMetrics(-2).scale, 2) << "a mirrored transform still counts its size";
}

// Snapping rounds in device pixels and converts back: 2.25 at 2x is 4.5 pixels, rounds to 5 and
// gives 2.5, while 2.2 is 4.4 pixels, rounds to 4 and gives 2.0.
TEST(MenuGlyphPlanTest, SnappingPutsEdgesOnDevicePixelsHalvesAwayFromZero) {
    EXPECT_EQ(glyphSnap(2.5, 1), 3);
    EXPECT_EQ(glyphSnap(-2.5, 1), -3);
    EXPECT_EQ(glyphSnap(2.25, 2), 2.5);
    EXPECT_EQ(glyphSnap(2.2, 2), 2.0);
    // The clasp sits on whole pixels of each scale.
    for (const double scale : {1.0, 2.0}) {
        const GlyphMetrics m = glyphMetrics(scale);
        const GlyphRect clasp = glyphClasp(m);
        // Multiplying by the scale turns points into device pixels; the value equals its own
        // rounding only when the edge lies on a whole pixel.
        EXPECT_EQ(clasp.x * m.scale, std::round(clasp.x * m.scale));
        EXPECT_EQ(clasp.y * m.scale, std::round(clasp.y * m.scale));
        EXPECT_EQ(clasp.width, 4);
        EXPECT_GT(glyphDropPill(m).y, clasp.y) << "the pill sits lower, without the lift";
    }
    EXPECT_EQ(glyphClasp(glyphMetrics(1)), (GlyphRect{8, 7, 4, 2}));
}

// The factor starts at 1, falls to 0.42 by 0.3, holds until 0.62, overshoots to 1.06 at 0.85 and
// settles at 1. Progress outside 0–1 gives 1, the resting flap.
TEST(MenuGlyphPlanTest, TheTuckCurveLiftsHoldsOvershootsAndSettles) {
    struct Case {
        double p, k;
    };
    const Case cases[] = {{-1, 1}, {0, 1}, {0.3, 0.42}, {0.5, 0.42}, {0.62, 0.42}, {0.85, 1.06}, {1, 1}, {3, 1}};
    for (const Case& c : cases) EXPECT_NEAR(tuckFlapFactor(c.p), c.k, 1e-12) << c.p;
    EXPECT_GT(tuckFlapFactor(0.9), 1);
    EXPECT_LT(tuckFlapFactor(0.15), 1);
    EXPECT_GT(tuckFlapFactor(0.15), 0.42);

    // The dot exists only during part of the tuck, so there is no value before or after its fall.
    // The fraction is (p − 0.25) / 0.37, held at 1: at 0.66 the division alone would give about
    // 1.11.
    EXPECT_FALSE(tuckDotFall(0.2));
    EXPECT_FALSE(tuckDotFall(0.7));
    EXPECT_NEAR(*tuckDotFall(0.25), 0, 1e-12);
    EXPECT_NEAR(*tuckDotFall(0.5), 0.25 / 0.37, 1e-12) << "about two thirds of the way";
    EXPECT_NEAR(*tuckDotFall(0.66), 1, 1e-12);
}

TEST(MenuGlyphPlanTest, EachStateDrawsItsOwnParts) {
    for (const double scale : {1.0, 2.0}) {
        const GlyphMetrics m = glyphMetrics(scale);
        // Order matters in a plan, as a clear only cuts what was painted before it: body outline,
        // then the filled flap, then the clasp cut out of it.
        const auto plain = menuGlyphPlan(GlyphState::plain(), m);
        ASSERT_EQ(plain.size(), 3u);
        EXPECT_EQ(plain[0].paint, GlyphPaint::stroke);
        // The corner radius scales with the body: at 1x, 15 × 128 / 612 is about 3.14.
        EXPECT_NEAR(plain[0].shape.radius, m.body.width * 128 / 612, 1e-12);
        EXPECT_EQ(plain[1].paint, GlyphPaint::fill);
        EXPECT_EQ(plain[2].paint, GlyphPaint::clear);
        EXPECT_EQ(plain[2].shape.rect, glyphClasp(m));

        // Empty: the flap an outline, no clasp anywhere.
        const auto empty = menuGlyphPlan(GlyphState::empty(), m);
        EXPECT_EQ(count(empty, GlyphPaint::clear), 0);
        EXPECT_EQ(count(empty, GlyphPaint::fill), 0);
        EXPECT_EQ(count(empty, GlyphPaint::stroke), 2);

        // Attention: the hole of radius 3.6 around the dot's centre.
        const auto attention = menuGlyphPlan(GlyphState::attention(), m);
        EXPECT_EQ(attention.back().paint, GlyphPaint::clear);
        EXPECT_EQ(attention.back().shape.kind, GlyphShape::Kind::ellipse);
        // The hole is given as a bounding box: 13.6 + 3.6 and −0.4 + 3.6 put its centre at (17.2,
        // 3.2), and twice the radius is 7.2.
        const GlyphRect hole = attention.back().shape.rect;
        EXPECT_NEAR(hole.x, 13.6, 1e-12);
        EXPECT_NEAR(hole.y, -0.4, 1e-12);
        EXPECT_NEAR(hole.width, 7.2, 1e-12);
        EXPECT_NEAR(hole.height, 7.2, 1e-12);

        // Locked: the badge's two cut-outs, its body and the shackle.
        const auto locked = menuGlyphPlan(GlyphState::locked(), m);
        // The badge is added after the three plain operations, so indices 3 and 4 are its
        // cut-outs, 5 its body and 6 the shackle.
        EXPECT_EQ(locked.size(), plain.size() + 4);
        EXPECT_EQ(locked[5].shape.rect, (GlyphRect{m.lockX, 11, 6, m.lockHeight}));

        // Drop: half a point lower, the flap flipped above the body, the pill.
        const auto drop = menuGlyphPlan(GlyphState::dropTarget(), m);
        ASSERT_EQ(drop.size(), 3u);
        // The shift is carried in dy and not worked into the coordinates, which is why the pill
        // below still equals glyphDropPill(m) exactly. Every operation needs it, or the parts
        // would come apart.
        for (const GlyphOp& o : drop) EXPECT_EQ(o.dy, 0.5);
        const auto& flap = drop[1].shape.path;
        // Since y grows downwards, the smallest y is the flap's topmost point. The path's last
        // element is left out of the search.
        const double lowest = std::min_element(flap.begin(), flap.end() - 1, [](const auto& a, const auto& b) {
                                  return a.to.y < b.to.y;
                              })->to.y;
        EXPECT_LT(lowest, m.body.y) << "opened above the body";
        EXPECT_EQ(drop[2].paint, GlyphPaint::fill);
        EXPECT_EQ(drop[2].shape.rect, glyphDropPill(m));
    }
}

TEST(MenuGlyphPlanTest, TheCountdownShowsWhatIsLeftAsAWedgeInsideItsTrackAndNothingAtZero) {
    const GlyphMetrics m = glyphMetrics(2);
    // The wedge: a filled path from the centre up to twelve o'clock and
    // round clockwise by the part left.
    const auto wedgeOf = [](const std::vector<GlyphOp>& plan) -> const GlyphPathElement* {
        // The returned pointer leads into the plan passed in, so the plan must outlive it; the
        // callers below keep each plan in a named variable for that reason.
        for (const GlyphOp& o : plan) {
            if (o.paint != GlyphPaint::fill || o.shape.kind != GlyphShape::Kind::path) continue;
            for (const GlyphPathElement& e : o.shape.path)
                if (e.kind == GlyphPathElement::Kind::arc) return &e;
        }
        return nullptr;
    };
    // Zero and less than zero must look the same: a full track ring, and no wedge at all instead
    // of an empty or backward one.
    for (const double remaining : {0.0, -0.5}) {
        const auto plan = menuGlyphPlan(GlyphState::clipboard(remaining), m);
        const auto rings = arcs(plan);
        ASSERT_EQ(rings.size(), 1u) << "the track only, at " << remaining;
        EXPECT_NEAR(rings[0].shape.endAngle - rings[0].shape.startAngle, 2 * std::numbers::pi, 1e-12);
        EXPECT_EQ(wedgeOf(plan), nullptr);
        EXPECT_EQ(plan[3].paint, GlyphPaint::clear) << "the cut-out for the countdown";
    }
    const auto halfPlan = menuGlyphPlan(GlyphState::clipboard(0.5), m);
    const GlyphPathElement* half = wedgeOf(halfPlan);
    ASSERT_NE(half, nullptr);
    // Angles start at three o'clock and, with y downwards, grow clockwise, so −π/2 is the top.
    // Half left sweeps π from there.
    EXPECT_NEAR(half->startAngle, -std::numbers::pi / 2, 1e-12) << "from twelve o'clock";
    EXPECT_NEAR(half->endAngle - half->startAngle, std::numbers::pi, 1e-12);
    EXPECT_LT(half->radius, MenuGlyph::countdownTrack) << "inside the track";
    const auto overPlan = menuGlyphPlan(GlyphState::clipboard(1.7), m);
    const GlyphPathElement* over = wedgeOf(overPlan);
    ASSERT_NE(over, nullptr);
    // More than the whole is held at one full turn: 1.7 sweeps 2π, not 3.4π.
    EXPECT_NEAR(over->endAngle - over->startAngle, 2 * std::numbers::pi, 1e-12);
}

// Progress decides which parts exist: body and flap at 0.1, the dot between them at 0.5, and the
// clasp instead of the dot once the tuck is nearly over.
TEST(MenuGlyphPlanTest, TuckingDropsTheDotUnderTheLiftedFlapAndBringsTheClaspBack) {
    const GlyphMetrics m = glyphMetrics(1);
    const auto middle = menuGlyphPlan(GlyphState::tucking(0.5), m);
    ASSERT_EQ(middle.size(), 3u) << "body, dot, flap; no clasp";
    EXPECT_EQ(middle[1].shape.kind, GlyphShape::Kind::ellipse);
    // Adding 1.5 turns the top of the dot's box into its centre. The centre starts 1 below the
    // body's top edge and falls 7.5 in all: at 0.5 it is 2.5 + 1 + 7.5 × 0.676, about 8.57.
    EXPECT_NEAR(middle[1].shape.rect.y + 1.5, m.body.y + 1 + 7.5 * (0.25 / 0.37), 1e-12);
    EXPECT_EQ(count(middle, GlyphPaint::clear), 0);
    const auto late = menuGlyphPlan(GlyphState::tucking(0.9), m);
    EXPECT_EQ(late.back().paint, GlyphPaint::clear) << "the clasp is back above 0.9";
    EXPECT_EQ(menuGlyphPlan(GlyphState::tucking(0.1), m).size(), 2u) << "no dot yet, and no clasp while the flap lifts";
    EXPECT_EQ(menuGlyphPlan(GlyphState::tucking(1), m).size(), 3u) << "settled: the clasp again";
}

// The name leaves out the state's value, but equality does not: two clipboard states with
// different parts left share a name and still differ.
TEST(MenuGlyphPlanTest, StatesHaveShortNames) {
    EXPECT_EQ(GlyphState::clipboard(0.4).name(), "clipboard");
    EXPECT_EQ(GlyphState::tucking(0.4).name(), "tucking");
    EXPECT_EQ(GlyphState::plain().name(), "plain");
    EXPECT_EQ(GlyphState::empty().name(), "empty");
    EXPECT_EQ(GlyphState::locked().name(), "locked");
    EXPECT_EQ(GlyphState::attention().name(), "attention");
    EXPECT_EQ(GlyphState::dropTarget().name(), "drop");
    EXPECT_NE(GlyphState::clipboard(0.4), GlyphState::clipboard(0.5));
}

}  // namespace
}  // namespace morvane
