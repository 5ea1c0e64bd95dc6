#include "PouchUI/Core/Hotkey/HotkeySpec.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

struct ParseCase {
    const char* text;
    std::optional<std::uint32_t> keyCode;  // none: no result
    const char* normal = "";               // the text form of the result
};

TEST(HotkeySpec, ParsesTheTextForm) {
    const ParseCase cases[] = {
        {"ctrl+opt+cmd+v", 9, "ctrl+opt+cmd+v"},
        {"Cmd + Shift + K", 40, "shift+cmd+k"},
        {"Shift + CMD + K", 40, "shift+cmd+k"},
        {"command+control+v", 9, "ctrl+cmd+v"},
        {"  cmd+1  ", 18, "cmd+1"},
        {"cmd+0", 29, "cmd+0"},
        {"alt+ctrl+a", 0, "ctrl+opt+a"},
        {"\u2303\u2325\u2318+v", std::nullopt},  // the symbols form one piece
        {"\u2303+\u2325+\u2318+v", 9, "ctrl+opt+cmd+v"},
        {"\u21e7+\u2318+z", 6, "shift+cmd+z"},
        {"cmd++v", 9, "cmd+v"},
        {"cmd+cmd+v", 9, "cmd+v"},
        {"ctrl+\t\u3000x\u00a0", 7, "ctrl+x"},  // tabs and other spaces are trimmed
        {"cmd+\u0663", 20, "cmd+\u0663"},       // Arabic-Indic three: a whole-number value
        {"cmd+\u096b", 23, "cmd+\u096b"},       // Devanagari five
        {"ctrl+\uff17", 26, "ctrl+\uff17"},     // fullwidth seven
        {"cmd+\u0b68", 19, "cmd+\u0b68"},       // Oriya two
        {"cmd+\u2469", std::nullopt},             // circled ten: a whole number above 9
        {" cmd + shift + 9 ", 25, "shift+cmd+9"},
        {"\u3000cmd\u2003+\u00a0v\t", 9, "cmd+v"},
        {"cmd++v++", 9, "cmd+v"},
        {"+cmd+v", 9, "cmd+v"},
        {"cmd+ +v", std::nullopt},  // a piece that is empty after trimming
        {"shift+opt+v", std::nullopt},
        {"v", std::nullopt},
        {"cmd+", std::nullopt},
        {"cmd++", std::nullopt},
        {"cmd+a+b", std::nullopt},
        {"cmd+f1", std::nullopt},
        {"cmd+space", std::nullopt},
        {"cmd+\u00e9", std::nullopt},
        {"cmd+,", std::nullopt},
        {"cmd+\u00bd", std::nullopt},  // one half: not a whole number
        {"cmd+   ", std::nullopt},
        {"cmd+\n+v", std::nullopt},  // a line break is not trimmed
        {"", std::nullopt},
        {"\u2303\u2325\u2318V", std::nullopt},  // the display form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto spec = HotkeySpec::parse(c.text);
        ASSERT_EQ(spec.has_value(), c.keyCode.has_value());
        if (!spec) continue;
        EXPECT_EQ(spec->keyCode, *c.keyCode);
        EXPECT_EQ(spec->text(), c.normal);
        // The normal form parses back to the same spec.
        EXPECT_EQ(HotkeySpec::parse(spec->text()), spec);
    }
}

TEST(HotkeySpec, StandardAndItsForms) {
    const HotkeySpec& s = HotkeySpec::standard();
    EXPECT_EQ(s.keyCode, 9u);
    EXPECT_EQ(s.key, "v");
    EXPECT_TRUE(s.control && s.option && s.command);
    EXPECT_FALSE(s.shift);
    EXPECT_EQ(s.text(), "ctrl+opt+cmd+v");
    EXPECT_EQ(s.display(), "Ctrl+Alt+Super+V");
    EXPECT_EQ(s.keysym(), std::optional<std::uint32_t>('v'));

    EXPECT_EQ(HotkeySpec::parse("shift+cmd+k")->display(), "Ctrl+Shift+K");
    EXPECT_EQ(HotkeySpec::parse("cmd+5")->display(), "Ctrl+5");
    EXPECT_EQ(HotkeySpec::parse("ctrl+shift+opt+cmd+a")->display(), "Ctrl+Alt+Shift+Super+A");
    EXPECT_EQ(HotkeySpec::parse("ctrl+\u0663")->display(), "Super+\u0663");
    // The display form is for people: it does not parse back.
    EXPECT_EQ(HotkeySpec::parse(s.display()), std::nullopt);
    EXPECT_EQ(HotkeySpec::parse("cmd+5")->keysym(), std::optional<std::uint32_t>('5'));
    EXPECT_EQ(HotkeySpec::parse("cmd+\u0663")->keysym(), std::optional<std::uint32_t>('3'));
}

TEST(HotkeySpec, EqualityComparesEveryField) {
    HotkeySpec a = HotkeySpec::standard();
    HotkeySpec b = a;
    EXPECT_EQ(a, b);
    b.shift = true;
    EXPECT_NE(a, b);
    b = a;
    b.key = std::string(1, 'V');
    EXPECT_NE(a, b);
    b = a;
    b.keyCode = 8;
    EXPECT_NE(a, b);
}

TEST(KeyCodes, LettersAndDigitRow) {
    EXPECT_EQ(KeyCodes::letter(U'a'), std::optional<std::uint16_t>(0));
    EXPECT_EQ(KeyCodes::letter(U'z'), std::optional<std::uint16_t>(6));
    EXPECT_EQ(KeyCodes::letter(U'k'), std::optional<std::uint16_t>(40));
    EXPECT_EQ(KeyCodes::letter(U'A'), std::nullopt);
    EXPECT_EQ(KeyCodes::digitRow(5), std::optional<std::uint16_t>(23));
    EXPECT_EQ(KeyCodes::digitRow(10), std::nullopt);
    // Every letter and digit key maps back to its own key symbol.
    for (char c = 'a'; c <= 'z'; ++c) {
        HotkeySpec s;
        s.keyCode = *KeyCodes::letter(static_cast<char32_t>(c));
        EXPECT_EQ(s.keysym(), std::optional<std::uint32_t>(static_cast<std::uint32_t>(c)));
    }
    HotkeySpec tab;
    tab.keyCode = 48;
    EXPECT_EQ(tab.keysym(), std::nullopt);
}

}  // namespace
}  // namespace morvane
