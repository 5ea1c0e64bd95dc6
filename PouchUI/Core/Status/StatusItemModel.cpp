/*
 * Decides what the tray icon shows, says and offers in its menu. Reports from the agent set a
 * lasting base state, in which a problem outranks a warning and a warning outranks what the pouch
 * itself calls for. Copying and tucking in lay timed pictures over that base, measured on the
 * environment's media clock. current() works out the picture for this moment without changing
 * anything, while tick() drops what has run out and tells whether to go on animating. The free
 * functions build the menus and wrap text from their arguments alone.
 */
#include "PouchUI/Core/Status/StatusItemModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

// The flags' names do not match the keys they print: command gives Ctrl and control gives Super.
// Command and shift with the key "v" give "Ctrl+Shift+V".
std::string linuxKeyName(const HotkeySpec& hotkey) {
    std::string out;
    const auto add = [&out](const char* name) {
        out += name;
        out += '+';
    };
    if (hotkey.command) add("Ctrl");
    if (hotkey.option) add("Alt");
    if (hotkey.shift) add("Shift");
    if (hotkey.control) add("Super");
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (const char c : hotkey.key) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Fills each line with as many words as `measure` allows. Runs of spaces shrink to one and blank
// paragraphs yield no line, so "a  b", an empty line and "c" give "a b" and "c" when the width
// suffices.
std::vector<std::string> statusMenuLines(const std::string& text, double width, const LineMeasure& measure) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view paragraph(text.data() + start, end - start);
        std::string line;
        std::size_t at = 0;
        while (at < paragraph.size()) {
            if (paragraph[at] == ' ') {
                ++at;
                continue;
            }
            const std::size_t wordEnd = std::min(paragraph.find(' ', at), paragraph.size());
            const std::string_view word = paragraph.substr(at, wordEnd - at);
            at = wordEnd;
            // The first word of a line is taken unmeasured, so a word wider than `width` gets a
            // line of its own and is not broken.
            if (line.empty()) {
                line = word;
                continue;
            }
            std::string longer = line + ' ';
            longer += word;
            if (measure(longer) <= width) {
                line = std::move(longer);
            } else {
                lines.push_back(std::move(line));
                line = word;
            }
        }
        if (!line.empty()) lines.push_back(std::move(line));
        // Steps over the line feed. After the last paragraph `end` is the text's size, so this
        // passes it and ends the loop.
        start = end + 1;
    }
    return lines;
}

namespace {

StatusMenuEntry item(const Words& words, WordKey key, StatusMenuAction action, std::string shortcut = {}) {
    StatusMenuEntry e;
    e.title = words.t(key);
    e.action = action;
    e.shortcut = std::move(shortcut);
    return e;
}

// A greyed-out first line that says what is wrong, and below it what to do.
StatusMenuEntry heading(const Words& words, WordKey key, std::string subtitle) {
    StatusMenuEntry e = item(words, key, StatusMenuAction::none);
    e.subtitle = std::move(subtitle);
    e.enabled = false;
    return e;
}

StatusMenuEntry separator() {
    StatusMenuEntry e;
    e.separator = true;
    return e;
}

}  // namespace

std::vector<StatusMenuEntry> statusMainMenu(Language language, const HotkeySpec& hotkey,
                                            const std::optional<StatusWarning>& warning,
                                            const std::optional<std::string>& keyShown) {
    const Words words(language);
    std::vector<StatusMenuEntry> menu;
    if (warning) {
        StatusMenuEntry head;
        head.title = warning->title;
        head.subtitle = warning->body;
        head.enabled = false;
        menu.push_back(head);
        menu.push_back(separator());
    }
    // A given `keyShown` replaces the name made from the hotkey, even when it is an empty string.
    menu.push_back(
        item(words, WordKey::menuTuckIn, StatusMenuAction::tuckIn, keyShown ? *keyShown : linuxKeyName(hotkey)));
    menu.push_back(item(words, WordKey::menuOpen, StatusMenuAction::open, "Ctrl+O"));
    menu.push_back(separator());
    menu.push_back(item(words, WordKey::menuLock, StatusMenuAction::lock, "Ctrl+L"));
    menu.push_back(item(words, WordKey::menuSettings, StatusMenuAction::settings, "Ctrl+,"));
    menu.push_back(separator());
    menu.push_back(item(words, WordKey::menuQuit, StatusMenuAction::quit, "Ctrl+Q"));
    return menu;
}

std::vector<StatusMenuEntry> statusProblemMenu(Language language, const std::string& problem) {
    const Words words(language);
    std::vector<StatusMenuEntry> menu;
    menu.push_back(heading(words, WordKey::closedTitle, problem));
    menu.push_back(separator());
    menu.push_back(item(words, WordKey::tryAgain, StatusMenuAction::tryAgain));
    menu.push_back(item(words, WordKey::menuOpen, StatusMenuAction::open, "Ctrl+O"));
    menu.push_back(separator());
    menu.push_back(item(words, WordKey::menuQuit, StatusMenuAction::quit, "Ctrl+Q"));
    return menu;
}

// Offers neither tucking in nor locking, as there is no ready pouch to do it with. A setup without
// words of its own leaves the subtitle empty.
std::vector<StatusMenuEntry> statusSetupMenu(Language language, PouchSetup setup) {
    const Words words(language);
    std::vector<StatusMenuEntry> menu;
    menu.push_back(heading(words, setup == PouchSetup::noPouch ? WordKey::menuNoPouch : WordKey::closedTitle,
                           words.setup(setup).value_or("")));
    menu.push_back(separator());
    menu.push_back(item(words, WordKey::menuOpen, StatusMenuAction::open, "Ctrl+O"));
    menu.push_back(item(words, WordKey::menuSettings, StatusMenuAction::settings, "Ctrl+,"));
    menu.push_back(separator());
    menu.push_back(item(words, WordKey::menuQuit, StatusMenuAction::quit, "Ctrl+Q"));
    return menu;
}

StatusItemModel::StatusItemModel(Environment environment) : env_(std::move(environment)) {}

// One reason is enough. An item counts once its expiry lies strictly before `now`; items without
// an expiry are passed over.
bool StatusItemModel::needsYou(const PouchState& state, const std::vector<ItemHead>& items, Date now) {
    if (state.secureInputApp) return true;
    if (state.sync.status == SyncState::Status::failed) return true;
    return std::any_of(items.begin(), items.end(),
                       [now](const ItemHead& item) { return item.expiresAt && *item.expiresAt < now; });
}

// The order is the priority: a locked pouch with an expired item shows attention, not the lock,
// and a locked pouch without items shows the lock, not empty.
GlyphState StatusItemModel::resting(const PouchState& state, const std::vector<ItemHead>& items, Date now) {
    if (needsYou(state, items, now)) return GlyphState::attention();
    if (state.locked) return GlyphState::locked();
    if (items.empty()) return GlyphState::empty();
    return GlyphState::plain();
}

// The missing pouch has no glyph of its own: it is drawn as locked, and only `setup` tells the two
// apart in words.
WordKey StatusItemModel::spokenKey(const GlyphState& state, PouchSetup setup) {
    switch (state.kind) {
        case GlyphState::Kind::empty: return WordKey::a11yGlyphEmpty;
        case GlyphState::Kind::locked:
            return setup == PouchSetup::noPouch ? WordKey::a11yGlyphNoPouch : WordKey::a11yGlyphLocked;
        case GlyphState::Kind::attention: return WordKey::a11yGlyphAttention;
        default: return WordKey::a11yGlyph;
    }
}

// While a problem stands, the report is dropped whole, so setup_ keeps its old value too.
void StatusItemModel::update(const PouchState& state, const std::vector<ItemHead>& items) {
    if (problem_) return;
    // The engine marks a pouch that exists ready; a state that only says it
    // exists counts as one.
    setup_ = state.exists ? PouchSetup::ready : state.setup;
    // A warning holds the icon at attention through later reports, however well the pouch is
    // doing.
    base_ = warning_ ? GlyphState::attention() : resting(state, items, env_.now());
}

// Call this once the value is on the clipboard: the change count noted here marks that value, and
// any later change of the count ends the countdown.
bool StatusItemModel::copied(double seconds) {
    // A clipboard time of no length has nothing to count down (and would
    // divide by zero below).
    if (!(seconds > 0)) {
        clipboard_.reset();
        return animating();
    }
    clipboard_ = Countdown{env_.mediaTime(), seconds, env_.changeCount()};
    return true;
}

void StatusItemModel::clipboardCleared() { clipboard_.reset(); }

// With reduced motion nothing starts and the answer is false. Otherwise a second call restarts the
// movement from the beginning.
bool StatusItemModel::playTucked() {
    if (env_.reduceMotion && env_.reduceMotion()) return false;
    tuckStart_ = env_.mediaTime();
    return true;
}

void StatusItemModel::showWarning(StatusWarning warning) {
    warning_ = std::move(warning);
    // Under a problem the warning is only stored, as the base already shows attention.
    if (!problem_) base_ = GlyphState::attention();
}

void StatusItemModel::showProblem(std::string problem) {
    problem_ = std::move(problem);
    base_ = GlyphState::attention();
}

// The first that applies wins: tuck-in, drop target, countdown, base state. Times are checked
// again here, so a movement that is over is not drawn even if tick() has not yet removed it.
GlyphState StatusItemModel::current() const {
    const double now = env_.mediaTime();
    if (tuckStart_) {
        const double progress = (now - *tuckStart_) / kTuckSeconds;
        if (progress < 1) return GlyphState::tucking(progress);
    }
    if (dropHover_) return GlyphState::dropTarget();
    if (clipboard_ && clipboard_->seconds > 0) {
        const double left = clipboard_->seconds - (now - clipboard_->start);  // seconds × remaining
        double remaining = 1 - (now - clipboard_->start) / clipboard_->seconds;
        if (remaining > 0 && env_.changeCount() == clipboard_->changeCount) {
            // Reduced motion moves the wedge in steps by rounding the time left up to a whole
            // step. This can pass 1: if the step were 5, 12 of 12 seconds would give 15 / 12 =
            // 1.25, which the glyph's countdown() caps at 1.
            if (env_.reduceMotion && env_.reduceMotion())
                remaining = std::ceil(left / kReducedMotionStep) * kReducedMotionStep / clipboard_->seconds;
            return GlyphState::clipboard(remaining);
        }
    }
    return base_;
}

// Uses the same limits as current(), so removing a finished overlay does not change the picture.
bool StatusItemModel::tick() {
    const double now = env_.mediaTime();
    if (tuckStart_ && now - *tuckStart_ >= kTuckSeconds) tuckStart_.reset();
    if (clipboard_ && (clipboard_->seconds <= now - clipboard_->start || env_.changeCount() != clipboard_->changeCount))
        clipboard_.reset();
    return animating();
}

// Speaks of the base state only; a running countdown is put into words by tooltip().
std::string StatusItemModel::spoken(Language language) const { return Words(language).t(spokenKey(base_, setup_)); }

std::optional<std::int64_t> StatusItemModel::clearsIn() const {
    if (!clipboard_ || !(clipboard_->seconds > 0) || env_.changeCount() != clipboard_->changeCount) return std::nullopt;
    const double left = clipboard_->seconds - (env_.mediaTime() - clipboard_->start);
    if (!(left > 0)) return std::nullopt;
    // Rounded up, so 0.2 seconds left reads as 1 and a running countdown does not say 0.
    return static_cast<std::int64_t>(std::ceil(left));
}

std::string StatusItemModel::tooltip(Language language) const {
    // The problem's text is shown as it was given, whatever `language` is, and hides a running
    // countdown.
    if (problem_) return *problem_;
    const Words words(language);
    // What the icon shows, in words: a value on the clipboard first, then
    // the resting state (locked, needs you, empty).
    if (const auto left = clearsIn()) return words.t(WordKey::a11yGlyphCopied, {{"s", std::to_string(*left)}});
    return words.t(spokenKey(base_, setup_));
}

// Follows the same ranking as the icon, except that a warning appears only in the main menu: with
// a pouch that is not ready the setup menu comes up without it.
std::vector<StatusMenuEntry> StatusItemModel::menu(Language language, const HotkeySpec& hotkey,
                                                   const std::optional<std::string>& keyShown) const {
    if (problem_) return statusProblemMenu(language, *problem_);
    if (setup_ != PouchSetup::ready) return statusSetupMenu(language, setup_);
    return statusMainMenu(language, hotkey, warning_, keyShown);
}

}  // namespace morvane
