#pragma once
// Key presses through XTest on the display of $DISPLAY, as a person types
// them, and the windows a process shows there (Xlib stays in the .cpp: its
// macros clash with the test's names).

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvane::testing {

// Presses and releases `key` (a key symbol name: "v", "Return") with the
// `held` keys ("Control_L") down. False without XTest or a display.
bool pressKey(const std::string& key, const std::vector<std::string>& held = {});

// The viewable windows of process `pid` anywhere in the X window tree (a
// window manager puts frames around them); -1 without a display.
int viewableWindowsOf(pid_t pid);
// Those windows, each with its size and name, for a failure's message.
std::string viewableWindowsSaid(pid_t pid);

}  // namespace morvane::testing
