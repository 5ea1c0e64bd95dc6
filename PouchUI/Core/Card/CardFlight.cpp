// The flight's geometry: folding, the disc and the frames along the curve.

#include "PouchUI/Core/Card/CardFlight.h"

#include <algorithm>

namespace morvane::CardFlight {

// With y pointing up, the new bottom edge lies 56 below the old top, so the top stays put.
CardRect folded(const CardRect& card) {
    return CardRect{card.x, card.top() - foldedHeight, card.width, foldedHeight};
}

CardRect disc(const CardRect& f) { return CardRect{f.x + discInsetX, f.y + discInsetY, discSize, discSize}; }

CardPoint centre(const CardRect& r) { return CardPoint{r.x + r.width / 2, r.y + r.height / 2}; }

CardPoint control(CardPoint from, CardPoint to) {
    return CardPoint{(from.x + to.x) / 2 + controlRight, std::max(from.y, to.y) + controlAbove};
}

FlightFrame at(double t, CardPoint from, CardPoint to) {
    t = std::clamp(t, 0.0, 1.0);
    // Size, alpha and position all follow e, so the flight starts slowly: at t = 0.5, e is 0.25,
    // the size 25.5 and the alpha 0.9.
    const double e = t * t;
    const double size = discSize - (discSize - endSize) * e;
    const CardPoint c = control(from, to);
    // The three weights sum to 1, so the disc is centred on `from` at e = 0 and on `to` at e = 1.
    const double a = (1 - e) * (1 - e);
    const double b = 2 * e * (1 - e);
    const double d = e * e;
    const CardPoint p{a * from.x + b * c.x + d * to.x, a * from.y + b * c.y + d * to.y};
    return FlightFrame{CardRect{p.x - size / 2, p.y - size / 2, size, size}, size / 2, 1 - (1 - endAlpha) * e};
}

}  // namespace morvane::CardFlight
