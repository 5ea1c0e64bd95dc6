#pragma once
// The X server's atoms and window properties, asked through an xcb
// connection.

#include <cstdint>
#include <optional>
#include <vector>

#include <xcb/xcb.h>

namespace morvane {

// The program's own connection to the X server; null on another platform.
xcb_connection_t* appX11Connection();
// The number of the display's default screen, and its root window (none
// on another platform).
int appX11DefaultScreen();
xcb_window_t appX11Root();

// The atom of a name; with `onlyIfExists`, none for a name the server does
// not know yet (nothing can carry it then). XCB_ATOM_NONE when it fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists = false);

// The first `count` 32-bit values of a window's property of the given
// type (fewer when it holds fewer); none when the property is unset, of
// another type, or the window is gone.
std::vector<std::uint32_t> card32Values(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type, std::uint32_t count);
// The first of them.
std::optional<std::uint32_t> card32Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type);

// Where a window's top left corner is on its root window, as the server
// has it now (whatever its parents did); none when the window is gone.
struct X11Point {
    int x = 0;
    int y = 0;
};
std::optional<X11Point> rootPosition(xcb_connection_t* c, xcb_window_t window);

// The window that holds a selection; XCB_WINDOW_NONE when nobody does or the
// server does not answer.
xcb_window_t selectionOwner(xcb_connection_t* c, xcb_atom_t selection);

}  // namespace morvane
