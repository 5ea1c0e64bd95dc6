// Copy feedback, the tuck-in and delete toasts, Undo and Mark Used.

#include "PouchUI/Core/Notices/CopyFeedback.h"

#include <utility>

#include "model/PouchError.h"

namespace morvane {

namespace {

// Takes an operation back; when the pouch cannot, a toast says so, with the
// pouch's reason when it gives one. (A success needs no words: the pouch's
// change notices bring the surfaces up to date; a deleted item that came
// back is told to `restored`.)
Task<void> undoJob(PouchService& service, UndoToken token, std::weak_ptr<CopyFeedback*> weak,
                   std::optional<std::string> restores) {
    std::optional<LocalizedText> reason;
    bool failed = false;
    try {
        co_await service.undo(std::move(token));
    } catch (const PouchError& e) {
        failed = true;
        reason = e.message;
    } catch (...) {
        failed = true;
    }
    auto self = weak.lock();
    if (!self || !*self) co_return;
    if (failed) {
        (*self)->undoFailed(reason);
    } else if (restores && (*self)->restored) {
        (*self)->restored(*restores);
    }
}

// How many of the item's codes are left, none for an item not in the list.
std::optional<std::int64_t> codesLeft(PouchService& service, const std::string& id) {
    for (const ItemHead& head : service.items())
        if (head.id == id) return head.codes ? std::optional<std::int64_t>(head.codes->left) : std::nullopt;
    return std::nullopt;
}

// Marks the next code used while as many codes are left as when the HUD's
// code was copied. The next code is the copied one only then: one marked
// since (by the window app, or another computer) was the copied code, and
// marking again would mark a code nobody copied.
Task<void> markUsedJob(PouchService& service, std::string id, std::optional<std::int64_t> leftAtCopy) {
    try {
        if (!leftAtCopy || codesLeft(service, id) != leftAtCopy) co_return;
        (void)co_await service.markCodeUsed(std::move(id));
    } catch (...) {
    }
}

}  // namespace

CutText hudTitle(const CopyReceipt& receipt, const ItemHead& head, const Words& words) {
    switch (receipt.variant) {
        case CopyVariant::value: break;
        case CopyVariant::env: {
            const std::string env = head.envName.value_or("");
            return words.cut(WordKey::hudCopiedEnv, {{"name", head.title}, {"env", env}}, {"name", "env"});
        }
        case CopyVariant::account: return words.cut(WordKey::hudCopiedAccount, {{"name", head.title}}, {"name"});
        case CopyVariant::nextCode: {
            const std::string i = std::to_string(receipt.codeNumber.value_or(1));
            const std::string n = std::to_string(head.codes ? head.codes->total : 0);
            return words.cut(WordKey::hudCopiedCode, {{"i", i}, {"n", n}}, {});
        }
    }
    return words.cut(WordKey::hudCopied, {{"name", head.title}}, {"name"});
}

CopyFeedback::CopyFeedback(Executor& main, PouchService& service, HUDController& hud, ToastController& toast,
                           std::shared_ptr<LockGeneration> locks)
    : main_(main),
      service_(service),
      hud_(hud),
      toast_(toast),
      locks_(std::move(locks)),
      self_(std::make_shared<CopyFeedback*>(this)) {}

CopyFeedback::~CopyFeedback() { *self_ = nullptr; }

void CopyFeedback::showCopied(const CopyReceipt& receipt, const ItemHead& head, bool hud,
                              std::optional<std::uint64_t> lockSeen) {
    if (startCountdown) startCountdown(static_cast<int>(receipt.clearsInSeconds));
    if (!hud) return;
    // A lock that ran after the copy closes what shows values; its HUD
    // would come up after the lock, so it is not shown.
    if (lockSeen && locks_ && locks_->value() != *lockSeen) return;
    const Language lang = language();
    const CutText title = hudTitle(receipt, head, Words(lang));
    std::weak_ptr<CopyFeedback*> weak = self_;
    std::optional<std::int64_t> leftAtCopy;
    if (receipt.variant == CopyVariant::nextCode) leftAtCopy = codesLeft(service_, receipt.itemId);
    hud_.show(receipt, title, lang, anchor ? anchor() : std::nullopt, [weak, id = receipt.itemId, leftAtCopy] {
        if (auto self = weak.lock(); self && *self) (*self)->markUsed(id, leftAtCopy);
    });
}

void CopyFeedback::markUsed(const std::string& id, std::optional<std::int64_t> leftAtCopy) {
    spawn(main_, markUsedJob(service_, id, leftAtCopy));
}

void CopyFeedback::startUndo(UndoToken token, std::optional<std::string> restores) {
    if (token.empty()) return;  // nothing to undo
    spawn(main_, undoJob(service_, std::move(token), self_, std::move(restores)));
}

void CopyFeedback::undoFailed(const std::optional<LocalizedText>& reason) {
    const Language lang = language();
    ToastContent content{Words(lang).t(WordKey::toastUndoFailed), reason ? reason->text(lang) : "", false, false};
    toast_.show(content, lang, [] {}, [] {});
}

void CopyFeedback::tucked(const std::vector<ItemHead>& items, UndoToken undo, const ToastContent& content) {
    if (playTucked) playTucked();
    std::optional<std::string> first;
    if (!items.empty()) first = items.front().id;
    std::weak_ptr<CopyFeedback*> weak = self_;
    main_.postAfter(NoticeTimes::toastAfterTuck, [weak, first, undo = std::move(undo), content] {
        auto self = weak.lock();
        if (!self || !*self) return;
        CopyFeedback& me = **self;
        me.toast_.show(
            content, me.language(),
            [weak, first] {
                if (auto s = weak.lock(); s && *s && (*s)->openItem) (*s)->openItem(first);
            },
            me.undoButton(undo));
    });
}

void CopyFeedback::deleted(const ItemHead& head, UndoToken undo) {
    const Language lang = language();
    ToastContent content{Words(lang).t(WordKey::toastDeleted, {{"name", head.title}}), "", true, false};
    toast_.show(content, lang, [] {}, undoButton(std::move(undo), head.id));
}

std::function<void()> CopyFeedback::undoButton(UndoToken token, std::optional<std::string> restores) {
    // The button stays clickable while the toast fades out; a second click
    // would spend the token again and report a failure for an undo that
    // worked, so it does nothing.
    auto clicked = std::make_shared<bool>(false);
    std::weak_ptr<CopyFeedback*> weak = self_;
    return [weak, token = std::move(token), restores = std::move(restores), clicked] {
        if (std::exchange(*clicked, true)) return;
        if (auto s = weak.lock(); s && *s) (*s)->startUndo(token, restores);
    };
}

}  // namespace morvane
