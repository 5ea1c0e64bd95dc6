#pragma once
// The X server's atoms and window properties, asked through an xcb
// connection.

#include <cstdint>
#include <optional>

#include <xcb/xcb.h>

namespace morvane {

// The atom of a name; with `onlyIfExists`, none for a name the server does
// not know yet (nothing can carry it then). XCB_ATOM_NONE when it fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists = false);

// The first 32-bit value of a window's property of the given type; none
// when the property is unset, of another type, or the window is gone.
std::optional<std::uint32_t> card32Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type);

}  // namespace morvane
