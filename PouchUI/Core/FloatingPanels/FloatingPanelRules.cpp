/*
 * Decides, from plain values and without touching a window, how a floating window routes keys,
 * looks, closes and finds its screen. The functions keep no state, so they can be called in any
 * order, and the caller applies the answers. hostSurfaceMode builds on wantsSolidSurface, so the
 * two agree.
 */
#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"

namespace morvane {

KeyDisposition routeKeyDown(std::optional<bool> ownerAnswer, bool isCancelKey) {
    // No hook and a hook that declined count alike; a key the owner took is consumed even when it
    // is the cancel key.
    if (ownerAnswer.value_or(false)) return KeyDisposition::consumed;
    return isCancelKey ? KeyDisposition::cancel : KeyDisposition::passOn;
}

FloatingPanelSettings floatingPanelSettings(FloatingPanelKind kind, bool toast) {
    FloatingPanelSettings s;
    switch (kind) {
        case FloatingPanelKind::card:
            s.width = 560;
            s.height = 56;
            s.movableByBackground = true;
            s.radius = 28;
            break;
        case FloatingPanelKind::list:
            s.width = 360;
            s.height = 240;
            s.radius = 16;
            break;
        case FloatingPanelKind::notice:
            s.width = 340;
            s.height = 60;
            s.level = PanelLevel::status;
            s.acceptsKey = false;
            s.keyOnlyIfNeeded = true;
            s.radius = toast ? 14 : 12;
            break;
        case FloatingPanelKind::sheet:
            s.width = 420;
            s.height = 200;
            s.radius = 0;  // each sheet gives its own
            break;
    }
    return s;
}

bool listPanelPlacesItself(const HotkeySession& session) { return session.wayland && session.sway; }

bool listPanelClosesOnLoss(KeyboardWent where, const HotkeySession& session) {
    switch (where) {
        case KeyboardWent::thisWindow: return false;
        case KeyboardWent::anotherProgram: return true;
        case KeyboardWent::nobody: return !session.wayland;
    }
    // Reached only by a value outside the enum; the panel then closes.
    return true;
}

bool wantsSolidSurface(const DisplayEnvironment& environment) {
    return environment.surfaceMode() == SurfaceMode::solid;
}

SurfaceMode hostSurfaceMode(const DisplayEnvironment& environment) {
    return wantsSolidSurface(environment) ? SurfaceMode::solid : SurfaceMode::glass;
}

std::optional<std::size_t> screenIndexUnder(double px, double py, const std::vector<ScreenFrame>& frames,
                                            std::optional<std::size_t> primary) {
    // Right and bottom edges are excluded, so with two 1440-wide screens side by side x = 1440 is
    // on the second alone; where frames overlap, the first wins.
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].contains(px, py)) return i;
    // An index past the list counts as no primary.
    if (primary && *primary < frames.size()) return primary;
    return std::nullopt;
}

}  // namespace morvane
