#include "PouchUI/Qt/Desktop/X11ActiveWindow.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include "PouchUI/Core/Shell/DesktopEntry.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane::X11ActiveWindow {

namespace {

struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
};

std::optional<Connection> connection() {
    xcb_connection_t* c = appX11Connection();
    if (!c) return std::nullopt;
    return Connection{c, appX11Root()};
}

// Names of properties only: one the server has never heard of is on no window.
xcb_atom_t atom(xcb_connection_t* c, const char* name) { return internAtom(c, name, true); }

std::optional<std::int32_t> pidOf(xcb_connection_t* c, xcb_window_t window) {
    const auto pid = card32Property(c, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!pid || *pid == 0 || *pid > 0x7fffffffu) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

std::optional<xcb_window_t> activeWindow(const Connection& x) {
    const auto window = card32Property(x.c, x.root, atom(x.c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
    return *window;
}

std::optional<std::int32_t> activePid(const Connection& x) {
    const auto window = activeWindow(x);
    return window ? pidOf(x.c, *window) : std::nullopt;
}

// The bytes of a text property (at most 4 KiB).
std::optional<std::string> text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE || window == XCB_WINDOW_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> out;
    if (reply->format == 8 && xcb_get_property_value_length(reply) > 0)
        out = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return out;
}

// The installed desktop entry a window names: its GTK application id, else
// its WM_CLASS class, else its instance name.
std::optional<std::string> windowDesktopId(xcb_connection_t* c, xcb_window_t window) {
    const auto dirs = DesktopEntry::dataDirs();
    if (const auto id = text(c, window, atom(c, "_GTK_APPLICATION_ID")))
        if (auto found = DesktopEntry::installedId(*id, dirs)) return found;
    const auto wmClass = text(c, window, XCB_ATOM_WM_CLASS);
    if (!wmClass) return std::nullopt;
    // "instance\0class\0": the class first, then the instance.
    const std::string_view both(*wmClass);
    const std::string_view instance = both.substr(0, both.find('\0'));
    std::string_view windowClass;
    if (instance.size() < both.size()) {
        windowClass = both.substr(instance.size() + 1);
        windowClass = windowClass.substr(0, windowClass.find('\0'));
    }
    if (auto found = DesktopEntry::installedId(windowClass, dirs)) return found;
    return DesktopEntry::installedId(instance, dirs);
}

bool ours(std::int32_t pid) { return pid == static_cast<std::int32_t>(::getpid()); }

// The last other program seen in front, with its window.
struct Seen {
    std::int32_t pid = 0;
    xcb_window_t window = XCB_WINDOW_NONE;
};
std::optional<Seen>& lastOther() {
    static std::optional<Seen> last;
    return last;
}

// On a Wayland session X11 names only its own windows: no active window,
// or one without a process, is a window X11 cannot name.
bool& wayland() {
    static bool value = false;
    return value;
}

void note(const Connection& x) {
    const auto window = activeWindow(x);
    const auto pid = window ? pidOf(x.c, *window) : std::nullopt;
    if (pid && !ours(*pid)) lastOther() = Seen{*pid, *window};
    // The person went to a window X11 does not know: what they are in is
    // unknown, not the last X11 program they left.
    else if (!pid && wayland()) lastOther().reset();
}

// The program behind a pid, with the desktop entry its window names when
// its launch named none.
RunningApp appOf(std::int32_t pid, xcb_window_t window) {
    RunningApp app = RunningApp::of(pid);
    if (!app.bundleId)
        if (const auto x = connection()) app.bundleId = windowDesktopId(x->c, window);
    return app;
}

class ActiveWatch final : public QAbstractNativeEventFilter {
public:
    ActiveWatch(Connection x) : x_(x), property_(atom(x.c, "_NET_ACTIVE_WINDOW")) {
        // The toolkit already follows the root window's properties; make
        // sure, keeping whatever it asked for.
        if (auto* attrs = xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, x.root), nullptr)) {
            const std::uint32_t mask = attrs->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
            std::free(attrs);
            xcb_change_window_attributes(x.c, x.root, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(x.c);
        }
        note(x_);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == x_.root && notify->atom == property_) note(x_);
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

void startWatching(bool waylandSession) {
    static ActiveWatch* watch = nullptr;
    if (watch) return;
    wayland() = waylandSession;
    const auto x = connection();
    if (!x || !QCoreApplication::instance()) return;
    watch = new ActiveWatch(*x);  // lives for the process, as the connection does
    QCoreApplication::instance()->installNativeEventFilter(watch);
}

std::optional<std::int32_t> otherPid() {
    if (const auto x = connection()) note(*x);
    if (!lastOther()) return std::nullopt;
    return lastOther()->pid;
}

std::optional<RunningApp> frontmostOther() {
    if (!otherPid()) return std::nullopt;
    return appOf(lastOther()->pid, lastOther()->window);
}

namespace {

struct Holder {
    std::int32_t pid = 0;
    xcb_window_t window = XCB_WINDOW_NONE;
};

std::optional<Holder> clipboardHolder() {
    const auto x = connection();
    if (!x) return std::nullopt;
    const xcb_window_t owner = selectionOwner(x->c, atom(x->c, "CLIPBOARD"));
    if (owner == XCB_WINDOW_NONE) return std::nullopt;
    xcb_window_t named = owner;
    std::optional<std::int32_t> found = pidOf(x->c, owner);
    if (!found) {
        const auto leader = card32Property(x->c, owner, atom(x->c, "WM_CLIENT_LEADER"), XCB_ATOM_WINDOW);
        if (leader) {
            found = pidOf(x->c, *leader);
            named = *leader;
        }
    }
    if (!found || *found < 1 || ours(*found)) return std::nullopt;
    return Holder{*found, named};
}

}  // namespace

std::optional<RunningApp> clipboardOwner() {
    const auto holder = clipboardHolder();
    if (!holder) return std::nullopt;
    return appOf(holder->pid, holder->window);
}

}  // namespace morvane::X11ActiveWindow
