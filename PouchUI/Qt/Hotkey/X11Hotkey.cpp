#include "PouchUI/Qt/Hotkey/X11Hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>
// xkb.h names a struct member `explicit`, a keyword of C++.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace morvane {

namespace {

// The X modifier bits (X.h's ShiftMask, LockMask, ControlMask, Mod1Mask,
// Mod2Mask, Mod4Mask), spelled here so that Xlib's macros stay out.
constexpr std::uint16_t kShift = 1 << 0;
constexpr std::uint16_t kLock = 1 << 1;
constexpr std::uint16_t kControl = 1 << 2;
constexpr std::uint16_t kMod1 = 1 << 3;
constexpr std::uint16_t kMod2 = 1 << 4;
constexpr std::uint16_t kMod4 = 1 << 6;
constexpr std::uint16_t kRelevant = kShift | kControl | kMod1 | kMod4;
constexpr xcb_keysym_t kNumLock = 0xff7f;  // XK_Num_Lock

QNativeInterface::QX11Application* x11() {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    return app->nativeInterface<QNativeInterface::QX11Application>();
}

// The server's key table as it is now. Xlib keeps a copy of its own that
// only the events Xlib reads refresh, and Qt reads them: after a change of
// keymap that copy names the keys of the layout before.
class KeyTable {
public:
    explicit KeyTable(xcb_connection_t* c) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        first_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        if (count <= 0) return;
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, first_, static_cast<std::uint8_t>(count)), &error);
        free(error);
        if (!reply) return;
        perKey_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        free(reply);
    }

    // The key that makes `sym`, looked for in every key's first column,
    // then in the second and so on, as Xlib looks; 0 when no key does.
    xcb_keycode_t keycodeOf(xcb_keysym_t sym) const {
        if (perKey_ == 0) return 0;
        const std::size_t keys = syms_.size() / perKey_;
        for (std::size_t column = 0; column < perKey_; ++column)
            for (std::size_t key = 0; key < keys; ++key)
                if (syms_[key * perKey_ + column] == sym) return static_cast<xcb_keycode_t>(first_ + key);
        return 0;
    }

private:
    xcb_keycode_t first_ = 0;
    std::size_t perKey_ = 0;
    std::vector<xcb_keysym_t> syms_;
};

// The modifier bit that Num Lock sets on this server; Mod2 when unknown.
std::uint16_t numLockMask(xcb_connection_t* c, const KeyTable& table) {
    const xcb_keycode_t numLock = table.keycodeOf(kNumLock);
    std::uint16_t mask = 0;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), &error);
    free(error);
    if (reply && numLock != 0) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perMod = reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod)
            for (int k = 0; k < perMod; ++k)
                if (codes[mod * perMod + k] == numLock) mask = static_cast<std::uint16_t>(1u << mod);
    }
    free(reply);
    return mask ? mask : kMod2;
}

}  // namespace

class Hotkey::Filter final : public QAbstractNativeEventFilter {
public:
    explicit Filter(Hotkey& owner) : owner_(owner) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            owner_.onKeyPress(press->detail, press->state, press->event);
        } else if (type == XCB_MAPPING_NOTIFY) {
            auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
            if (mapping->request != XCB_MAPPING_POINTER) owner_.keymapChanged();
        } else if (owner_.xkbEvent_ != 0 && type == owner_.xkbEvent_) {
            // Every XKB event carries its kind in the second byte.
            const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
            if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) owner_.keymapChanged();
        }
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
    if (spec.command) mask |= kControl;
    if (spec.option) mask |= kMod1;
    if (spec.control) mask |= kMod4;
    if (spec.shift) mask |= kShift;
    return mask;
}

void Hotkey::ungrabKeys() {
    if (keycode_ == 0) return;
    if (auto* native = x11(); native && native->connection()) {
        xcb_connection_t* c = native->connection();
        for (std::uint16_t variant :
             {std::uint16_t(0), kLock, numLock_, static_cast<std::uint16_t>(kLock | numLock_)})
            xcb_ungrab_key(c, keycode_, root_, static_cast<std::uint16_t>(modifiers_ | variant));
        xcb_flush(c);
    }
    keycode_ = 0;
}

void Hotkey::ungrab() {
    ungrabKeys();
    registered_.reset();
}

void Hotkey::unregister() { ungrab(); }

void Hotkey::followKeymap() {
    auto* native = x11();
    if (!native || !native->connection()) return;
    xcb_connection_t* c = native->connection();
    // A core MappingNotify comes to every client without asking; a client
    // that uses XKB (Qt does) hears of a new keyboard only through XKB.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (!xkb || !xkb->present) return;
    xcb_generic_error_t* error = nullptr;
    auto* used = xcb_xkb_use_extension_reply(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), &error);
    free(error);
    const bool supported = used && used->supported;
    free(used);
    if (!supported) return;
    // Only these events' selection is touched: the toolkit's own (it asks
    // for the same and more) stays as it is.
    constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr std::uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    xcb_flush(c);
    xkbEvent_ = xkb->first_event;
}

bool Hotkey::registerKey(const HotkeySpec& spec) {
    ungrab();
    auto* native = x11();
    if (!native || !native->connection()) return false;
    if (!filter_) {
        filter_ = std::make_unique<Filter>(*this);
        qGuiApp->installNativeEventFilter(filter_.get());
        followKeymap();
    }
    if (!grab(spec)) return false;
    registered_ = spec;
    return true;
}

bool Hotkey::grab(const HotkeySpec& spec) {
    auto* native = x11();
    if (!native || !native->connection()) return false;
    xcb_connection_t* c = native->connection();
    const auto keysym = spec.keysym();
    if (!keysym) return false;
    const KeyTable table(c);
    const xcb_keycode_t code = table.keycodeOf(*keysym);
    if (code == 0) return false;

    const std::uint16_t mods = x11Modifiers(spec);
    const std::uint16_t numLock = numLockMask(c, table);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::array<std::uint16_t, 4> variants{0, kLock, numLock, static_cast<std::uint16_t>(kLock | numLock)};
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
    return true;
}

void Hotkey::keymapChanged() {
    // One change of keymap sends several notices; one look at the new
    // table, after them, does.
    if (!registered_ || regrabQueued_) return;
    regrabQueued_ = true;
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        auto live = alive.lock();
        if (!live || !*live) return;
        regrabQueued_ = false;
        regrab();
    });
}

void Hotkey::regrab() {
    if (!registered_) return;
    auto* native = x11();
    if (!native || !native->connection()) return;
    xcb_connection_t* c = native->connection();
    const KeyTable table(c);
    const auto keysym = registered_->keysym();
    // The same key and Num Lock as before: the grab holds already.
    if (keycode_ != 0 && keysym && table.keycodeOf(*keysym) == keycode_ && numLockMask(c, table) == numLock_) return;
    ungrabKeys();
    grab(*registered_);
}

void Hotkey::onKeyPress(std::uint8_t keycode, std::uint16_t state, std::uint32_t window) {
    if (!registered_ || keycode_ == 0 || keycode != keycode_ || window != root_ || (state & kRelevant) != modifiers_)
        return;
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        auto live = alive.lock();
        if (!live || !*live || !registered_) return;
        auto run = action;
        if (run) run();
    });
}

}  // namespace morvane
