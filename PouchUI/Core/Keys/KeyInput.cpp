/*
 * Holds the key code tables and matches a key press against a letter, digit or symbol. letter and
 * symbol compare the typed characters first and fall back to the key's position only when those
 * are empty or not plain ASCII, while digit goes by position alone. Each table is built on first
 * use and then shared by later calls.
 */
#include "PouchUI/Core/Keys/KeyInput.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace morvane {

namespace KeyCode {

const std::unordered_map<char32_t, std::uint16_t>& letters() {
    static const std::unordered_map<char32_t, std::uint16_t> table{
        {U'a', 0},  {U's', 1},  {U'd', 2},  {U'f', 3},  {U'h', 4},  {U'g', 5},  {U'z', 6},
        {U'x', 7},  {U'c', 8},  {U'v', 9},  {U'b', 11}, {U'q', 12}, {U'w', 13}, {U'e', 14},
        {U'r', 15}, {U'y', 16}, {U't', 17}, {U'o', 31}, {U'u', 32}, {U'i', 34}, {U'p', 35},
        {U'l', 37}, {U'j', 38}, {U'k', 40}, {U'n', 45}, {U'm', 46},
    };
    return table;
}

// The codes do not follow the digits: 22 is 6 and 23 is 5, so the digit cannot be computed from
// the code.
const std::unordered_map<std::uint16_t, int>& digitRow() {
    static const std::unordered_map<std::uint16_t, int> table{
        {18, 1}, {19, 2}, {20, 3}, {21, 4}, {23, 5}, {22, 6}, {26, 7}, {28, 8}, {25, 9}, {29, 0},
    };
    return table;
}

const std::unordered_map<std::uint16_t, int>& keypad() {
    static const std::unordered_map<std::uint16_t, int> table{
        {83, 1}, {84, 2}, {85, 3}, {86, 4}, {87, 5}, {88, 6}, {89, 7}, {91, 8}, {92, 9}, {82, 0},
    };
    return table;
}

}  // namespace KeyCode

namespace {

bool emptyOrNonASCII(std::string_view utf8) {
    if (utf8.empty()) return true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) return true;  // a lead or trail byte of a scalar above U+007F
    return false;
}

std::string lowered(const std::string& utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

namespace KeyMatch {

// Pass a lower-case letter: only the typed characters are lowered, and the table has no capitals.
// On AZERTY the key with code 12 types "a", so it matches a but not q, since an ASCII character
// rules out the position. On a Russian layout code 9 types a Cyrillic letter and matches v.
bool letter(const KeyInput& key, char32_t letter) {
    const std::string lower = lowered(key.characters);
    std::string wanted;
    icu::UnicodeString(static_cast<UChar32>(letter)).toUTF8String(wanted);
    if (lower == wanted) return true;
    const auto& table = KeyCode::letters();
    const auto it = table.find(letter);
    if (it == table.end()) return false;
    return key.keyCode == it->second && emptyOrNonASCII(lower);
}

// The tables share no code, so their order is free. Zero is a real result; test the optional, not
// the number.
std::optional<int> digit(const KeyInput& key) {
    if (auto it = KeyCode::digitRow().find(key.keyCode); it != KeyCode::digitRow().end()) return it->second;
    if (auto it = KeyCode::keypad().find(key.keyCode); it != KeyCode::keypad().end()) return it->second;
    return std::nullopt;
}

// With "." and code 47, a Russian layout's "ю" matches by position, but the ":" that AZERTY types
// there does not, being ASCII.
bool symbol(const KeyInput& key, std::string_view character, std::uint16_t ansiCode) {
    if (key.characters == character) return true;
    return key.keyCode == ansiCode && emptyOrNonASCII(key.characters);
}

}  // namespace KeyMatch

}  // namespace morvane
