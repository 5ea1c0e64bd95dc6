#include "PouchUI/Qt/Status/TrayColors.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <string>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane {

std::optional<ThemeColor> x11TrayForeground() {
    auto* app = qGuiApp;
    auto* native = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!native || !native->connection() || !native->display()) return std::nullopt;
    xcb_connection_t* c = native->connection();
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(native->display()));
    const xcb_atom_t trayAtom = internAtom(c, selection.c_str(), /*onlyIfExists=*/true);
    const xcb_atom_t colorsAtom = internAtom(c, "_NET_SYSTEM_TRAY_COLORS", /*onlyIfExists=*/true);
    if (trayAtom == XCB_ATOM_NONE || colorsAtom == XCB_ATOM_NONE) return std::nullopt;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, trayAtom), nullptr);
    if (!owner) return std::nullopt;
    const xcb_window_t manager = owner->owner;
    std::free(owner);
    if (manager == XCB_WINDOW_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, manager, colorsAtom, XCB_ATOM_CARDINAL, 0, 3), nullptr);
    if (!reply) return std::nullopt;
    std::optional<ThemeColor> foreground;
    if (reply->format == 32 && reply->type == XCB_ATOM_CARDINAL &&
        xcb_get_property_value_length(reply) >= static_cast<int>(3 * sizeof(std::uint32_t))) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        const auto eight = [](std::uint32_t sixteen) {
            return static_cast<std::uint8_t>((sixteen > 0xffff ? 0xffff : sixteen) >> 8);
        };
        foreground = ThemeColor{eight(v[0]), eight(v[1]), eight(v[2])};
    }
    std::free(reply);
    return foreground;
}

}  // namespace morvane
