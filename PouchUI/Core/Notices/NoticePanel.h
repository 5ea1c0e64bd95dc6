#pragma once
// One notice at a time in one window: each show replaces what is up, fades
// in (with a 4-point slide unless motion is reduced) and arms a time-out;
// the pointer resting on the notice holds it, and so does a mouse button
// held down on it; it goes 1.5 s after the pointer leaves or the button
// comes up outside. A press in the fade-out brings the notice back, so a
// click that began as it timed out still reaches its button. A generation
// counts shows, hides and pointer exits: a time-out acts only when the
// generation is still the one it was armed with, and a fade-out hides the
// window only when no show came meanwhile. The pointer reports of an
// earlier show's content count for nothing.
// Time-outs run on the executor, so tests drive them with a fake clock.

#include <cstdint>
#include <functional>
#include <memory>

#include "PouchUI/Core/Notices/NoticeContent.h"
#include "PouchUI/Core/Notices/NoticePlacement.h"
#include "PouchUI/Core/Notices/NoticeWindow.h"
#include "model/Async/Executor.h"

namespace morvane {

class NoticePanel {
public:
    NoticePanel(std::shared_ptr<NoticeWindow> window, Executor& main);
    ~NoticePanel();
    NoticePanel(const NoticePanel&) = delete;
    NoticePanel& operator=(const NoticePanel&) = delete;

    // The appear steps: a new generation, new content, the place for the
    // origin, the fade in and the time-out of `timeout` seconds.
    void appear(const NoticeView& view, double radius, const NoticeOrigin& origin, double timeout);
    // Told by the content when the pointer enters (true) or leaves (false).
    void hoverChanged(bool inside);
    // Told by the window when a mouse button goes down (true) inside it or
    // comes up (false).
    void pressChanged(bool down);
    // Arms a time-out of `seconds` for the current generation.
    void scheduleTimeout(double seconds);
    // Fades the notice out (nothing when not shown).
    void dismiss();
    // A notice that shows moves, in its size, to where `origin` places it
    // now (a surface opened in its way); nothing when not shown.
    void replace(const NoticeOrigin& origin);

    std::uint64_t generation() const { return generation_; }
    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }
    bool visible() const { return visible_; }
    NoticeWindow& window() { return *window_; }
    // The frame of the last show (y-up).
    const PanelRect& frame() const { return frame_; }

    // Told after a hide caused by the time-out.
    std::function<void()> onTimeout;

private:
    std::shared_ptr<NoticeWindow> window_;
    Executor& main_;
    std::uint64_t generation_ = 0;
    std::uint64_t shows_ = 0;
    bool hovered_ = false;
    bool pressed_ = false;
    bool visible_ = false;
    bool timingOut_ = false;  // fading out after a time-out
    PanelRect frame_;
    std::shared_ptr<NoticePanel*> self_;
};

}  // namespace morvane
