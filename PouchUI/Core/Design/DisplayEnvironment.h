#pragma once
// What the desktop says about how surfaces should look: light or dark, and
// the three accessibility switches the surfaces follow.
//
// On Linux the appearance comes from the desktop portal's colour scheme
// ("prefer dark" / "prefer light"); where the portal is missing or has no
// preference, a GTK theme whose name says "dark" means dark; otherwise light.
// Reduce motion is GSettings' enable-animations turned off; increase
// contrast is its high-contrast switch. Linux desktops have no separate
// reduce-transparency switch, so the high-contrast theme stands for it too
// (that theme asks for opaque surfaces). Each reading that cannot be had is
// none, and a missing reading takes the default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

struct DisplayEnvironment {
    ColorScheme appearance = ColorScheme::light;
    bool reduceMotion = false;
    bool increaseContrast = false;
    bool reduceTransparency = false;
    // Whether a compositor draws the desktop (on X11: someone owns the
    // screen's _NET_WM_CM_S<n> selection). Without one a translucent window
    // shows black wherever it is not painted, so every surface is solid.
    bool compositing = true;

    friend bool operator==(const DisplayEnvironment&, const DisplayEnvironment&) = default;

    // The surface a floating window gets: solid when the user asks for more
    // contrast or less transparency, or when nothing composites the desktop;
    // otherwise glass.
    SurfaceMode surfaceMode() const {
        return increaseContrast || reduceTransparency || !compositing ? SurfaceMode::solid : SurfaceMode::glass;
    }
};

// The raw readings, each asked afresh on every call.
class DisplaySettingsSource {
public:
    virtual ~DisplaySettingsSource() = default;
    // org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer
    // dark, 2 prefer light.
    virtual std::optional<std::uint32_t> portalColorScheme() = 0;
    // org.gnome.desktop.interface gtk-theme.
    virtual std::optional<std::string> gtkThemeName() = 0;
    // org.gnome.desktop.interface enable-animations.
    virtual std::optional<bool> enableAnimations() = 0;
    // org.gnome.desktop.a11y.interface high-contrast.
    virtual std::optional<bool> highContrast() = 0;
};

// The in-memory twin: answers whatever the test sets.
class MemoryDisplaySettings final : public DisplaySettingsSource {
public:
    std::optional<std::uint32_t> colorScheme;
    std::optional<std::string> themeName;
    std::optional<bool> animations;
    std::optional<bool> contrast;

    std::optional<std::uint32_t> portalColorScheme() override { return colorScheme; }
    std::optional<std::string> gtkThemeName() override { return themeName; }
    std::optional<bool> enableAnimations() override { return animations; }
    std::optional<bool> highContrast() override { return contrast; }
};

// True when a GTK theme name marks a dark theme ("Adwaita-dark",
// "Yaru-Dark", "Darkly"): it holds "dark" in any case.
bool themeNameIsDark(std::string_view name);

// Applies the rule above to the source's readings.
DisplayEnvironment readDisplayEnvironment(DisplaySettingsSource& source);

}  // namespace morvane
