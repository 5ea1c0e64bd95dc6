// The list panel's controller: window life cycle, keys, hooks, commands and
// the pouch calls behind them. See PanelController.h for what it promises.

#include "PouchUI/Core/ListPanel/PanelController.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/PouchError.h"
#include "model/SystemEvent.h"

namespace morvane {

namespace {

// The text's length in UTF-16 units, as the field's editor counts.
std::size_t utf16Length(const std::string& text) {
    // Counts from the lead bytes of the UTF-8 text: "a한😀" has 1 + 3 + 4 bytes and gives 1 + 1 + 2
    // = 4 units.
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // Lead bytes from 0xF0 up start four-byte sequences, which UTF-16 writes as a surrogate
        // pair.
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace

// The model, service, executor and scheduler are kept by reference and must outlive the
// controller. Running jobs hold the controller too, so the four must also outlast those jobs.
PanelController::PanelController(PanelModel& model, PouchService& service, std::function<Language()> language,
                                 Executor& executor, PouchScheduler& scheduler, PouchClock clock,
                                 WindowFactory makeWindow)
    : model_(model),
      service_(service),
      language_(std::move(language)),
      executor_(executor),
      scheduler_(scheduler),
      clock_(std::move(clock)),
      makeWindow_(std::move(makeWindow)) {}

PanelController::~PanelController() {
    if (cmdTimer_) cmdTimer_->cancel();
    if (statusTimer_) statusTimer_->cancel();
}

// The lock keeps the controller alive for the length of the call, even if the call drops the last
// outside owner. On a controller that no shared_ptr owns, weak_from_this() is empty and the
// closure does nothing.
template <class... A>
std::function<void(A...)> PanelController::weak(void (PanelController::*fn)(A...)) {
    std::weak_ptr<PanelController> self = weak_from_this();
    return [self, fn](A... args) {
        if (auto strong = self.lock()) ((*strong).*fn)(std::forward<A>(args)...);
    };
}

// ---- life cycle ----

bool PanelController::visible() const { return window_ && window_->visible(); }

void PanelController::prepare() {
    if (!window_) window_ = makeWindow_(*this);
    if (!window_->visible()) window_->prepare();
}

// Fills the model first, then places the window, because the frame depends on the model's height.
// The language is read anew at each opening, so a changed setting takes effect here.
void PanelController::open() {
    if (!window_) window_ = makeWindow_(*this);
    const Language lang = language_();
    if (lang != model_.language()) model_.setLanguage(lang);
    model_.setItems(service_.items());
    model_.setPouch(service_.state());

    const std::vector<PanelScreen> screens = window_->screens();
    // Asked once: on X11 where the tray holds the icon is a round trip.
    const std::optional<PanelRect> at = anchor();
    const PanelRect visible = PanelPlacement::visibleFrame(at, screens);
    // The list may grow to 40 less than the visible height, so a 900 high area gives a limit of
    // 860. This has to run before height() is read for the frame.
    model_.opened(clock_(), visible.height - 40);

    // The model owns the query; the field is brought in line with it before the panel shows.
    setFieldText(model_.query());
    setPlaceholder();

    const PanelRect frame = PanelPlacement::panelFrame(visible, at, model_.height());
    // Remembered because frame() answers from this value and does not ask the window.
    placed_ = frame;
    window_->place(frame);
    window_->present();
    onPlaced();
    // A query kept from a recent opening is selected: typing replaces it.
    if (!model_.query().empty()) window_->selectFieldText();
    service_.syncIfStale();
    onOpened();
}

// A hidden panel returns at once, so callers need not check first; in that case no sessionEnded is
// sent from here either.
void PanelController::close() {
    if (!visible()) return;
    model_.closed(clock_());
    service_.handle(SystemEvent::sessionEnded);
    // Without this, a hold begun just before closing would still set the model's flag up to 0.4 s
    // later, on a hidden panel.
    if (cmdTimer_) cmdTimer_->cancel();
    window_->dismiss();
}

void PanelController::toggle() {
    if (!visible()) {
        open();
    } else {
        close();
    }
}

// The model is updated even while the panel is hidden; only the window work needs it to show.
// Unlike open(), this uses the call that keeps the place, since the user may be in the middle of
// the list.
void PanelController::refresh() {
    model_.setItemsKeepingPlace(service_.items());
    model_.setPouch(service_.state());
    if (!visible()) return;
    // An open panel follows what changed at once: the count in the search
    // field's placeholder and its height.
    setPlaceholder();
    const std::optional<PanelRect> at = anchor();
    const PanelRect area = PanelPlacement::visibleFrame(at, window_->screens());
    // Taken by value, so that it still holds the old row when it is put back after measuring.
    const std::optional<PanelRow> selection = model_.selection();  // measuring selects the first row
    model_.setHeight(PanelLayout::height(model_, area.height - 40));
    model_.setSelection(selection);
    placed_ = PanelPlacement::panelFrame(area, at, model_.height());
    window_->place(placed_);
}

// The refresh must come first, as the returned item is not in the rows until the model has the new
// list. If the current tab or search does not list it, the selection stays as it was.
void PanelController::restored(const std::string& id) {
    if (!visible()) return;
    refresh();
    const PanelRow row = PanelRow::item(id);
    const std::vector<PanelRow> rows = model_.rows();
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) return;
    // With the action list open, Return would run the highlighted action instead of acting on this
    // row.
    model_.closeActions();
    model_.setSelection(row);
}

std::optional<PanelRect> PanelController::frame() const {
    if (!visible()) return std::nullopt;
    return placed_;
}

// Only the model is told: the field already shows the typed text, and writing it back is not
// needed.
void PanelController::fieldChanged(const std::string& text) { model_.setQuery(text); }

void PanelController::focusLost() { close(); }

void PanelController::cancel() { escape(); }

// ---- keys and modifiers ----

bool PanelController::handleKey(const KeyInput& key) {
    // Without a window the text is empty and the selection none, so the router sees an empty
    // search with the caret at its end.
    const std::string text = window_ ? window_->fieldText() : std::string();
    const std::optional<FieldSelection> selection = window_ ? window_->fieldSelection() : std::nullopt;
    // Read through value_or: GCC cannot tell that an engaged optional's
    // fields are set.
    const FieldSelection range = selection.value_or(FieldSelection{});
    // Both sides count UTF-16 units: after "한" the caret is at 1, while the string's size() is 3
    // and would never match.
    const bool caretAtEnd = !selection || (range.length == 0 && range.location == utf16Length(text));
    const std::optional<PanelCommand> command = PanelKeys::route(key, caretAtEnd, model_.actionsOpen(), text.empty());
    if (!command) return false;
    // Ctrl+C with search text selected copies that text, not an item.
    if (command->kind == PanelCommand::Kind::copyIfNothingSelected && selection && range.length > 0)
        return false;
    // From here the key counts as handled even if the command finds nothing to act on, such as a
    // pin with no item selected.
    perform(*command);
    return true;
}

void PanelController::handleFlags(bool command, bool option, bool control, bool shift) {
    (void)shift;  // Shift does not matter
    // Each modifier change starts the wait over. Command down at 0 s and Option at 0.2 s cancels
    // the timer, so the flag is not set at 0.4 s; it takes 0.4 s of Command without Option or
    // Control.
    if (cmdTimer_) cmdTimer_->cancel();
    cmdTimer_.reset();
    if (command && !control && !option) {
        std::weak_ptr<PanelController> self = weak_from_this();
        cmdTimer_ = scheduler_.schedule(cmdHoldSeconds, [self] {
            if (auto strong = self.lock()) strong->model_.setCmdHeld(true);
        });
    } else if (model_.cmdHeld()) {
        // Releasing Command, or adding Option or Control, clears the flag at once, with no delay.
        model_.setCmdHeld(false);
    }
}

void PanelController::armStatusTimer() {
    // The old timer goes first; otherwise it could clear a newer status before that one had its
    // full 1.5 s.
    if (statusTimer_) statusTimer_->cancel();
    statusTimer_.reset();
    // With no status set there is nothing to clear, and no timer is left running.
    if (!model_.status()) return;
    std::weak_ptr<PanelController> self = weak_from_this();
    statusTimer_ = scheduler_.schedule(statusSeconds, [self] {
        if (auto strong = self.lock()) strong->model_.setStatus(std::nullopt);
    });
}

// ---- commands ----

const ItemHead* PanelController::selectedItem() const {
    const auto& selection = model_.selection();
    // Rows of the other kinds have no item behind them. The pointer returned leads into the model,
    // so callers copy the head before they close the panel or change the model.
    if (!selection || selection->kind != PanelRow::Kind::item) return nullptr;
    return model_.head(selection->text);
}

// The panel is gone, and the session ended, before the next surface gets its turn.
void PanelController::closeThen(const std::function<void()>& next) {
    close();
    next();
}

// Single entry for commands, whichever key led to them. Commands that need an item do nothing when
// the selected row is not one.
void PanelController::perform(const PanelCommand& command) {
    using K = PanelCommand::Kind;
    switch (command.kind) {
        case K::move: model_.move(command.value); return;
        case K::tab:
            model_.selectTab(command.value);
            setPlaceholder();
            // Starts a timer only if a status is set once the tab has been chosen.
            armStatusTimer();
            return;
        case K::nextTab:
            model_.stepTab(command.forward());
            setPlaceholder();
            return;
        case K::copy:
            // Return has two meanings: with the action list open it runs the highlighted action,
            // otherwise it activates the selected row.
            if (model_.actionsOpen()) {
                const std::vector<ActionItem> actions = model_.actions();
                const std::int64_t i = model_.actionIndex();
                // The index is signed and the list is built afresh, so both ends are checked: a
                // negative index or one past the end runs nothing.
                if (i >= 0 && static_cast<std::size_t>(i) < actions.size()) run(actions[static_cast<std::size_t>(i)].action);
            } else if (model_.selection()) {
                activate(*model_.selection());
            }
            return;
        case K::copyIfNothingSelected:
            // Acts on the row even when the action list is open, unlike Return. handleKey has
            // already passed the key on if search text was selected.
            if (model_.selection()) activate(*model_.selection());
            return;
        case K::copyEnv:
            // Needs an item of kind key that also has an environment name; for others the panel
            // stays open and nothing is copied.
            if (const ItemHead* h = selectedItem(); h && h->envName && h->kind == ItemKind::key) {
                // Copied before close(), which changes the model that h points into.
                const ItemHead head = *h;
                close();
                copyTask(head, CopyVariant::env, WordKey::reasonCopyEnv);
            }
            return;
        case K::copyAccount:
            if (const ItemHead* h = selectedItem(); h && h->account) {
                const ItemHead head = *h;
                close();
                copyTask(head, CopyVariant::account, WordKey::reasonCopyAccount);
            }
            return;
        case K::reveal:
            if (const ItemHead* h = selectedItem())
                run(h->kind == ItemKind::file ? PanelAction::quickLook : PanelAction::reveal);
            return;
        case K::quickLook:
            // The key the file's Quick Look entry shows; other kinds have none.
            if (const ItemHead* h = selectedItem(); h && h->kind == ItemKind::file) run(PanelAction::quickLook);
            return;
        case K::actions: model_.openActions(); return;
        case K::closeActions: model_.closeActions(); return;
        case K::pin:
            // The direction comes from the item's present state, which makes one key serve for
            // both.
            if (const ItemHead* h = selectedItem()) run(h->pinned ? PanelAction::unpin : PanelAction::pin);
            return;
        case K::deleteItem:
            if (selectedItem()) run(PanelAction::remove);
            return;
        case K::tuckIn: closeThen(onTuckIn); return;
        case K::showInMorvane: {
            // Read before close(), while the selection is still the user's. It stays empty when no
            // item is selected, and onShow is called all the same.
            std::optional<std::string> id;
            if (const ItemHead* h = selectedItem()) id = h->id;
            close();
            onShow(id);
            return;
        }
        case K::lock:
            // Locks before closing, so the pouch is already told to lock when close() reports the
            // end of the session.
            service_.lock();
            close();
            return;
        case K::settings: closeThen(onSettings); return;
        case K::quit: closeThen(onQuit); return;
        case K::escape: escape(); return;
    }
}

void PanelController::escape() {
    // The model takes one step back for each press and reports which; the switch then brings the
    // field or the window in line with it. Only closePanel ends the panel.
    switch (model_.escape()) {
        case PanelModel::EscapeResult::closedActions: return;
        case PanelModel::EscapeResult::clearedSearch: setFieldText(""); return;
        case PanelModel::EscapeResult::backToAll: setPlaceholder(); return;
        case PanelModel::EscapeResult::closePanel: close(); return;
    }
}

void PanelController::activate(const PanelRow& row) {
    switch (row.kind) {
        case PanelRow::Kind::item:
            if (const ItemHead* h = model_.head(row.text)) {
                const ItemHead head = *h;
                model_.setSelection(row);
                // Items of kind codes give their next code, the others their value.
                startCopy(head, head.kind == ItemKind::codes ? CopyVariant::nextCode : CopyVariant::value);
            }
            return;
        case PanelRow::Kind::showCategory:
            // The query is cleared in the model and in the field, as neither call here updates the
            // other; then the tab named after the category is shown.
            model_.setQuery("");
            setFieldText("");
            showTab(std::string(toString(row.category)));
            return;
        case PanelRow::Kind::showInAll: showTab("all"); return;
        // These rows only show text, so activating them does nothing.
        case PanelRow::Kind::header:
        case PanelRow::Kind::message: return;
    }
}

void PanelController::showTab(const std::string& tab) {
    model_.select(tab);
    setPlaceholder();
}

void PanelController::startCopy(const ItemHead& head, CopyVariant variant) {
    WordKey key = WordKey::reasonCopy;
    switch (variant) {
        case CopyVariant::value:
            // The state is read before close(), so the reason tells whether the pouch was locked
            // when the copy was asked for.
            key = service_.state().locked ? WordKey::reasonUnlockCopy : WordKey::reasonCopy;
            break;
        case CopyVariant::env: key = WordKey::reasonCopyEnv; break;
        case CopyVariant::account: key = WordKey::reasonCopyAccount; break;
        case CopyVariant::nextCode: key = WordKey::reasonNextCode; break;
    }
    const ItemHead copy = head;  // `head` may live in the model, which closing may touch
    close();
    copyTask(copy, variant, key);
}

void PanelController::copyTask(const ItemHead& head, CopyVariant variant, WordKey reasonKey) {
    // The reason is worded now and handed to the job as finished text, so a later change of
    // language does not affect it.
    std::string reason = Words(language_()).reason(reasonKey, head.title, reasonLimit);
    spawn(executor_, copyJob(shared_from_this(), head, variant, std::move(reason)));
}

// Static, with everything passed by value: the coroutine's frame then owns the controller pointer,
// the head and the reason across the co_await, where references could dangle.
Task<void> PanelController::copyJob(std::shared_ptr<PanelController> self, ItemHead head, CopyVariant variant,
                                    std::string reason) {
    // Noted before the copy is awaited, since a lock may come while it runs. With 4 noted here and
    // 5 at the end, the receiver of onCopied can tell that one did.
    const std::optional<std::uint64_t> lockSeen = self->lockGeneration();
    std::optional<CopyReceipt> receipt;
    try {
        receipt = co_await self->service_.copy(head.id, variant, std::move(reason));
    } catch (...) {
        receipt.reset();  // the panel shows nothing for a failed copy
    }
    if (receipt) {
        self->service_.noteUsed(head.id);
        self->onCopied(*receipt, head, lockSeen);
    }
    // Reached after a failed copy as well as a good one, as both ran after close() had ended the
    // earlier session.
    if (!self->visible()) self->service_.handle(SystemEvent::sessionEnded);
}

void PanelController::run(PanelAction action) {
    // The item is the one selected at the time of the call. It is copied first because both
    // closing the action list and closing the panel change the model.
    const ItemHead* h = selectedItem();
    if (!h) return;
    const ItemHead head = *h;
    model_.closeActions();
    switch (action) {
        // Asks for the value whatever the item's kind, unlike activate(), which picks the next
        // code for codes.
        case PanelAction::copy: startCopy(head, CopyVariant::value); return;
        case PanelAction::copyEnv:
            close();
            copyTask(head, CopyVariant::env, WordKey::reasonCopyEnv);
            return;
        case PanelAction::copyAccount:
            close();
            copyTask(head, CopyVariant::account, WordKey::reasonCopyAccount);
            return;
        case PanelAction::copyNextCode:
            close();
            copyTask(head, CopyVariant::nextCode, WordKey::reasonNextCode);
            return;
        // This and the next three close the panel before the callback, which gets the id from the
        // local copy.
        case PanelAction::reveal: close(); onReveal(head.id); return;
        case PanelAction::show: close(); onShow(head.id); return;
        case PanelAction::saveCopy: close(); onSaveCopy(head.id); return;
        case PanelAction::quickLook: close(); onQuickLook(head.id); return;
        case PanelAction::pin:
        case PanelAction::unpin:
            // Pinning and deleting leave the panel open, which is why the action list was closed
            // above.
            spawn(executor_, pinJob(shared_from_this(), head.id, action == PanelAction::pin));
            return;
        case PanelAction::remove: spawn(executor_, deleteJob(shared_from_this(), head)); return;
    }
}

Task<void> PanelController::pinJob(std::shared_ptr<PanelController> self, std::string id, bool pinned) {
    // The patch sets only the pinned flag.
    ItemPatch patch;
    patch.pinned = pinned;
    try {
        co_await self->service_.update(std::move(id), patch);
    } catch (...) {
        // dropped: the next refresh shows what the pouch holds
    }
}

Task<void> PanelController::deleteJob(std::shared_ptr<PanelController> self, ItemHead head) {
    std::optional<UndoToken> token;
    try {
        token = co_await self->service_.delete_(head.id);
    } catch (...) {
        // Without a token there is nothing to undo, so onDeleted is not called and the failure
        // stays silent.
        token.reset();
    }
    if (token) self->onDeleted(head, *token);
}

// ---- hooks ----

void PanelController::copyItem(const std::string& id) {
    // An id the model no longer knows is ignored. Passing *h is fine, since startCopy copies the
    // head before it closes the panel.
    if (const ItemHead* h = model_.head(id))
        startCopy(*h, h->kind == ItemKind::codes ? CopyVariant::nextCode : CopyVariant::value);
}

void PanelController::openActions(const std::string& id) {
    // Selecting comes first, because the action list belongs to the selected item.
    model_.setSelection(PanelRow::item(id));
    model_.openActions();
}

void PanelController::hover(const std::optional<std::string>& id) {
    // Pointer moves within the same row repeat the same id; the comparison spares the model those
    // changes.
    if (model_.hovered() != id) model_.setHovered(id);
}

// Call this only on a controller owned by a shared_ptr; before that, every hook made here would
// stay without effect.
PanelHooks PanelController::makeHooks() {
    PanelHooks hooks;
    hooks.tab = weak<const std::string&>(&PanelController::showTab);
    hooks.row = weak<const PanelRow&>(&PanelController::activate);
    hooks.copy = weak<const std::string&>(&PanelController::copyItem);
    hooks.more = weak<const std::string&>(&PanelController::openActions);
    hooks.hover = weak<const std::optional<std::string>&>(&PanelController::hover);
    hooks.action = weak<PanelAction>(&PanelController::run);
    std::weak_ptr<PanelController> self = weak_from_this();
    hooks.tuckIn = [self] {
        // The callback is read at the click, not when the hooks are made, so one assigned later is
        // still used.
        if (auto s = self.lock()) s->closeThen(s->onTuckIn);
    };
    hooks.showWindow = [self] {
        if (auto s = self.lock()) {
            s->close();
            // No id: the window is asked for without a particular item.
            s->onShow(std::nullopt);
        }
    };
    hooks.menu = weak<>(&PanelController::showMoreMenu);
    hooks.purges = weak<bool>(&PanelController::resolvePurges);
    return hooks;
}

// ---- paused deletions ----

void PanelController::resolvePurges(bool apply) {
    // Applying closes the panel before the pouch call starts; declining leaves it open, and it is
    // refreshed when the call ends.
    if (apply) close();
    spawn(executor_, purgesJob(shared_from_this(), apply, language_()));
}

Task<void> PanelController::purgesJob(std::shared_ptr<PanelController> self, bool apply, Language language) {
    std::optional<std::string> problem;
    bool failed = false;
    try {
        co_await self->service_.resolvePausedPurges(apply);
    } catch (const PouchError& e) {
        // A cancelled request ends quietly, with no status and no refresh.
        if (e.code == PouchError::Code::cancelled) co_return;
        failed = true;
        // The error carries its text in both languages; the one chosen when the job started is
        // used.
        if (e.message) problem = language == Language::ko ? e.message->ko : e.message->en;
    } catch (...) {
        failed = true;
    }
    // The call may have outlasted the panel; the result is shown only if a panel is open now.
    if (!self->visible()) co_return;
    // Errors without a text of their own, including those that are not a PouchError, get the
    // general message.
    if (failed) self->model_.setStatus(problem ? *problem : Words(language).t(WordKey::errGeneric));
    // Runs after a failure too, so the list shows what the pouch holds now.
    self->refresh();
}

// ---- the More menu ----

std::vector<MoreMenuEntry> PanelController::moreMenu() const {
    // Uses the model's language, which open() sets, so the menu reads like the panel around it.
    const Words words(model_.language());
    std::vector<MoreMenuEntry> out;
    const std::vector<std::string> update = model_.updateMenuTitles();
    // The first title is the restart entry, the second, if there is one, the news entry. No titles
    // give four entries in all, one gives six and two give seven.
    if (!update.empty()) {
        out.push_back({false, update[0], MoreMenuAction::restartToUpdate, ""});
        if (update.size() > 1) out.push_back({false, update[1], MoreMenuAction::whatsNew, ""});
        out.push_back({true, "", MoreMenuAction::lock, ""});
    }
    out.push_back({false, words.t(WordKey::menuLock), MoreMenuAction::lock, "l"});
    out.push_back({false, words.t(WordKey::menuSettings), MoreMenuAction::settings, ","});
    out.push_back({true, "", MoreMenuAction::lock, ""});
    out.push_back({false, words.t(WordKey::menuQuit), MoreMenuAction::quit, "q"});
    return out;
}

void PanelController::showMoreMenu() {
    if (window_) window_->popUpMoreMenu(moreMenu());
}

void PanelController::menuAction(MoreMenuAction action) {
    switch (action) {
        case MoreMenuAction::restartToUpdate: closeThen(onRestartToUpdate); return;
        case MoreMenuAction::whatsNew: closeThen(onWhatsNew); return;
        case MoreMenuAction::settings: closeThen(onSettings); return;
        case MoreMenuAction::quit: closeThen(onQuit); return;
        case MoreMenuAction::lock:
            // The same order as the lock command in perform(): lock first, then close.
            service_.lock();
            close();
            return;
    }
}

// ---- the search field ----

void PanelController::setPlaceholder() {
    // The text depends on the model's tab and items, so this must follow a change to them, not
    // precede it. Before the window exists it does nothing; open() sets the text then.
    if (window_) window_->setPlaceholder(model_.searchPlaceholder());
}

void PanelController::setFieldText(const std::string& text) {
    if (window_) window_->setFieldText(text);
}

}  // namespace morvane
