// The time of the person's last input, read off the X events as they come
// in, and a focus request that carries it; where the keyboard went when one
// of our windows lost it, told apart by what the window manager and the
// programs put on their windows.

#include "PouchUI/Qt/Desktop/X11Focus.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <xcb/xcb.h>

#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane::x11focus {

namespace {

std::atomic<std::uint32_t> lastInput{0};
// The last press read: when (steady clock, nanoseconds; 0: none) and on
// which window.
std::atomic<std::int64_t> lastPressAt{0};
std::atomic<std::uint32_t> lastPressWindow{0};

// X times are milliseconds that wrap around: a time is later when the
// difference, read as signed, is positive.
bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

void note(std::uint32_t time, xcb_window_t window) {
    lastPressWindow.store(window);
    lastPressAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    if (time == XCB_CURRENT_TIME) return;
    const std::uint32_t seen = lastInput.load();
    if (seen == 0 || later(time, seen)) lastInput.store(time);
}

// A window of ours that the X server gave the keyboard while the toolkit
// still named it its focus window from before it was hidden (the window
// was shown again before the toolkit let go of it): the toolkit takes the
// focus-in for no change and leaves the window inactive, so it would
// ignore typing. The window is made the active one.
void settleActivation(xcb_window_t id) {
    const QWindow* focusWindow = QGuiApplication::focusWindow();
    if (!focusWindow) return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->internalWinId() != id) continue;
        if (widget->isVisible() && !widget->isActiveWindow() && widget->windowHandle() == focusWindow &&
            hasInputFocus(id))
            QApplication::setActiveWindow(widget);
        return;
    }
}

class InputTimes final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS: {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
                note(press->time, press->event);
                break;
            }
            case XCB_BUTTON_PRESS: {
                const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
                note(press->time, press->event);
                break;
            }
            case XCB_FOCUS_IN: {
                // After the toolkit has handled it (it ignores the ones
                // sent only because the pointer is over the window).
                const auto* in = reinterpret_cast<const xcb_focus_in_event_t*>(event);
                if (in->detail == XCB_NOTIFY_DETAIL_POINTER) break;
                const xcb_window_t id = in->event;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [id] { settleActivation(id); }, Qt::QueuedConnection);
                break;
            }
            default: break;
        }
        return false;  // everyone else still sees the event
    }
};

}  // namespace

void watchUserInput() {
    // Once per application object (a test may make several in turn).
    static InputTimes filter;
    static const QCoreApplication* watching = nullptr;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app == watching || !appX11Connection()) return;
    watching = app;
    app->installNativeEventFilter(&filter);
}

std::uint32_t lastUserInput() { return lastInput.load(); }

std::optional<Press> lastPress() {
    const std::int64_t at = lastPressAt.load();
    if (at == 0) return std::nullopt;
    return Press{std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)), lastPressWindow.load()};
}

namespace {

xcb_window_t inputFocus(xcb_connection_t* c) {
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply) return XCB_NONE;
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    return focus;
}

// The window's parent and the root (none when the window is gone).
std::optional<std::pair<xcb_window_t, xcb_window_t>> parentAndRoot(xcb_connection_t* c, xcb_window_t window) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) return std::nullopt;
    const std::pair<xcb_window_t, xcb_window_t> out{tree->parent, tree->root};
    std::free(tree);
    return out;
}

bool within(xcb_connection_t* c, xcb_window_t inside, xcb_window_t window) {
    // Walk up to the root.
    for (int depth = 0; inside != XCB_NONE && inside != XCB_INPUT_FOCUS_POINTER_ROOT && depth < 16; ++depth) {
        if (inside == window) return true;
        const auto up = parentAndRoot(c, inside);
        if (!up || up->first == up->second || up->first == XCB_NONE) return false;
        inside = up->first;
    }
    return false;
}

bool hasProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ANY, 0, 0), nullptr);
    if (!reply) return false;
    const bool has = reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return has;
}

// The window a window's property names (none when unset or gone).
xcb_window_t windowProperty(xcb_connection_t* c, xcb_window_t window, const char* name) {
    return card32Property(c, window, internAtom(c, name, true), XCB_ATOM_WINDOW).value_or(XCB_NONE);
}

// The window manager's check window, when one runs: the root names it and
// it names itself (a manager that ended may leave the root's word behind).
xcb_window_t managerCheckWindow(xcb_connection_t* c, xcb_window_t root) {
    const xcb_window_t check = windowProperty(c, root, "_NET_SUPPORTING_WM_CHECK");
    if (check == XCB_NONE || windowProperty(c, check, "_NET_SUPPORTING_WM_CHECK") != check) return XCB_NONE;
    return check;
}

bool overrideRedirect(xcb_connection_t* c, xcb_window_t window) {
    auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    if (!reply) return false;
    const bool out = reply->override_redirect != 0;
    std::free(reply);
    return out;
}

// Whether the toolkit has made another of our windows the active one. It
// may do so before the server's news of the keyboard leaving `window` is
// read: the keyboard is on its way there, and the window that still holds
// it is told of no loss after this one.
bool anotherOfOursIsActive(xcb_window_t window) {
    const QWidget* active = QApplication::activeWindow();
    return active && active->internalWinId() != 0 && static_cast<xcb_window_t>(active->internalWinId()) != window;
}

}  // namespace

bool isWithin(unsigned long inside, unsigned long window) {
    xcb_connection_t* c = appX11Connection();
    return c && window && within(c, static_cast<xcb_window_t>(inside), static_cast<xcb_window_t>(window));
}

bool isViewable(unsigned long window) {
    xcb_connection_t* c = appX11Connection();
    if (!c || !window) return true;
    auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)),
                                                  nullptr);
    if (!reply) return false;
    const bool out = reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return out;
}

bool hasInputFocus(unsigned long window) {
    xcb_connection_t* c = appX11Connection();
    if (!c || !window) return false;
    return within(c, inputFocus(c), static_cast<xcb_window_t>(window));
}

KeyboardWent keyboardWent(unsigned long window) {
    xcb_connection_t* c = appX11Connection();
    if (!c) return KeyboardWent::anotherProgram;
    xcb_window_t focus = inputFocus(c);
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return KeyboardWent::nobody;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) return KeyboardWent::anotherProgram;
    const xcb_window_t manager = managerCheckWindow(c, screen->root);
    if (focus == screen->root || (manager != XCB_NONE && focus == manager)) return KeyboardWent::nobody;
    // Up from the focus to the root: a window with WM_STATE on the way is a
    // program's window the manager has taken on (ours or another's).
    const xcb_atom_t wmState = internAtom(c, "WM_STATE", true);
    for (int depth = 0; depth < 16; ++depth) {
        if (focus == window)
            return anotherOfOursIsActive(window) ? KeyboardWent::anotherProgram : KeyboardWent::thisWindow;
        if (wmState != XCB_ATOM_NONE && hasProperty(c, focus, wmState)) return KeyboardWent::anotherProgram;
        const auto up = parentAndRoot(c, focus);
        if (!up) return KeyboardWent::nobody;  // gone meanwhile: the server moves the focus on
        if (up->first == up->second || up->first == XCB_NONE) break;
        focus = up->first;
    }
    // A top-level window without a program's window on the way: under a
    // window manager, its frame (of the window that just went) or a window
    // of its own, unless it is an unmanaged window some program put up;
    // without one, a program's window.
    if (manager == XCB_NONE) return KeyboardWent::anotherProgram;
    return overrideRedirect(c, focus) ? KeyboardWent::anotherProgram : KeyboardWent::nobody;
}

void takeKeyboard(unsigned long window) {
    xcb_connection_t* c = appX11Connection();
    if (!c || !window) return;
    const std::uint32_t time = lastUserInput();
    const auto id = static_cast<xcb_window_t>(window);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const bool unowned = keyboardWent(window) == KeyboardWent::nobody;
    const xcb_atom_t active = internAtom(c, "_NET_ACTIVE_WINDOW");
    if (screen && active != XCB_ATOM_NONE) {
        // Source 1: a program asks for its own window, at the time of the
        // input it answers.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = active;
        message.data.data32[0] = 1;
        message.data.data32[1] = time;
        message.data.data32[2] = XCB_NONE;
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    // The window is mapped: the server takes the focus change unless a
    // later one came first. A failure (the window went meanwhile) is dropped.
    const xcb_void_cookie_t set =
        xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, id, time == 0 || unowned ? XCB_CURRENT_TIME : time);
    if (xcb_generic_error_t* error = xcb_request_check(c, set)) std::free(error);
}

}  // namespace morvane::x11focus
