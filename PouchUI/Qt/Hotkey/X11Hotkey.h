#pragma once
// The global hot key on X11: a key grab on the root window through Qt's own
// X connection, in four variants so that Caps Lock and Num Lock do not get
// in the way. A press of the key queues the action on the main executor.
// Modifiers map as the rest of the agent maps them: ⌘ is Ctrl, ⌥ is Alt,
// ⌃ is Super, ⇧ is Shift. The key code is looked up in the server's
// keymap, in the layout locked in first (XKB's group), then in the
// others; and again whenever the keymap changes (another layout, from
// setxkbmap or, under XWayland, from the compositor's keyboard) or another
// layout is locked in (a layout switch): the grab moves to the key that
// now types the key's letter. A layout without the letter leaves it on
// the key another layout has it on. Every tap of the key runs the action,
// however soon after the last, and whichever of the agent's windows has
// the keyboard (the grab reports the key there); a key held down runs it
// once: the server's repeats are told by how it sends them (presses alone,
// or release-and-press pairs at one time once the key was down for the
// keyboard's repeat delay), never by the time between taps. Main thread
// only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "PouchUI/Core/Hotkey/HeldKey.h"
#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "model/Async/Executor.h"

namespace morvane {

class Hotkey {
public:
    // Work is queued on `main`, which must outlive the hot key.
    explicit Hotkey(Executor& main);
    // Drops the registration.
    ~Hotkey();
    Hotkey(const Hotkey&) = delete;
    Hotkey& operator=(const Hotkey&) = delete;

    // Replaces any earlier registration; true when the X server granted
    // every variant of the new key. A refused key (another program grabbed
    // it) holds no grab but stays asked for: it is tried again every
    // `refusedRetry` seconds (the other program may quit) and at the next
    // change of keymap or layout, and grabChanged(true) tells when it is
    // granted.
    bool registerKey(const HotkeySpec& spec);
    void unregister();

    // The key asked for; it stays while it has no grab (refused at
    // registration, or a keymap change put its symbol on no key or on one
    // another program holds), and the next change of keymap tries again.
    const std::optional<HotkeySpec>& registered() const { return registered_; }
    // The key code the grab holds now; 0 when nothing is grabbed.
    std::uint8_t grabbedKeycode() const { return keycode_; }
    // What a key press does; may be replaced at any time.
    std::function<void()> action = [] {};
    // Told when a change of keymap or layout took the grab away (the
    // key's letter on no key, or another program holding its new key;
    // false) and when a later change gave it, or a key refused at
    // registration, the grab (true); never from registerKey or
    // unregister. May be replaced at any time.
    std::function<void(bool grabbed)> grabChanged;
    // Why the grab went last: the key's letter is on no key now (true), or
    // another program holds the key (false).
    bool lostForNoKey() const { return lostForNoKey_; }
    // How often the server is asked whether a key that counts as down
    // still is, and how soon again where it said the key is up.
    static constexpr double heldKeyCheck = 0.25;
    static constexpr double heldKeyRecheck = 0.05;
    // How often a key another program holds is asked for again.
    static constexpr double refusedRetry = 2.0;

    // The X modifier mask of a spec (without the Lock and Num Lock variants).
    static std::uint16_t x11Modifiers(const HotkeySpec& spec);

private:
    class Filter;
    // True for the hot key's own events, which go no further.
    bool onKeyPress(std::uint8_t keycode, std::uint16_t state, std::uint32_t time);
    bool onKeyRelease(std::uint8_t keycode, std::uint32_t time);
    // Asks the server, `after` seconds on, whether the key that counts as
    // down still is.
    void watchHeldKey(double after);
    // The keymap or the locked layout changed: the key is looked up and
    // grabbed again, once for the notices of one change.
    void keymapChanged();
    void regrab();
    // While the key asked for is refused (not on no key), tries again
    // every `refusedRetry` seconds.
    void retryWhileRefused();
    // Looks the key up in the server's table and grabs every variant;
    // false (nothing grabbed) when the key is on no key or refused.
    bool grab(const HotkeySpec& spec);
    // Lets go of the grab; the key asked for stays.
    void ungrabKeys();
    void ungrab();

    Executor& main_;
    std::unique_ptr<Filter> filter_;  // installed at the first registration
    std::shared_ptr<bool> alive_;     // queued presses check it
    std::optional<HotkeySpec> registered_;
    std::uint8_t keycode_ = 0;
    std::uint16_t modifiers_ = 0;
    std::uint16_t numLock_ = 0;
    std::uint32_t root_ = 0;
    int keymapListener_ = 0;  // told of keymap changes once the filter is installed
    bool regrabQueued_ = false;
    HeldKey held_;
    std::shared_ptr<ExecutorCancellable> heldWatch_;
    std::shared_ptr<ExecutorCancellable> retry_;
    bool seenUp_ = false;  // the last look found the key up
    bool lostForNoKey_ = false;
};

}  // namespace morvane
