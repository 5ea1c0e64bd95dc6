#pragma once
// Giving one of our windows the keyboard on X11 under a window manager that
// judges each focus request by its time (focus-stealing prevention). The
// toolkit asks with the time of the last event it read, which on a busy
// machine may come before the person's last input, or after a focus change
// the window manager made meanwhile (a window that closed hands the
// keyboard back): the request is refused and the window shown ignores
// typing. Here the request carries the server time of the person's last
// key or button press seen by this program (its own windows, the tray icon
// and the global hot key), once the window is mapped.

#include <chrono>
#include <cstdint>
#include <optional>

#include "PouchUI/Core/FloatingPanels/KeyboardTakeBack.h"

namespace morvane::x11focus {

// Starts recording the times of the person's key and button presses (once
// per program; nothing without an X11 connection).
void watchUserInput();
// The server time of the last key or button press read (0: none yet).
std::uint32_t lastUserInput();
// Whether the window, or a window inside it, has X's input focus.
bool hasInputFocus(unsigned long window);
// The last key or button press read: when it was read (steady clock) and
// the window it was reported on.
struct Press {
    std::chrono::steady_clock::time_point at;
    unsigned long window = 0;
};
std::optional<Press> lastPress();
// Whether the window shows: mapped, and its window manager's frame too
// (a manager maps the window into its frame before it maps the frame).
// True without an X11 connection: nothing to wait for.
bool isViewable(unsigned long window);
// Whether `inside` is the window or a window inside it.
bool isWithin(unsigned long inside, unsigned long window);
// Where the keyboard is now, seen from the window: on it (or inside it),
// unless the toolkit has already made another of our windows the active
// one (the keyboard is on its way there); on nobody (no window, the root,
// the window manager's own window, or a frame left without the window that
// had the keyboard); or on a window of another program (a managed window,
// or an unmanaged one that took it).
KeyboardWent keyboardWent(unsigned long window);
// Asks the window manager to make the mapped window active and sets the
// input focus on it, both with the time of the last user input; when the
// keyboard is nobody's, the focus is set at the current time (the server
// would refuse an older time than the window manager's parking, and no
// program loses the keyboard). Does nothing without an X11 connection.
void takeKeyboard(unsigned long window);

}  // namespace morvane::x11focus
