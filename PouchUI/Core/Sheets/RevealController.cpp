#include "PouchUI/Core/Sheets/RevealController.h"

#include <algorithm>
#include <cmath>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

MonotonicClock steadyClock() {
    return [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

RevealController::RevealController(std::shared_ptr<SheetWindow> sheet, Executor& main,
                                   std::shared_ptr<LockGeneration> locks, MonotonicClock clock)
    : sheet_(std::move(sheet)), main_(main), locks_(std::move(locks)), clock_(std::move(clock)),
      self_(std::make_shared<RevealController*>(this)) {
    std::weak_ptr<RevealController*> weak = self_;
    sheet_->onClose = [weak] {
        if (auto self = weak.lock()) (*self)->clear();
    };
    lockToken_ = locks_->listen([weak] {
        if (auto self = weak.lock()) (*self)->close();
    });
}

RevealController::~RevealController() {
    locks_->unlisten(lockToken_);
    self_.reset();
    sheet_->onClose = nullptr;
    sheet_->close();
    clear();
}

Task<bool> RevealController::reveal(std::string id, PouchService& service, Language language) {
    std::optional<ItemHead> head;
    for (auto& h : service.items()) {
        if (h.id == id) {
            head = std::move(h);
            break;
        }
    }
    if (!head) throw PouchError(PouchError::Code::notFound);
    const std::string reason = Words(language).reason(WordKey::reasonReveal, head->title, 60);
    const auto generation = locks_->value();
    std::weak_ptr<RevealController*> weak = self_;
    SecretBytes value =
        co_await service.withValueResult(id, reason, [](const SecretBytes& v) { return v.copy(); });
    if (weak.expired() || locks_->value() != generation) {
        // A lock ran while the value was being read: it never reaches the screen.
        value.wipe();
        throw PouchError(PouchError::Code::cancelled);
    }
    sheet_->close();  // an earlier reveal is cleared before the new value is stored
    held_ = std::move(value);
    head_ = std::move(head);
    content_ = std::make_shared<RevealContent>(RevealContent::from(*held_, *head_));
    secondsLeft_ = seconds;
    model_ = std::make_shared<RevealModel>(secondsLeft_);
    RevealSheet body;
    body.title = head_->title;
    body.content = content_;
    body.model = model_;
    body.total = seconds;
    body.onHide = [weak] {
        if (auto self = weak.lock()) (*self)->close();
    };
    sheet_->show(language, std::move(body));
    if (!sheet_->visible()) {
        // The window did not come up: nothing shows the value, so it goes,
        // and the person is told rather than left with nothing.
        const std::string title = head_->title;
        clear();
        if (onNotShown) onNotShown(title);
        co_return false;
    }
    // The ten seconds are the person's: they count from when the window is
    // up, not from before it was built (which can take a good part of one).
    deadline_ = clock_() + seconds;
    scheduleTick(language);
    co_return true;
}

void RevealController::scheduleTick(Language language) {
    // The next tick comes when the shown whole second runs out.
    const double remaining = deadline_ - clock_();
    const double wait = std::clamp(remaining - (secondsLeft_ - 1), 0.0, 1.0);
    std::weak_ptr<RevealController*> weak = self_;
    timer_ = main_.postAfter(wait, [weak, language] {
        if (auto self = weak.lock()) (*self)->tick(language);
    });
}

void RevealController::tick(Language language) {
    if (!held_) return;
    const double remaining = deadline_ - clock_();
    if (remaining <= 1e-9) {
        sheet_->close();  // runs clear()
        return;
    }
    secondsLeft_ = std::clamp(static_cast<int>(std::ceil(remaining - 1e-9)), 1, seconds);
    if (model_) model_->setSeconds(secondsLeft_);
    scheduleTick(language);
}

void RevealController::clear() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (held_) held_->wipe();
    held_.reset();
    if (content_) content_->wipe();
    content_.reset();
    head_.reset();
    model_.reset();
}

}  // namespace morvane
