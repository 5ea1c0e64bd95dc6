/*
 * Turns a lift and an optional card drop into an ordered list of drawing steps. The lift is
 * clamped first, then gives the flap's scale and the mouth's opening, which decide the parts
 * included and their opacity. Steps are painted in list order, so a later one covers an earlier
 * one.
 */
#include "PouchUI/Core/Design/ColorPouchPlan.h"

#include <algorithm>
#include <cmath>

namespace morvane {

bool ColorPouchPlan::has(PouchPart part) const { return find(part) != nullptr; }

const PouchStep* ColorPouchPlan::find(PouchPart part) const {
    for (const PouchStep& step : steps)
        if (step.part == part) return &step;
    return nullptr;
}

ColorPouchPlan planColorPouch(double lift, std::optional<double> drop) {
    ColorPouchPlan plan;
    // NaN is caught first, since clamp would let it through into every derived number.
    const double l = std::isnan(lift) ? 0.0 : std::clamp(lift, 0.0, 1.3);
    const double s = 1.0 - 1.34 * l;
    const double o = std::min(2.0 * l, 1.0);
    plan.lift = l;
    plan.flapScale = s;
    plan.opening = o;
    // 322 is half the window's side, so the midpoint between hinge + 312 × s and 786 lands at the
    // window's centre.
    plan.translateY = s >= 0 ? -230.0 : -((PouchGeometry::hinge + 312.0 * s + 786.0) / 2.0 - 322.0);

    if (s < 0)
        plan.steps.push_back({PouchPart::flapUnderside, PouchGeometry::flap(), PouchColors::flapUnderside, 0, true});

    // A drop of 0.5 puts the card's top at 300. Pushed before the body, the card slides behind it.
    if (drop && !std::isnan(*drop) && l > 0.2) {
        const double top = 150.0 + 300.0 * std::clamp(*drop, 0.0, 1.0);
        const RoundedRect card{{452, top, 120, 150}, 22};
        plan.steps.push_back({PouchPart::card, card, PouchColors::card, 0, false});
        plan.steps.push_back({PouchPart::cardOutline, card, PouchColors::cardOutline, 8, false});
    }

    plan.steps.push_back({PouchPart::body, PouchGeometry::bodyPath(), PouchColors::body, 0, false});
    plan.steps.push_back({PouchPart::bodyOutline, PouchGeometry::bodyPath(), PouchColors::bodyOutline, 10, false});

    if (l > 0.05) {
        plan.steps.push_back({PouchPart::mouth, Ellipse{{276, 312, 472, 48}},
                              withOpacity(PouchColors::mouthShadow, PouchColors::mouthShadow.opacity * o), 0, false});
        plan.steps.push_back(
            {PouchPart::catch_, PouchGeometry::claspPath(28), withOpacity(PouchColors::catch_, o), 0, false});
    }

    if (s >= 0) {
        plan.steps.push_back({PouchPart::flap, PouchGeometry::flap(), PouchColors::flapFront, 0, true});
        if (s > 0.6) plan.steps.push_back({PouchPart::clasp, PouchGeometry::claspPath(0), PouchColors::clasp, 0, true});
    }
    return plan;
}

}  // namespace morvane
