/*
 * Reads atoms, window properties, selection owners and window positions from the X server, over
 * the connection the toolkit already holds. Each query sends one request and blocks until its
 * reply comes, so every call costs a round trip. A failed request gives a null reply, which
 * becomes an empty result or XCB_ATOM_NONE or XCB_WINDOW_NONE. Replies are heap memory the caller
 * owns, so the needed values are copied out before the free.
 */
#include "PouchUI/Qt/Desktop/X11Atoms.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

namespace morvane {

namespace {

// Null before the application object exists, and on a platform plugin other than X11.
QNativeInterface::QX11Application* appX11() {
    return qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

}  // namespace

xcb_connection_t* appX11Connection() {
    auto* native = appX11();
    return native ? native->connection() : nullptr;
}

int appX11DefaultScreen() {
    auto* native = appX11();
    // The fallback 0 is also a real screen number, so it does not tell whether X11 is there.
    return native && native->display() ? DefaultScreen(native->display()) : 0;
}

xcb_window_t appX11Root() {
    auto* native = appX11();
    if (!native || !native->display()) return XCB_WINDOW_NONE;
    return static_cast<xcb_window_t>(DefaultRootWindow(native->display()));
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name, bool onlyIfExists) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

std::vector<std::uint32_t> card32Values(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type, std::uint32_t count) {
    // An atom looked up with onlyIfExists may be none; stopping here saves a request bound to
    // fail.
    if (property == XCB_ATOM_NONE || window == XCB_WINDOW_NONE || count == 0) return {};
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, count), nullptr);
    if (!reply) return {};
    std::vector<std::uint32_t> out;
    // On a type mismatch the server reports the actual type and sends no value.
    if (reply->type == type && reply->format == 32) {
        // The length is in bytes, and xcb packs these values in four bytes each: 8 bytes with a
        // count of 4 give 2 values.
        const auto held = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / sizeof(std::uint32_t);
        out.resize(std::min<std::size_t>(held, count));
        std::memcpy(out.data(), xcb_get_property_value(reply), out.size() * sizeof(std::uint32_t));
    }
    std::free(reply);
    return out;
}

std::optional<std::uint32_t> card32Property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type) {
    const std::vector<std::uint32_t> values = card32Values(c, window, property, type, 1);
    if (values.empty()) return std::nullopt;
    return values.front();
}

xcb_window_t selectionOwner(xcb_connection_t* c, xcb_atom_t selection) {
    if (selection == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (!reply) return XCB_WINDOW_NONE;
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    return owner;
}

std::optional<X11Point> rootPosition(xcb_connection_t* c, xcb_window_t window) {
    if (!c || window == XCB_WINDOW_NONE) return std::nullopt;
    const xcb_window_t root = appX11Root();
    if (root == XCB_WINDOW_NONE) return std::nullopt;
    // The window's own origin (0, 0), expressed in root coordinates.
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (!reply) return std::nullopt;
    const X11Point at{reply->dst_x, reply->dst_y};
    std::free(reply);
    return at;
}

}  // namespace morvane
