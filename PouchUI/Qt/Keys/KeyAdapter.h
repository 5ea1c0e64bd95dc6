#pragma once
// Turns a Linux key press into the KeyInput of the card and panel routers.
// The key: X11 keycode − 8 is the evdev code, which maps to the canonical
// (ANSI-layout) key code. The characters: the key's first shift level in
// the active layout, from xkbcommon, so Shift and the other modifiers are
// ignored (AZERTY's digit-row "1" key gives "&"; a Russian "V" key gives
// "м"). The modifiers: Ctrl is ⌘, Alt is ⌥, Super is ⌃, Shift is ⇧.
//
// Build one from the X server's keymap (forDisplay) and call refresh()
// before reading keys (it reads the keymap again after a change); tests
// compile keymaps from RMLVO names.

#include <QtCore/Qt>

#include <cstdint>
#include <memory>
#include <string>

#include "PouchUI/Core/Keys/KeyInput.h"

class QKeyEvent;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace morvane {

class KeyAdapter {
public:
    // The RMLVO names of a keymap; empty fields take xkbcommon's defaults.
    struct Names {
        std::string rules = "evdev";
        std::string model;
        std::string layout;  // "us", "fr", "us,ru"
        std::string variant;
        std::string options;
    };

    // The keymap of the X server Qt is connected to; null when there is no
    // X11 connection or the server has no keyboard extension.
    static std::unique_ptr<KeyAdapter> forDisplay();
    // A keymap compiled from names (system data only, no environment).
    static std::unique_ptr<KeyAdapter> fromNames(const Names& names);

    ~KeyAdapter();
    KeyAdapter(const KeyAdapter&) = delete;
    KeyAdapter& operator=(const KeyAdapter&) = delete;

    // Reads the X server's keymap again (after a mapping change); false,
    // keeping the old keymap, when that fails or this adapter was made
    // from names.
    bool reload();
    // Reads it again only when the server said it changed since this
    // adapter last read it (a new keyboard, a new map); true when it read.
    // Cheap otherwise: what a surface asks each time it opens.
    bool refresh();

    // From the event's native scan code (the X11 keycode), its native
    // modifiers (the X11 state, whose bits 13–14 hold the layout group),
    // its modifiers and its repeat flag. An event without a scan code (one
    // made in code, as QTest does) goes through fromQtKey.
    KeyInput input(const QKeyEvent& event) const;
    KeyInput input(std::uint32_t x11Keycode, Qt::KeyboardModifiers modifiers, std::uint32_t layoutGroup,
                   bool isRepeat) const;

    // The characters of the key's first level in the layout group; "" when
    // it has none (a function key, a modifier) or the keycode is unknown.
    std::string characters(std::uint32_t x11Keycode, std::uint32_t layoutGroup) const;

    // A key event without a native scan code, read from its Qt key: the
    // named keys, Latin letters and digits get their US-layout codes
    // (digits with the keypad modifier the keypad's), every other key
    // KeyCode::none; the characters are the key's character in lower case.
    static KeyInput fromQtKey(const QKeyEvent& event);

    // The canonical key code of an evdev code; KeyCode::none when the key
    // has no canonical code.
    static std::uint16_t canonicalCode(std::uint32_t evdevCode);

private:
    KeyAdapter(xkb_context* context, xkb_keymap* keymap, bool fromDisplay);

    xkb_context* context_;
    xkb_keymap* keymap_;
    xkb_state* state_;
    bool fromDisplay_;
    std::uint64_t readAt_ = 0;  // the server's keymap changes heard when it was read
};

// Control, Alt, AltGr, Shift, Meta and the Super keys: a press of one
// alone is no command.
bool isModifierKey(int key);

}  // namespace morvane
