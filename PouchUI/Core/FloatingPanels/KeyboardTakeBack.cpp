/*
 * Weighs when the window was shown against presses elsewhere to tell a focus shuffle from a
 * person's move; until shown is called, lost answers letGo.
 */
#include "PouchUI/Core/FloatingPanels/KeyboardTakeBack.h"

namespace morvane {

void KeyboardTakeBack::shown(Clock::time_point at) {
    shownAt_ = at;
    pressedAt_.reset();
}

void KeyboardTakeBack::pressedElsewhere(Clock::time_point at) {
    if (shownAt_ && at >= *shownAt_) pressedAt_ = at;
}

KeyboardLossAnswer KeyboardTakeBack::lost(KeyboardWent where, Clock::time_point at) const {
    if (!shownAt_) return KeyboardLossAnswer::letGo;
    if (where == KeyboardWent::thisWindow) return KeyboardLossAnswer::keep;
    if (where == KeyboardWent::anotherProgram) return KeyboardLossAnswer::letGo;
    // A press elsewhere before the loss: the person moved the keyboard.
    if (pressedAt_ && *pressedAt_ <= at) return KeyboardLossAnswer::letGo;
    // With the default grace, a loss to nobody 2999 ms after showing is taken back, one at 3000 ms
    // let go.
    if (at < *shownAt_ || at - *shownAt_ >= grace_) return KeyboardLossAnswer::letGo;
    return KeyboardLossAnswer::takeBack;
}

}  // namespace morvane
