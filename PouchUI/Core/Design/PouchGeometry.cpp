/*
 * Builds the pouch's outlines as plain values, made afresh on each call.
 */
#include "PouchUI/Core/Design/PouchGeometry.h"

namespace morvane::PouchGeometry {

DesignPath flap() {
    using K = PathElement::Kind;
    // Each curve lists its end point before its two controls. The sides, 732 and 292, both lie 220
    // from x = 512.
    return {
        {K::moveTo, {292, 318}, {}, {}},
        {K::lineTo, {732, 318}, {}, {}},
        {K::lineTo, {732, 466}, {}, {}},
        {K::cubicTo, {512, 630}, {732, 566}, {640, 630}},
        {K::cubicTo, {292, 466}, {384, 630}, {292, 566}},
        {K::close, {}, {}, {}},
    };
}

RoundedRect bodyPath() { return {body, bodyRadius}; }

RoundedRect claspPath(double dy) { return {{clasp.x, clasp.y + dy, clasp.width, clasp.height}, claspRadius}; }

}  // namespace morvane::PouchGeometry
