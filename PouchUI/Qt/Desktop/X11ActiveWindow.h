#pragma once
// The application in front on X11: the window manager's _NET_ACTIVE_WINDOW
// on the root window and that window's _NET_WM_PID, read through Qt's X
// connection. Main thread only.
//
// The agent's own windows take the focus (the card, the sheets), so what a
// capture names is the program the person came from: `frontmostOther` is
// the active window's process when that is another program, else the last
// other program that was active while the watch ran. It never names this
// process.

#include <cstdint>
#include <optional>

#include "PouchUI/Core/Shell/SystemFacts.h"

namespace morvane::X11ActiveWindow {

// The process id of the active window; none without X11, without a window
// manager that publishes it, or when the window gives no pid.
std::optional<std::int32_t> pid();
// RunningApp::frontmost over pid().
std::optional<RunningApp> frontmost();

// Follows _NET_ACTIVE_WINDOW from now on, remembering each other program
// that becomes active; later calls do nothing. On a Wayland session
// (`waylandSession`) a front window X11 cannot name (none, or one without
// a process) is a native one, and the program the person is in becomes
// unknown.
void startWatching(bool waylandSession = false);
// The program the person is in, or was in before one of our windows took
// the focus; none when no other program has been seen in front.
std::optional<std::int32_t> otherPid();
std::optional<RunningApp> frontmostOther();

// The program of the window that owns the CLIPBOARD selection (its
// _NET_WM_PID, else that of its client leader) when that is another
// program; none otherwise.
std::optional<RunningApp> clipboardOwner();

}  // namespace morvane::X11ActiveWindow
