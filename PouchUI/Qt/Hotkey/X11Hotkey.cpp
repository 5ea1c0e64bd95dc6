#include "PouchUI/Qt/Hotkey/X11Hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <array>
#include <vector>

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace morvane {

namespace {

constexpr std::uint16_t kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

QNativeInterface::QX11Application* x11() {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    return app->nativeInterface<QNativeInterface::QX11Application>();
}

// The modifier bit that Num Lock sets on this server; Mod2 when unknown.
std::uint16_t numLockMask(Display* display) {
    std::uint16_t mask = 0;
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int mod = 0; mod < 8 && numLock != 0; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[mod * map->max_keypermod + k] == numLock)
                    mask = static_cast<std::uint16_t>(1u << mod);
        XFreeModifiermap(map);
    }
    return mask ? mask : static_cast<std::uint16_t>(Mod2Mask);
}

}  // namespace

class Hotkey::Filter final : public QAbstractNativeEventFilter {
public:
    explicit Filter(Hotkey& owner) : owner_(owner) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        owner_.onKeyPress(press->detail, press->state, press->event);
        return false;
    }

private:
    Hotkey& owner_;
};

Hotkey::Hotkey(Executor& main) : main_(main), alive_(std::make_shared<bool>(true)) {}

Hotkey::~Hotkey() {
    *alive_ = false;
    unregister();
    if (filter_ && qGuiApp) qGuiApp->removeNativeEventFilter(filter_.get());
}

std::uint16_t Hotkey::x11Modifiers(const HotkeySpec& spec) {
    std::uint16_t mask = 0;
    if (spec.command) mask |= ControlMask;
    if (spec.option) mask |= Mod1Mask;
    if (spec.control) mask |= Mod4Mask;
    if (spec.shift) mask |= ShiftMask;
    return mask;
}

void Hotkey::ungrab() {
    if (!registered_) return;
    if (auto* native = x11()) {
        xcb_connection_t* c = native->connection();
        for (std::uint16_t variant :
             {std::uint16_t(0), std::uint16_t(LockMask), numLock_, std::uint16_t(LockMask | numLock_)})
            xcb_ungrab_key(c, keycode_, root_, static_cast<std::uint16_t>(modifiers_ | variant));
        xcb_flush(c);
    }
    registered_.reset();
    keycode_ = 0;
}

void Hotkey::unregister() { ungrab(); }

bool Hotkey::registerKey(const HotkeySpec& spec) {
    ungrab();
    auto* native = x11();
    if (!native || !native->display() || !native->connection()) return false;
    if (!filter_) {
        filter_ = std::make_unique<Filter>(*this);
        qGuiApp->installNativeEventFilter(filter_.get());
    }
    Display* display = native->display();
    xcb_connection_t* c = native->connection();
    const auto keysym = spec.keysym();
    if (!keysym) return false;
    const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(*keysym));
    if (code == 0) return false;

    const std::uint16_t mods = x11Modifiers(spec);
    const std::uint16_t numLock = numLockMask(display);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(display));
    const std::array<std::uint16_t, 4> variants{0, LockMask, numLock, static_cast<std::uint16_t>(LockMask | numLock)};
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t variant : variants)
        cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(mods | variant), code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
            refused = true;
            free(error);
        }
    }
    if (refused) {
        // Give back the variants that were granted; the others are not ours.
        for (std::uint16_t variant : variants)
            xcb_ungrab_key(c, code, root, static_cast<std::uint16_t>(mods | variant));
        xcb_flush(c);
        return false;
    }
    keycode_ = code;
    modifiers_ = mods;
    numLock_ = numLock;
    root_ = root;
    registered_ = spec;
    return true;
}

void Hotkey::onKeyPress(std::uint8_t keycode, std::uint16_t state, std::uint32_t window) {
    if (!registered_ || keycode != keycode_ || window != root_ || (state & kRelevant) != modifiers_) return;
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        auto live = alive.lock();
        if (!live || !*live || !registered_) return;
        auto run = action;
        if (run) run();
    });
}

}  // namespace morvane
