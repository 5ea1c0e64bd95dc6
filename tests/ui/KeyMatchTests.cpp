/*
 * Pins down how a key press is matched to a letter, a digit or a symbol across keyboard layouts.
 * Presses come from press(), which sets key code and typed text independently, so a test can pair
 * a US position with what another layout types there. Letters and symbols go by the typed text
 * first and by the position second; digits use the position alone.
 */
#include "KeyFixtures.h"
#include "PouchUI/Core/Keys/KeyInput.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

using testing::press;

// The tables run in opposite directions: letters() gives the code for a character, while the two
// digit tables give the digit for a code.
TEST(KeyCode, TablesHoldTheAnsiPositions) {
    EXPECT_EQ(KeyCode::letters().size(), 26u);
    EXPECT_EQ(KeyCode::digitRow().size(), 10u);
    EXPECT_EQ(KeyCode::keypad().size(), 10u);
    EXPECT_EQ(KeyCode::letters().at(U'a'), 0);
    EXPECT_EQ(KeyCode::letters().at(U'v'), 9);
    EXPECT_EQ(KeyCode::letters().at(U'w'), 13);
    EXPECT_EQ(KeyCode::letters().at(U'm'), 46);
    EXPECT_EQ(KeyCode::digitRow().at(29), 0);
    EXPECT_EQ(KeyCode::digitRow().at(23), 5);
    EXPECT_EQ(KeyCode::keypad().at(82), 0);
    EXPECT_EQ(KeyCode::keypad().at(92), 9);
    // No key code stands for two things.
    for (const auto& [letter, code] : KeyCode::letters()) {
        EXPECT_FALSE(KeyCode::digitRow().contains(code)) << code;
        EXPECT_FALSE(KeyCode::keypad().contains(code)) << code;
    }
}

// An ASCII character decides by itself, so code 13 typing z is z and not w. Empty or non-ASCII
// text falls back to the US position: code 9 typing м counts as v.
TEST(KeyMatch, Letters) {
    struct Case {
        const char* what;
        KeyInput key;
        char32_t letter;
        bool matches;
    };
    // The Kelvin sign is not ASCII but lower-cases to k, so lower-casing has to come before the
    // choice to fall back on the position.
    const Case cases[] = {
        {"US w", press(13, "w"), U'w', true},
        {"shift: W lower-cases to w", press(13, "W", "⇧"), U'w', true},
        {"no characters: the position decides", press(9, ""), U'v', true},
        {"no characters, another position", press(8, ""), U'v', false},
        {"AZERTY: code 6 types w", press(6, "w"), U'w', true},
        {"AZERTY: code 13 types z", press(13, "z"), U'w', false},
        {"AZERTY: code 13 is z", press(13, "z"), U'z', true},
        {"Russian: code 9 types м", press(9, "\u043c"), U'v', true},
        {"Russian: code 9 is not w", press(9, "\u043c"), U'w', false},
        {"Greek: code 13 types ς", press(13, "\u03c2"), U'w', true},
        {"an ASCII punctuation never falls back", press(13, ";"), U'w', false},
        {"not a letter a–z", press(13, "w"), U'1', false},
        {"Kelvin sign lower-cases to k", press(3, "\u212a"), U'k', true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KeyMatch::letter(c.key, c.letter), c.matches);
    }
}

// Code 18 is 1 even when it types &, and code 0 is no digit even when it types 1. Codes 82 and 85
// show that the keypad counts too.
TEST(KeyMatch, DigitsComeFromThePositionAlone) {
    EXPECT_EQ(KeyMatch::digit(press(18, "&")), 1);  // AZERTY
    EXPECT_EQ(KeyMatch::digit(press(29, "0")), 0);
    EXPECT_EQ(KeyMatch::digit(press(82, "0")), 0);
    EXPECT_EQ(KeyMatch::digit(press(85, "")), 3);
    EXPECT_EQ(KeyMatch::digit(press(0, "1")), std::nullopt);  // the letter a, whatever it types
    EXPECT_EQ(KeyMatch::digit(press(KeyCode::returnKey)), std::nullopt);
}

// The same fallback as for letters: code 43 is a comma when it types nothing or б, but not when it
// types an ASCII semicolon.
TEST(KeyMatch, Symbols) {
    EXPECT_TRUE(KeyMatch::symbol(press(46, ","), ",", KeyCode::comma));  // AZERTY comma
    EXPECT_TRUE(KeyMatch::symbol(press(43, "\u0431"), ",", KeyCode::comma));  // Russian б
    EXPECT_TRUE(KeyMatch::symbol(press(43, ""), ",", KeyCode::comma));
    EXPECT_FALSE(KeyMatch::symbol(press(43, ";"), ",", KeyCode::comma));  // AZERTY ;
    EXPECT_TRUE(KeyMatch::symbol(press(47, "."), ".", KeyCode::period));
    EXPECT_FALSE(KeyMatch::symbol(press(47, ":"), ".", KeyCode::period));
}

// The copy is reset before each change, so every inequality rests on a single field.
TEST(KeyInput, EqualityComparesEveryField) {
    const KeyInput a = press(9, "v", "⌘");
    KeyInput b = a;
    EXPECT_EQ(a, b);
    b.isRepeat = true;
    EXPECT_NE(a, b);
    b = a;
    b.characters = "V";
    EXPECT_NE(a, b);
    b = a;
    b.control = true;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace morvane
