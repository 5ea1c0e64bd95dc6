#pragma once
// The application in front on X11: the window manager's _NET_ACTIVE_WINDOW
// on the root window and that window's _NET_WM_PID, read through Qt's X
// connection. Main thread only.

#include <cstdint>
#include <optional>

#include "PouchUI/Core/SystemFacts.h"

namespace morvane::X11ActiveWindow {

// The process id of the active window; none without X11, without a window
// manager that publishes it, or when the window gives no pid.
std::optional<std::int32_t> pid();
// RunningApp::frontmost over pid().
std::optional<RunningApp> frontmost();

}  // namespace morvane::X11ActiveWindow
