#pragma once
// The shapes of the pouch artwork as plain data, in the artwork's design
// units: x grows to the right, y downwards, the figure is symmetric about
// x = 512. A rounded body, a flap hinged on the body's top edge, a clasp.

#include <variant>
#include <vector>

namespace morvane {

struct DesignPoint {
    double x = 0, y = 0;
    friend bool operator==(const DesignPoint&, const DesignPoint&) = default;
};

struct DesignRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const DesignRect&, const DesignRect&) = default;
};

// One element of an outline: move, line, cubic curve (two control points,
// then the end point) or close.
struct PathElement {
    enum class Kind { moveTo, lineTo, cubicTo, close };
    Kind kind = Kind::moveTo;
    DesignPoint to;
    DesignPoint control1;
    DesignPoint control2;
    friend bool operator==(const PathElement&, const PathElement&) = default;
};

using DesignPath = std::vector<PathElement>;

// A rectangle with circular corners.
struct RoundedRect {
    DesignRect rect;
    double radius = 0;
    friend bool operator==(const RoundedRect&, const RoundedRect&) = default;
};

// The ellipse inscribed in a rectangle.
struct Ellipse {
    DesignRect rect;
    friend bool operator==(const Ellipse&, const Ellipse&) = default;
};

using DesignShape = std::variant<DesignPath, RoundedRect, Ellipse>;

namespace PouchGeometry {

inline constexpr DesignRect body{206, 318, 612, 468};
inline constexpr double bodyRadius = 128;
inline constexpr double hinge = 318;  // the body's top edge, about which the flap turns
inline constexpr DesignRect clasp{456, 572, 112, 56};
inline constexpr double claspRadius = 28;

// The flap, hanging from the hinge over the upper part of the body, its
// lower tip at y = 630.
DesignPath flap();
RoundedRect bodyPath();
// The clasp moved down by dy.
RoundedRect claspPath(double dy);

}  // namespace PouchGeometry
}  // namespace morvane
