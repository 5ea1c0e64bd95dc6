#pragma once
// The colour an X11 system tray asks of its icons: the foreground of
// _NET_SYSTEM_TRAY_COLORS on the window that holds the screen's tray
// selection (red, green and blue of the foreground first, 0 to 65535
// each). None where no tray runs, the tray says nothing, or this is no X11
// session. One round trip to the X server for each ask.

#include <optional>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

std::optional<ThemeColor> x11TrayForeground();

}  // namespace morvane
