#pragma once
// What the colour pouch draws for a given lift and card drop, as a list of
// fills and strokes in design units, so the painter only replays it.
//
// The flap turns about the hinge: its vertical scale s = 1 − 1.34 × lift
// (lift clamped to 0 … 1.3) is 1 when closed, reaches 0 near a lift of
// 0.746 where the flap stands edge-on, and turns negative as the flap is
// thrown back behind the body. The mouth opens with o = min(2 × lift, 1).
// The view shows a window 644 units square; once the flap is thrown back
// the window moves up to keep it in view.

#include <optional>
#include <vector>

#include "PouchUI/Core/Design/PouchGeometry.h"
#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

namespace PouchColors {
inline constexpr ThemeColor flapFront{152, 43, 152};
inline constexpr ThemeColor flapUnderside{125, 34, 128};
inline constexpr ThemeColor body{255, 255, 255};
inline constexpr ThemeColor bodyOutline{60, 40, 50, 0.16};
inline constexpr ThemeColor card{233, 225, 216};
inline constexpr ThemeColor cardOutline{60, 40, 50, 0.25};
inline constexpr ThemeColor mouthShadow{44, 39, 41, 0.28};  // times the opening
inline constexpr ThemeColor catch_{233, 225, 216};          // at the opening
inline constexpr ThemeColor clasp{255, 255, 255};
}  // namespace PouchColors

enum class PouchPart { flapUnderside, card, cardOutline, body, bodyOutline, mouth, catch_, flap, clasp };

struct PouchStep {
    PouchPart part;
    DesignShape shape;
    ThemeColor color;          // opacity included
    double lineWidth = 0;      // 0 fills, above 0 strokes
    bool throughFlap = false;  // drawn through the flap's turn about the hinge
};

struct ColorPouchPlan {
    double lift = 0;       // clamped
    double flapScale = 1;  // s
    double opening = 0;    // o
    double windowSide = 644;
    double translateX = -190;
    double translateY = -230;
    std::vector<PouchStep> steps;

    bool has(PouchPart part) const;
    const PouchStep* find(PouchPart part) const;
    // A point of the flap's design space after its turn about the hinge.
    DesignPoint throughFlap(DesignPoint p) const {
        return {p.x, PouchGeometry::hinge + flapScale * (p.y - PouchGeometry::hinge)};
    }
    // A design point in view units for a view `side` units square.
    DesignPoint toView(DesignPoint p, double side) const {
        const double k = side / windowSide;
        return {(p.x + translateX) * k, (p.y + translateY) * k};
    }
};

// lift: 0 closed, 1.3 thrown back fully; drop: none, or 0 (card above the
// pouch) to 1 (inside it).
ColorPouchPlan planColorPouch(double lift, std::optional<double> drop = std::nullopt);

}  // namespace morvane
