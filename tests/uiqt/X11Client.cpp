/*
 * Drives an X server over a connection of its own, with one window that carries the properties,
 * the selection and the focus requests. The constructor opens both, and apart from canType the
 * methods use the connection without checking it, so a caller asks ok() first. Requests end in
 * XSync or wait for a reply, so the server has handled them by the time the method returns. Key
 * presses and pointer steps go through XTest and answer false in a build without it.
 */
#include "tests/uiqt/X11Client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#if defined(MORVANE_HAVE_XTEST)
#include <X11/extensions/XTest.h>
#endif

#include <thread>

namespace morvane::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

int quietErrors(Display*, XErrorEvent*) { return 0; }
// Xlib hands errors to a plain function, so grabKey gets the code back through this variable; 0
// means no error arrived.
int lastError = 0;
int recordError(Display*, XErrorEvent* e) {
    lastError = e->error_code;
    return 0;
}
}  // namespace

// Without a display both members keep their empty values, and the destructor then does nothing.
// The window starts unmapped: it can hold properties and own the selection unseen, until present()
// maps it.
X11Client::X11Client() {
    Display* d = XOpenDisplay(nullptr);
    display_ = d;
    if (!d) return;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
}

X11Client::~X11Client() {
    if (!display_) return;
    XDestroyWindow(dpy(display_), window_);
    XCloseDisplay(dpy(display_));
}

std::optional<std::string> X11Client::convert(const std::string& target) {
    Display* d = dpy(display_);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom want = XInternAtom(d, target.c_str(), False);
    const Atom property = XInternAtom(d, "MORVANE_TEST_SELECTION", False);
    XConvertSelection(d, clipboard, want, property, window_, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    XEvent event;
    for (;;) {
        // Polls instead of blocking in XNextEvent, so an owner that never answers costs five
        // seconds and not the whole run. Only SelectionNotify events for this window leave the
        // queue.
        if (XCheckTypedWindowEvent(d, window_, SelectionNotify, &event)) break;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The answer names no property when the owner refuses the target or nobody owns the selection.
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 4 MiB are read. True deletes the property once it
    // has been read to the end, leaving none of it for the next conversion.
    if (XGetWindowProperty(d, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
        return std::nullopt;
    std::string out;
    // Xlib delivers format 32 items as longs, which is what Atom is, so the array can be indexed
    // directly. Each name gets a closing newline, the last one too, because targets() only takes a
    // name when it meets one: "TARGETS\nUTF8_STRING\n" gives two entries.
    if (type == XA_ATOM && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            if (name) {
                out += name;
                out += '\n';
                XFree(name);
            }
        }
    } else if (data) {
        out.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
    }
    if (data) XFree(data);
    return out;
}

std::vector<std::string> X11Client::targets() {
    std::vector<std::string> out;
    auto text = convert("TARGETS");
    if (!text) return out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] == '\n') {
            out.push_back(text->substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The client's window becomes the owner, so the pid and names put on that window by publishActive
// and nameApp describe the clipboard's holder.
void X11Client::takeSelection() {
    Display* d = dpy(display_);
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), window_, CurrentTime);
    XSync(d, False);
}

bool X11Client::selectionHasOwner() {
    Display* d = dpy(display_);
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None;
}

bool X11Client::ownsSelection() {
    Display* d = dpy(display_);
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) == window_;
}

unsigned X11Client::keycode(const char* keysymName) {
    const KeySym sym = XStringToKeysym(keysymName);
    if (sym == NoSymbol) return 0;
    return XKeysymToKeycode(dpy(display_), sym);
}

bool X11Client::grabKey(unsigned keycode, unsigned modifiers) {
    Display* d = dpy(display_);
    // Errors arrive later than the requests that cause them. This sync delivers older ones to the
    // previous handler, and the one after XGrabKey brings in a refusal, such as a key another
    // client has grabbed, before that handler is put back.
    XSync(d, False);
    lastError = 0;
    auto old = XSetErrorHandler(recordError);
    XGrabKey(d, static_cast<int>(keycode), modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(old);
    return lastError == 0;
}

bool X11Client::grabKeyboard() {
    Display* d = dpy(display_);
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(d, False);
    return result == GrabSuccess;
}

void X11Client::ungrabKeyboard() {
    Display* d = dpy(display_);
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
}

void X11Client::publishActive(bool active, std::optional<std::uint32_t> pid) {
    Display* d = dpy(display_);
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    // The pid is written before the root window's property, so a watcher woken by the change of
    // active window already finds the right pid. Format 32 data must be passed as longs, even
    // where a long has 64 bits.
    if (pid) {
        const long value = static_cast<long>(*pid);
        XChangeProperty(d, window_, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        XDeleteProperty(d, window_, pidAtom);
    }
    const long window = active ? static_cast<long>(window_) : 0L;
    XChangeProperty(d, DefaultRootWindow(d), activeAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(d, False);
}

unsigned long X11Client::present(std::uint32_t pid, int x, int y, int width, int height) {
    Display* d = dpy(display_);
    const long value = static_cast<long>(pid);
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    // Set before the window is mapped, so that the server paints it grey as it appears.
    XSetWindowBackground(d, window_, 0x808080);
    XMoveResizeWindow(d, window_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XMapRaised(d, window_);
    XSync(d, False);
    activate();
    return window_;
}

void X11Client::activate() {
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked by a pager: the window manager obeys
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with the substructure masks, the message reaches the window manager,
    // which selects for them there.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
}

void X11Client::setInputFocus(unsigned long window) {
    Display* d = dpy(display_);
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
}

void X11Client::nameApp(const std::string& gtkApplicationId, const std::string& instance,
                        const std::string& windowClass) {
    Display* d = dpy(display_);
    const Atom gtk = XInternAtom(d, "_GTK_APPLICATION_ID", False);
    if (gtkApplicationId.empty())
        XDeleteProperty(d, window_, gtk);
    else
        XChangeProperty(d, window_, gtk, XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(gtkApplicationId.data()),
                        static_cast<int>(gtkApplicationId.size()));
    if (instance.empty() && windowClass.empty()) {
        XDeleteProperty(d, window_, XA_WM_CLASS);
    } else {
        // WM_CLASS is two strings, each with its own closing null, so the length must come from
        // size(): "keeper-app" and "Keeper-app" make 22 bytes.
        const std::string both = instance + '\0' + windowClass + '\0';
        XChangeProperty(d, window_, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(both.data()), static_cast<int>(both.size()));
    }
    XSync(d, False);
}

bool X11Client::canType() {
#if defined(MORVANE_HAVE_XTEST)
    return true;
#else
    return false;
#endif
}

bool X11Client::typeKey(unsigned keycode, const std::vector<std::string>& held) {
#if defined(MORVANE_HAVE_XTEST)
    Display* d = dpy(display_);
    auto old = XSetErrorHandler(quietErrors);
    std::vector<unsigned> mods;
    // The parameter hides the method of the same name, hence this->.
    for (const auto& name : held) mods.push_back(this->keycode(name.c_str()));
    for (unsigned m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    // Modifiers go up in reverse order, after the key: Control_L and Shift_L held give Control,
    // Shift, key down, key up, Shift, Control. XTest reads the last argument as a delay, and
    // CurrentTime is 0, so nothing waits.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
    XSetErrorHandler(old);
    return true;
#else
    (void)keycode;
    (void)held;
    return false;
#endif
}

bool X11Client::lockGroup(unsigned group) {
    Display* d = dpy(display_);
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return false;
    if (!XkbLockGroup(d, XkbUseCoreKbd, group)) return false;
    XSync(d, False);
    return true;
}

bool X11Client::click(int x, int y, unsigned button) {
#if defined(MORVANE_HAVE_XTEST)
    Display* d = dpy(display_);
    auto old = XSetErrorHandler(quietErrors);
    // Screen -1 means the one the pointer is on. The motion comes first because a button event
    // takes effect wherever the pointer is.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
    XSetErrorHandler(old);
    return true;
#else
    (void)x;
    (void)y;
    (void)button;
    return false;
#endif
}

bool X11Client::moveTo(int x, int y) {
#if defined(MORVANE_HAVE_XTEST)
    Display* d = dpy(display_);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    return true;
#else
    (void)x;
    (void)y;
    return false;
#endif
}

bool X11Client::button(unsigned button, bool down) {
#if defined(MORVANE_HAVE_XTEST)
    Display* d = dpy(display_);
    XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
    XSync(d, False);
    return true;
#else
    (void)button;
    (void)down;
    return false;
#endif
}

bool X11Client::key(unsigned keycode, bool down) {
#if defined(MORVANE_HAVE_XTEST)
    Display* d = dpy(display_);
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    XSync(d, False);
    return true;
#else
    (void)keycode;
    (void)down;
    return false;
#endif
}

// The key must already be down, for instance through key(), and is down again afterwards, so the
// caller still has to release it.
bool X11Client::keyPair(unsigned keycode) {
#if defined(MORVANE_HAVE_XTEST)
    Display* d = dpy(display_);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XSync(d, False);
    return true;
#else
    (void)keycode;
    return false;
#endif
}

}  // namespace morvane::testing
