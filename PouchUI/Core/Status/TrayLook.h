#pragma once
// How the tray glyph is inked for the tray it sits in. Trays keep their
// own colours whatever the desktop's look, so that look decides nothing.
// The tray's own word comes first: a system tray may announce the
// foreground colour it wants for icons. Then its ground as it shows on the
// screen (an X11 tray's pixels beside the icon). Then a GNOME session: the
// shell's top bar is dark in its own theme, whatever the look of the apps.
// Where nothing tells (a StatusNotifierItem host never says its colours),
// the glyph is outlined: white with a dark edge, which reads on a light
// tray by its edge and on a dark one by its fill.

#include <optional>
#include <vector>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

enum class TrayInk {
    dark,      // black at 0.85, for a light tray
    light,     // white, for a dark tray
    outlined,  // white with a dark edge, for a tray of either kind
};

struct TrayFacts {
    // The foreground colour the tray announces; none when it says nothing.
    std::optional<ThemeColor> foreground;
    // The tray's ground as seen on the screen; none when it can't be seen
    // or is no one colour.
    std::optional<ThemeColor> ground;
    // The session is GNOME's (XDG_CURRENT_DESKTOP lists GNOME).
    bool gnome = false;
};

TrayInk trayInk(const TrayFacts& facts);

// The glyph's colour in an ink, and the edge around it (outlined only).
ThemeColor trayInkFill(TrayInk ink);
std::optional<ThemeColor> trayInkEdge(TrayInk ink);

// How well a glyph in `ink` stands out on an opaque tray ground: the
// contrast of its fill there, or of its edge where that is higher.
double trayInkContrast(TrayInk ink, const ThemeColor& ground);

// The pixels of the icon's place in a tray (`width` × `height`, row by
// row) that the glyph's body never covers: those outside the body once the
// glyph's picture is fitted into the place, centred, as the toolkit draws
// it. What shows there is the tray's ground (and the attention dot).
std::vector<ThemeColor> besideTheGlyph(const std::vector<ThemeColor>& pixels, int width, int height);

// A tray's ground from the colours of its pixels: the commonest colour
// (colours a few steps apart counted as one; their mean) when at least a
// third of the pixels have it; none for a picture, a pattern or no pixels.
std::optional<ThemeColor> trayGround(const std::vector<ThemeColor>& pixels);

}  // namespace morvane
