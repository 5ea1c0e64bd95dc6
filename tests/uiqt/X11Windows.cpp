/*
 * Answers questions about windows, focus, grabs and the window manager by asking the X server
 * directly, and can click a window or set a root property. An X helper opens a Connection, sends
 * its requests and closes it on return, so no X state is carried from one call to the next. When
 * the display can't be opened, the caller gets an empty, zero or false answer, or a short text
 * saying so. Windows belong to other clients and may vanish between two requests, so failed
 * requests are treated as ordinary answers. Property lists go through values32, which borrows its
 * caller's connection.
 */
#include "tests/uiqt/X11Windows.h"

#include <time.h>

#include <cstdlib>
#include <fstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#if defined(MORVANE_HAVE_XTEST)
#include <X11/extensions/XTest.h>
#endif

#include "tests/ProcessState.h"

namespace morvane::testing {
namespace {

// Xlib's default handler ends the process on a protocol error such as BadWindow. With this one
// installed, the failing call just returns its failure status, which the helpers check.
int quiet(Display*, XErrorEvent*) { return 0; }

// One connection per call: the helpers are rare and short.
struct Connection {
    Display* d = XOpenDisplay(nullptr);
    // The handler is process-wide, not per display. Connections may nest: x11WindowsAt calls
    // x11WmClass while holding its own, so the inner one saves and restores quiet, and the outer
    // one restores what was there before.
    XErrorHandler old = XSetErrorHandler(quiet);
    ~Connection() {
        // Closing comes first because it flushes and syncs, which can still deliver errors; those
        // must reach quiet and not the restored handler.
        if (d) XCloseDisplay(d);
        XSetErrorHandler(old);
    }
};

}  // namespace

std::string windowManagerProcess() {
    const char* pid = std::getenv("MORVANE_TEST_WM_PID");
    if (!pid || !*pid) return "";
    const std::string proc = std::string("/proc/") + pid;
    const char state = processState(proc + "/stat");
    // A '?' state is taken to mean that the process no longer exists.
    if (state == '?') return std::string("the window manager, pid ") + pid + ": gone";
    std::ifstream wchanFile(proc + "/wchan");
    std::string wchan;
    std::getline(wchanFile, wchan);
    // The chain starts with a std::string, so state is appended as a character and not as a
    // number. An empty wchan or "0" names no place of waiting, so the " in ..." part is dropped.
    return std::string("the window manager, pid ") + pid + ": " + state +
           (wchan.empty() || wchan == "0" ? "" : " in " + wchan);
}

unsigned long x11InputFocus() {
    Connection c;
    if (!c.d) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(c.d, &focus, &revert);
    // With no focus the server reports None, which is already 0; PointerRoot is a mode and not a
    // window, so it becomes 0 too.
    return focus == PointerRoot ? 0 : focus;
}

unsigned long x11RootWindow() {
    Connection c;
    return c.d ? DefaultRootWindow(c.d) : 0;
}

void x11SetRootWindowProperty(const char* property, unsigned long window) {
    Connection c;
    if (!c.d) return;
    const Atom atom = XInternAtom(c.d, property, False);
    // Xlib takes format 32 data as an array of long, whatever the width of long, so the value must
    // be a Window and not a 32-bit integer.
    const Window value = window;
    XChangeProperty(c.d, DefaultRootWindow(c.d), atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(c.d, False);
}

bool x11WindowManagerRuns() {
    Connection c;
    if (!c.d) return false;
    const Atom check = XInternAtom(c.d, "_NET_SUPPORTING_WM_CHECK", False);
    // Yields 0 when the window is gone, the property is unset or its type isn't WINDOW. data
    // starts as null so that a failed request leaves nothing to free.
    auto checkWindowOf = [&](Window w) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window out = 0;
        if (XGetWindowProperty(c.d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 1 && format == 32)
            out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return out;
    };
    const Window named = checkWindowOf(DefaultRootWindow(c.d));
    // A root property outlives the client that set it. Asking the named window as well rejects a
    // leftover: if that window is destroyed, the second lookup gives 0.
    return named != 0 && checkWindowOf(named) == named;
}

bool x11WindowManagerTakesWindows(double seconds) {
    Connection c;
    if (!c.d) return false;
    // A window mapped while the window manager still starts may be lost to
    // it: each probe gets a moment, then a new one is mapped.
    for (int waited = 0; waited < seconds * 1000;) {
        // A probe gets 25 looks 20 ms apart, 500 ms in all, so the default 10 seconds allow 20
        // probes. Only the pauses are counted, and a started probe uses its full moment even if
        // seconds is shorter.
        const Window probe = XCreateSimpleWindow(c.d, DefaultRootWindow(c.d), 0, 0, 20, 20, 0, 0, 0);
        XMapWindow(c.d, probe);
        XSync(c.d, False);
        bool framed = false;
        for (int moment = 0; !framed && moment < 500; moment += 20, waited += 20) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(c.d, probe, &root, &parent, &children, &count)) {
                if (children) XFree(children);
                // A mapped window stays a child of the root until a manager reparents it. A
                // manager that adds no frames therefore gives false after the whole wait.
                framed = parent != root;
            }
            if (!framed) {
                timespec pause{0, 20'000'000};
                nanosleep(&pause, nullptr);
            }
        }
        XDestroyWindow(c.d, probe);
        XSync(c.d, False);
        if (framed) return true;
    }
    return false;
}

std::vector<unsigned long> x11Ancestors(unsigned long window) {
    Connection c;
    std::vector<unsigned long> out;
    if (!c.d) return out;
    Window current = window;
    // The depth limit bounds the walk to 32 parents. If a window vanishes on the way, the parents
    // found so far are returned.
    for (int depth = 0; depth < 32; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(c.d, current, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        // The parent is 0 when the window asked about is the root itself.
        if (!parent || parent == root) break;
        out.push_back(parent);
        current = parent;
    }
    return out;
}

std::optional<std::string> x11WmClass(unsigned long window) {
    Connection c;
    if (!c.d) return std::nullopt;
    XClassHint hint{};
    if (!XGetClassHint(c.d, window, &hint)) return std::nullopt;
    std::string out = std::string(hint.res_name ? hint.res_name : "") + " " + (hint.res_class ? hint.res_class : "");
    // Xlib allocates the two strings separately and leaves them to the caller to free.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

std::optional<unsigned long> x11Pid(unsigned long window) {
    Connection c;
    if (!c.d) return std::nullopt;
    const Atom pidAtom = XInternAtom(c.d, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> pid;
    if (XGetWindowProperty(c.d, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && format == 32)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return pid;
}

bool x11Click(unsigned long window, int button) {
#if defined(MORVANE_HAVE_XTEST)
    Connection c;
    if (!c.d) return false;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(c.d, window, &attrs)) return false;
    int x = 0, y = 0;
    Window child = 0;
    // Attributes give a position relative to the parent, which may be a frame, so the middle is
    // translated to root coordinates: a 200x100 window at root (300, 400) is clicked at (400,
    // 450).
    if (!XTranslateCoordinates(c.d, window, DefaultRootWindow(c.d), attrs.width / 2, attrs.height / 2, &x, &y, &child))
        return false;
    XTestFakeMotionEvent(c.d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(c.d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(c.d, static_cast<unsigned>(button), False, CurrentTime);
    // Once this returns, the server has processed the faked input. The click goes to whatever lies
    // on top at that point, so true doesn't prove that this window received it.
    XSync(c.d, False);
    return true;
#else
    (void)window;
    (void)button;
    return false;
#endif
}

std::string x11Grabs() {
    Connection c;
    if (!c.d) return "no connection";
    const Window root = DefaultRootWindow(c.d);
    std::string out;
    // A successful grab shows that no other client holds one, and is released at once. Statuses
    // other than AlreadyGrabbed are printed as numbers, as in "pointer (3)". The keyboard probe
    // can cause brief focus events in other programs.
    const int pointer = XGrabPointer(c.d, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (pointer == GrabSuccess) XUngrabPointer(c.d, CurrentTime);
    else out += pointer == AlreadyGrabbed ? "pointer" : "pointer (" + std::to_string(pointer) + ")";
    const int keyboard = XGrabKeyboard(c.d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (keyboard == GrabSuccess) XUngrabKeyboard(c.d, CurrentTime);
    else out += std::string(out.empty() ? "" : " and ") +
                (keyboard == AlreadyGrabbed ? "keyboard" : "keyboard (" + std::to_string(keyboard) + ")");
    XSync(c.d, False);
    return out.empty() ? "none" : out;
}

}  // namespace morvane::testing

namespace morvane::testing {

std::optional<X11Geometry> x11Geometry(unsigned long window) {
    Connection c;
    if (!c.d) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(c.d, window, &attributes)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translating the window's own origin accounts for frames: a client at (4, 24) inside a frame
    // at (100, 100) gives (104, 124).
    if (!XTranslateCoordinates(c.d, window, DefaultRootWindow(c.d), 0, 0, &x, &y, &child)) return std::nullopt;
    return X11Geometry{x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                       attributes.map_state == IsViewable};
}

std::string x11WindowsAt(int x, int y, int count) {
    Connection c;
    if (!c.d) return "no connection";
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(c.d, DefaultRootWindow(c.d), &root, &parent, &children, &n)) return "no tree";
    const std::vector<Window> stack(children, children + n);  // the bottom one first
    if (children) XFree(children);
    // A window manager's frame often has no class of its own while the client inside does, so
    // direct children are tried next; "-" means none was found.
    const auto classOf = [&](Window w) -> std::string {
        if (auto own = x11WmClass(w)) return *own;
        Window r = 0, p = 0;
        Window* kids = nullptr;
        unsigned k = 0;
        std::string found = "-";
        if (XQueryTree(c.d, w, &r, &p, &kids, &k))
            for (unsigned i = 0; i < k && found == "-"; ++i)
                if (auto theirs = x11WmClass(kids[i])) found = *theirs;
        if (kids) XFree(kids);
        return found;
    };
    std::string out;
    for (auto it = stack.rbegin(); it != stack.rend() && count > 0; ++it) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(c.d, *it, &a) || a.map_state != IsViewable) continue;
        // The right and bottom edges are exclusive: a window at x 100 with width 80 holds 100 to
        // 179. Borders are not counted.
        if (x < a.x || y < a.y || x >= a.x + a.width || y >= a.y + a.height) continue;
        out += (out.empty() ? "" : "; ") + std::to_string(*it) + " " + std::to_string(a.width) + "x" +
               std::to_string(a.height) + "+" + std::to_string(a.x) + "+" + std::to_string(a.y) +
               (a.override_redirect ? " override-redirect " : " ") + classOf(*it);
        // Skipped windows don't use up count; only listed ones do.
        --count;
    }
    return out.empty() ? "no window" : out;
}

}  // namespace morvane::testing

namespace morvane::testing {

namespace {

// The 32-bit values of a window's property of that type (at most 64).
std::vector<unsigned long> values32(Display* d, unsigned long window, const char* property, Atom wanted) {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 64, False, wanted, &type, &format, &items,
                           &after, &data) == Success &&
        data && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        // Format 32 items arrive as longs, so items counts longs and not bytes. A property of
        // another type yields zero items and so an empty list.
        out.assign(values, values + items);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

std::vector<std::string> x11AtomNames(unsigned long window, const char* property) {
    Connection c;
    std::vector<std::string> out;
    if (!c.d) return out;
    for (const unsigned long atom : values32(c.d, window, property, XA_ATOM))
        if (char* name = XGetAtomName(c.d, atom)) {
            out.emplace_back(name);
            XFree(name);
        }
    return out;
}

std::vector<unsigned long> x11Cardinals(unsigned long window, const char* property) {
    Connection c;
    if (!c.d) return {};
    return values32(c.d, window, property, XA_CARDINAL);
}

bool x11WindowManagerRunning() {
    Connection c;
    if (!c.d) return false;
    const auto check = values32(c.d, DefaultRootWindow(c.d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    XWindowAttributes attrs{};
    // Looser than x11WindowManagerRuns: the named window must exist, but needn't name itself back.
    return check.size() == 1 && check[0] != 0 && XGetWindowAttributes(c.d, check[0], &attrs);
}

std::optional<unsigned long> x11ActiveWindow() {
    Connection c;
    if (!c.d) return std::nullopt;
    // Some window managers (xfwm4) write more than the one window.
    const auto active = values32(c.d, DefaultRootWindow(c.d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Only the first value counts: {7, 0} gives 7, while {0} means that no window is active.
    if (active.empty() || active[0] == 0) return std::nullopt;
    return active[0];
}

}  // namespace morvane::testing
