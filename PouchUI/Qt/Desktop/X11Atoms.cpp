#include "PouchUI/Qt/Desktop/X11Atoms.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvane {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace morvane
