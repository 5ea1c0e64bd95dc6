#pragma once
// Whether the tray the icon sits in is dark, so that its glyph is drawn
// light. The tray's own word comes first: a system tray may announce the
// foreground colour it wants for icons, light on a dark tray. Then a GNOME
// session: the shell's top bar is dark in its own theme, whatever the look
// of the apps. Then the desktop's look, once it has been read. Light
// otherwise.

#include <optional>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

struct TrayFacts {
    // The foreground colour the tray announces; none when it says nothing.
    std::optional<ThemeColor> foreground;
    // The session is GNOME's (XDG_CURRENT_DESKTOP lists GNOME).
    bool gnome = false;
    // The desktop's look; none while it has not been read.
    std::optional<ColorScheme> appearance;
};

bool trayIsDark(const TrayFacts& facts);

}  // namespace morvane
