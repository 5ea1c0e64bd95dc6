/*
 * Turns a notice's tone, palette and accessibility settings into plain values for drawing its seal
 * and its surface. Both plans take their colours from toneColors, so a tone looks the same in
 * each. Increased contrast draws the seal's ring and the surface's border in the tone's full ink.
 * No state is kept between calls.
 */
#include "PouchUI/Core/Notices/NoticeLook.h"

#include <algorithm>
#include <numbers>

namespace morvane {
namespace {

// Replaces the opacity instead of scaling it, so an already translucent colour ends at exactly
// this value.
ThemeColor at(ThemeColor color, double opacity) {
    color.opacity = opacity;
    return color;
}

}  // namespace

ToneColors toneColors(NoticeTone tone, const Palette& p) {
    switch (tone) {
        case NoticeTone::needs: return {p.needs, p.needsWash, p.needsWash, at(p.needs, 0.28), at(p.needs, 0.45)};
        case NoticeTone::blocked: return {p.red, p.redWash, p.redWash, at(p.red, 0.28), at(p.red, 0.45)};
        case NoticeTone::ok: {
            const ThemeColor wash = at(p.ok, p.isDark ? 0.14 : 0.10);
            return {p.ok, wash, wash, at(p.ok, 0.28), at(p.ok, 0.45)};
        }
        case NoticeTone::info: return {p.ink2, p.hover, ThemeColor{0, 0, 0, 0}, p.line, p.stitch};
    }
    // Reached only by a value that no case names.
    return {};
}

NoticeSealPlan noticeSealPlan(NoticeTone tone, const Palette& palette, const NoticeAccess& access, double size,
                              double iconSize) {
    const ToneColors c = toneColors(tone, palette);
    NoticeSealPlan plan;
    plan.size = size;
    plan.iconSize = iconSize;
    plan.outer = NoticeSeal::outer(size);
    plan.wash = c.wash;
    plan.ink = c.ink;
    if (access.increaseContrast) {
        plan.ringColor = c.ink;
    } else {
        // The centre line's diameter is outer - 1: an outer size of 25 gives dashes of 24π/48,
        // about 1.57.
        plan.ringColor = c.ring;
        // 24 dashes and 24 gaps along the ring's centre line.
        plan.dash = (plan.outer - 1) * std::numbers::pi / 48;
    }
    return plan;
}

NoticeSurfacePlan noticeSurfacePlan(NoticeTone tone, const Palette& palette, SurfaceMode mode,
                                    const NoticeAccess& access, double radius, double sealX,
                                    std::optional<double> sealY, std::optional<ThemeColor> fill, double width,
                                    double height) {
    const ToneColors c = toneColors(tone, palette);
    NoticeSurfacePlan plan;
    plan.radius = radius;
    // Any one of the three conditions overrides the caller's fill, which may itself be none.
    if (mode == SurfaceMode::solid || access.reduceTransparency || access.increaseContrast) plan.base = palette.solid;
    else plan.base = fill;
    // At least 1, since both divide below.
    const double w = std::max(width, 1.0), h = std::max(height, 1.0);
    if (!access.increaseContrast) {
        plan.glow = c.bloom;
        // The centre is a fraction of the surface: sealX 34 at width 340 gives 0.1. Without sealY
        // it sits halfway down.
        plan.glowCentre = {sealX / w, sealY ? *sealY / h : 0.5};
        plan.reach = w * 0.6;
        plan.border = c.hair;
        plan.borderWidth = 0.5;
    } else {
        plan.border = c.ink;
        plan.borderWidth = 1;
    }
    return plan;
}

}  // namespace morvane
