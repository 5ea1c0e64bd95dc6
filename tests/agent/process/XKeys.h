#pragma once
// Key presses through XTest on the display of $DISPLAY, as a person types
// them (Xlib stays in the .cpp: its macros clash with the test's names).

#include <string>
#include <vector>

namespace morvane::testing {

// Presses and releases `key` (a key symbol name: "v", "Return") with the
// `held` keys ("Control_L") down. False without XTest or a display.
bool pressKey(const std::string& key, const std::vector<std::string>& held = {});

}  // namespace morvane::testing
