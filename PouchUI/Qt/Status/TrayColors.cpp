/*
 * Gets two colours from the X server: the foreground a tray publishes as a window property, and
 * the ground sampled from the root window's pixels around the icon. The two functions don't call
 * each other; both start from the application's X connection. Each gives none as soon as a
 * precondition or a reply falls short, so a caller needs a fallback.
 */
#include "PouchUI/Qt/Status/TrayColors.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "PouchUI/Core/Status/TrayLook.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane {

std::optional<ThemeColor> x11TrayForeground() {
    xcb_connection_t* c = appX11Connection();
    if (!c) return std::nullopt;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(appX11DefaultScreen());
    // Looking up without creating is enough: if either atom was never interned, no tray can have
    // claimed the selection or set the property.
    const xcb_atom_t trayAtom = internAtom(c, selection.c_str(), /*onlyIfExists=*/true);
    const xcb_atom_t colorsAtom = internAtom(c, "_NET_SYSTEM_TRAY_COLORS", /*onlyIfExists=*/true);
    if (trayAtom == XCB_ATOM_NONE || colorsAtom == XCB_ATOM_NONE) return std::nullopt;
    const std::vector<std::uint32_t> rgb =
        card32Values(c, selectionOwner(c, trayAtom), colorsAtom, XCB_ATOM_CARDINAL, 3);
    if (rgb.size() < 3) return std::nullopt;
    // Keeps the high byte of a 16-bit channel, so 0x8080 gives 0x80. The clamp comes first because
    // the values arrive as 32-bit words: 70000 (0x11170) gives 0xff, where the shift and cast
    // alone would leave 0x11.
    const auto eight = [](std::uint32_t sixteen) {
        return static_cast<std::uint8_t>((sixteen > 0xffff ? 0xffff : sixteen) >> 8);
    };
    return ThemeColor{eight(rgb[0]), eight(rgb[1]), eight(rgb[2])};
}

std::optional<ThemeColor> x11TrayGround(const QRect& icon) {
    xcb_connection_t* c = appX11Connection();
    if (!c || icon.isEmpty()) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (!screen || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return std::nullopt;
    // The root's pixels as 32-bit words, red, green and blue in the usual
    // masks of a 24- or 32-bit visual.
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !visual; xcb_depth_next(&depths))
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                visual = v.data;
                break;
            }
    if (!visual || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
        (screen->root_depth != 24 && screen->root_depth != 32))
        return std::nullopt;
    // The toolkit's coordinates to the screen's pixels.
    const QScreen* on = QGuiApplication::screenAt(icon.center());
    // At a ratio of 1.5 an icon at x 10 and 22 wide is read from pixel 15, 33 wide.
    const double ratio = on ? on->devicePixelRatio() : 1.0;
    const int x = static_cast<int>(std::lround(icon.x() * ratio)), y = static_cast<int>(std::lround(icon.y() * ratio));
    const int width = std::min(static_cast<int>(std::lround(icon.width() * ratio)), 256);
    const int height = std::min(static_cast<int>(std::lround(icon.height() * ratio)), 256);
    // The server refuses an image request that reaches outside the root window, so such a place
    // ends here without a round trip.
    if (x < 0 || y < 0 || x + width > screen->width_in_pixels || y + height > screen->height_in_pixels)
        return std::nullopt;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    if (!reply) return std::nullopt;
    std::vector<ThemeColor> pixels;
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply));
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Four bytes a pixel: 24 by 24 needs 2304. A shorter reply leaves the list empty, which gives
    // none below.
    if (length >= count * 4) {
        const std::uint8_t* data = xcb_get_image_data(reply);
        pixels.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // The bytes 99 66 33 00 load on a little-endian host as 0x00336699: red 0x33, green
            // 0x66, blue 0x99.
            std::uint32_t word = 0;
            std::memcpy(&word, data + i * 4, 4);
            pixels.push_back(ThemeColor{static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                        static_cast<std::uint8_t>(word)});
        }
    }
    // The image data lies inside the reply, so it is freed only after the pixels are copied out.
    std::free(reply);
    if (pixels.empty()) return std::nullopt;
    return trayGround(besideTheGlyph(pixels, width, height));
}

}  // namespace morvane
