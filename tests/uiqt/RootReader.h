#pragma once
// The root window's pixels, read on an X connection of the reader's own,
// so they may be read from a thread of their own while the program's main
// thread paints. With a compositor the root holds what it composed: what a
// person sees.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvane::testing {

class RootReader {
public:
    RootReader() : c_(xcb_connect(nullptr, nullptr)) {
        if (ok()) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~RootReader() { xcb_disconnect(c_); }
    RootReader(const RootReader&) = delete;
    RootReader& operator=(const RootReader&) = delete;

    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    // What the screen shows in `area`; null when the server does not answer.
    QImage grab(QRect area) {
        if (!ok()) return {};
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(area.x()),
                          static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                          static_cast<std::uint16_t>(area.height()), ~0u),
            nullptr);
        if (!reply) return {};
        QImage image(area.size(), QImage::Format_RGB32);
        const auto bytes = static_cast<std::size_t>(image.sizeInBytes());
        if (static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= bytes)
            std::memcpy(image.bits(), xcb_get_image_data(reply), bytes);
        else
            image = QImage();
        std::free(reply);
        return image;
    }

    // The colour of one pixel as 0xRRGGBB; 0 when the server does not answer.
    std::uint32_t pixel(QPoint p) {
        const QImage one = grab(QRect(p, QSize(1, 1)));
        return one.isNull() ? 0 : one.pixel(0, 0) & 0xffffff;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

}  // namespace morvane::testing
