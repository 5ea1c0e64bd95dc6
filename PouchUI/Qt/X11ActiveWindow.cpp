#include "PouchUI/Qt/X11ActiveWindow.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace morvane::X11ActiveWindow {

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

// The first 32-bit value of a property of the given type.
std::optional<std::uint32_t> card32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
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

}  // namespace

std::optional<std::int32_t> pid() {
    auto* app = qGuiApp;
    if (!app) return std::nullopt;
    auto* native = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!native || !native->connection() || !native->display()) return std::nullopt;
    xcb_connection_t* c = native->connection();
    const auto root = static_cast<xcb_window_t>(DefaultRootWindow(native->display()));
    const auto window = card32(c, root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
    const auto pid = card32(c, *window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!pid || *pid == 0 || *pid > 0x7fffffffu) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

std::optional<RunningApp> frontmost() {
    return RunningApp::frontmost([] { return pid(); });
}

}  // namespace morvane::X11ActiveWindow
