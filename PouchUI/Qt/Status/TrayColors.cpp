#include "PouchUI/Qt/Status/TrayColors.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <string>
#include <vector>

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
    const std::vector<std::uint32_t> rgb =
        card32Values(c, selectionOwner(c, trayAtom), colorsAtom, XCB_ATOM_CARDINAL, 3);
    if (rgb.size() < 3) return std::nullopt;
    const auto eight = [](std::uint32_t sixteen) {
        return static_cast<std::uint8_t>((sixteen > 0xffff ? 0xffff : sixteen) >> 8);
    };
    return ThemeColor{eight(rgb[0]), eight(rgb[1]), eight(rgb[2])};
}

}  // namespace morvane
