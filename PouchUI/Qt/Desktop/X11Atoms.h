#pragma once
// The X server's atoms, asked through an xcb connection.

#include <xcb/xcb.h>

namespace morvane {

// The atom of a name; with `onlyIfExists`, none for a name the server does
// not know yet (nothing can carry it then). XCB_ATOM_NONE when it fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists = false);

}  // namespace morvane
