#include "KeyFixtures.h"
#include "PouchUI/Core/Keys/CardKeys.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {

void PrintTo(const CardCommand& c, std::ostream* os) {
    *os << "CardCommand(" << static_cast<int>(c.kind) << ", " << c.value << ")";
}

namespace {

using testing::press;
using namespace testing::Keys;
using CardCmd = CardCommand::Kind;
using F = CardFocus;

std::optional<CardCommand> cmd(CardCmd k) { return CardCommand::of(k); }

struct CardKeyRow {
    int rule;
    const char* what;
    KeyInput key;
    F focus = F::value;
    bool hasContent = true;
    bool pastesValue = true;
    std::optional<CardCommand> expected = std::nullopt;
};

std::vector<CardKeyRow> cardKeyRows() {
    return {
        {1, "Escape", named(KeyCode::escape), F::value, true, true, cmd(CardCmd::close)},
        {1, "⌃Escape", named(KeyCode::escape, "⌃"), F::value, true, true, cmd(CardCmd::close)},
        {1, "⌘⌥⇧Escape", named(KeyCode::escape, "⌘⌥⇧"), F::table, false, false, cmd(CardCmd::close)},
        {2, "⌃Return", named(KeyCode::returnKey, "⌃")},
        {2, "⌃V", letter('v', "⌃")},
        {2, "⌃Tab", named(KeyCode::tab, "⌃")},
        {2, "⌃⌘W", letter('w', "⌃⌘")},
        {2, "⌃Space in the table", named(KeyCode::space, "⌃"), F::table},
        {2, "⌃← in the strip", named(KeyCode::left, "⌃"), F::strip},
        {3, "⌘.", press(47, ".", "⌘"), F::value, true, true, cmd(CardCmd::close)},
        {3, "⌘. on Cyrillic (code 47 types ю)", press(47, "\u044e", "⌘"), F::value, true, true, cmd(CardCmd::close)},
        {3, "⌘ with code 47 typing :", press(47, ":", "⌘")},
        {3, "⌘⇧. is not ⌘ only", press(47, ">", "⌘⇧")},
        {4, "⌘W", letter('w', "⌘"), F::value, true, true, cmd(CardCmd::close)},
        {4, "⌘W on AZERTY (code 6 types w)", press(6, "w", "⌘"), F::value, true, true, cmd(CardCmd::close)},
        {4, "⌘ on AZERTY code 13 (types z) is not W", press(13, "z", "⌘")},
        {4, "⌘W on Cyrillic (code 13 types ц)", press(13, "\u0446", "⌘"), F::value, true, true, cmd(CardCmd::close)},
        {5, "⌘1", digit(1, "⌘"), F::value, true, true, CardCommand::category(1)},
        {5, "⌘8", digit(8, "⌘"), F::value, true, true, CardCommand::category(8)},
        {5, "⌘9", digit(9, "⌘")},
        {5, "⌘0", digit(0, "⌘")},
        {5, "⌘ keypad 3", keypad(3, "⌘"), F::value, true, true, CardCommand::category(3)},
        {5, "⌘1 on AZERTY (types &)", press(18, "&", "⌘"), F::value, true, true, CardCommand::category(1)},
        {5, "⌘⇧1", digit(1, "⌘⇧")},
        {6, "⌘V pasting a value", letter('v', "⌘"), F::value, true, true, cmd(CardCmd::paste)},
        {6, "⌘V into a field", letter('v', "⌘"), F::name, true, false},
        {6, "⌘V on Cyrillic (code 9 types м)", press(9, "\u043c", "⌘"), F::value, true, true, cmd(CardCmd::paste)},
        {7, "⌘R with content", letter('r', "⌘"), F::value, true, true, cmd(CardCmd::replace)},
        {7, "⌘R without content", letter('r', "⌘"), F::value, false},
        {8, "⌘O", letter('o', "⌘"), F::name, false, false, cmd(CardCmd::openPanel)},
        {9, "⌘Delete with content", named(KeyCode::deleteKey, "⌘"), F::value, true, true, cmd(CardCmd::back)},
        {9, "⌘Delete without content", named(KeyCode::deleteKey, "⌘"), F::value, false},
        {10, "⌘A in the table", letter('a', "⌘"), F::table, true, true, cmd(CardCmd::tickAll)},
        {10, "⌘A in the name", letter('a', "⌘"), F::name},
        {11, "⌥Return", named(KeyCode::returnKey, "⌥")},
        {11, "⇧Return", named(KeyCode::returnKey, "⇧")},
        {11, "⌘⇧Return", named(KeyCode::returnKey, "⌘⇧")},
        {11, "⌘⌥ keypad Enter", named(KeyCode::keypadEnter, "⌘⌥")},
        {12, "⌘Return", named(KeyCode::returnKey, "⌘"), F::value, true, true, cmd(CardCmd::secondary)},
        {12, "⌘ keypad Enter", named(KeyCode::keypadEnter, "⌘"), F::value, true, true, cmd(CardCmd::secondary)},
        {13, "Return", named(KeyCode::returnKey), F::value, true, true, cmd(CardCmd::primary)},
        {13, "keypad Enter", named(KeyCode::keypadEnter), F::table, false, false, cmd(CardCmd::primary)},
        {14, "⌘Tab", named(KeyCode::tab, "⌘")},
        {14, "⌥⇧Tab", named(KeyCode::tab, "⌥⇧")},
        {15, "⇧Tab", named(KeyCode::tab, "⇧"), F::value, true, true, cmd(CardCmd::previous)},
        {16, "Tab", named(KeyCode::tab), F::table, true, true, cmd(CardCmd::next)},
        {17, "⌘X", letter('x', "⌘")},
        {17, "⌥V", letter('v', "⌥")},
        {17, "⌘⇧V", letter('v', "⌘⇧")},
        {17, "⌘Space in the table", named(KeyCode::space, "⌘"), F::table},
        {17, "⌥← in the strip", named(KeyCode::left, "⌥"), F::strip},
        {18, "Space in the table", press(KeyCode::space, " "), F::table, true, true, cmd(CardCmd::tick)},
        {18, "⇧Space in the table", press(KeyCode::space, " ", "⇧"), F::table},
        {18, "Space in the value", press(KeyCode::space, " "), F::value},
        {19, "← in the choices", named(KeyCode::left), F::choices, true, true, CardCommand::step(-1)},
        {19, "⇧← in the strip", named(KeyCode::left, "⇧"), F::strip, true, true, CardCommand::step(-1)},
        {19, "← in the value", named(KeyCode::left), F::value},
        {20, "→ in the strip", named(KeyCode::right), F::strip, true, true, CardCommand::step(+1)},
        {20, "→ in the table", named(KeyCode::right), F::table},
        {21, "↓ in the table", named(KeyCode::down), F::table, true, true, CardCommand::row(+1)},
        {21, "↓ in the strip", named(KeyCode::down), F::strip},
        {22, "⇧↑ in the table", named(KeyCode::up, "⇧"), F::table, true, true, CardCommand::row(-1)},
        {22, "↑ in the name", named(KeyCode::up), F::name},
        {23, "a letter", letter('q'), F::value},
        {23, "Delete", named(KeyCode::deleteKey), F::value},
        {23, "⇧W", letter('w', "⇧"), F::value},
    };
}

TEST(CardKeys, RoutesEveryRule) {
    std::vector<bool> seen(24, false);
    for (const auto& r : cardKeyRows()) {
        SCOPED_TRACE(std::string("rule ") + std::to_string(r.rule) + ": " + r.what);
        EXPECT_EQ(CardKeys::route(r.key, r.focus, r.hasContent, r.pastesValue), r.expected);
        seen[static_cast<std::size_t>(r.rule)] = true;
    }
    for (int rule = 1; rule <= 23; ++rule) EXPECT_TRUE(seen[static_cast<std::size_t>(rule)]) << rule;
}

TEST(CardKeys, RepeatsRouteAsFirstPresses) {
    for (auto r : cardKeyRows()) {
        SCOPED_TRACE(r.what);
        r.key.isRepeat = true;
        EXPECT_EQ(CardKeys::route(r.key, r.focus, r.hasContent, r.pastesValue), r.expected);
    }
}

TEST(CardKeys, ControlKillsEveryKeyButEscape) {
    for (auto r : cardKeyRows()) {
        r.key.control = true;
        const auto routed = CardKeys::route(r.key, r.focus, r.hasContent, r.pastesValue);
        if (r.key.keyCode == KeyCode::escape)
            EXPECT_EQ(routed, cmd(CardCmd::close)) << r.what;
        else
            EXPECT_EQ(routed, std::nullopt) << r.what;
    }
    for (std::uint16_t code = 0; code < 128; ++code)
        for (const F focus : {F::value, F::name, F::choices, F::strip, F::table}) {
            const auto routed = CardKeys::route(press(code, "", "⌃"), focus, true, true);
            EXPECT_EQ(routed.has_value(), code == KeyCode::escape) << code;
        }
}

TEST(CardKeys, CategoriesOnTheDigitRowAndKeypad) {
    for (int d = 0; d <= 9; ++d) {
        const auto expected = d >= 1 && d <= 8 ? std::optional(CardCommand::category(d)) : std::nullopt;
        EXPECT_EQ(CardKeys::route(digit(d, "⌘"), F::value, false, false), expected) << d;
        EXPECT_EQ(CardKeys::route(keypad(d, "⌘"), F::value, false, false), expected) << d;
    }
}

TEST(CardCommand, EqualityComparesTheNumber) {
    EXPECT_EQ(CardCommand::category(3), CardCommand::category(3));
    EXPECT_NE(CardCommand::category(3), CardCommand::category(4));
    EXPECT_NE(CardCommand::step(1), CardCommand::row(1));
    EXPECT_EQ(CardCommand::of(CardCmd::close), CardCommand::of(CardCmd::close));
    EXPECT_EQ(cardFocusFromRaw("table"), F::table);
    EXPECT_EQ(cardFocusFromRaw("Table"), std::nullopt);
}

}  // namespace
}  // namespace morvane
