/*
 * Joins the tray icon, capture card, list panel, notices, value windows and file operations around
 * one pouch service, and passes what happens in one on to the others. make() builds the parts and
 * wires their callbacks; install() then shows the icon and starts observing the service. Each
 * reported change ends in refreshAll, which pushes state, items and language into the surfaces and
 * sets a timer for the next expiry. A lock raises the shared lock generation and closes the
 * windows that show values. Callbacks hold the coordinator weakly, while its coroutines hold it
 * strongly until they finish.
 */
#include "PouchUI/Core/Surfaces/Surfaces.h"

#include <algorithm>
#include <cctype>

#include "PouchUI/Core/Words/Words.h"
#include "model/PouchError.h"
#include "model/PouchSurface.h"

namespace morvane {

// The language set in the pouch wins. Otherwise only the first preferred language counts: "KO-kr"
// gives Korean, while "fr" followed by "ko" gives English, as does an empty list.
Language Surfaces::languageOf(PouchService& service, const std::vector<std::string>& preferred) {
    if (const auto set = service.settings().language) return *set;
    if (preferred.empty()) return Language::en;
    std::string first = preferred.front();
    // tolower is undefined for negative values other than EOF, so each character goes through
    // unsigned char; plain char may be signed.
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return first.starts_with("ko") ? Language::ko : Language::en;
}

// Wiring is a step of its own because wire() calls weak_from_this(), which is empty until a
// shared_ptr owns the object. Run from the constructor, it would leave callbacks that never find
// their coordinator.
std::shared_ptr<Surfaces> Surfaces::make(std::shared_ptr<PouchService> service, SurfacesParts parts) {
    std::shared_ptr<Surfaces> surfaces(new Surfaces(std::move(service), parts));
    surfaces->build(parts);
    surfaces->wire();
    return surfaces;
}

// The main executor and the scheduler must be set, as both are dereferenced here. A missing
// language source becomes one that answers an empty list, so preferred_ can be called without a
// check.
Surfaces::Surfaces(std::shared_ptr<PouchService> service, SurfacesParts& parts)
    : service_(std::move(service)),
      main_(*parts.main),
      scheduler_(*parts.scheduler),
      preferred_(parts.preferredLanguages ? parts.preferredLanguages
                                          : std::function<std::vector<std::string>()>([] {
                                                return std::vector<std::string>();
                                            })) {}

Surfaces::~Surfaces() {
    // Ends the observation first, so no change reaches half-destroyed parts.
    token_.reset();
}

// Creates the parts in the order they need each other: the feedback takes the HUD and the toasts,
// and the card and the panel take their models. Much of `parts` is moved from, so it is spent
// afterwards.
void Surfaces::build(SurfacesParts& parts) {
    status_ = std::move(parts.status);
    hud_ = std::make_unique<HUDController>(parts.noticeWindow(), main_, parts.announcer);
    toast_ = std::make_unique<ToastController>(parts.noticeWindow(), main_);
    feedback_ = std::make_unique<CopyFeedback>(main_, *service_, *hud_, *toast_, locks_);
    // The windows are kept beside their controllers because locking closes them directly and
    // busy() asks them whether they show.
    revealWindow_ = parts.sheetWindow();
    passwordWindow_ = parts.sheetWindow();
    editWindow_ = parts.sheetWindow();
    recoveryWindow_ = parts.sheetWindow();
    reveal_ = std::make_unique<RevealController>(revealWindow_, main_, locks_,
                                                 parts.monotonic ? parts.monotonic : steadyClock());
    reveal_->onNotShown = [this](const std::string& title) {
        const Language lang = language();
        // The toast offers neither Undo nor Edit, so both its handlers do nothing.
        toast_->show(ToastContent{Words(lang).t(WordKey::revealNotShown, {{"name", title}}), "", false, false}, lang,
                     [] {}, [] {});
    };
    password_ = std::make_unique<PasswordController>(passwordWindow_, main_);
    edit_ = std::make_unique<EditController>(editWindow_, main_, locks_);
    recovery_ = std::make_unique<RecoveryKeyController>(recoveryWindow_, locks_);

    // The card and the panel hold the service, not the coordinator.
    std::weak_ptr<PouchService> weakService = service_;
    auto preferred = preferred_;
    // Works the language out anew at each call, so a changed setting counts from the next call on.
    // With the service gone it answers English.
    std::function<Language()> languageFn = [weakService, preferred] {
        auto service = weakService.lock();
        return service ? languageOf(*service, preferred()) : Language::en;
    };
    // One clock serves both the panel and the expiry timer, so a clock handed in through the parts
    // drives the two alike.
    const PouchClock now = parts.now ? parts.now : PouchClock([] { return systemNow(); });
    now_ = now;
    // The card watches the locks the coordinator raises (its busy card
    // closes once its job has ended).
    std::weak_ptr<LockGeneration> weakLocks = locks_;
    // The caller keeps the returned handle for as long as it wants to hear of locks; letting go of
    // the last copy ends the listening. The handle is null when the lock generation is already
    // gone.
    parts.cardPorts.watchLock = [weakLocks](std::function<void()> locked) -> std::shared_ptr<void> {
        auto locks = weakLocks.lock();
        if (!locks) return nullptr;
        struct Watch {
            Watch(std::weak_ptr<LockGeneration> l, std::size_t t) : locks(std::move(l)), token(t) {}
            // A copy would end the same listening a second time when destroyed, so copying is
            // ruled out.
            Watch(const Watch&) = delete;
            Watch& operator=(const Watch&) = delete;
            ~Watch() {
                // The generation is held weakly, so a handle that outlives the coordinator simply
                // does nothing here.
                if (auto l = locks.lock()) l->unlisten(token);
            }
            std::weak_ptr<LockGeneration> locks;
            std::size_t token;
        };
        return std::make_shared<Watch>(locks, locks->listen(std::move(locked)));
    };
    cardModel_ = std::make_unique<CardModel>(service_->state(), language());
    card_ = std::make_shared<CardController>(*cardModel_, *service_, std::move(parts.proposer), languageFn, main_,
                                             std::move(parts.cardPorts), std::move(parts.cardWindow));
    panelModel_ = std::make_unique<PanelModel>(service_->items(), service_->state(), language(), now());
    panel_ = std::make_shared<PanelController>(*panelModel_, *service_, languageFn, main_, scheduler_, now,
                                               std::move(parts.panelWindow));
    host_ = std::make_unique<HostOperations>(*service_, std::move(parts.chooser), main_);
    previews_ = std::make_unique<FilePreviews>(std::move(parts.previewBase), std::move(parts.previewWindow), main_,
                                               locks_);
    // Without one in the parts, the host operations keep the `activate` they were made with.
    if (parts.activate) host_->activate = std::move(parts.activate);
}

Language Surfaces::language() { return languageOf(*service_, preferred_()); }

// ---------------------------------------------------------------- wiring

void Surfaces::wire() {
    // The functions set below are stored in parts this object owns. A shared_ptr in them would
    // form a cycle, and the coordinator would never be destroyed.
    std::weak_ptr<Surfaces> weak = weak_from_this();
    // Runs `fn` on the coordinator when it still exists.
    auto with = [weak](auto fn) {
        // The locked pointer keeps the coordinator alive until `fn` returns, even if `fn` leads to
        // the last other owner letting go. Once it is gone the callback does nothing.
        return [weak, fn](auto&&... args) {
            if (auto self = weak.lock()) fn(*self, std::forward<decltype(args)>(args)...);
        };
    };

    StatusSurface& s = *status_;
    s.language = [weak] {
        auto self = weak.lock();
        return self ? self->language() : Language::en;
    };
    s.hotkey = [weak] {
        auto self = weak.lock();
        if (!self) return HotkeySpec::standard();
        // Read from the settings at each call; a text that does not parse gives the standard hot
        // key.
        const auto parsed = HotkeySpec::parse(self->service_->settings().hotkey);
        return parsed ? *parsed : HotkeySpec::standard();
    };
    // The key that works, as the panel's texts know it.
    s.hotkeyShown = [weak] {
        auto self = weak.lock();
        return self ? self->panel().model().hotkey().menuKey() : std::nullopt;
    };
    s.onClick = with([](Surfaces& self) { self.statusClicked(); });
    s.onTuckIn = with([](Surfaces& self) { self.openCard(); });
    s.onOpen = with([](Surfaces& self) { self.openWindow(std::nullopt, std::nullopt); });
    // Asks only the service to lock. The value windows close when the resulting change comes back
    // through changed().
    s.onLock = with([](Surfaces& self) { self.service_->lock(); });
    s.onSettings = with([](Surfaces& self) { self.openWindow(std::nullopt, "general"); });
    s.onQuit = with([](Surfaces& self) { self.quit(); });
    // A drop is taken while the coordinator lives (the card shows what it
    // makes of it); after that nothing can take it.
    s.onDrop = [weak](Drop drop) {
        auto self = weak.lock();
        return self ? self->dropped(std::move(drop)) : false;
    };

    // A toast covers none of the surfaces open when it comes up.
    toast_->openSurfaces = [weak] {
        std::vector<PanelRect> open;
        auto self = weak.lock();
        if (!self) return open;
        if (const auto panel = self->panel_->frame()) open.push_back(*panel);
        // The card may have no window, so the pointer is checked before its frame is read.
        if (self->card_->visible() && self->card_->window()) open.push_back(self->card_->window()->frame());
        if (self->hud_->notice().visible()) open.push_back(self->hud_->notice().frame());
        return open;
    };

    CardController& c = *card_;
    c.glyphFrame = [weak] {
        auto self = weak.lock();
        return self ? self->glyphFrame() : std::nullopt;
    };
    c.onTucked = with([](Surfaces& self, const std::vector<ItemHead>& items, const UndoToken& undo,
                         const TuckedToast& toast) { self.tucked(items, undo, toast); });
    c.onShowItem = with([](Surfaces& self, const std::string& id) { self.openWindow(id, std::nullopt); });
    c.onTidyUp = with([](Surfaces& self) { self.openWindow(std::nullopt, "tidy"); });
    c.onOpenMorvane = with([](Surfaces& self) { self.openWindow(std::nullopt, std::nullopt); });
    c.onOpenPanel = with([](Surfaces& self) { self.panel_->open(); });
    c.onAddPassword = with([](Surfaces& self) { self.addPassword(); });

    CopyFeedback& f = *feedback_;
    f.language = [weak] {
        auto self = weak.lock();
        return self ? self->language() : Language::en;
    };
    f.startCountdown = with([](Surfaces& self, int seconds) { self.status_->copied(seconds); });
    f.anchor = [weak] {
        auto self = weak.lock();
        return self ? self->glyphFrame() : std::nullopt;
    };
    f.playTucked = with([](Surfaces& self) { self.status_->playTucked(); });
    f.openItem = with([](Surfaces& self, std::optional<std::string> id) { self.openWindow(id, std::nullopt); });
    f.restored = with([](Surfaces& self, const std::string& id) { self.panel_->restored(id); });

    HostOperations& h = *host_;
    // Copies the function assigned above, so this line has to stay after the one that sets
    // f.language.
    h.language = f.language;
    h.openCardWithFile = with([](Surfaces& self, const std::filesystem::path& path) {
        self.panel_->close();
        self.card_->open(path.string());
    });

    PanelController& p = *panel_;
    p.anchor = [weak] {
        auto self = weak.lock();
        return self ? self->glyphFrame() : std::nullopt;
    };
    p.onCopied = with([](Surfaces& self, const CopyReceipt& receipt, const ItemHead& head,
                         std::optional<std::uint64_t> lockSeen) { self.copied(receipt, head, true, lockSeen); });
    // Answers none rather than 0 once the coordinator is gone, so that a missing generation cannot
    // pass for a real one.
    p.lockGeneration = [weak]() -> std::optional<std::uint64_t> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->locks_->value();
    };
    p.onTuckIn = with([](Surfaces& self) { self.openCard(); });
    p.onShow = with([](Surfaces& self, const std::optional<std::string>& id) { self.openWindow(id, std::nullopt); });
    p.onReveal = with([](Surfaces& self, const std::string& id) { self.panelTask(ValueTask::reveal, id); });
    p.onSaveCopy = with([](Surfaces& self, const std::string& id) { self.panelTask(ValueTask::saveCopy, id); });
    p.onQuickLook = with([](Surfaces& self, const std::string& id) { self.panelTask(ValueTask::quickLook, id); });
    p.onDeleted = with([](Surfaces& self, const ItemHead& head, const UndoToken& undo) {
        self.feedback_->deleted(head, undo);
    });
    p.onSettings = with([](Surfaces& self) { self.openWindow(std::nullopt, "general"); });
    p.onQuit = with([](Surfaces& self) { self.quit(); });
    // A toast already up when the panel opens moves out of its way.
    p.onPlaced = with([](Surfaces& self) { self.toast_->keepClear(); });
}

std::optional<PanelRect> Surfaces::glyphFrame() const { return status_->frame(); }

// True only for a card at rest on the screen, neither opening nor closing.
bool Surfaces::cardStable() const { return card_->visible() && !card_->closing() && !card_->flying(); }

// A click with the card at rest closes it and toggles the panel in one go. A card in the middle of
// an animation is left to finish, and only the panel reacts.
void Surfaces::statusClicked() {
    if (cardStable()) card_->closeNow();
    panel_->toggle();
}

bool Surfaces::dropped(Drop drop) {
    panel_->close();
    // The card must be open before it is given the drop, since handle() takes a drop into an open
    // card.
    card_->open();
    (void)card_->handle(std::move(drop));
    return true;
}

// The panel closes first, so the card does not come up beside it; drops and files chosen by the
// host keep the same order.
void Surfaces::openCard() {
    panel_->close();
    card_->open();
}

// ---------------------------------------------------------------- keeping in step

void Surfaces::install() {
    status_->install();
    // Fills the surfaces at once, so they do not wait for the first reported change.
    refreshAll();
    std::weak_ptr<Surfaces> weak = weak_from_this();
    // The observation lasts as long as token_ is held, and the destructor lets go of it first.
    token_ = service_->observe([weak](PouchChange change) {
        if (auto self = weak.lock()) self->changed(change);
    });
}

void Surfaces::refresh() { refreshAll(); }

void Surfaces::prepare() {
    card_->prepare();
    panel_->prepare();
}

void Surfaces::changed(PouchChange change) {
    if (change.contains(PouchChange::locked)) {
        // The pouch locked: a value read before the lock must not reach the
        // screen after it. (An unlock moves the flag too; it closes the
        // value surfaces but leaves a running read alone.)
        {
            // The scope covers this one read of the state; refreshAll opens its own.
            SurfaceScope scope(PouchSurface::agent);
            if (service_->state().locked) locks_->raise();
        }
        closeWhatShowsValues();
    }
    // Runs for every change, whatever its flags, and after the value windows have closed.
    refreshAll();
}

void Surfaces::refreshAll() {
    SurfaceScope scope(PouchSurface::agent);
    // Read once, so the icon and the expiry timer work from the same list.
    const std::vector<ItemHead> items = service_->items();
    status_->update(service_->state(), items);
    refreshAtNextExpiry(items);
    cardModel_->pouch.set(service_->state());
    // The band is worked out again only in the ready phase; in another phase the card keeps the
    // one it has.
    if (cardModel_->phase() == CardModel::Phase::ready) cardModel_->refreshBand();
    cardModel_->language.set(language());
    panel_->refresh();
    panelModel_->setLanguage(language());
}

// An item's expiry passing changes nothing in the pouch, yet the tray then
// needs the person: everything is refreshed once the next expiry is past.
// The wait is counted on the steady clock, so a long one is cut to an hour
// and measured again from the wall clock, which may have been set meanwhile.
void Surfaces::refreshAtNextExpiry(const std::vector<ItemHead>& items) {
    // Keeps at most one timer waiting. Since each timer ends in refreshAll, which comes back here,
    // an uncancelled one would start a second chain of refreshes beside the first.
    if (expiryRefresh_) expiryRefresh_->cancel();
    expiryRefresh_.reset();
    const Date now = now_();
    std::optional<double> next;
    for (const auto& item : items) {
        // Items without an expiry or already past it need no timer. One that expires exactly now
        // still counts, with 0 seconds to go.
        if (!item.expiresAt || *item.expiresAt < now) continue;
        const double seconds = (*item.expiresAt - now).count();
        if (!next || seconds < *next) next = seconds;
    }
    // With no expiry ahead nothing is posted; the next refreshAll looks again.
    if (!next) return;
    std::weak_ptr<Surfaces> weak = weak_from_this();
    // The extra second puts the refresh past the expiry instead of right on it: 90 s away waits 91
    // s. Two hours away waits 3600 s, then 3600 s again, then about 1 s.
    expiryRefresh_ = main_.postAfter(std::min(*next + 1.0, 3600.0), [weak] {
        if (auto self = weak.lock()) self->refreshAll();
    });
}

// ---------------------------------------------------------------- feedback

void Surfaces::copied(const CopyReceipt& receipt, const ItemHead& head, bool hud,
                      std::optional<std::uint64_t> lockSeen) {
    feedback_->showCopied(receipt, head, hud, lockSeen);
}

void Surfaces::tucked(const std::vector<ItemHead>& items, const UndoToken& undo, const TuckedToast& toast) {
    ToastContent content = ToastContent::tucked(items, toast.cleared, toast.sourceApp, Words(language()));
    // What the card decided about Undo and Edit replaces whatever the content was built with, so
    // these lines must follow the call above.
    content.undo = toast.undo;
    content.edit = toast.edit;
    feedback_->tucked(items, undo, content);
}

// ---------------------------------------------------------------- locking

void Surfaces::lockEvent() {
    // Raised before anything closes, so a read still running is already out of date when its
    // window goes. Unlike changed(), this does not ask whether the pouch is locked, and it also
    // takes down the password window, the card, the panel and the HUD.
    locks_->raise();
    closeWhatShowsValues();
    passwordWindow_->close();
    // The card holds what it captured until it is closed, so it closes
    // whenever it shows, also while it flies in or closes.
    if (card_->visible() || card_->flying() || card_->closing()) card_->closeNow();
    panel_->close();
    hud_->dismiss();
}

// Also runs on an unlock, through changed(). The password window is not among these; lockEvent
// closes it itself.
void Surfaces::closeWhatShowsValues() {
    revealWindow_->close();
    editWindow_->close();
    recoveryWindow_->close();
    previews_->closeForLock();
}

// Toasts and the HUD do not count as busy.
bool Surfaces::busy() const {
    return card_->visible() || previews_->visible() || panel_->visible() || revealWindow_->visible() ||
           passwordWindow_->visible() || editWindow_->visible() || recoveryWindow_->visible();
}

// ---------------------------------------------------------------- tasks

void Surfaces::addPassword() {
    auto self = shared_from_this();
    // The coordinator is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, which is gone after this
    // statement, before a suspended coroutine resumes. The empty handler drops the outcome, a
    // failure included.
    spawn(main_, [](std::shared_ptr<Surfaces> s) -> Task<void> {
        (void)co_await s->password_->present(PasswordMode::add, s->service_.get(), s->language());
    }(self), [](Outcome<void>) {});
}

// Hands the host operations two functions: one that starts the task for `kind`, and one that tells
// whether the panel's window shows at the time of asking.
void Surfaces::panelTask(ValueTask kind, const std::string& id) {
    std::weak_ptr<Surfaces> weak = weak_from_this();
    host_->runPanelValueTask(
        [weak, kind, id]() -> Task<bool> {
            auto self = weak.lock();
            // This lambda is not a coroutine, so the exception leaves the call itself and not the
            // awaiting of a task.
            if (!self) throw PouchError(PouchError::Code::cancelled);
            switch (kind) {
                case ValueTask::reveal: return self->reveal(id);
                case ValueTask::saveCopy: return self->export_(id);
                case ValueTask::quickLook: return self->quickLook(id);
            }
            // Reached only by a value outside the three cases; without it the function could run
            // off its end.
            return self->reveal(id);
        },
        [weak] {
            auto self = weak.lock();
            // Null when the coordinator is gone or the panel has no window; both count as not
            // showing.
            PanelWindow* window = self ? self->panel_->window() : nullptr;
            return window && window->visible();
        });
}

// ---------------------------------------------------------------- NativeHost

Task<bool> Surfaces::reveal(std::string itemId) {
    // Lives in the coroutine's frame and keeps the coordinator, and with it the controller awaited
    // below, alive until the task ends. The other tasks here do the same.
    auto self = shared_from_this();
    co_return co_await reveal_->reveal(std::move(itemId), *service_, language());
}

// The trailing underscore is needed because `export` is a C++ keyword.
Task<bool> Surfaces::export_(std::string itemId) {
    auto self = shared_from_this();
    co_return co_await host_->exportCopy(std::move(itemId));
}

Task<bool> Surfaces::quickLook(std::string itemId) {
    auto self = shared_from_this();
    co_return co_await previews_->quickLook(std::move(itemId), *service_, language());
}

void Surfaces::addFile(std::shared_ptr<Cancellation> requester) { host_->addFile(std::move(requester)); }

Task<void> Surfaces::editValue(std::string itemId) {
    auto self = shared_from_this();
    co_await edit_->run(std::move(itemId), *service_, language());
}

Task<void> Surfaces::password(PasswordAction action) {
    auto self = shared_from_this();
    (void)co_await password_->present(passwordMode(action), service_.get(), language());
}

Task<SecretBytes> Surfaces::askPassword(std::weak_ptr<Surfaces> weak) {
    auto self = weak.lock();
    if (!self) throw PouchError(PouchError::Code::cancelled);
    // No service is passed, and what was typed comes back to the caller. `self` holds the
    // coordinator while the window waits for an answer.
    auto typed = co_await self->password_->present(PasswordMode::confirm, nullptr, self->language());
    // A prompt that ends without a password is reported as cancelled, so the caller never gets an
    // empty secret in its place.
    if (!typed) throw PouchError(PouchError::Code::cancelled);
    co_return std::move(*typed);
}

Task<void> Surfaces::recoveryKey(RecoveryKeyAction action) {
    auto self = shared_from_this();
    // Entering a key goes through the password window in a mode of its own; every other action
    // goes to the recovery key controller.
    if (action == RecoveryKeyAction::enter) {
        (void)co_await password_->present(PasswordMode::enterRecoveryKey, service_.get(), language());
        co_return;
    }
    std::weak_ptr<Surfaces> weak = self;
    // Named before it is awaited: GCC 12 may destroy a temporary of a
    // co_await's operand twice.
    RecoveryKeyController::AskPassword ask = [weak] { return askPassword(weak); };
    co_await recovery_->show(*service_, language(), std::move(ask));
}

Task<SecretBytes> Surfaces::confirmPassword() {
    auto self = shared_from_this();
    co_return co_await password_->confirm(language());
}

}  // namespace morvane
