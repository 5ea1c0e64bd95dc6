// The capture card's controller: life cycle and window, keys and commands,
// loading captures, the three pouch jobs and the flight. See
// CardController.h for what it promises.

#include "PouchUI/Core/Card/CardController.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "PouchUI/Core/Card/CardFlight.h"
#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Core/Card/NameRule.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/PouchError.h"
#include "model/SystemEvent.h"

namespace morvane {

namespace {

constexpr double openDuration = 0.18;   // the fade in
constexpr double pourDuration = 0.24;   // a relayout
constexpr double slide = 6;             // the opening starts this much higher
constexpr double fullRadius = 24;       // corner radius of the full card

const CardRect& fallbackArea() {
    static const CardRect area{0, 0, 1440, 900};
    return area;
}

Refusal refusalOf(const PasteFacts& facts) {
    return facts.refused == PasteFacts::Refused::tooLarge ? Refusal::tooMuchText : Refusal::empty;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path, or the path of a "file://" URL; none for any other URL.
std::optional<std::string> localPath(const std::string& fileOrURL) {
    if (fileOrURL.rfind("file:", 0) == 0) return DropRead::pathOf(fileOrURL);
    if (fileOrURL.find("://") != std::string::npos) return std::nullopt;
    return fileOrURL;
}

void wipeAll(std::vector<Draft>& drafts) {
    for (Draft& d : drafts) d.value.wipe();
}

}  // namespace

CardController::CardController(CardModel& model, PouchService& service, Proposer proposer,
                               std::function<Language()> language, Executor& executor, CardPorts ports,
                               WindowFactory makeWindow)
    : model_(model),
      service_(service),
      proposer_(std::move(proposer)),
      language_(std::move(language)),
      executor_(executor),
      ports_(std::move(ports)),
      makeWindow_(std::move(makeWindow)) {}

CardController::~CardController() {
    stopTimers();
    if (flightTimer_) flightTimer_->cancel();
    // modelObserver_ holds the observer's id plus one, so that zero can mean none; the real id
    // goes back here.
    if (modelObserver_) model_.unobserve(modelObserver_ - 1);
}

// ---- life cycle and window ----

bool CardController::visible() const { return window_ && window_->visible(); }

// Centres the card and puts its top edge 22% of the area's height below the area's top; y grows
// upwards. On 1440 x 900 the top is 900 - 198 = 702, so a card 200 high gets y = 502.
CardRect CardController::placement(const CardRect& area, double height) {
    const double midX = area.x + area.width / 2;
    const double top = area.top() - 0.22 * area.height;
    return CardRect{midX - width / 2, top - height, width, height};
}

double CardController::currentHeight() const {
    std::optional<std::string> text;
    if (model_.band()) text = model_.bandText(*model_.band());
    std::optional<std::string_view> view;
    // The view points into text, which must live until the height has been measured.
    if (text) view = *text;
    return CardLayout::height(model_.rows(), view, model_.measurer);
}

void CardController::open() {
    // A card still flying away is done with: it lands now, so its end can
    // never close the card opened here (nor wipe what is loaded into it).
    if (flying_) landNow();
    // A card already showing is closed in full first, so that its session ends and its clipboard
    // reads no longer count.
    if (visible() && !closing_) closeNow();
    const Language lang = language_();
    if (model_.language() != lang) model_.language.set(lang);
    model_.update(service_.state());
    model_.reset();
    emptyFields();
    present();
}

void CardController::open(Drop drop) {
    open();
    handle(std::move(drop));
}

void CardController::open(const std::string& filePath) {
    open();
    load(filePath, Source::How::file, std::nullopt);
}

void CardController::toggle() {
    if (!visible()) {
        open();
    } else {
        // close() does nothing while a job runs or the card flies, so toggling then leaves the
        // card as it is.
        close();
    }
}

void CardController::prepare() {
    if (!window_) window_ = makeWindow_(*this);
    if (!window_->visible()) window_->prepare();
}

void CardController::present() {
    if (!window_) window_ = makeWindow_(*this);
    if (!modelObserver_) {
        // Layout tracking: every change of the model may change the rows,
        // the band or the capsule; one relayout runs after a burst of them.
        std::weak_ptr<CardController> weak = weak_from_this();
        modelObserver_ = 1 + model_.observe([weak](CardProperty) {
            auto self = weak.lock();
            if (!self || self->relayoutPending_) return;
            self->relayoutPending_ = true;
            self->executor_.post([weak] {
                if (auto s = weak.lock()) {
                    // Cleared before the layout, so a change that the layout itself causes posts
                    // another one.
                    s->relayoutPending_ = false;
                    s->relayout();
                }
            });
        });
    }
    // A new generation cuts off what was started for an earlier showing: clipboard reads, the
    // press watch, the late release of secure input and job results compare their number with it.
    ++generation_;
    model_.disc.set(false);
    window_->setRadius(CardLayout::capsuleRadius);

    const double h = currentHeight();
    const CardRect area = ports_.screenArea().value_or(fallbackArea());
    const CardRect final = placement(area, h);
    // placed_ is where the card comes to rest, not where the animation starts. relayout() and
    // fly() measure from it, so being called in mid-animation does not shift the card.
    placed_ = final;
    const bool still = ports_.reduceMotion();
    CardRect start = final;
    if (!still) start.y += slide;
    window_->setFrame(start);
    window_->setAlpha(0);
    window_->orderFront();
    applyFocus();
    // From here handleKey() swallows Return until the guard allows it; the old deadline is dropped
    // first so that it cannot carry over into this showing.
    returnGuard_.armedUntil = 0;
    returnGuard_.arm(ports_.uptime());
    watchLock();
    CardAnimation in;
    in.alpha = 1;
    if (!still) in.frame = final;
    in.duration = openDuration;
    in.timing = CardTiming::easeOut;
    window_->animate(in, [] {});
}

void CardController::relayout() {
    if (!visible() || flying_ || closing_) return;
    const double h = currentHeight();
    window_->setRadius(model_.isCapsule() ? CardLayout::capsuleRadius : fullRadius);
    const CardRect now = window_->frame();
    const CardRect from = placed_.value_or(now);
    // The top edge stays and the bottom moves: a card with y = 502 and height 200 has its top at
    // 702, so at height 260 it gets y = 442.
    const CardRect target{from.x, from.top() - h, width, h};
    placed_ = target;
    if (target == now) return;
    if (ports_.reduceMotion()) {
        window_->setFrame(target);
        return;
    }
    CardAnimation pour;
    pour.frame = target;
    pour.duration = pourDuration;
    pour.timing = CardTiming::overshoot;
    window_->animate(pour, [] {});
}

void CardController::applyFocus() {
    if (!window_) return;
    switch (model_.focus()) {
    case CardFocus::name: {
        window_->setName(model_.name(), model_.nameSelected());
        std::weak_ptr<CardController> weak = weak_from_this();
        // The focus is given on a later turn of the executor. The model is asked again there, as
        // the focus may have moved on by then and the name field must not pull it back.
        executor_.post([weak] {
            auto self = weak.lock();
            if (self && self->window_ && self->model_.focus() == CardFocus::name) self->window_->focus(CardField::name);
        });
        return;
    }
    case CardFocus::value: window_->focus(model_.showTyping() ? CardField::plain : CardField::value); return;
    case CardFocus::p12: window_->focus(CardField::p12); return;
    default: window_->focus(std::nullopt); return;
    }
}

// Brings the window's name field in line after the model has changed the name itself, as on a
// step, a choice or a new load.
void CardController::syncName() {
    if (!window_) return;
    window_->setName(model_.name(), model_.nameSelected());
    if (model_.focus() == CardFocus::name) window_->focus(CardField::name);
}

// The window's fields hold their own text, so model_.reset() alone would leave a typed secret in
// them.
void CardController::emptyFields() {
    if (!window_) return;
    window_->clearField(CardField::value);
    window_->clearField(CardField::plain);
    window_->clearField(CardField::name);
    window_->clearField(CardField::p12);
}

void CardController::close() {
    if (!visible() || closing_ || flying_) return;
    // A running job keeps the card: its failure must be shown where it
    // came from, and its success flies the card away.
    if (model_.busy()) return;
    closeNow();
}

void CardController::cancel() { close(); }

// Closes without asking whether a job runs; close() is the one that asks. It hides the window,
// empties model and fields, tells the service that the session ended and gives up secure input. A
// job still running then finds its generation gone and leaves the card alone.
void CardController::closeNow() {
    if (!window_ || closing_) return;
    // Taking the focus away and hiding the window can report back through windowDidResignKey();
    // while closing_ is set, close() and relayout() ignore that.
    closing_ = true;
    closeWhenIdle_ = false;
    ++generation_;
    const std::int64_t closedAt = generation_;
    stopTimers();
    window_->focus(std::nullopt);
    window_->orderOut();
    model_.reset();
    emptyFields();
    model_.disc.set(false);
    stopLockWatch();
    service_.handle(SystemEvent::sessionEnded);
    ports_.releaseSecureInput();
    if (ports_.timers) {
        std::weak_ptr<CardController> weak = weak_from_this();
        ports_.timers->schedule(secondProbeAfter, [weak, closedAt] {
            auto self = weak.lock();
            // Releases once more a little later, but only if no card has opened since, as the
            // release would then hit that one.
            if (self && self->generation_ == closedAt && !self->visible()) self->ports_.releaseSecureInput();
        });
    }
    closing_ = false;
}

// The flight timer is not among these: landNow() and the destructor cancel it, since a flight ends
// by its own path.
void CardController::stopTimers() {
    if (pressWatch_) pressWatch_->cancel();
    pressWatch_.reset();
    if (cmdTimer_) cmdTimer_->cancel();
    if (peekTimer_) peekTimer_->cancel();
    peekTimer_.reset();
}

void CardController::watchLock() {
    if (lockWatch_) return;
    std::weak_ptr<CardController> weak = weak_from_this();
    lockWatch_ = ports_.watchLock([weak] {
        auto self = weak.lock();
        if (!self) return;
        // A job's failure still has to be handled, so the close waits for failed(); after a
        // success the flight closes the card. During a flight close() below does nothing, and the
        // flight's end does the closing.
        if (self->model_.busy() && self->visible() && !self->flying_) {
            self->closeWhenIdle_ = true;  // closes once the job has ended
            return;
        }
        self->close();
    });
}

void CardController::stopLockWatch() { lockWatch_.reset(); }

void CardController::pressedInside() { pressedInsideAt_ = ports_.uptime(); }

// Without this the next relayout would put the card back where it stood before it was moved.
void CardController::movedByPerson() {
    if (visible() && !flying_ && !closing_ && window_) placed_ = window_->frame();
}

bool CardController::pressWasInside() const {
    return pressedInsideAt_ && ports_.uptime() - *pressedInsideAt_ <= insideClickSeconds;
}

// Decides whether losing the keyboard closes the card. A running job or flight keeps it. With the
// button still down the choice waits for the release, because the press may turn into a drag that
// drops on the card. Otherwise a recent press inside takes the keyboard back, and anything else
// closes the card.
void CardController::windowDidResignKey() {
    if (flying_ || model_.busy()) return;
    if (ports_.mouseIsDown()) {
        startPressWatch();
        return;
    }
    // A click inside the card (a row, the background) never closes it.
    if (pressWasInside()) {
        if (window_ && !window_->isKey()) window_->makeKey();
        return;
    }
    close();
}

void CardController::startPressWatch() {
    if (pressWatch_) pressWatch_->cancel();
    pressWatch_.reset();
    droppedWhilePressed_ = false;
    // Noted now: a long press could outlast insideClickSeconds, and asking again at the release
    // would then call it outside.
    watchedPressInside_ = pressWasInside();
    if (!ports_.timers) return;
    const std::int64_t gen = generation_;
    std::weak_ptr<CardController> weak = weak_from_this();
    pressWatch_ = ports_.timers->schedule(pressWatchEvery, [weak, gen] {
        if (auto self = weak.lock()) self->pressWatchTick(gen);
    });
}

void CardController::pressWatchTick(std::int64_t gen) {
    if (gen != generation_ || !visible()) {
        pressWatch_.reset();
        return;
    }
    if (ports_.mouseIsDown()) {
        std::weak_ptr<CardController> weak = weak_from_this();
        pressWatch_ = ports_.timers->schedule(pressWatchEvery, [weak, gen] {
            if (auto self = weak.lock()) self->pressWatchTick(gen);
        });
        return;
    }
    // Cleared as soon as the button is up, because handle() takes a live watch as the sign that a
    // drop came during the press.
    pressWatch_.reset();
    if (flying_ || model_.busy()) return;
    // A drop, or a press that began inside, brings the keyboard back; otherwise the card closes,
    // unless the window has become key again by itself.
    if (droppedWhilePressed_ || watchedPressInside_) {
        if (!window_->isKey()) window_->makeKey();
    } else if (!window_->isKey()) {
        close();
    }
}

void CardController::dragEntered(const DragFacts& facts) {
    // Only an empty card shows the drag; one that holds typed text or a capture keeps its phase.
    if (model_.phase() != CardModel::Phase::empty) return;
    model_.phase.set(CardModel::Phase::dragging);
    model_.drag.set(facts);
}

void CardController::dragExited() {
    // A drop that has loaded something has already left this phase, so a late exit does not empty
    // the card.
    if (model_.phase() != CardModel::Phase::dragging) return;
    model_.phase.set(CardModel::Phase::empty);
    model_.drag.set(std::nullopt);
}

// ---- keys and commands ----

bool CardController::handleKey(const KeyInput& key) {
    // Any key ends a peek and cancels one that is waiting, even if the card has no command for the
    // key.
    if (peekTimer_) peekTimer_->cancel();
    peekTimer_.reset();
    model_.endPeek();
    // False only for a ready card whose focus is outside the value field, such as on the name.
    const bool pastesValue = model_.focus() == CardFocus::value || model_.phase() != CardModel::Phase::ready;
    const std::optional<CardCommand> command =
        CardKeys::route(key, model_.focus(), model_.hasContent(), pastesValue);
    if (!command) return false;
    using K = CardCommand::Kind;
    if (command->kind == K::primary || command->kind == K::secondary) {
        // Returning true uses the key up without acting on it, so a held or too early Return does
        // nothing.
        if (key.isRepeat || !returnGuard_.allows(ports_.uptime())) return true;
    }
    if (command->kind == K::paste && key.isRepeat) return true;
    perform(*command);
    return true;
}

void CardController::handleFlags(bool command, bool option, bool control, bool shift) {
    if (cmdTimer_) cmdTimer_->cancel();
    cmdTimer_.reset();
    std::weak_ptr<CardController> weak = weak_from_this();
    if (command && !option && !control) {
        if (ports_.timers) {
            cmdTimer_ = ports_.timers->schedule(cmdHoldSeconds, [weak] {
                if (auto self = weak.lock()) self->model_.cmdHeld.set(true);
            });
        }
    } else if (model_.cmdHeld()) {
        model_.cmdHeld.set(false);
    }
    if (peekTimer_) peekTimer_->cancel();
    peekTimer_.reset();
    // Peeking wants option alone, while the command hold above puts up with shift. The phase is
    // checked again when the timer fires, since the capture may be gone by then.
    if (option && !command && !control && !shift && model_.phase() == CardModel::Phase::ready) {
        if (ports_.timers) {
            peekTimer_ = ports_.timers->schedule(peekDelay, [weak] {
                auto self = weak.lock();
                if (self && self->model_.phase() == CardModel::Phase::ready) self->model_.peeking.set(true);
            });
        }
    } else {
        model_.endPeek();
    }
}

void CardController::perform(const CardCommand& command) {
    using K = CardCommand::Kind;
    switch (command.kind) {
    case K::category:
        if (auto c = categoryForNumber(command.value)) model_.setCategory(*c);
        return;
    case K::step:
        model_.step(command.value);
        syncName();
        return;
    case K::row: model_.moveRow(command.value); return;
    case K::primary: primary(); return;
    case K::secondary: secondary(); return;
    case K::replace: {
        const auto& band = model_.band();
        if (band && band->is(Band::Case::rotation) && !band->title.empty() && !band->id.empty()) startReplace(band->id);
        return;
    }
    case K::close: close(); return;
    case K::next:
    case K::previous:
        model_.moveFocus(command.kind == K::next);
        applyFocus();
        return;
    case K::tick: model_.tick(); return;
    case K::tickAll: model_.tickAll(); return;
    case K::back:
        model_.reset();
        emptyFields();
        applyFocus();
        return;
    case K::paste:
        // The window gets the first chance to paste into a field; if it declines or is hidden, the
        // clipboard is loaded as a capture.
        if (!(visible() && window_->sendPaste())) capturePaste();
        return;
    case K::openPanel:
        close();
        onOpenPanel();
        return;
    }
}

void CardController::perform(const CardAction& action) {
    using K = CardAction::Kind;
    switch (action.kind) {
    case K::replaceValue: startReplace(action.itemId); return;
    case K::show:
        close();
        onShowItem(action.itemId);
        return;
    case K::tuckIn:
    case K::tuckInAnyway: startTuckIn(false); return;
    case K::tidyUp:
        close();
        onTidyUp();
        return;
    case K::openMorvane:
        close();
        onOpenMorvane();
        return;
    case K::close: close(); return;
    case K::addPassword:
        close();
        onAddPassword();
        return;
    case K::none: return;
    case K::openAndTuckIn: startTuckIn(true); return;
    }
}

void CardController::primary() {
    // While typing, the first press only turns the text into a capture; tucking in takes another
    // press on the ready card.
    if (model_.phase() == CardModel::Phase::typing) {
        commitTyped();
        return;
    }
    // Held as a copy: perform() may close the card, which resets the model, and still read the
    // action's item id afterwards.
    const auto button = model_.primary();
    if (button && button->enabled) perform(button->action);
}

void CardController::secondary() {
    const auto button = model_.secondary();
    if (button && button->enabled) perform(button->action);
}

void CardController::setCategory(Category category) { model_.setCategory(category); }

void CardController::setKind(ItemKind kind) { model_.setKind(kind); }

void CardController::setChoice(int index) {
    model_.setChoice(index);
    syncName();
}

void CardController::setEnvMode(EnvMode mode) {
    model_.setEnvMode(mode);
    syncName();
    applyFocus();
}

void CardController::tickRow(int row) {
    // tick() takes no row of its own and works on the selection, so this must come first.
    if (model_.tableSelection() != row) model_.tableSelection.set(row);
    model_.tick();
}

void CardController::toggleTyping() {
    const bool toPlain = !model_.showTyping();
    // The text moves before the flag flips. commitTyped() reads just the field that showTyping
    // names, so text and flag must change together.
    if (window_) window_->moveTyping(toPlain);
    model_.showTyping.set(toPlain);
    applyFocus();
}

bool CardController::p12FieldShown() const { return model_.isP12(); }

// ---- loading captures ----

void CardController::typed(std::int64_t count) {
    using P = CardModel::Phase;
    // Only empty and typing change places here, so events from the fields leave a ready card's
    // phase alone. From empty, a count of 1 gives typing, and 0 leads back.
    if (count >= 1 && model_.phase() == P::empty) model_.phase.set(P::typing);
    if (count == 0 && model_.phase() == P::typing) model_.phase.set(P::empty);
    model_.typedCount.set(count);
}

void CardController::nameChanged(const std::string& text) { model_.typedName(text); }

void CardController::commitTyped() {
    if (!window_) return;
    SecretBytes text = window_->secretText(model_.showTyping() ? CardField::plain : CardField::value);
    if (text.count() == 0) return;
    window_->clearField(CardField::value);
    window_->clearField(CardField::plain);
    loadText(std::move(text), Source{std::nullopt, std::nullopt, Source::How::typed}, std::nullopt, std::nullopt);
}

void CardController::refuse(Refusal refusal) { model_.refuse(CardProblem::of(refusal)); }

// Prefers the program that holds the clipboard, since the front one need not be where the text was
// copied.
std::optional<RunningApp> CardController::pasteApp() const {
    if (ports_.clipboardApp)
        if (std::optional<RunningApp> holder = ports_.clipboardApp()) return holder;
    return ports_.frontApp ? ports_.frontApp() : std::nullopt;
}

void CardController::readClipboard(std::function<void(CardController&, PasteCapture)> then) {
    // Another program's clipboard is read off the main thread, however long
    // its owner takes; the answer counts only while no newer read was asked
    // and the card was not closed meanwhile.
    const std::int64_t read = ++clipboardReads_;
    const std::int64_t generation = generation_;
    std::weak_ptr<CardController> weak = weak_from_this();
    PasteRead::readSoon(*ports_.pasteboard, executor_,
                        [weak, read, generation, then = std::move(then)](PasteCapture capture) {
                            auto self = weak.lock();
                            // Two quick pastes get reads 1 and 2; when the answer to 1 arrives,
                            // the counter says 2, so its value is wiped and dropped.
                            if (!self || self->clipboardReads_ != read || self->generation_ != generation) {
                                if (capture.value) capture.value->wipe();
                                return;
                            }
                            then(*self, std::move(capture));
                        });
}

void CardController::capturePaste() {
    if (!ports_.pasteboard) {
        refuse(Refusal::empty);
        return;
    }
    readClipboard([](CardController& self, PasteCapture capture) { self.pasted(std::move(capture)); });
}

void CardController::pasted(PasteCapture capture) {
    const std::optional<RunningApp> app = pasteApp();
    const std::optional<std::string> appName = app ? app->name : std::nullopt;
    if (capture.value) {
        loadText(std::move(*capture.value), Source{appName, capture.facts.sourceHost, Source::How::paste}, app,
                 capture.facts.changeCount);
        return;
    }
    if (!capture.facts.fileURLs.empty()) {
        // Text wins over files, and of several files only the first is loaded. load() passes no
        // change count, so tucking the file in leaves the clipboard alone.
        if (auto path = localPath(capture.facts.fileURLs.front())) {
            load(*path, Source::How::paste, app);
            return;
        }
    }
    refuse(refusalOf(capture.facts));
}

void CardController::editorPaste(SecretBytes text) {
    if (text.count() > editorPasteMax) {
        text.wipe();
        editorPasteTooLong();
        return;
    }
    // Asked before the clipboard read starts, because another program may hold the clipboard or
    // the front by the time it answers.
    const std::optional<RunningApp> app = pasteApp();
    const auto take = [app](CardController& self, SecretBytes text, std::optional<std::int64_t> changeCount) {
        self.loadText(std::move(text), Source{app ? app->name : std::nullopt, std::nullopt, Source::How::paste}, app,
                      changeCount);
    };
    if (!ports_.pasteboard) {
        take(*this, std::move(text), std::nullopt);
        return;
    }
    // Only text that is what the clipboard holds came from it; an input
    // method's commit, a drop or autofill must never clear the clipboard.
    readClipboard([take, text](CardController& self, PasteCapture clip) {
        std::optional<std::int64_t> changeCount;
        if (clip.value) {
            if (clip.value->equalBytes(text)) changeCount = clip.facts.changeCount;
            clip.value->wipe();
        }
        take(self, text, changeCount);
    });
}

void CardController::editorPasteTooLong() { refuse(Refusal::tooMuchText); }

bool CardController::handle(Drop drop) {
    if (pressWatch_) droppedWhilePressed_ = true;
    const std::optional<RunningApp> app = ports_.frontApp();
    const std::optional<std::string> appName = app ? app->name : std::nullopt;
    if (drop.text) {
        PasteCapture& capture = *drop.text;
        if (!capture.value) {
            refuse(refusalOf(capture.facts));
            return true;
        }
        loadText(std::move(*capture.value), Source{appName, capture.facts.sourceHost, Source::How::drop}, app,
                 std::nullopt);
        return true;
    }
    // False is returned only for a drop that carries neither text nor files; a refused drop still
    // counts as handled.
    if (drop.files.empty()) return false;
    const std::optional<std::string> path = localPath(drop.files.front());
    if (!path) {
        model_.refuse(CardProblem::of(Refusal::binary));
        return true;
    }
    load(*path, Source::How::drop, app);
    return true;
}

void CardController::load(const std::string& filePath, Source::How how, std::optional<RunningApp> app) {
    const std::optional<std::string> path = localPath(filePath);
    const std::string name = DropRead::sanitizeName(baseName(path.value_or(filePath)));
    if (!path) {
        model_.refuse(CardProblem::of(Refusal::binary, name), name);
        return;
    }
    // Looked at before reading, so that a link, a folder or a file the proposer refuses by name or
    // size is turned down without opening it. If lstat fails, readFile() below finds the reason.
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            model_.refuse(CardProblem::link(), name);
            return;
        }
        const bool folder = S_ISDIR(st.st_mode);
        const std::int64_t size = static_cast<std::int64_t>(st.st_size);
        const Proposal facts = proposer_.facts(name, size, folder, model_.language());
        if (facts.refusal) {
            const std::optional<std::int64_t> shown = folder ? std::nullopt : std::optional<std::int64_t>(size);
            model_.refuse(CardProblem::of(*facts.refusal, name, shown), name, shown);
            return;
        }
    }
    FileRead read = DropRead::readFile(*path, DropRead::cardCap);
    if (auto* problem = std::get_if<CardProblem>(&read)) {
        model_.refuse(*problem, name, problem->size);
        return;
    }
    auto& [info, bytes] = std::get<std::pair<FileInfo, SecretBytes>>(read);
    const Source source{app ? app->name : std::nullopt, std::nullopt, how};
    Proposed proposed = proposer_.file(info.name, bytes, info.size, source, model_.language());
    // The proposal may hold the very buffer that was read; wiping it then would empty the value
    // about to be shown.
    if (!(proposed.value && proposed.value->sharesStorageWith(bytes))) bytes.wipe();
    apply(std::move(proposed), source, std::move(app), std::nullopt);
}

void CardController::loadText(SecretBytes value, const Source& source, std::optional<RunningApp> app,
                              std::optional<std::int64_t> changeCount) {
    Proposed proposed = proposer_.text(value, source, model_.language());
    if (!(proposed.value && proposed.value->sharesStorageWith(value))) value.wipe();
    apply(std::move(proposed), source, std::move(app), changeCount);
}

void CardController::apply(Proposed proposed, const Source& source, std::optional<RunningApp> app,
                           std::optional<std::int64_t> changeCount) {
    // Makes a duplicate lookup for the capture before this one drop its answer.
    ++loads_;
    model_.proposer = proposer_;
    model_.update(service_.state());
    std::set<std::string> taken;
    for (const ItemHead& h : service_.items()) taken.insert(h.title);
    // mend() gets the proposal to change, so it runs before the title is read from it for
    // uniqueTitle(). safeTitle() comes last, as it has to judge the final name against the value.
    NameRule::mend(proposed.proposal, proposed.value ? &*proposed.value : nullptr, proposed.splitValues,
                   model_.language());
    std::string name = proposer_.uniqueTitle(proposed.proposal.title, taken);
    if (proposed.value && (proposed.proposal.kind == ItemKind::key || proposed.proposal.kind == ItemKind::password))
        name = NameRule::safeTitle(name, *proposed.value);
    model_.load(std::move(proposed), source, std::move(app), changeCount, std::move(name));
    returnGuard_.arm(ports_.uptime());
    syncName();
    applyFocus();
    lookUpDuplicates();
}

void CardController::lookUpDuplicates() {
    if (model_.phase() != CardModel::Phase::ready || model_.pouch().locked || model_.isEnvThings() || !model_.value())
        return;
    // The proposed title, not the name shown: uniqueTitle() may have altered that one to avoid a
    // taken title, and it would then match no item.
    const std::string name = model_.proposal() ? model_.proposal()->title : model_.name();
    // The job gets its own copy because it wipes it when done, while the card goes on using the
    // model's value.
    spawn(executor_, duplicateJob(shared_from_this(), model_.value()->copy(), name, model_.kind(), loads_));
}

// Looks for an item with the same value, then for one with the same title and kind. self is held
// by the coroutine, so the controller lives through the wait even if its owner lets go.
Task<void> CardController::duplicateJob(std::shared_ptr<CardController> self, SecretBytes value, std::string name,
                                        ItemKind kind, std::int64_t loads) {
    std::optional<ItemHead> same;
    try {
        same = co_await self->service_.duplicate(value);
    } catch (...) {
        // A lookup that fails is taken as no match, so the search by name still runs.
        same.reset();
    }
    value.wipe();
    if (self->loads_ != loads) co_return;  // a newer capture shows
    if (same) {
        self->model_.found(same, std::nullopt);
        co_return;
    }
    std::optional<ItemHead> sameName;
    if (!name.empty()) {
        for (const ItemHead& h : self->service_.items()) {
            if (h.title == name && h.kind == kind) {
                sameName = h;
                break;
            }
        }
    }
    self->model_.found(std::nullopt, sameName);
}

// ---- the pouch jobs ----

CardController::Work CardController::snapshot() const {
    // Taken when the job starts, because the model may be reset or hold another capture when the
    // job ends.
    Work w;
    w.generation = generation_;
    w.pasted = model_.source() && model_.source()->how == Source::How::paste;
    w.changeCount = model_.pasteChangeCount();
    w.sourceApp = model_.sourceApp();
    return w;
}

// False once the card was closed, even if it has been opened again since: for a job begun at
// generation 5, closing makes it 6 and reopening 7.
bool CardController::current(const Work& work) const { return work.generation == generation_ && visible(); }

std::vector<Draft> CardController::makeDrafts() const {
    std::vector<Draft> drafts = model_.drafts();
    // Own copies, so that the job's wipe leaves the card's value in place for another try after a
    // failure.
    for (Draft& d : drafts) d.value = d.value.copy();
    // A password typed for the file becomes a draft of its own beside it, with the file's name as
    // its site; left empty, it adds nothing.
    if (model_.isP12() && window_ && model_.proposal() && model_.proposal()->file) {
        SecretBytes password = window_->secretText(CardField::p12);
        if (password.count() > 0) {
            const Words words(model_.language());
            DraftHead head;
            head.title = words.t(WordKey::cardP12Title, {{"name", model_.name()}});
            head.kind = ItemKind::password;
            head.category = model_.category();
            head.kindLabel = LocalizedText{"Password", "암호"};
            head.site = model_.proposal()->file->name;
            head.source = model_.source();
            drafts.emplace_back(std::move(password), std::move(head));
        }
    }
    return drafts;
}

void CardController::startTuckIn(bool openFirst) {
    if (!model_.canTuckIn()) return;
    std::vector<Draft> drafts = makeDrafts();
    if (drafts.empty()) return;
    const Work work = snapshot();
    std::optional<FileInfo> file;
    if (model_.proposal()) file = model_.proposal()->file;
    std::string reason;
    if (openFirst) {
        const Words words(model_.language());
        const std::string label =
            model_.isEnvThings() ? words.things(static_cast<std::int64_t>(drafts.size())) : model_.name();
        reason = words.reason(WordKey::reasonUnlockTuckIn, label, reasonLimit);
    }
    // Set before the job is spawned: from now on close() and a loss of the keyboard leave the card
    // up.
    model_.busy.set(true);
    spawn(executor_, tuckInJob(shared_from_this(), std::move(drafts), work, std::move(file), openFirst,
                               std::move(reason)));
}

// Unlocks first if asked, tucks the drafts in, wipes them whatever the outcome, then reports.
// After each wait the card may be closed or opened anew, so current() is asked before a failure
// touches the model.
Task<void> CardController::tuckInJob(std::shared_ptr<CardController> self, std::vector<Draft> drafts, Work work,
                                     std::optional<FileInfo> file, bool openFirst, std::string reason) {
    CardController& c = *self;
    if (openFirst) {
        bool opened = true;
        try {
            co_await c.service_.unlock(std::move(reason));
        } catch (...) {
            opened = false;
        }
        if (!opened) {
            wipeAll(drafts);
            if (c.current(work)) {
                c.model_.busy.set(false);
                c.model_.band.set(Band::newKeyFailed(work.pasted));
                c.failed(work);
            } else {
                // The card closed during the unlock, and the service was told then that the
                // session ended; this job has outlived that, so it is told again.
                c.service_.handle(SystemEvent::sessionEnded);
            }
            co_return;
        }
    }
    // There is no check of the card here: once the unlock succeeds, the tuck-in goes ahead even if
    // the card closed meanwhile.
    std::optional<HeadsAndUndo> result;
    std::optional<PouchError> pouchError;
    try {
        // The pouch gets copies of the handles: the buffers stay shared, so
        // the wipe below reaches what was sealed.
        result = co_await c.service_.tuckIn(drafts);
    } catch (const PouchError& e) {
        pouchError = e;
    } catch (...) {
        result.reset();
    }
    wipeAll(drafts);
    if (result) {
        c.tucked(result->heads, result->undo, work, false);
        co_return;
    }
    if (!c.current(work)) {
        c.service_.handle(SystemEvent::sessionEnded);
        co_return;
    }
    c.model_.busy.set(false);
    if (pouchError) {
        c.model_.showTuckInError(*pouchError, openFirst, work.pasted, c.service_.state().setup, file);
    } else {
        c.model_.band.set(openFirst ? Band::newKeyFailed(work.pasted) : Band::didntSave());
    }
    c.failed(work);
}

void CardController::failed(const Work&) {
    if (closeWhenIdle_) {
        closeNow();  // the screen locked while the job ran
        return;
    }
    // windowDidResignKey() ignored any loss of the keyboard during the job, so it is taken back
    // here for the message and another try.
    if (window_ && !window_->isKey()) window_->makeKey();
}

void CardController::startReplace(const std::string& id) {
    if (model_.busy() || !model_.value()) return;
    SecretBytes copy = model_.value()->copy();
    const Work work = snapshot();
    model_.busy.set(true);
    spawn(executor_, replaceJob(shared_from_this(), id, std::move(copy), work));
}

Task<void> CardController::replaceJob(std::shared_ptr<CardController> self, std::string id, SecretBytes value,
                                      Work work) {
    CardController& c = *self;
    std::optional<ItemHead> head;
    try {
        head = co_await c.service_.replaceValue(std::move(id), value);
    } catch (...) {
        head.reset();
    }
    value.wipe();
    if (head) {
        // An empty token, and true for replaced: a replaced value offers no undo, is not noted as
        // used and names no source program.
        c.tucked({*head}, UndoToken(), work, true);
        co_return;
    }
    if (!c.current(work)) {
        c.service_.handle(SystemEvent::sessionEnded);
        co_return;
    }
    c.model_.busy.set(false);
    c.model_.band.set(Band::didntSave());
    c.failed(work);
}

bool CardController::clearClipboard(const Work& work) {
    // Typed, dropped and file captures end here: only a paste with a known change count may clear
    // the clipboard. clearSource, when set, takes the place of the direct clearing.
    if (!work.pasted || !work.changeCount) return false;
    if (clearSource) return clearSource(*work.changeCount);
    if (ports_.pasteboard) return ClipboardClearer::clear(*ports_.pasteboard, *work.changeCount);
    return false;
}

// Runs after a successful job, with or without its card. A card still showing flies off and
// reports at the end; otherwise the session is ended and onTucked runs at once.
void CardController::tucked(const std::vector<ItemHead>& heads, const UndoToken& token, const Work& work,
                            bool replaced) {
    if (!replaced) {
        for (const ItemHead& h : heads) service_.noteUsed(h.id);
    }
    const bool isCurrent = current(work);
    if (isCurrent && window_) window_->clearField(CardField::p12);
    TuckedToast toast;
    toast.cleared = clearClipboard(work);
    toast.sourceApp = replaced ? std::nullopt : work.sourceApp;
    toast.undo = !replaced;
    toast.edit = heads.size() == 1;
    if (isCurrent) {
        std::weak_ptr<CardController> weak = weak_from_this();
        fly([weak, heads, token, toast] {
            if (auto self = weak.lock()) self->onTucked(heads, token, toast);
        });
        return;
    }
    service_.handle(SystemEvent::sessionEnded);
    onTucked(heads, token, toast);
}

// ---- the flight ----

void CardController::fly(std::function<void()> completion) {
    if (!window_) {
        completion();
        return;
    }
    flying_ = true;
    // Every flight has a number. If landNow() cuts flight 3 short, the counter goes to 4, and the
    // animation's late callback with 3 does nothing.
    const std::int64_t flight = ++flights_;
    flightDone_ = std::move(completion);
    const std::optional<CardRect> glyph = glyphFrame();
    std::weak_ptr<CardController> weak = weak_from_this();
    // A plain fade stands in when motion is reduced, when there is no glyph to aim at, or without
    // timers to drive the frames.
    if (ports_.reduceMotion() || !glyph || !ports_.timers) {
        CardAnimation fade;
        fade.alpha = 0;
        fade.duration = CardFlight::fadeDuration;
        fade.timing = CardTiming::easeOut;
        window_->animate(fade, [weak, flight] {
            auto self = weak.lock();
            if (self && self->flying_ && self->flights_ == flight) self->finishFlight();
        });
        return;
    }
    window_->setRadius(CardFlight::discSize);
    const CardRect folded = CardFlight::folded(placed_.value_or(window_->frame()));
    CardAnimation fold;
    fold.frame = folded;
    fold.duration = CardFlight::foldDuration;
    fold.timing = CardTiming::easeIn;
    const CardPoint to = CardFlight::centre(*glyph);
    // The flight proper begins when the fold is done: the window turns from folded card into disc,
    // and the clock and both end points are set for flightTick().
    window_->animate(fold, [weak, flight, folded, to] {
        auto self = weak.lock();
        if (!self || !self->flying_ || self->flights_ != flight) return;
        self->model_.disc.set(true);
        if (self->model_.phase() != CardModel::Phase::empty) self->model_.phase.set(CardModel::Phase::empty);
        self->window_->setRadius(CardFlight::discSize / 2);
        const CardRect disc = CardFlight::disc(folded);
        self->window_->setFrame(disc);
        self->flightStart_ = self->ports_.uptime();
        self->flightFrom_ = CardFlight::centre(disc);
        self->flightTo_ = to;
        self->scheduleFlightTick();
    });
}

// Each tick asks for the next one, so a flight that ended leaves none behind. The timers are known
// to exist, as fly() takes the fade without them.
void CardController::scheduleFlightTick() {
    std::weak_ptr<CardController> weak = weak_from_this();
    flightTimer_ = ports_.timers->schedule(1.0 / CardFlight::framesPerSecond, [weak] {
        if (auto self = weak.lock()) self->flightTick();
    });
}

void CardController::flightTick() {
    if (!flying_) return;
    // Progress follows the clock, not the number of ticks, so a late tick skips ahead. Halfway
    // through the duration t is 0.5; past the end it is held at 1, which gives the final frame and
    // stops the ticks.
    const double t = std::min(1.0, (ports_.uptime() - flightStart_) / CardFlight::duration);
    const FlightFrame f = CardFlight::at(t, flightFrom_, flightTo_);
    window_->setRadius(f.radius);
    window_->setFrame(f.frame);
    window_->setAlpha(f.alpha);
    if (t < 1) {
        scheduleFlightTick();
        return;
    }
    flightTimer_.reset();
    finishFlight();
}

void CardController::finishFlight() {
    flying_ = false;
    // Taken out of the member before closing, so that a completion which opens a card or starts a
    // flight finds no trace of this one. It runs last, when the card is already closed.
    std::function<void()> completion = std::move(flightDone_);
    flightDone_ = nullptr;
    model_.disc.set(false);
    closeNow();
    if (window_) window_->setAlpha(1);
    if (completion) completion();
}

// Ends a flight early but in full: the completion still runs, because the item is already in the
// pouch and has yet to be reported.
void CardController::landNow() {
    if (flightTimer_) flightTimer_->cancel();
    flightTimer_.reset();
    ++flights_;  // what the flight still waits for finds it over
    finishFlight();
}

}  // namespace morvane
