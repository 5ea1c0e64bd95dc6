#pragma once
// A precondition check for user-interface work: "not-main-thread" off the
// process's main thread, else "no-app" when the application object is
// missing or not running (before it is made, or while it closes down), else
// none.

#include <optional>
#include <string>

namespace morvane::UI {

std::optional<std::string> problem();

}  // namespace morvane::UI
