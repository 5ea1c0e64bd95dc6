#pragma once
// What the tray icon shows and offers, without Qt: the resting state of
// the pouch (attention, locked, empty, plain), the three passing states
// over it by priority (the 0.52-s tuck-in, a drag over the icon, the
// clipboard countdown while the clipboard still holds our copy), the
// spoken label and tooltip, and the two menus. Time comes from the
// environment's monotonic clock, so tests drive it by hand.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/Status/MenuGlyphPlan.h"
#include "PouchUI/Core/Words/CutText.h"
#include "PouchUI/Core/Words/WordKey.h"
#include "model/Date.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/PouchState.h"

namespace morvane {

// How long the tuck-in runs, and the animation's frame interval.
inline constexpr double kTuckSeconds = 0.52;
inline constexpr double kStatusFrameSeconds = 1.0 / 30;
// With reduced motion the countdown ring moves in steps of this many seconds.
inline constexpr double kReducedMotionStep = 5;

struct StatusWarning {
    std::string title;
    std::string body;
    friend bool operator==(const StatusWarning&, const StatusWarning&) = default;
};

enum class StatusMenuAction { none, tuckIn, open, lock, settings, quit, tryAgain };

struct StatusMenuEntry {
    bool separator = false;
    std::string title;
    std::string subtitle;  // a second, quieter line
    StatusMenuAction action = StatusMenuAction::none;
    std::string shortcut;  // in Linux key names ("Ctrl+O"); empty for none
    bool enabled = true;
    friend bool operator==(const StatusMenuEntry&, const StatusMenuEntry&) = default;
};

// The width, in pixels, at which a menu's quieter lines (what is wrong and
// what to do) wrap: a sentence or three stays a narrow block under its
// title instead of one line the width of the screen.
inline constexpr double kStatusMenuTextWidth = 320;

// `text` in lines no wider than `width` by `measure`, broken at spaces; a
// word wider than the line keeps a line of its own, whole, and a line
// break in the text always ends a line. No empty lines.
std::vector<std::string> statusMenuLines(const std::string& text, double width, const LineMeasure& measure);

// A hot key in Linux key names: Ctrl (⌘), Alt (⌥), Shift (⇧), Super (⌃)
// in that order, then the key upper-cased, joined with "+".
std::string linuxKeyName(const HotkeySpec& hotkey);

// The main menu: the warning (disabled, its body as the subtitle) and a
// separator when there is one; Tuck In… with the hot key (or `keyShown`,
// the key that opens the card where it is not the agent's own; empty:
// none does); Open Morvane; Lock Now; Settings…; Quit Morvane.
std::vector<StatusMenuEntry> statusMainMenu(Language language, const HotkeySpec& hotkey,
                                            const std::optional<StatusWarning>& warning,
                                            const std::optional<std::string>& keyShown = std::nullopt);
// The menu while the pouch cannot open: the closed title (disabled, the
// problem as the subtitle), Try Again, Open Morvane, Quit Morvane.
std::vector<StatusMenuEntry> statusProblemMenu(Language language, const std::string& problem);
// The menu while there is no pouch to use here (none yet, or one not yet
// open on this computer): what stands in the way (disabled, with what to
// do as the subtitle), Open Morvane, Settings… (both open the window app,
// where a pouch is made), Quit Morvane. Tucking in and locking need a
// pouch.
std::vector<StatusMenuEntry> statusSetupMenu(Language language, PouchSetup setup);

class StatusItemModel {
public:
    struct Environment {
        std::function<double()> mediaTime;               // monotonic seconds
        std::function<std::uint64_t()> changeCount;      // the clipboard's change count
        std::function<bool()> reduceMotion;
        std::function<Date()> now;                       // wall clock, for expiry
    };

    explicit StatusItemModel(Environment environment);

    // The resting state alone: attention when the pouch needs the user,
    // else locked, else empty, else plain.
    static GlyphState resting(const PouchState& state, const std::vector<ItemHead>& items, Date now);
    // Another app holds secure keyboard input, the sync failed, or an item
    // has expired.
    static bool needsYou(const PouchState& state, const std::vector<ItemHead>& items, Date now);
    // The spoken label's key for a state: empty, locked and attention have
    // their own, everything else is the plain name; without a pouch yet,
    // that is said instead of locked.
    static WordKey spokenKey(const GlyphState& state, PouchSetup setup = PouchSetup::ready);

    // A new pouch state and item list; ignored while a problem is shown.
    void update(const PouchState& state, const std::vector<ItemHead>& items);
    // A copy that clears after `seconds`; a time of 0 or less starts no
    // countdown. Answers whether the animation runs.
    bool copied(double seconds);
    void clipboardCleared();
    // Starts the tuck-in unless motion is reduced; answers whether it started.
    bool playTucked();
    void setDropHover(bool hover) { dropHover_ = hover; }
    void showWarning(StatusWarning warning);
    void showProblem(std::string problem);
    void clearProblem() { problem_.reset(); }

    // The state to draw now.
    GlyphState current() const;
    // One animation frame: ends a finished tuck-in and a countdown whose
    // time is up or whose clipboard changed. Answers whether anything
    // still animates (the timer may stop when not).
    bool tick();
    bool animating() const { return tuckStart_.has_value() || clipboard_.has_value(); }

    GlyphState base() const { return base_; }
    const std::optional<StatusWarning>& warning() const { return warning_; }
    const std::optional<std::string>& problem() const { return problem_; }
    // The spoken label of the resting state, and the tooltip: the problem
    // while one is shown, else the copied value's countdown while one runs,
    // else the resting state's label.
    std::string spoken(Language language) const;
    std::string tooltip(Language language) const;
    // Whole seconds until the copied value is cleared; none without a
    // countdown.
    std::optional<std::int64_t> clearsIn() const;
    // The menu a click opens now (`keyShown` as the main menu takes it).
    std::vector<StatusMenuEntry> menu(Language language, const HotkeySpec& hotkey,
                                      const std::optional<std::string>& keyShown = std::nullopt) const;

private:
    struct Countdown {
        double start = 0;
        double seconds = 0;
        std::uint64_t changeCount = 0;
    };

    Environment env_;
    GlyphState base_ = GlyphState::plain();
    std::optional<Countdown> clipboard_;
    std::optional<double> tuckStart_;
    bool dropHover_ = false;
    std::optional<StatusWarning> warning_;
    std::optional<std::string> problem_;
    PouchSetup setup_ = PouchSetup::ready;
};

}  // namespace morvane
