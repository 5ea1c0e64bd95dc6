// The copied-value HUD: its model, its countdown on the executor's clock
// and its spoken confirmation.

#include "PouchUI/Core/Notices/HUDController.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace morvane {

HUDController::HUDController(std::shared_ptr<NoticeWindow> window, Executor& main,
                             std::shared_ptr<Announcer> announcer)
    : notice_(std::move(window), main),
      main_(main),
      announcer_(std::move(announcer)),
      self_(std::make_shared<HUDController*>(this)) {}

HUDController::~HUDController() {
    *self_ = nullptr;
    stopCountdown();
}

void HUDController::show(const CopyReceipt& receipt, const CutText& title, Language language,
                         std::optional<PanelRect> anchor, std::function<void()> onMarkUsed) {
    const bool markUsed = receipt.variant == CopyVariant::nextCode;
    const int seconds = static_cast<int>(std::max<std::int64_t>(receipt.clearsInSeconds, 0));
    model_ = std::make_shared<HUDModel>(HUDContent{title, seconds, seconds, markUsed});

    std::weak_ptr<HUDController*> weak = self_;
    NoticeView view;
    view.content = model_->content();
    view.language = language;
    view.hud = model_;
    // The button stays clickable while the HUD fades out; a second click
    // (or a double click) would mark another code, so only the first counts.
    auto clicked = std::make_shared<bool>(false);
    view.onAction = [weak, onMarkUsed = std::move(onMarkUsed), clicked] {
        if (std::exchange(*clicked, true)) return;
        if (onMarkUsed) onMarkUsed();
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->stopCountdown();
        (*self)->notice_.dismiss();
    };
    notice_.appear(view, NoticeSizes::hudRadius, NoticeOrigin::below(anchor),
                   markUsed ? NoticeTimes::hudMarkUsed : NoticeTimes::hud);

    stopCountdown();
    timer_ = main_.postAfter(NoticeTimes::countdownTick, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->tick();
    });

    if (announcer_) announcer_->announce(hudAnnouncement(seconds, language));
}

void HUDController::tick() {
    timer_.reset();
    if (!model_) return;
    model_->setSeconds(std::max(model_->seconds() - 1, 0));
    if (model_->seconds() == 0) return;  // the countdown ends; the HUD's time-out hides it
    std::weak_ptr<HUDController*> weak = self_;
    timer_ = main_.postAfter(NoticeTimes::countdownTick, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->tick();
    });
}

void HUDController::stopCountdown() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void HUDController::dismiss() {
    stopCountdown();
    notice_.dismiss();
}

}  // namespace morvane
