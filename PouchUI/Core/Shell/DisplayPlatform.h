#pragma once
// Which of Qt's platforms the agent runs on. The hot key, the clipboard's
// concealed markers, placement and the front program all go through X11, so
// the agent runs on X11, which a Wayland session provides through XWayland;
// Qt would otherwise pick its Wayland platform whenever WAYLAND_DISPLAY is
// set. A platform the person set (QT_QPA_PLATFORM) is kept as it is.

#include <string>

#include "model/Language.h"
#include "model/Wire.h"

namespace morvane {

enum class DisplayPlatform {
    asSet,  // QT_QPA_PLATFORM names one: Qt takes it.
    x11,    // the agent asks Qt for "xcb".
    noX11,  // no X display at all: the agent writes needsX11Line and exits.
};

DisplayPlatform chooseDisplayPlatform(const Wire::Environment& environment);

// Whether the agent runs in a Wayland session (through XWayland there):
// WAYLAND_DISPLAY names a display, or XDG_SESSION_TYPE says "wayland".
bool waylandSession(const Wire::Environment& environment);

// The line written to standard error when there is no X display, in the
// language the environment prefers.
std::string needsX11Line(Language language);

}  // namespace morvane
