#pragma once
// The program the person is in, or was in before one of our windows took
// the focus, for the card to name: asked of KWin on a KDE Wayland session
// (KWinActiveWindow) once KWin reports, else read from X11
// (X11ActiveWindow), which names no Wayland-native window: with one in
// front on a Wayland session, the program is unknown. Neither waits on the
// bus. Main thread only.

#include <optional>

#include "PouchUI/Core/Shell/SystemFacts.h"

namespace morvane::FrontProgram {

// Starts following the window in front; later calls do nothing.
void startWatching();
// Part of the shutdown: KWin is asked to unload our script, without
// waiting.
void stopWatching();
// None when no other program has been seen in front.
std::optional<RunningApp> frontmostOther();

}  // namespace morvane::FrontProgram
