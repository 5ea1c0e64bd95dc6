#pragma once
// Placing the agent's floating X11 windows on sway, which centres every
// floating X11 window whenever it maps or resizes one: sway is asked over
// its IPC socket ($SWAYSOCK) to move the window where it asked to be. One
// connection is kept for the agent's life and nothing waits for sway: a
// command is written, and its answer taken when it comes. Main thread only.

#include <cstdint>
#include <functional>

namespace morvane::swaywindows {

// Whether sway's socket is named in the agent's environment.
bool available();
// Asks sway to move the X11 window to x, y of its layout; `done` runs
// later, from the main loop, with whether sway found the window and moved
// it (false without sway, or when the connection broke).
void move(std::uint64_t window, int x, int y, std::function<void(bool moved)> done = {});
// Asks sway to put the X11 window at x, y as it maps it, instead of the
// centre: asked before the window is mapped, its first frame shows there.
// The window's instance name (WM_CLASS) names its place, and sway holds one
// rule per place, kept until its configuration is loaded again (a few
// hundred bytes each, a bounded number of them); nothing waits for the
// answer. sway runs a rule once for a window: a window shown again must be
// made anew. Past the bound on places the window keeps its name and is
// moved once it maps instead.
void placeAtMap(std::uint64_t window, int x, int y);

}  // namespace morvane::swaywindows
