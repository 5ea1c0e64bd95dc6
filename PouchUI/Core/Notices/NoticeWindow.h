#pragma once
// The window a notice panel drives, as its logic sees it: it builds the
// notice's content on a fresh glass host, tells where the screens are,
// whether the person asked for less motion, and fades in, fades out and
// hides. The Qt layer implements it on a floating panel; tests use a
// recording twin. Rectangles are y-up (PanelPlacement.h).

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Core/Notices/NoticeContent.h"

namespace morvane {

struct NoticeSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const NoticeSize&, const NoticeSize&) = default;
};

class NoticeWindow {
public:
    virtual ~NoticeWindow() = default;

    // Drops the previous content and host and builds `view` on a new glass
    // host of `radius`; the content tells `hover` whenever the pointer
    // enters (true) or leaves (false) it. Returns the content's size; none
    // when the host gives none.
    virtual std::optional<NoticeSize> setContent(const NoticeView& view, double radius,
                                                 std::function<void(bool)> hover) = 0;

    // The screens in the system's order (the main one marked), and the
    // index of the one under the pointer (none: the pointer is on none).
    virtual std::vector<PanelScreen> screens() const = 0;
    virtual std::optional<std::size_t> screenUnderPointer() const = 0;
    // The person asked for less motion.
    virtual bool reduceMotion() const = 0;

    // Puts the window at `from` with alpha 0, in front of every other
    // window without taking the keyboard, then animates over `seconds`
    // (ease-out) to alpha 1 and the frame `to`.
    virtual void appear(const PanelRect& from, const PanelRect& to, double seconds) = 0;
    // Moves the window, as it shows, to the frame `to` at once.
    virtual void moveTo(const PanelRect& to) = 0;
    // Animates alpha to 0 over `seconds`, then calls `done`.
    virtual void fadeOut(double seconds, std::function<void()> done) = 0;
    // Hides the window at once.
    virtual void orderOut() = 0;

    // Told when a mouse button goes down (true) inside the window and when
    // it comes up again (false); set by the notice logic.
    std::function<void(bool)> onPress;
};

}  // namespace morvane
