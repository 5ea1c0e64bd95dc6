/*
 * Sends synthetic key strokes to the X server, and finds the windows a process has on screen. Each
 * call opens its own display connection and closes it before returning, so no connection is shared
 * between calls. The count and the text both come from one walk over the window tree, which hands
 * each match to a callback. Built without XTest, the same functions return fixed answers.
 */
#include "XKeys.h"

#include <vector>

#if MORVANE_HAVE_XTEST
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace morvane::testing {

bool pressKey(const std::string& key, const std::vector<std::string>& held) {
#if MORVANE_HAVE_XTEST
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto code = [display](const std::string& name) { return XKeysymToKeycode(display, XStringToKeysym(name.c_str())); };
    // Names resolve to keycodes, 0 meaning no such key. All are checked before the first press, so
    // an unknown name sends nothing. A keycode carries no shift level: "A" presses the same key as
    // "a" unless a Shift key is in `held`.
    bool ok = code(key) != 0;
    for (const auto& h : held) ok = ok && code(h) != 0;
    if (ok) {
        for (const auto& h : held) XTestFakeKeyEvent(display, code(h), True, 0);
        XTestFakeKeyEvent(display, code(key), True, 0);
        XTestFakeKeyEvent(display, code(key), False, 0);
        // Released in reverse: Control_L, Shift_L go down in that order, and Shift_L comes up
        // first.
        for (auto h = held.rbegin(); h != held.rend(); ++h) XTestFakeKeyEvent(display, code(*h), False, 0);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return ok;
#else
    (void)key;
    (void)held;
    return false;
#endif
}

#if MORVANE_HAVE_XTEST
namespace {

// Windows come and go while the tree is walked: an error about one that
// went is no failure of the walk.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Calls `each` with the display and every viewable window of `pid` (by
// _NET_WM_PID); false without a display.
template <class F>
bool forViewableWindowsOf(pid_t pid, F&& each) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // The handler is process-wide, so it also covers other connections until it is restored below.
    const auto previous = XSetErrorHandler(ignoreXErrors);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    std::vector<Window> pending{DefaultRootWindow(display)};
    while (!pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &n)) {
            // Children are queued before the owner is checked, so windows inside another client's
            // frame are still reached.
            pending.insert(pending.end(), children, children + n);
            if (children) XFree(children);
        }
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (pidAtom == None || XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                                  &items, &after, &data) != Success)
            continue;
        // Xlib hands format 32 data back as longs, even where a long has 64 bits.
        const bool ours = data && format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) ==
                                                                    static_cast<unsigned long>(pid);
        if (data) XFree(data);
        XWindowAttributes attributes{};
        // IsViewable also requires every ancestor to be mapped.
        if (ours && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            each(display, window, attributes);
    }
    // Errors still on their way arrive here, while they are ignored.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return true;
}

int viewableWindowsOf(pid_t pid) {
    int count = 0;
    return forViewableWindowsOf(pid, [&](Display*, Window, const XWindowAttributes&) { ++count; }) ? count : -1;
}

std::string viewableWindowsSaid(pid_t pid) {
    std::string out;
    forViewableWindowsOf(pid, [&](Display* display, Window window, const XWindowAttributes& a) {
        char* name = nullptr;
        XFetchName(display, window, &name);
        out += std::to_string(window) + " " + std::to_string(a.width) + "x" + std::to_string(a.height) + " \"" +
               (name ? name : "") + "\"; ";
        if (name) XFree(name);
    });
    // "none" also stands for a display that did not open; viewableWindowsOf tells the two apart
    // with 0 and -1.
    return out.empty() ? "none" : out;
}
#else
int viewableWindowsOf(pid_t) { return -1; }
std::string viewableWindowsSaid(pid_t) { return "no X11"; }
#endif

}  // namespace morvane::testing
