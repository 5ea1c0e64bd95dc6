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

std::optional<std::uint32_t> card32Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type) {
    if (property == XCB_ATOM_NONE || window == XCB_WINDOW_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::uint32_t> out;
    if (reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, xcb_get_property_value(reply), sizeof v);
        out = v;
    }
    std::free(reply);
    return out;
}

}  // namespace morvane
