// The appear steps, time-outs, hover holds and fade-out of one notice.

#include "PouchUI/Core/Notices/NoticePanel.h"

namespace morvane {

NoticePanel::NoticePanel(std::shared_ptr<NoticeWindow> window, Executor& main)
    : window_(std::move(window)), main_(main), self_(std::make_shared<NoticePanel*>(this)) {
    std::weak_ptr<NoticePanel*> weak = self_;
    window_->onPress = [weak](bool down) {
        if (auto self = weak.lock(); self && *self) (*self)->pressChanged(down);
    };
}

NoticePanel::~NoticePanel() {
    *self_ = nullptr;
    window_->onPress = nullptr;
}

void NoticePanel::appear(const NoticeView& view, double radius, const NoticeOrigin& origin, double timeout) {
    ++generation_;  // voids every time-out armed before
    // The new content may tell at once that the pointer rests on it (it is
    // built under the pointer): the state is fresh before it is built.
    hovered_ = false;
    pressed_ = false;
    const std::uint64_t show = ++shows_;
    std::weak_ptr<NoticePanel*> weak = self_;
    auto hover = [weak, show](bool inside) {
        if (auto self = weak.lock(); self && *self && (*self)->shows_ == show) (*self)->hoverChanged(inside);
    };
    const auto size = window_->setContent(view, radius, std::move(hover))
                          .value_or(NoticeSize{NoticeSizes::fallbackWidth, NoticeSizes::fallbackHeight});
    frame_ = NoticePlacement::place(origin, size, window_->screens(), window_->screenUnderPointer());
    const bool still = window_->reduceMotion();
    PanelRect from = frame_;
    if (!still) from.y += NoticeTimes::slide;  // y-up: 4 points higher, sliding down into place
    visible_ = true;
    timingOut_ = false;
    window_->appear(from, frame_, NoticeTimes::fadeIn);
    scheduleTimeout(timeout);
}

void NoticePanel::hoverChanged(bool inside) {
    hovered_ = inside;
    if (inside) return;  // a time-out that fires while the pointer is inside does nothing
    ++generation_;
    scheduleTimeout(NoticeTimes::afterLeave);
}

void NoticePanel::pressChanged(bool down) {
    if (down) {
        pressed_ = true;
        if (!visible_ && timingOut_) {
            // Pressed as it faded out after its time-out: it comes back
            // whole, and the fade's end hides nothing.
            ++generation_;
            visible_ = true;
            timingOut_ = false;
            window_->appear(frame_, frame_, 0);
        }
        return;
    }
    if (!pressed_) return;
    pressed_ = false;
    if (!visible_ || hovered_) return;  // the pointer still holds it
    ++generation_;
    scheduleTimeout(NoticeTimes::afterLeave);
}

void NoticePanel::scheduleTimeout(double seconds) {
    const auto armed = generation_;
    std::weak_ptr<NoticePanel*> weak = self_;
    main_.postAfter(seconds, [weak, armed] {
        auto self = weak.lock();
        if (!self || !*self) return;
        NoticePanel& notice = **self;
        if (notice.generation_ != armed || !notice.visible_ || notice.hovered_ || notice.pressed_) return;
        notice.dismiss();
        notice.timingOut_ = true;
        if (notice.onTimeout) notice.onTimeout();
    });
}

void NoticePanel::replace(const NoticeOrigin& origin) {
    if (!visible_) return;
    const PanelRect to = NoticePlacement::place(origin, NoticeSize{frame_.width, frame_.height}, window_->screens(),
                                                window_->screenUnderPointer());
    if (to == frame_) return;
    frame_ = to;
    window_->moveTo(frame_);
}

void NoticePanel::dismiss() {
    if (!visible_) return;
    ++generation_;
    visible_ = false;
    std::weak_ptr<NoticePanel*> weak = self_;
    window_->fadeOut(NoticeTimes::fadeOut, [weak] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->timingOut_ = false;
        if (!(*self)->visible_) (*self)->window_->orderOut();  // unless shown again meanwhile
    });
}

}  // namespace morvane
