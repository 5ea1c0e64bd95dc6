#pragma once
// The global hot key in its three forms: the text kept in the settings
// ("ctrl+opt+cmd+v"), the display form for people with the Linux key names
// (Ctrl+Alt+Super+V: ⌘ is Ctrl, ⌥ Alt, ⌃ Super) and the canonical
// virtual key code with the four modifier flags that the registration
// takes. Key codes are the canonical (ANSI layout) numbering; the X11 layer
// maps them to key symbols.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

struct HotkeySpec {
    std::uint32_t keyCode = 0;
    std::string key;  // one character, lower case when it came from parsing
    bool command = false;
    bool option = false;
    bool control = false;
    bool shift = false;

    friend bool operator==(const HotkeySpec&, const HotkeySpec&) = default;

    // None when the text is not a valid hot key: it needs one key (a letter
    // a–z or a character with a whole-number value 0–9) and ⌘ or ⌃.
    static std::optional<HotkeySpec> parse(std::string_view text);
    // ctrl+opt+cmd+v.
    static const HotkeySpec& standard();

    // The normal text form: "ctrl", "opt", "shift", "cmd" as set, then the key.
    std::string text() const;
    // "Ctrl" (⌘), "Alt" (⌥), "Shift", "Super" (⌃) as set, then the key
    // upper-cased, joined with "+": Ctrl+Alt+Super+V, Ctrl+Shift+K. It does
    // not parse back.
    std::string display() const;
    // The X11 key symbol of the key code (a–z and 0–9 only); none for any
    // other code.
    std::optional<std::uint32_t> keysym() const;
};

// Lookups over the tables of KeyCode (PouchUI/Core/Keys/KeyInput.h).
namespace KeyCodes {
// The canonical key code of a lower-case letter a–z; none for anything else.
std::optional<std::uint16_t> letter(char32_t c);
// The key code of a digit of the digit row (0–9); none outside 0–9.
std::optional<std::uint16_t> digitRow(int digit);
}  // namespace KeyCodes

}  // namespace morvane
