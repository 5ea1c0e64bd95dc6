#pragma once
// The rules every floating window of the agent follows, kept apart from Qt
// so they can be tested alone: where a key press goes (the owner's hook
// first, then the cancel hook for Escape or Ctrl+., then the window), the
// settings of each kind of panel, which background a glass host builds,
// and which screen the pointer is on.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/FloatingPanels/KeyboardTakeBack.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"

namespace morvane {

// What a floating window does with a key press once the owner's hook has
// answered.
enum class KeyDisposition {
    consumed,  // the owner handled it: nothing else sees it
    cancel,    // the cancel action: the cancel hook runs when set; never passed on
    passOn,    // the window's own handling (focus widget, shortcuts) gets it
};

// `ownerAnswer` is none when no key hook is set, else what the hook
// answered. `isCancelKey` is true for Escape (whatever the modifiers) and
// Ctrl+. (the cancel chord).
KeyDisposition routeKeyDown(std::optional<bool> ownerAnswer, bool isCancelKey);

// The window levels the agent uses: floating panels, and notices above them.
enum class PanelLevel { floating = 3, status = 25 };

// The four kinds of floating window and how each owner sets its panel up
// after the factory.
enum class FloatingPanelKind { card, list, notice, sheet };

// Whether the list panel places itself (FloatingPanel::setPlacesItself)
// on this session: on sway, which centres every floating X11 window the
// window manager places.
bool listPanelPlacesItself(const HotkeySession& session);

// Whether the list panel closes when it loses the keyboard, by where the
// keyboard went. To another program's window it does. To nobody it does on
// X11 (a click on the desktop), but not in a Wayland session: there the
// compositor sends the keyboard an X11 window takes back to nobody while a
// Wayland window holds it, so the panel lost it the moment it opened, and a
// click on a Wayland window never shows on X11 at all. There the panel
// stays until the person closes it.
bool listPanelClosesOnLoss(KeyboardWent where, const HotkeySession& session);

struct FloatingPanelSettings {
    double width = 0, height = 0;  // content size at creation, points
    PanelLevel level = PanelLevel::floating;
    bool acceptsKey = true;        // may take the keyboard at all
    bool keyOnlyIfNeeded = false;  // takes the keyboard only when a field asks
    bool ignoresMouse = false;
    bool movableByBackground = false;
    double radius = 0;  // corner radius of the background host
};

// For notices `toast` picks the toasts' radius (14) over the HUD's (12).
FloatingPanelSettings floatingPanelSettings(FloatingPanelKind kind, bool toast = false);

// The look a glass host builds: solid when the user asks for less
// transparency or more contrast or when nothing composites the desktop,
// otherwise glass (never the snapshot look).
bool wantsSolidSurface(const DisplayEnvironment& environment);
SurfaceMode hostSurfaceMode(const DisplayEnvironment& environment);

// A screen's rectangle in global coordinates.
struct ScreenFrame {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

// The frame callers fall back to when there is no screen at all.
inline constexpr ScreenFrame fallbackScreenFrame{0, 0, 1440, 900};

// The first screen in the list whose frame holds the point, else the
// primary screen (which may be absent): an index into `frames`.
std::optional<std::size_t> screenIndexUnder(double px, double py, const std::vector<ScreenFrame>& frames,
                                            std::optional<std::size_t> primary);

}  // namespace morvane
