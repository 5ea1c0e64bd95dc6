#pragma once
// The colour an X11 system tray asks of its icons: the foreground of
// _NET_SYSTEM_TRAY_COLORS on the window that holds the screen's tray
// selection (red, green and blue of the foreground first, 0 to 65535
// each). None where no tray runs, the tray says nothing, or this is no X11
// session. One round trip to the X server for each ask.

#include <optional>

#include "PouchUI/Core/Design/Theme.h"

class QRect;

namespace morvane {

std::optional<ThemeColor> x11TrayForeground();

// The ground of the X11 tray around the icon whose place on the screen is
// `icon` (the toolkit's coordinates): the screen's pixels there beside the
// glyph (trayGround of besideTheGlyph). None where it can't be read, or is
// no one colour, or this is no X11 session. One round trip.
std::optional<ThemeColor> x11TrayGround(const QRect& icon);

}  // namespace morvane
