// The notice look: each tone's colours, the seal's dashed or solid ring,
// and the surface's base, glow and border under the accessibility settings.

#include <gtest/gtest.h>

#include <numbers>

#include "PouchUI/Core/Notices/NoticeLook.h"

namespace morvane {
namespace {

// The colour comes in by value, so the palette's own entry keeps its opacity.
ThemeColor at(ThemeColor c, double opacity) {
    c.opacity = opacity;
    return c;
}

// Needs and blocked follow one pattern: the ink at full strength, one wash for both surface and
// glow, and the ink again at 0.28 for the hairline and 0.45 for the ring. Info departs from it and
// takes neutral palette colours.
TEST(NoticeLookTest, EachToneTakesItsColoursFromThePalette) {
    for (const Palette& p : {Palette::light(), Palette::dark()}) {
        EXPECT_EQ(toneColors(NoticeTone::needs, p),
                  (ToneColors{p.needs, p.needsWash, p.needsWash, at(p.needs, 0.28), at(p.needs, 0.45)}));
        EXPECT_EQ(toneColors(NoticeTone::blocked, p),
                  (ToneColors{p.red, p.redWash, p.redWash, at(p.red, 0.28), at(p.red, 0.45)}));
        const ToneColors ok = toneColors(NoticeTone::ok, p);
        EXPECT_EQ(ok.ink, p.ok);
        EXPECT_EQ(ok.wash, ok.bloom);
        EXPECT_EQ(ok.hair, at(p.ok, 0.28));
        const ToneColors info = toneColors(NoticeTone::info, p);
        EXPECT_EQ(info.ink, p.ink2);
        EXPECT_EQ(info.wash, p.hover);
        EXPECT_EQ(info.bloom.opacity, 0) << "info does not glow";
        EXPECT_EQ(info.hair, p.line);
        EXPECT_EQ(info.ring, p.stitch);
    }
    // The ok wash is stronger on the dark palette.
    EXPECT_EQ(toneColors(NoticeTone::ok, Palette::dark()).wash.opacity, 0.14);
    EXPECT_EQ(toneColors(NoticeTone::ok, Palette::light()).wash.opacity, 0.10);
}

// The ring is 6 wider than the seal, 22 + 6 = 28, and its 1-wide line runs on a diameter of 27.
// Dashes and gaps are equal, so 24 pairs split the circumference into 48 parts of 27π / 48, about
// 1.77 each.
TEST(NoticeLookTest, TheSealsRingIsDashedInTwentyFourOrSolidWithContrast) {
    const Palette p = Palette::light();
    const NoticeSealPlan dashed = noticeSealPlan(NoticeTone::needs, p, {}, 22, 11);
    EXPECT_EQ(dashed.outer, 28);
    EXPECT_EQ(NoticeSeal::outer(22), 28);
    ASSERT_TRUE(dashed.dash);
    EXPECT_NEAR(*dashed.dash, 27 * std::numbers::pi / 48, 1e-12);
    // The centre line (diameter outer − 1) holds exactly 24 dash-gap pairs.
    EXPECT_NEAR((dashed.outer - 1) * std::numbers::pi / (2 * *dashed.dash), 24, 1e-12);
    EXPECT_EQ(dashed.ringColor, toneColors(NoticeTone::needs, p).ring);
    EXPECT_EQ(dashed.ringWidth, 1);

    // The first access flag is contrast. It drops the dash and takes the tone's full ink in place
    // of the fainter ring colour.
    const NoticeSealPlan solid = noticeSealPlan(NoticeTone::needs, p, {true, false}, 22, 11);
    EXPECT_FALSE(solid.dash);
    EXPECT_EQ(solid.ringColor, p.needs);
}

TEST(NoticeLookTest, TheSurfaceFollowsContrastTransparencyAndMode) {
    const Palette p = Palette::dark();
    const ThemeColor fill{10, 20, 30};
    // Tone, palette, seal position and the 300 × 60 size stay fixed here, so differences between
    // the plans below come from mode, access and fill alone.
    const auto plan = [&](SurfaceMode mode, NoticeAccess access, std::optional<ThemeColor> f = ThemeColor{10, 20, 30}) {
        return noticeSurfacePlan(NoticeTone::blocked, p, mode, access, 12, 30, std::nullopt, f, 300, 60);
    };
    const NoticeSurfacePlan glass = plan(SurfaceMode::glass, {});
    EXPECT_EQ(glass.base, fill);
    ASSERT_TRUE(glass.glow);
    EXPECT_EQ(*glass.glow, p.redWash);
    // The centre is a fraction of the area: 30 / 300 is 0.1, and with no height given for the seal
    // it sits halfway down. The reach of 180 is 0.6 × 300.
    EXPECT_EQ(glass.glowCentre, (UnitPoint{0.1, 0.5}));
    EXPECT_EQ(glass.reach, 180);
    EXPECT_EQ(glass.borderWidth, 0.5);
    EXPECT_EQ(glass.border, at(p.red, 0.28));
    EXPECT_FALSE(plan(SurfaceMode::glass, {}, std::nullopt).base) << "clear without a fill";

    // Contrast: solid base even with a fill, no glow, a 1-pt border in ink.
    const NoticeSurfacePlan contrast = plan(SurfaceMode::glass, {true, false});
    EXPECT_EQ(contrast.base, p.solid);
    EXPECT_FALSE(contrast.glow);
    EXPECT_EQ(contrast.borderWidth, 1);
    EXPECT_EQ(contrast.border, p.red);

    // Less transparency alone: solid base, the glow and hairline stay.
    const NoticeSurfacePlan opaque = plan(SurfaceMode::glass, {false, true});
    EXPECT_EQ(opaque.base, p.solid);
    EXPECT_TRUE(opaque.glow);
    EXPECT_EQ(opaque.borderWidth, 0.5);
    EXPECT_EQ(plan(SurfaceMode::solid, {}).base, p.solid);
}

// With a height given, the centre follows it: 20 / 200 is 0.1 and 10 / 40 is 0.25.
TEST(NoticeLookTest, TheGlowSitsAtTheSealAndSurvivesAnEmptyArea) {
    const Palette p = Palette::light();
    const NoticeSurfacePlan top =
        noticeSurfacePlan(NoticeTone::ok, p, SurfaceMode::glass, {}, 8, 20, 10, std::nullopt, 200, 40);
    EXPECT_EQ(top.glowCentre, (UnitPoint{0.1, 0.25}));
    // An area of zero size must not lead to a division by zero: each side counts as at least 1, so
    // the centre is 20 / 1 and 10 / 1, and the reach 0.6 × 1.
    const NoticeSurfacePlan zero =
        noticeSurfacePlan(NoticeTone::ok, p, SurfaceMode::glass, {}, 8, 20, 10, std::nullopt, 0, 0);
    EXPECT_EQ(zero.glowCentre, (UnitPoint{20, 10})) << "divides by at least 1";
    EXPECT_EQ(zero.reach, 0.6);
    const NoticeSurfacePlan info =
        noticeSurfacePlan(NoticeTone::info, p, SurfaceMode::glass, {}, 8, 20, std::nullopt, std::nullopt, 200, 40);
    // Info still has a glow, only with opacity 0, which is different from the missing glow under
    // contrast.
    EXPECT_EQ(info.glow->opacity, 0);
    EXPECT_EQ(info.border, p.line);
}

}  // namespace
}  // namespace morvane
