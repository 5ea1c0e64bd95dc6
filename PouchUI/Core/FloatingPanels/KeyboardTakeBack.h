#pragma once
// Whether a window that just lost the keyboard takes it back or lets it go.
// Under a window manager a window shown right after another one closed may
// lose the keyboard to nobody, once or more: the manager parks the focus
// (on the root, on nothing, or on its own hidden window) while it sorts
// out the window that went, and on a busy machine its parking comes after
// the new window was given the keyboard. That is no move of the person's.
// So for a short grace time after the window is shown, and until the
// person presses a key or a button anywhere else, every loss to nobody is
// taken back. A loss to another program's window, and any loss after the
// grace time or after a press elsewhere, is the person's: let go. A loss
// reported while the keyboard is in fact on the window again (the news
// came late) is kept without asking.

#include <chrono>
#include <optional>

namespace morvane {

// Where the keyboard went when the window lost it.
enum class KeyboardWent {
    nobody,          // no window, the root, or the window manager's own window
    thisWindow,      // the window has it again
    anotherProgram,  // a window of another program (or another of ours)
};

enum class KeyboardLossAnswer {
    takeBack,  // ask for the keyboard again
    keep,      // it is ours already: nothing to do, the window stays
    letGo,     // the person moved on: the window does what a loss means
};

class KeyboardTakeBack {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kGrace{3000};

    explicit KeyboardTakeBack(std::chrono::milliseconds grace = kGrace) : grace_(grace) {}

    // The window was shown (asked for the keyboard) at `at`.
    void shown(Clock::time_point at);
    // The window was hidden: losses no longer concern it.
    void hidden() { shownAt_.reset(); }
    // The person pressed a key or a button outside the window at `at`.
    void pressedElsewhere(Clock::time_point at);
    // The window lost the keyboard at `at`, and it went `where`.
    KeyboardLossAnswer lost(KeyboardWent where, Clock::time_point at) const;

private:
    std::chrono::milliseconds grace_;
    std::optional<Clock::time_point> shownAt_;
    std::optional<Clock::time_point> pressedAt_;
};

}  // namespace morvane
