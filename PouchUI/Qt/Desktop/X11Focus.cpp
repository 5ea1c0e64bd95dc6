// The time of the person's last input, read off the X events as they come
// in, and a focus request that carries it.

#include "PouchUI/Qt/Desktop/X11Focus.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <atomic>
#include <cstdlib>

#include <xcb/xcb.h>

#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane::x11focus {

namespace {

std::atomic<std::uint32_t> lastInput{0};

// X times are milliseconds that wrap around: a time is later when the
// difference, read as signed, is positive.
bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

void note(std::uint32_t time) {
    if (time == XCB_CURRENT_TIME) return;
    const std::uint32_t seen = lastInput.load();
    if (seen == 0 || later(time, seen)) lastInput.store(time);
}

class InputTimes final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS: note(reinterpret_cast<const xcb_key_press_event_t*>(event)->time); break;
            case XCB_BUTTON_PRESS: note(reinterpret_cast<const xcb_button_press_event_t*>(event)->time); break;
            default: break;
        }
        return false;  // everyone else still sees the event
    }
};

xcb_connection_t* connection() {
    auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return native ? native->connection() : nullptr;
}

}  // namespace

void watchUserInput() {
    // Once per application object (a test may make several in turn).
    static InputTimes filter;
    static const QCoreApplication* watching = nullptr;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app == watching || !connection()) return;
    watching = app;
    app->installNativeEventFilter(&filter);
}

std::uint32_t lastUserInput() { return lastInput.load(); }

bool hasInputFocus(unsigned long window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply) return false;
    xcb_window_t focus = reply->focus;
    std::free(reply);
    // The focus may sit on a window inside ours; walk up to the root.
    for (int depth = 0; focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT && depth < 16; ++depth) {
        if (focus == window) return true;
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, focus), nullptr);
        if (!tree) return false;
        const xcb_window_t parent = tree->parent;
        const xcb_window_t root = tree->root;
        std::free(tree);
        if (parent == root || parent == XCB_NONE) return false;
        focus = parent;
    }
    return false;
}

void takeKeyboard(unsigned long window) {
    xcb_connection_t* c = connection();
    if (!c || !window) return;
    const std::uint32_t time = lastUserInput();
    const auto id = static_cast<xcb_window_t>(window);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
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
        xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, id, time == 0 ? XCB_CURRENT_TIME : time);
    if (xcb_generic_error_t* error = xcb_request_check(c, set)) std::free(error);
}

}  // namespace morvane::x11focus
