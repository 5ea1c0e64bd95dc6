#include "PouchUI/Qt/Hotkey/X11Hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/Keys/KeymapChanges.h"
#include "PouchUI/Qt/Keys/XcbXkb.h"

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
    // With `columns`, only in so many: XKB gives the core table the first
    // layout's first two levels first.
    xcb_keycode_t keycodeOf(xcb_keysym_t sym, std::size_t columns = SIZE_MAX) const {
        if (perKey_ == 0) return 0;
        const std::size_t keys = syms_.size() / perKey_;
        for (std::size_t column = 0; column < std::min(perKey_, columns); ++column)
            for (std::size_t key = 0; key < keys; ++key)
                if (syms_[key * perKey_ + column] == sym) return static_cast<xcb_keycode_t>(first_ + key);
        return 0;
    }

private:
    xcb_keycode_t first_ = 0;
    std::size_t perKey_ = 0;
    std::vector<xcb_keysym_t> syms_;
};

// The keyboard's layouts (XKB's groups) as the server has them now, and
// the one locked in: a layout switch of the desktop (setxkbmap's group
// toggle, or XWayland following the compositor's layout) locks another
// group, and the letters move to other keys with it.
class Layouts {
public:
    Layouts(xcb_connection_t* c, std::uint8_t locked) : locked_(locked) {
        context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!context_) return;
        if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
            return;
        const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
        if (device < 0) return;
        keymap_ = xkb_x11_keymap_new_from_device(context_, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap_) return;
        state_ = xkb_state_new(keymap_);
    }
    ~Layouts() {
        xkb_state_unref(state_);
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }
    Layouts(const Layouts&) = delete;
    Layouts& operator=(const Layouts&) = delete;

    bool ok() const { return state_ != nullptr; }

    // The key that types `sym` in the locked layout; else the key that
    // types it in another layout, the first in the keyboard's order (a
    // layout without the letter leaves the key where the others have it);
    // 0 when no layout has it. Within a layout, every key's first level
    // is looked at, then the second and so on.
    xcb_keycode_t keycodeOf(xcb_keysym_t sym) {
        if (!state_) return 0;
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_);
        if (const xcb_keycode_t code = keycodeIn(sym, locked_)) return code;
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout)
            if (layout != locked_)
                if (const xcb_keycode_t code = keycodeIn(sym, layout)) return code;
        return 0;
    }

private:
    // The key that types `sym` while `group` is locked (each key wraps a
    // group it lacks as the server wraps it).
    xcb_keycode_t keycodeIn(xcb_keysym_t sym, xkb_layout_index_t group) {
        xkb_state_update_mask(state_, 0, 0, 0, 0, 0, group);
        const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_);
        const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
        for (xkb_level_index_t level = 0;; ++level) {
            bool anyKeyHasLevel = false;
            for (xkb_keycode_t key = first; key <= last; ++key) {
                const xkb_layout_index_t layout = xkb_state_key_get_layout(state_, key);
                if (layout == XKB_LAYOUT_INVALID || level >= xkb_keymap_num_levels_for_key(keymap_, key, layout))
                    continue;
                anyKeyHasLevel = true;
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap_, key, layout, level, &syms);
                for (int i = 0; i < count; ++i)
                    if (syms[i] == sym) return static_cast<xcb_keycode_t>(key);
            }
            if (!anyKeyHasLevel) return 0;
        }
    }

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    xkb_layout_index_t locked_ = 0;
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

// Where the key of `sym` is now: the key that types it in the locked
// layout, or in another (the core table where the server has no XKB),
// with the Num Lock bit of this server; keycode 0 when no key types it.
struct Place {
    xcb_keycode_t keycode = 0;
    std::uint16_t numLock = 0;
};
Place placeOf(xcb_connection_t* c, xcb_keysym_t sym) {
    const KeyTable table(c);
    Place place;
    place.numLock = numLockMask(c, table);
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (!xkb || !xkb->present) {
        place.keycode = table.keycodeOf(sym);
        return place;
    }
    std::uint8_t locked = 0;
    xcb_generic_error_t* error = nullptr;
    auto* state = xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), &error);
    free(error);
    if (state) locked = state->lockedGroup;
    free(state);
    // The first layout locked in, as it mostly is, and the letter on it:
    // the core table says where, and the whole keymap is not read.
    if (locked == 0)
        if (const xcb_keycode_t code = table.keycodeOf(sym, 2)) {
            place.keycode = code;
            return place;
        }
    Layouts layouts(c, locked);
    place.keycode = layouts.ok() ? layouts.keycodeOf(sym) : table.keycodeOf(sym);
    return place;
}

}  // namespace

class Hotkey::Filter final : public QAbstractNativeEventFilter {
public:
    explicit Filter(Hotkey& owner) : owner_(owner) {}
    // The hot key's own presses and releases on a window of the agent's
    // that has the keyboard go no further: it does not also take them as
    // typing. (On the root window the toolkit has no use for them.)
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            return owner_.onKeyPress(press->detail, press->state, press->time) && press->event != owner_.root_;
        }
        if (type == XCB_KEY_RELEASE) {
            auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            return owner_.onKeyRelease(release->detail, release->time) && release->event != owner_.root_;
        }
        return false;
    }

private:
    Hotkey& owner_;
};

Hotkey::Hotkey(Executor& main) : main_(main), alive_(std::make_shared<bool>(true)) {}

Hotkey::~Hotkey() {
    *alive_ = false;
    if (heldWatch_) heldWatch_->cancel();
    if (retry_) retry_->cancel();
    unregister();
    if (filter_ && qGuiApp) qGuiApp->removeNativeEventFilter(filter_.get());
    if (keymapListener_ != 0) KeymapChanges::shared()->stopListening(keymapListener_);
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
    if (xcb_connection_t* c = appX11Connection()) {
        for (std::uint16_t variant :
             {std::uint16_t(0), kLock, numLock_, static_cast<std::uint16_t>(kLock | numLock_)})
            xcb_ungrab_key(c, keycode_, root_, static_cast<std::uint16_t>(modifiers_ | variant));
        xcb_flush(c);
    }
    keycode_ = 0;
    held_.forget();
}

void Hotkey::ungrab() {
    ungrabKeys();
    registered_.reset();
    if (retry_) {
        retry_->cancel();
        retry_.reset();
    }
}

void Hotkey::unregister() { ungrab(); }

bool Hotkey::registerKey(const HotkeySpec& spec) {
    ungrab();
    if (!appX11Connection()) return false;
    if (!filter_) {
        filter_ = std::make_unique<Filter>(*this);
        qGuiApp->installNativeEventFilter(filter_.get());
        if (KeymapChanges* changes = KeymapChanges::shared())
            keymapListener_ = changes->listen([this] { keymapChanged(); }, KeymapChanges::andGroups);
    }
    // A key refused now stays asked for: it is tried again now and then,
    // and at the next change of keymap or layout, as after a grab lost at
    // one.
    registered_ = spec;
    const bool granted = grab(spec);
    retryWhileRefused();
    return granted;
}

void Hotkey::retryWhileRefused() {
    // A key on no key waits for a change of keymap, which is heard.
    if (!registered_ || keycode_ != 0 || lostForNoKey_ || retry_) return;
    std::weak_ptr<bool> alive = alive_;
    retry_ = main_.postAfter(refusedRetry, [this, alive] {
        auto live = alive.lock();
        if (!live || !*live) return;
        retry_.reset();
        regrab();
        retryWhileRefused();
    });
}

bool Hotkey::grab(const HotkeySpec& spec) {
    xcb_connection_t* c = appX11Connection();
    if (!c) return false;
    const auto keysym = spec.keysym();
    if (!keysym) return false;
    const Place place = placeOf(c, *keysym);
    const xcb_keycode_t code = place.keycode;
    lostForNoKey_ = code == 0;
    if (code == 0) return false;

    const std::uint16_t mods = x11Modifiers(spec);
    const std::uint16_t numLock = place.numLock;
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
    // table and the locked group, after them, does.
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
    xcb_connection_t* c = appX11Connection();
    if (!c) return;
    const auto keysym = registered_->keysym();
    // The same key and Num Lock as before: the grab holds already.
    if (keycode_ != 0 && keysym) {
        const Place place = placeOf(c, *keysym);
        if (place.keycode == keycode_ && place.numLock == numLock_) return;
    }
    const bool had = keycode_ != 0;
    ungrabKeys();
    const bool has = grab(*registered_);
    // The owner hears of a grab lost (the key's letter on no key now, or
    // another program holding its new key) and of one back again.
    if (has != had) {
        auto tell = grabChanged;
        if (tell) tell(has);
    }
    retryWhileRefused();
}

namespace {

// How the server sends this program a held key's repeats, and after how
// long a key held down first repeats (ms; 0 where the server does not
// say). Presses alone where the program asked for detectable auto-repeat;
// Qt 6.4 does not ask, so on its connection the server sends release-and-
// press pairs (asked all the same: a toolkit that asks changes the answer).
struct RepeatWay {
    HeldKey::Repeats repeats = HeldKey::Repeats::releasePressPairs;
    std::uint64_t after = 0;
};
RepeatWay repeatWayOf(xcb_connection_t* c) {
    RepeatWay way;
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (!xkb || !xkb->present) return way;
    const auto flagsCookie = xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0);
    const auto controlsCookie = xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD);
    xcb_generic_error_t* error = nullptr;
    auto* flags = xcb_xkb_per_client_flags_reply(c, flagsCookie, &error);
    free(error);
    error = nullptr;
    auto* controls = xcb_xkb_get_controls_reply(c, controlsCookie, &error);
    free(error);
    if (flags && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0)
        way.repeats = HeldKey::Repeats::pressesAlone;
    if (controls) way.after = controls->repeatDelay;
    free(flags);
    free(controls);
    return way;
}

// Whether the server has `keycode` down now.
bool keyIsDown(xcb_connection_t* c, std::uint8_t keycode) {
    xcb_generic_error_t* error = nullptr;
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), &error);
    free(error);
    if (!keys) return false;
    const bool down = (keys->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    free(keys);
    return down;
}

}  // namespace

// The grab reports the key's press and its release on the root window or
// on whichever of the agent's windows has the keyboard: both count.
bool Hotkey::onKeyPress(std::uint8_t keycode, std::uint16_t state, std::uint32_t time) {
    if (!registered_ || keycode_ == 0 || keycode != keycode_ || (state & kRelevant) != modifiers_) return false;
    xcb_connection_t* c = appX11Connection();
    // The server is asked how repeats come only where that decides: the
    // key still down, or a press at the very time of its release (a
    // repeat's pair, or a tap's release and the next press that a busy
    // server stamped with one time).
    const RepeatWay way = held_.dependsOnRepeats(time) && c ? repeatWayOf(c) : RepeatWay{HeldKey::Repeats::pressesAlone};
    if (!held_.press(way.repeats, time, way.after)) return true;
    seenUp_ = false;
    watchHeldKey(heldKeyCheck);
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        auto live = alive.lock();
        if (!live || !*live || !registered_) return;
        auto run = action;
        if (run) run();
    });
    return true;
}

bool Hotkey::onKeyRelease(std::uint8_t keycode, std::uint32_t time) {
    if (keycode_ == 0 || keycode != keycode_) return false;
    // The release of a press the action took goes no further either; one
    // of a key typed without the modifiers goes to where it was typed.
    const bool ours = held_.down();
    held_.release(time);
    return ours;
}

void Hotkey::watchHeldKey(double after) {
    // The release goes elsewhere where the agent lets go of the keyboard
    // while the key is down (a menu of its own closing ends every keyboard
    // grab of the program, the hot key's too): the window in front, another
    // program's, hears it. While the key counts as down, the server is
    // asked now and then whether it still is, so that a release heard
    // elsewhere leaves no next press taken for a repeat. A repeat lets the
    // key up for an instant on the server: it counts as up once two looks
    // a moment apart both find it so.
    if (heldWatch_) return;
    std::weak_ptr<bool> alive = alive_;
    heldWatch_ = main_.postAfter(after, [this, alive] {
        auto live = alive.lock();
        if (!live || !*live) return;
        heldWatch_.reset();
        if (!held_.down() || keycode_ == 0) {
            seenUp_ = false;
            return;
        }
        xcb_connection_t* c = appX11Connection();
        const bool up = c && !keyIsDown(c, keycode_);
        if (up && seenUp_) {
            seenUp_ = false;
            held_.forget();
            return;
        }
        seenUp_ = up;
        watchHeldKey(up ? heldKeyRecheck : heldKeyCheck);
    });
}

}  // namespace morvane
