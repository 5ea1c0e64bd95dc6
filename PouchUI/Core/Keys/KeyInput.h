#pragma once
// The keyboard model of the card and the panel. Every key-down becomes a
// KeyInput: the canonical key code (the ANSI-layout numbering below, the
// same on every keyboard and platform), the characters the key types with
// modifiers ignored, and the four modifiers. Linux keyboards reach this
// numbering through one adapter (PouchUI/Qt/Keys/KeyAdapter.h); on Linux
// ⌘ is Ctrl, ⌥ is Alt and ⌃ is Super.
//
// KeyMatch recognises letters, digits and punctuation on any layout: on a
// Latin layout the typed character decides, on a layout that types
// non-ASCII letters (Cyrillic, Greek, Hangul) the key's US position does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane {

struct KeyInput {
    std::uint16_t keyCode = 0;
    // UTF-8; "" when the key types nothing.
    std::string characters;
    bool command = false;  // ⌘ (Ctrl on Linux)
    bool option = false;   // ⌥ (Alt)
    bool control = false;  // ⌃ (Super)
    bool shift = false;    // ⇧
    bool isRepeat = false;  // an automatic repeat of a held key

    friend bool operator==(const KeyInput&, const KeyInput&) = default;

    // ⌘ held with neither ⌥ nor ⇧ (⌃ is not looked at).
    bool commandOnly() const { return command && !option && !shift; }
};

// The canonical key codes of the named keys and the three layout tables.
namespace KeyCode {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51;  // backspace, not forward delete
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t period = 47;  // "." on the ANSI layout
inline constexpr std::uint16_t comma = 43;   // "," on the ANSI layout
inline constexpr std::uint16_t left = 123;
inline constexpr std::uint16_t right = 124;
inline constexpr std::uint16_t down = 125;
inline constexpr std::uint16_t up = 126;
// A key without a canonical code (never equal to any code above or in the
// tables: 0 is the letter a).
inline constexpr std::uint16_t none = 0xFFFF;

// Lower-case letter a–z → the code of its key on the US layout (26 entries).
const std::unordered_map<char32_t, std::uint16_t>& letters();
// Digit-row key code → its digit (10 entries).
const std::unordered_map<std::uint16_t, int>& digitRow();
// Numeric-keypad key code → its digit (10 entries).
const std::unordered_map<std::uint16_t, int>& keypad();
}  // namespace KeyCode

// Return or the keypad's Enter.
inline bool isReturn(const KeyInput& key) {
    return key.keyCode == KeyCode::returnKey || key.keyCode == KeyCode::keypadEnter;
}

namespace KeyMatch {
// Does the key stand for this lower-case letter? The lower-cased characters
// decide when they are that letter; otherwise the key's US position does,
// but only when the characters are empty or hold a non-ASCII scalar.
bool letter(const KeyInput& key, char32_t letter);
// The digit of a digit-row or keypad key (characters not consulted: the
// AZERTY "&" key still gives 1); none for every other key.
std::optional<int> digit(const KeyInput& key);
// Does the key stand for this punctuation character (exact characters, or
// the given ANSI key code when the characters are empty or non-ASCII)?
bool symbol(const KeyInput& key, std::string_view character, std::uint16_t ansiCode);
}  // namespace KeyMatch

}  // namespace morvane
