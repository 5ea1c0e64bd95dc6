#pragma once
// Looking at the X window tree and clicking windows as the server would
// see a person do it (XTest), on a connection of the test's own. Xlib
// stays in the .cpp: its macros clash with Qt's.

#include <optional>
#include <string>
#include <vector>

namespace morvane::testing {

// The window's parents from its own parent up to (not including) the root.
std::vector<unsigned long> x11Ancestors(unsigned long window);
// The two WM_CLASS strings joined with a space; none when unset.
std::optional<std::string> x11WmClass(unsigned long window);
// The _NET_WM_PID of a window; none when unset.
std::optional<unsigned long> x11Pid(unsigned long window);
// The window that has the keyboard (X's input focus); 0 for none.
unsigned long x11InputFocus();
// The root window of the default screen.
unsigned long x11RootWindow();
// Sets a WINDOW property of the root window (as a window manager names
// its check window there).
void x11SetRootWindowProperty(const char* property, unsigned long window);
// The session's window manager process as the system sees it, for a
// failure's message ("the window manager, pid 123: S in do_poll"): its
// state (R running, S sleeping, T stopped, Z ended) and where it waits.
// Empty where tests/with-session.sh started none.
std::string windowManagerProcess();
// Whether a window manager runs: the root names its check window
// (_NET_SUPPORTING_WM_CHECK) and that window names itself back.
bool x11WindowManagerRuns();
// Whether the window manager has begun taking windows on: a window of the
// helper's own, mapped, is put into a frame within `seconds` (it is
// destroyed after). A window manager that has just named its check window
// may still lose a window mapped then: it would never be shown.
bool x11WindowManagerTakesWindows(double seconds = 10);
// Moves the pointer to the middle of the window and clicks the button
// (1 left, 3 right) through XTest; false without XTest or the window.
bool x11Click(unsigned long window, int button);
// Whether another client holds the pointer or the keyboard grabbed now
// (a grab of this connection's own fails then), said for a failure's
// message: "pointer", "keyboard", both or "none".
std::string x11Grabs();

}  // namespace morvane::testing

namespace morvane::testing {

// A window's place on the root window and its size, and whether it is
// mapped and viewable, as the X server has them.
struct X11Geometry {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    bool viewable = false;
};
std::optional<X11Geometry> x11Geometry(unsigned long window);
// The viewable windows of the root that hold the point, the top one first
// (at most `count`), each with its size, whether it is override-redirect
// and the class of it or of its first child that has one: what a person
// would see there, said for a failure's message.
std::string x11WindowsAt(int x, int y, int count = 4);

}  // namespace morvane::testing

namespace morvane::testing {

// The names of the atoms in a window's ATOM-list property
// (_NET_WM_WINDOW_TYPE, _NET_WM_STATE); empty when unset.
std::vector<std::string> x11AtomNames(unsigned long window, const char* property);
// The values of a window's CARDINAL-list property (_NET_FRAME_EXTENTS);
// empty when unset.
std::vector<unsigned long> x11Cardinals(unsigned long window, const char* property);
// Whether a window manager has announced itself (_NET_SUPPORTING_WM_CHECK
// names a live window).
bool x11WindowManagerRunning();
// The window the window manager calls active; none when none is.
std::optional<unsigned long> x11ActiveWindow();

}  // namespace morvane::testing
