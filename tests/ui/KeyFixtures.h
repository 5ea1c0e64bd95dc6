/*
 * Builds the KeyInput values that the keyboard tests feed to the code under test. The helpers in
 * Keys find the key code in the KeyCode tables and hand it to press(), which fills in the fields.
 */
#pragma once
// Key presses for the keyboard tests: press(code, characters, modifiers),
// the modifiers written as the symbols ⌘ ⌥ ⌃ ⇧ in any order.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "PouchUI/Core/Keys/KeyInput.h"

namespace morvane::testing {

inline KeyInput press(std::uint16_t code, std::string characters = "", std::string_view modifiers = "") {
    KeyInput key;
    key.keyCode = code;
    key.characters = std::move(characters);
    // Each modifier is found as a substring, which is why their order does not matter.
    key.command = modifiers.find("⌘") != std::string_view::npos;
    key.option = modifiers.find("⌥") != std::string_view::npos;
    key.control = modifiers.find("⌃") != std::string_view::npos;
    key.shift = modifiers.find("⇧") != std::string_view::npos;
    return key;
}

// US-layout presses of the named keys.
namespace Keys {
// The letter must be a key of the table, since at() throws otherwise. The typed text stays c even
// with ⇧.
inline KeyInput letter(char c, std::string_view modifiers = "") {
    return press(KeyCode::letters().at(static_cast<char32_t>(c)), std::string(1, c), modifiers);
}
// The table maps code to digit, so the digit is searched by value; one outside 0–9 gives a default
// KeyInput.
inline KeyInput digit(int d, std::string_view modifiers = "") {
    for (const auto& [code, digit] : KeyCode::digitRow())
        if (digit == d) return press(code, std::to_string(d), modifiers);
    return {};
}
inline KeyInput keypad(int d, std::string_view modifiers = "") {
    for (const auto& [code, digit] : KeyCode::keypad())
        if (digit == d) return press(code, std::to_string(d), modifiers);
    return {};
}
inline KeyInput named(std::uint16_t code, std::string_view modifiers = "") { return press(code, "", modifiers); }
}  // namespace Keys

}  // namespace morvane::testing
