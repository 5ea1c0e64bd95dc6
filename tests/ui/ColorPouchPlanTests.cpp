// The pouch drawing as data: which parts appear at which lift, in which
// order, with which opening strength, and where the view window sits.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PouchUI/Core/Design/ColorPouchPlan.h"

namespace morvane {
namespace {

using P = PouchPart;

std::vector<PouchPart> parts(const ColorPouchPlan& plan) {
    std::vector<PouchPart> out;
    for (const PouchStep& step : plan.steps) out.push_back(step.part);
    return out;
}

TEST(ColorPouchPlanTest, PartsInDrawingOrderAcrossTheLift) {
    struct Case {
        double lift;
        std::optional<double> drop;
        std::vector<PouchPart> want;
    };
    const Case cases[] = {
        // Closed: body, flap over it, clasp on the flap's tip.
        {0, std::nullopt, {P::body, P::bodyOutline, P::flap, P::clasp}},
        {0, 0.5, {P::body, P::bodyOutline, P::flap, P::clasp}},  // no card while closed
        // At 0.05 the mouth is still shut.
        {0.05, std::nullopt, {P::body, P::bodyOutline, P::flap, P::clasp}},
        // Just above 0.05 the mouth and catch appear; the clasp stays while s > 0.6.
        {0.06, std::nullopt, {P::body, P::bodyOutline, P::mouth, P::catch_, P::flap, P::clasp}},
        {0.2, 0.5, {P::body, P::bodyOutline, P::mouth, P::catch_, P::flap, P::clasp}},  // no card at 0.2
        {0.31, std::nullopt, {P::body, P::bodyOutline, P::mouth, P::catch_, P::flap}},
        {0.5, 0.3, {P::card, P::cardOutline, P::body, P::bodyOutline, P::mouth, P::catch_, P::flap}},
        // Thrown back: the underside goes behind everything.
        {1.0, std::nullopt, {P::flapUnderside, P::body, P::bodyOutline, P::mouth, P::catch_}},
        {1.0, 1.0, {P::flapUnderside, P::card, P::cardOutline, P::body, P::bodyOutline, P::mouth, P::catch_}},
    };
    for (const Case& c : cases) EXPECT_EQ(parts(planColorPouch(c.lift, c.drop)), c.want) << "lift " << c.lift;
}

TEST(ColorPouchPlanTest, OpeningFadesInUntilHalfLift) {
    struct Case {
        double lift, opening;
    };
    for (const Case& c : {Case{0.1, 0.2}, Case{0.25, 0.5}, Case{0.5, 1.0}, Case{1.3, 1.0}}) {
        const ColorPouchPlan plan = planColorPouch(c.lift);
        EXPECT_DOUBLE_EQ(plan.opening, c.opening);
        EXPECT_NEAR(plan.find(P::mouth)->color.opacity, 0.28 * c.opening, 1e-12) << c.lift;
        EXPECT_NEAR(plan.find(P::catch_)->color.opacity, c.opening, 1e-12) << c.lift;
        EXPECT_EQ(std::get<RoundedRect>(plan.find(P::catch_)->shape).rect, (DesignRect{456, 600, 112, 56}));
    }
}

TEST(ColorPouchPlanTest, LiftIsClampedAndTheFlapTurnsAboutTheHinge) {
    EXPECT_EQ(parts(planColorPouch(-3)), parts(planColorPouch(0)));
    EXPECT_DOUBLE_EQ(planColorPouch(-3).flapScale, 1.0);
    EXPECT_DOUBLE_EQ(planColorPouch(9).lift, 1.3);
    EXPECT_NEAR(planColorPouch(9).flapScale, -0.742, 1e-12);
    EXPECT_DOUBLE_EQ(planColorPouch(NAN).lift, 0.0);

    // Closed: the flap's tip hangs at 630; edge-on it lies on the hinge.
    EXPECT_DOUBLE_EQ(planColorPouch(0).throughFlap({512, 630}).y, 630);
    EXPECT_NEAR(planColorPouch(1.0 / 1.34).throughFlap({512, 630}).y, 318, 1e-9);
    // Thrown back the tip is above the hinge.
    EXPECT_LT(planColorPouch(1.0).throughFlap({512, 630}).y, 318);
}

TEST(ColorPouchPlanTest, ViewWindowFollowsTheRaisedFlap) {
    EXPECT_DOUBLE_EQ(planColorPouch(0).translateY, -230);
    EXPECT_DOUBLE_EQ(planColorPouch(0.7).translateY, -230);  // s still ≥ 0
    const ColorPouchPlan high = planColorPouch(1.3);
    const double s = high.flapScale;
    EXPECT_DOUBLE_EQ(high.translateY, -((318 + 312 * s + 786) / 2 - 322));
    // The span from the raised flap's top to the body's bottom is centred.
    const double side = 644;
    const double top = high.toView({512, 318 + 312 * s}, side).y;
    const double bottom = high.toView({512, 786}, side).y;
    EXPECT_NEAR((top + bottom) / 2, side / 2, 1e-9);
    // Closed, the body fills the window's width with even margins.
    const ColorPouchPlan closed = planColorPouch(0);
    EXPECT_NEAR(closed.toView({206, 0}, side).x, side - closed.toView({818, 0}, side).x, 1e-9);
}

TEST(ColorPouchPlanTest, FallingCardPositionIsClamped) {
    struct Case {
        double drop, top;
    };
    for (const Case& c : {Case{-1, 150}, Case{0, 150}, Case{0.5, 300}, Case{1, 450}, Case{4, 450}}) {
        const ColorPouchPlan plan = planColorPouch(0.6, c.drop);
        ASSERT_TRUE(plan.has(P::card)) << c.drop;
        EXPECT_DOUBLE_EQ(std::get<RoundedRect>(plan.find(P::card)->shape).rect.y, c.top) << c.drop;
        EXPECT_DOUBLE_EQ(plan.find(P::cardOutline)->lineWidth, 8);
    }
}

}  // namespace
}  // namespace morvane
