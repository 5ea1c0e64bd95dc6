#pragma once
// The root window's pixels, read on an X connection of the reader's own,
// so they may be read from a thread of their own while the program's main
// thread paints. With a compositor the root holds what it composed: what a
// person sees. Also a recorder of what the screen shows while a window
// opens, with the time the X server mapped it.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

    // Whether `window` (another client's, under its window manager's frame)
    // is viewable: it and every window around it mapped, so on the screen.
    bool viewable(xcb_window_t window) {
        if (!ok()) return false;
        xcb_get_window_attributes_reply_t* reply =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool out = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return out;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

// What the screen shows in a rectangle, read over and over on a thread of
// its own while the test's loop runs: each different picture with the time
// it was read, and the time the watched window was first seen viewable
// (negative: never), both since the start.
class ScreenRecorder {
public:
    struct Frame {
        double ms = 0;
        QImage image;
    };
    explicit ScreenRecorder(QRect area) : area_(area) {}
    ~ScreenRecorder() { stop(); }
    bool ok() const { return root_.ok(); }
    QImage grab() { return root_.grab(area_); }
    // Before start: the window whose mapping is timed.
    void watchMapping(xcb_window_t window) { watched_ = window; }
    // Returns once the first picture is read, so the recording holds what
    // the screen showed before anything the test does next; a busy machine
    // may otherwise start the thread only after the window came.
    void start() {
        const auto begun = std::chrono::steady_clock::now();
        thread_ = std::thread([this, begun] {
            const auto since = [begun] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
            };
            while (!stopped_) {
                if (watched_ && mappedMs_ < 0 && root_.viewable(watched_)) mappedMs_ = since();
                QImage image = grab();
                if (image.isNull() || (!frames_.empty() && image == frames_.back().image)) continue;
                frames_.push_back({since(), std::move(image)});
                if (frames_.size() == 1) {
                    std::lock_guard<std::mutex> lock(firstMutex_);
                    first_ = true;
                    firstRead_.notify_all();
                }
            }
        });
        std::unique_lock<std::mutex> lock(firstMutex_);
        firstRead_.wait_for(lock, std::chrono::seconds(10), [this] { return first_; });
        begun_ = begun;
    }
    // The pictures read, once stopped; the last of them is what the screen
    // showed at the stop, however little time the thread had.
    const std::vector<Frame>& stop() {
        if (!thread_.joinable() || stopped_.exchange(true)) return frames_;
        if (thread_.joinable()) thread_.join();
        const double now =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun_).count();
        if (watched_ && mappedMs_ < 0 && root_.viewable(watched_)) mappedMs_ = now;
        QImage image = grab();
        if (!image.isNull() && (frames_.empty() || image != frames_.back().image))
            frames_.push_back({now, std::move(image)});
        return frames_;
    }
    // When the watched window was first seen viewable, once stopped.
    double mappedMs() const { return mappedMs_; }
    QRect area() const { return area_; }

private:
    QRect area_;
    RootReader root_;
    std::thread thread_;
    std::atomic<bool> stopped_ = false;
    std::mutex firstMutex_;
    std::condition_variable firstRead_;
    bool first_ = false;
    std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::vector<Frame> frames_;
    xcb_window_t watched_ = 0;
    double mappedMs_ = -1;
};

}  // namespace morvane::testing
