// The layout maths and rules behind the design system's blocks: the strip
// row and strip widths, the drain ring's clamp, the surface layer stacks,
// the desk's blooms, the control sizes and the screen-reader switch.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Design/ControlMetrics.h"
#include "PouchUI/Core/Design/DrainRing.h"
#include "PouchUI/Core/Design/FloatingSurfacePlan.h"
#include "PouchUI/Core/Design/ScreenReader.h"
#include "PouchUI/Core/Design/StripLayout.h"

namespace morvane {
namespace {

// Quiet NaN and infinity stand for unusable input in the tests below: NaN compares false with
// everything, so a plain min or max can let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds n pills at the default segment, all plain unless chosen names an index. The label width
// goes to every pill, but it widens just the chosen one.
std::vector<ControlSize> pills(std::size_t n, std::optional<std::size_t> chosen = std::nullopt, double label = 0) {
    std::vector<ControlSize> out;
    // An empty optional compares unequal to any index, so without a chosen pill every comparison
    // here is false.
    for (std::size_t i = 0; i < n; ++i) out.push_back(Strip::pillSize(chosen == i, label, Strip::defaultSegment));
    return out;
}

// The natural width is the sum of the pill widths, one gap between neighbours, and 4 for the
// track. Eight plain pills give 8 * 28 + 7 * 2 + 4 = 242; choosing one with a 60-wide label turns
// a 28 into 104, hence 318. With no pills the gap count must be zero, not minus one, so that 4
// remains.
TEST(StripWidthTest, StripWidthsFollowThePillsTheGapAndTheTrack) {
    struct Case {
        const char* what;
        std::vector<ControlSize> pills;
        double width;
    };
    const Case cases[] = {
        {"eight plain pills", pills(8), 242},
        {"eight pills, one chosen with a 60-wide label", pills(8, 3, 60), 318},
        {"no pills: the track alone", {}, 4},
        {"one plain pill: no gap", pills(1), 32},
        {"a chosen pill with an empty label is wider than the segment", pills(1, 0, 0), 48},
        {"nine pills with 'all' chosen and a 20-wide label", pills(9, 0, 20), 4 + 64 + 8 * 28 + 8 * 2},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Strip::naturalWidth(c.pills, Strip::defaultGap), c.width) << c.what;
}

// A chosen pill is its label plus 44, raised to the segment when that is wider: 60 + 44 = 104, but
// 10 + 44 = 54 gives way to a segment of 100. The height is 28 in each case, whatever the segment.
TEST(StripWidthTest, APillIsAtLeastTheSegmentAndTwentyEightHigh) {
    EXPECT_EQ(Strip::pillSize(false, 500, 28), (ControlSize{28, 28})) << "a plain pill ignores its label";
    EXPECT_EQ(Strip::pillSize(false, 0, 40), (ControlSize{40, 28}));
    EXPECT_EQ(Strip::pillSize(true, 10, 100), (ControlSize{100, 28})) << "a narrow chosen pill keeps the segment";
    EXPECT_EQ(Strip::pillSize(true, 60, 28), (ControlSize{104, 28}));
}

// A proposal counts only when it is finite and wider than the natural width; otherwise the natural
// width is the answer. The height comes from the tallest pill, which is why one ideal here is just
// 20 high and 28 is still expected.
TEST(StripRowTest, SizeThatFitsNeverGoesBelowTheNaturalWidth) {
    const StripRow row{2};
    const std::vector<ControlSize> ideal{{28, 28}, {104, 28}, {28, 20}};
    // Three pills have two gaps of 2, so this comes to 164.
    const double natural = 28 + 104 + 28 + 2 * 2;
    struct Case {
        const char* what;
        std::optional<double> proposal;
        double width;
    };
    const Case cases[] = {
        {"no proposal", std::nullopt, natural},
        {"infinite", kInf, natural},
        {"not a number", kNaN, natural},
        {"narrower", 100, natural},
        {"equal", natural, natural},
        {"wider", 400, 400},
    };
    for (const Case& c : cases) {
        const ControlSize size = row.sizeThatFits(ideal, c.proposal);
        EXPECT_DOUBLE_EQ(size.width, c.width) << c.what;
        EXPECT_DOUBLE_EQ(size.height, 28) << c.what;
    }
    // With no pills the natural width is 0, so the proposed 50 stands, and there is no height to
    // take.
    EXPECT_EQ(row.sizeThatFits({}, 50), (ControlSize{50, 0}));
    EXPECT_DOUBLE_EQ(row.naturalWidth({{30, 10}}), 30) << "one subview has no spacing";
}

// The arguments after the ideals are the bounds' x, y, width and height. Each slot holds a left
// edge, a width and a vertical centre, so bounds starting at y 4 and 28 high put every pill at 4 +
// 14 = 18.
TEST(StripRowTest, PlacingSharesTheSpareWidthEquallyAndNeverShrinks) {
    const StripRow row{2};
    const std::vector<ControlSize> ideal{{28, 28}, {104, 28}, {28, 28}};  // natural 164
    // Wider bounds: 36 spare, 12 each.
    const auto wide = row.place(ideal, 10, 4, 200, 28);
    // Fatal on purpose: the lines below index the slots and must not run if there are fewer.
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0], (StripSlot{10, 40, 18}));
    // The second pill starts after the widened first one and the gap, 10 + 40 + 2 = 52, and grows
    // by the same 12, from 104 to 116.
    EXPECT_EQ(wide[1], (StripSlot{52, 116, 18}));
    EXPECT_EQ(wide[2], (StripSlot{170, 40, 18}));
    EXPECT_DOUBLE_EQ(wide[2].x + wide[2].width, 210) << "the last pill ends at the bounds' edge";
    // Narrower bounds: no one shrinks; the row overflows.
    const auto narrow = row.place(ideal, 0, 0, 100, 28);
    // The spare width would be 100 - 164 = -64; it counts as zero, so the pills keep their ideal
    // widths and the last one ends at 136 + 28 = 164, past the bounds.
    EXPECT_EQ(narrow[1], (StripSlot{30, 104, 14}));
    EXPECT_EQ(narrow[2], (StripSlot{136, 28, 14}));
    EXPECT_TRUE(row.place({}, 0, 0, 100, 28).empty());
}

// A category pill takes its id, symbol, label and number from the category, and its label from the
// language. Count and dimming are optional arguments: left out, the count is absent rather than
// zero.
TEST(StripItemTest, BuildersMakeTheCategoryAndAllPills) {
    const StripItem dev = StripItem::category(Category::dev, Language::en, 3, true);
    EXPECT_EQ(dev.id, "dev");
    EXPECT_EQ(dev.symbol, "chevron.left.forwardslash.chevron.right");
    EXPECT_EQ(dev.label, categoryName(Category::dev).en);
    EXPECT_EQ(dev.number, 2);
    EXPECT_EQ(dev.count, 3);
    EXPECT_TRUE(dev.dimmed);
    EXPECT_EQ(StripItem::category(Category::dev, Language::ko).label, categoryName(Category::dev).ko);
    // The symbol names are literals here, so changing one in the builder must be matched in this
    // table. The number is compared with categoryNumber instead, which keeps the pill and that
    // function in step.
    const std::pair<Category, const char*> symbols[] = {
        {Category::ai, "sparkle"},          {Category::cloud, "cylinder.split.1x2"},
        {Category::payments, "creditcard"}, {Category::accounts, "person.badge.key"},
        {Category::home, "house"},          {Category::documents, "folder"},
        {Category::other, "tray"}};
    for (const auto& [category, symbol] : symbols) {
        const StripItem item = StripItem::category(category, Language::en);
        EXPECT_EQ(item.symbol, symbol) << item.id;
        EXPECT_EQ(item.number, categoryNumber(category)) << item.id;
        EXPECT_FALSE(item.count.has_value());
    }
    // The pill for everything has number 0 and takes its label from the caller, so the builder
    // needs no language.
    EXPECT_EQ(StripItem::all("All", 12), (StripItem{"all", "square.grid.2x2", "All", 0, 12, false}));
}

TEST(StripItemTest, ChosenIndexAndDimmedOpacity) {
    const std::vector<StripItem> items{StripItem::all("All"), StripItem::category(Category::ai, Language::en)};
    EXPECT_EQ(Strip::chosenIndex(items, "ai"), 1u);
    EXPECT_EQ(Strip::chosenIndex(items, "nope"), std::nullopt);
    StripItem dim = items[1];
    dim.dimmed = true;
    EXPECT_DOUBLE_EQ(Strip::pillOpacity(dim, false), 0.32);
    EXPECT_DOUBLE_EQ(Strip::pillOpacity(dim, true), 1.0) << "a chosen dimmed pill is at full opacity";
    EXPECT_DOUBLE_EQ(Strip::pillOpacity(items[1], false), 1.0);
}

// The wedge must use the clamped fraction, not the raw one: 0.25 sweeps 90 degrees, while 2 sweeps
// 360 and -1 sweeps nothing. The start stays at -90 degrees even when the sweep is zero.
TEST(DrainRingTest, AnyFractionGivesAWedgeFromTwelveOClock) {
    struct Case {
        double fraction;
        double shown;
    };
    // NaN needs a rule of its own, because clamping by comparisons would pass it on; it shows as a
    // full ring. The infinities clamp like any other number out of range.
    const Case cases[] = {{0, 0}, {0.5, 0.5}, {1, 1}, {kNaN, 1}, {-1, 0}, {2, 1}, {0.25, 0.25}, {kInf, 1}, {-kInf, 0}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(DrainRing::shownFraction(c.fraction), c.shown) << c.fraction;
        const DrainRing::Arc arc = DrainRing::wedge(c.fraction);
        EXPECT_DOUBLE_EQ(arc.startDegrees, -90) << c.fraction;
        EXPECT_DOUBLE_EQ(arc.sweepDegrees, c.shown * 360) << c.fraction;
    }
}

// Glass asks for no layers at all, solid for a fill and an edge kept inside its bounds, and
// snapshot for fill, edge, rim and two shadows. The outsets tell how far the shadows reach beyond
// the surface, so they are zero when there are none.
TEST(FloatingSurfaceTest, EachModeHasItsOwnLayers) {
    const SurfaceLayers glass = floatingSurfaceLayers(SurfaceMode::glass, Palette::light());
    EXPECT_FALSE(glass.fill || glass.edge || glass.rim);
    EXPECT_TRUE(glass.shadows.empty());

    const Palette light = Palette::light();
    const SurfaceLayers solid = floatingSurfaceLayers(SurfaceMode::solid, light);
    EXPECT_EQ(solid.fill, light.solidGround);
    EXPECT_EQ(solid.edge, light.line2);
    EXPECT_DOUBLE_EQ(solid.edgeWidth, 1);
    EXPECT_TRUE(solid.shadows.empty()) << "nothing reaches outside a solid surface";
    EXPECT_DOUBLE_EQ(solid.outsetBottom(), 0);

    // Both palettes run through the same checks because only colours and opacities may differ
    // between them; the edge widths, blur and outsets must not.
    for (const Palette& p : {Palette::light(), Palette::dark()}) {
        const SurfaceLayers snap = floatingSurfaceLayers(SurfaceMode::snapshot, p);
        EXPECT_EQ(snap.fill, p.float_);
        ASSERT_TRUE(snap.edge);
        EXPECT_DOUBLE_EQ(snap.edge->opacity, p.isDark ? 0.5 : 0.14);
        EXPECT_DOUBLE_EQ(snap.edgeWidth, 0.5);
        EXPECT_EQ(snap.rim, p.rim);
        EXPECT_DOUBLE_EQ(snap.rimFade, 0.12);
        // The shadows are indexed below, so a wrong count has to end the test here.
        ASSERT_EQ(snap.shadows.size(), 2u);
        EXPECT_DOUBLE_EQ(snap.shadows[0].blur, 26);
        EXPECT_DOUBLE_EQ(snap.shadows[0].offsetY, 16);
        EXPECT_EQ(snap.shadows[0].color, p.shadow);
        EXPECT_DOUBLE_EQ(snap.shadows[1].color.opacity, p.shadow.opacity * 0.35);
        // The outsets follow from the first shadow: its blur of 26 moved down by 16 reaches 26 +
        // 16 = 42 below, 26 - 16 = 10 above and 26 at the sides.
        EXPECT_DOUBLE_EQ(snap.outsetBottom(), 42);
        EXPECT_DOUBLE_EQ(snap.outsetTop(), 10);
        EXPECT_DOUBLE_EQ(snap.outsetSides(), 26);
    }
}

// A bloom is a circle whose radius comes from the width, then scaled vertically to reach its
// height. On a 400 by 300 desk the centre is 0.15 * 400 = 60 and 0.1 * 300 = 30, and the radius is
// 0.6 * 0.7 * 400 = 168.
TEST(DeskBackdropTest, BloomsAreSqueezedCirclesAndAZeroWidthDeskStillDraws) {
    const DeskBloom bloom = Palette::light().desk.blooms[0];  // centre (0.15, 0.1), reach 0.7 × 0.9
    const BloomEllipse e = deskBloomEllipse(bloom, 400, 300);
    EXPECT_DOUBLE_EQ(e.centreX, 60);
    EXPECT_DOUBLE_EQ(e.centreY, 30);
    EXPECT_DOUBLE_EQ(e.radius, 168);
    // Radius times scale must give back the vertical radius of 162. The scale itself is the ratio
    // of the two reaches, 270 / 280, in which the 0.6 cancels out.
    EXPECT_DOUBLE_EQ(e.radius * e.yScale, 0.6 * 0.9 * 300) << "vertical radius";
    const BloomEllipse zero = deskBloomEllipse(bloom, 0, 300);
    EXPECT_DOUBLE_EQ(zero.radius, 0);
    // The horizontal reach is 0 here and is raised to 1 before the division, so the scale is 0.9 *
    // 300 / 1 = 270. Without that floor it would be infinite.
    EXPECT_DOUBLE_EQ(zero.yScale, 270) << "divides by at least 1";
    EXPECT_TRUE(std::isfinite(zero.yScale));
}

// The highlight is absent, not transparent, when its flag is false; when true it darkens a light
// strip and lightens a dark one. The clock text depends on the language alone, so these exact
// strings hold at any time of day.
TEST(TrayStripTest, ColoursFollowTheSchemeAndTheClockTheLanguage) {
    EXPECT_EQ(TrayStrip::foreground(Palette::dark()), (ThemeColor{243, 238, 241}));
    EXPECT_EQ(TrayStrip::foreground(Palette::light()), (ThemeColor{29, 26, 28}));
    EXPECT_EQ(TrayStrip::ground(Palette::dark()), (ThemeColor{20, 16, 20, 0.42}));
    EXPECT_EQ(TrayStrip::ground(Palette::light()), (ThemeColor{255, 255, 255, 0.32}));
    EXPECT_EQ(TrayStrip::glyphHighlight(Palette::light(), false), std::nullopt);
    EXPECT_EQ(TrayStrip::glyphHighlight(Palette::light(), true), (ThemeColor{0, 0, 0, 0.12}));
    EXPECT_EQ(TrayStrip::glyphHighlight(Palette::dark(), true), (ThemeColor{255, 255, 255, 0.16}));
    EXPECT_EQ(TrayStrip::clockText(Language::en), "Tue 20 Oct 9:41");
    EXPECT_EQ(TrayStrip::clockText(Language::ko), "10월 20일 (화) 오전 9:41");
}

// Keycaps add 10 to the content and then apply a minimum width of 18: 30 becomes 40, while 0 would
// be 10 and is raised. The second flag lowers the height from 18 to 16 and leaves the width alone.
TEST(ControlMetricsTest, SizesFromContent) {
    EXPECT_EQ(Keycaps::size(0, false), (ControlSize{18, 18})) << "an empty cap keeps its minimum";
    EXPECT_EQ(Keycaps::size(0, true), (ControlSize{18, 16}));
    EXPECT_EQ(Keycaps::size(30, false), (ControlSize{40, 18}));
    // A button adds 28 to its label, 50 + 28 = 78. The flag adds 19 more, giving 97, and a last
    // argument of 30 adds 37, that is itself and 7. A zero there adds nothing, not even the 7.
    EXPECT_DOUBLE_EQ(Buttons::width(50, false, 0), 78);
    EXPECT_DOUBLE_EQ(Buttons::width(50, true, 0), 97);
    EXPECT_DOUBLE_EQ(Buttons::width(50, true, 30), 134);
    const double widths[] = {40, 60};
    EXPECT_EQ(SegmentedMetrics::size(widths, 2), (ControlSize{40 + 60 + 44 + 4, 28}));
}

// Either flag alone is enough to refuse a click, so all four combinations are listed. For the
// shadow the first argument picks 0.4 or 0.25, and being dim overrides that with 0.
TEST(ControlMetricsTest, DimOrBusyIgnoresClicksAndDimDropsTheShadow) {
    EXPECT_TRUE(Buttons::acceptsClick(false, false));
    EXPECT_FALSE(Buttons::acceptsClick(true, false));
    EXPECT_FALSE(Buttons::acceptsClick(false, true));
    EXPECT_FALSE(Buttons::acceptsClick(true, true));
    EXPECT_DOUBLE_EQ(Buttons::primaryShadowOpacity(false, false), 0.4);
    EXPECT_DOUBLE_EQ(Buttons::primaryShadowOpacity(true, false), 0.25);
    EXPECT_DOUBLE_EQ(Buttons::primaryShadowOpacity(true, true), 0);
    // These values fit one turn every 0.8 seconds: 0.2 is a quarter turn, and 0.8 wraps round to 0
    // instead of reaching 360. A time that is not a number rests at 0.
    EXPECT_DOUBLE_EQ(Spinner::angle(0.2), 90);
    EXPECT_DOUBLE_EQ(Spinner::angle(0.8), 0);
    EXPECT_DOUBLE_EQ(Spinner::angle(kNaN), 0);
}

// The source and the override are static state shared by the whole process, so the steps depend on
// their order and on no override being set beforehand.
TEST(ScreenReaderTest, TheOverrideWinsThenTheSourceThenNo) {
    auto source = std::make_shared<MemoryScreenReaderSource>();
    ScreenReader::setSource(nullptr);
    EXPECT_FALSE(ScreenReader::isOn()) << "no source: off";
    ScreenReader::setSource(source);
    EXPECT_FALSE(ScreenReader::isOn()) << "the source cannot tell: off";
    source->enabled = true;
    EXPECT_TRUE(ScreenReader::isOn());
    source->enabled = false;
    EXPECT_FALSE(ScreenReader::isOn()) << "asked afresh on every read";
    // Three reads: one while the source had no answer, one for true and one for false. The first
    // check had no source to ask, and a cached answer would make this number smaller.
    EXPECT_EQ(source->reads, 3);
    // The source still says false at this point, so a true answer can only come from the override.
    ScreenReader::setOverride(true);
    EXPECT_TRUE(ScreenReader::isOn());
    EXPECT_EQ(source->reads, 3) << "the override stands alone";
    // Clears both settings so that later tests in the same process do not inherit them; the checks
    // above are all non-fatal, so a failed one does not skip this.
    ScreenReader::setOverride(std::nullopt);
    ScreenReader::setSource(nullptr);
}

}  // namespace
}  // namespace morvane
