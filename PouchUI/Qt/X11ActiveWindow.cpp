/*
 * Finds, through the toolkit's own X connection, which process has the active window or owns the
 * clipboard, and remembers the last active one that was not this program. A lookup goes from a
 * root window property to a window to its pid, and a step that yields nothing makes the answer
 * empty. Once startWatching has installed the event filter, changes of the root property refresh
 * the remembered pid. otherPid also refreshes it before reading, so it works without the filter.
 * That pid is a single static with no lock.
 */
#include "PouchUI/Qt/X11ActiveWindow.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace morvane::X11ActiveWindow {

namespace {

struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
};

// Fetched anew on each call. Without an X11 platform nativeInterface gives null and the answer is
// none. The connection stays Qt's, so callers must not disconnect it.
std::optional<Connection> connection() {
    auto* app = qGuiApp;
    if (!app) return std::nullopt;
    auto* native = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!native || !native->connection() || !native->display()) return std::nullopt;
    return Connection{native->connection(), static_cast<xcb_window_t>(DefaultRootWindow(native->display()))};
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // The 1 asks only for an atom that already exists: an unknown name gives XCB_ATOM_NONE instead
    // of being created on the server.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

// The first 32-bit value of a property of the given type.
std::optional<std::uint32_t> card32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    // atom() may have answered NONE; the server would meet either NONE with an error.
    if (property == XCB_ATOM_NONE || window == XCB_WINDOW_NONE) return std::nullopt;
    // Reads without deleting (the 0); the length 1 counts 4-byte units.
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::uint32_t> out;
    // A missing property still gets a reply, with type NONE and format 0, and one of another type
    // comes without its value.
    if (reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, xcb_get_property_value(reply), sizeof v);
        out = v;
    }
    std::free(reply);
    return out;
}

std::optional<std::int32_t> pidOf(xcb_connection_t* c, xcb_window_t window) {
    const auto pid = card32(c, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    // Larger values would turn negative in the cast: 0x80000000 would become -2147483648.
    if (!pid || *pid == 0 || *pid > 0x7fffffffu) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

std::optional<std::int32_t> activePid(const Connection& x) {
    const auto window = card32(x.c, x.root, atom(x.c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
    return pidOf(x.c, *window);
}

bool ours(std::int32_t pid) { return pid == static_cast<std::int32_t>(::getpid()); }

// The last other program seen in front.
std::optional<std::int32_t>& lastOther() {
    static std::optional<std::int32_t> last;
    return last;
}

void note(std::optional<std::int32_t> pid) {
    // Our own pid or none leaves the old value: after 500, then ourselves, it is still 500.
    if (pid && !ours(*pid)) lastOther() = pid;
}

class ActiveWatch final : public QAbstractNativeEventFilter {
public:
    ActiveWatch(Connection x) : x_(x), property_(atom(x.c, "_NET_ACTIVE_WINDOW")) {
        // The toolkit already follows the root window's properties; make
        // sure, keeping whatever it asked for.
        if (auto* attrs = xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, x.root), nullptr)) {
            // Setting the mask replaces this client's whole selection, so the present bits are
            // kept.
            const std::uint32_t mask = attrs->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
            std::free(attrs);
            xcb_change_window_attributes(x.c, x.root, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(x.c);
        }
        // A window already active sends no notification, so the first value is read here.
        note(activePid(x_));
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client: 156 & 0x7f is 28, PropertyNotify.
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == x_.root && notify->atom == property_) note(activePid(x_));
        // False lets Qt handle the event too.
        return false;
    }

private:
    Connection x_;
    xcb_atom_t property_;
};

}  // namespace

std::optional<std::int32_t> pid() {
    const auto x = connection();
    if (!x) return std::nullopt;
    return activePid(*x);
}

std::optional<RunningApp> frontmost() {
    return RunningApp::frontmost([] { return pid(); });
}

void startWatching() {
    static ActiveWatch* watch = nullptr;
    // A failed attempt leaves this null, so a later call can try again.
    if (watch) return;
    const auto x = connection();
    if (!x || !QCoreApplication::instance()) return;
    watch = new ActiveWatch(*x);  // lives for the process, as the connection does
    QCoreApplication::instance()->installNativeEventFilter(watch);
}

std::optional<std::int32_t> otherPid() {
    note(pid());
    return lastOther();
}

std::optional<RunningApp> frontmostOther() {
    return RunningApp::frontmost([] { return otherPid(); });
}

std::optional<std::int32_t> clipboardOwnerPid() {
    const auto x = connection();
    if (!x) return std::nullopt;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(x->c, xcb_get_selection_owner(x->c, atom(x->c, "CLIPBOARD")), nullptr);
    if (!reply) return std::nullopt;
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    if (owner == XCB_WINDOW_NONE) return std::nullopt;
    std::optional<std::int32_t> found = pidOf(x->c, owner);
    // The owner may be a helper window without a pid; its client leader is then asked.
    if (!found) {
        const auto leader = card32(x->c, owner, atom(x->c, "WM_CLIENT_LEADER"), XCB_ATOM_WINDOW);
        if (leader) found = pidOf(x->c, *leader);
    }
    if (!found || ours(*found)) return std::nullopt;
    return found;
}

std::optional<RunningApp> clipboardOwner() {
    return RunningApp::frontmost([] { return clipboardOwnerPid(); });
}

}  // namespace morvane::X11ActiveWindow
