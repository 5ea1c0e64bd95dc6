/*
 * Checks PanelKeys::route, which turns a key press and three panel flags (caret at the end of the
 * search, action list open, search empty) into an optional PanelCommand. One table supplies the
 * presses and the expected results, numbered by routing rule. It is run twice, as written and
 * again with every press marked as a repeat, and the first run also proves that each rule from 1
 * to 27 has a row. Two smaller tests cover the digit keys with ⌘ and the equality of commands.
 */
#include "KeyFixtures.h"
#include "PouchUI/Core/Keys/PanelKeys.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// PanelCommand and outside the anonymous one. The kind prints as its number, so match it against
// the enum when reading a failure.
void PrintTo(const PanelCommand& c, std::ostream* os) {
    *os << "PanelCommand(" << static_cast<int>(c.kind) << ", " << c.value << ")";
}

namespace {

using testing::press;
using namespace testing::Keys;
using PanelCmd = PanelCommand::Kind;

// For commands that carry no argument. Those that do, such as tab(4) or move(-1), come from their
// own factories in the table.
std::optional<PanelCommand> cmd(PanelCmd k) { return PanelCommand::of(k); }

// The defaults describe a closed list, an empty search and a press that routes to nothing, so a
// row with three values expects nullopt. Initialisation is positional: to set a later flag a row
// must spell out the ones before it, and "⌘Return with the list open" stops after actionsOpen to
// keep the nullopt.
struct PanelKeyRow {
    // Also used as an index into the seen flags, so it must lie within 1 to 27.
    int rule;
    const char* what;
    KeyInput key;
    bool caretAtEnd = true;
    bool actionsOpen = false;
    bool searchEmpty = true;
    std::optional<PanelCommand> expected = std::nullopt;
};

// Rows of one rule differ in a flag or modifier to show what decides it: ⌃Escape closes the list
// when it is open, while Escape with it closed gives escape. Letters follow the physical key, so
// code 40 with ⌘ opens the actions even when it types л. The comma follows the typed character:
// code 46 typing "," gives settings, code 43 typing ";" gives nothing.
std::vector<PanelKeyRow> panelKeyRows() {
    return {
        {1, "⌃Tab", named(KeyCode::tab, "⌃"), true, false, true, PanelCommand::nextTab(true)},
        {1, "⌃⇧Tab", named(KeyCode::tab, "⌃⇧"), true, false, true, PanelCommand::nextTab(false)},
        {1, "⌃⌥Tab", named(KeyCode::tab, "⌃⌥"), false, true, false, PanelCommand::nextTab(true)},
        {2, "⌃⌘Tab", named(KeyCode::tab, "⌃⌘")},
        {3, "Escape", named(KeyCode::escape), true, false, true, cmd(PanelCmd::escape)},
        {3, "⌃⌘⌥Escape", named(KeyCode::escape, "⌃⌘⌥"), true, false, true, cmd(PanelCmd::escape)},
        {3, "Escape with the list open", named(KeyCode::escape, "⌃"), true, true, true, cmd(PanelCmd::closeActions)},
        {4, "⌃Return", named(KeyCode::returnKey, "⌃")},
        {4, "⌃↓", named(KeyCode::down, "⌃")},
        {4, "⌃⌘K", letter('k', "⌃⌘")},
        {5, "⌘Return", named(KeyCode::returnKey, "⌘"), true, false, true, cmd(PanelCmd::reveal)},
        {5, "⌘ keypad Enter", named(KeyCode::keypadEnter, "⌘"), true, false, true, cmd(PanelCmd::reveal)},
        {5, "⌘Return with the list open", named(KeyCode::returnKey, "⌘"), true, true},
        {6, "⌘⌥Return", named(KeyCode::returnKey, "⌘⌥")},
        {6, "⌘⇧Return", named(KeyCode::returnKey, "⌘⇧")},
        {7, "Return", named(KeyCode::returnKey), true, false, true, cmd(PanelCmd::copy)},
        {7, "Return with the list open", named(KeyCode::returnKey), false, true, false, cmd(PanelCmd::copy)},
        {7, "keypad Enter", named(KeyCode::keypadEnter), true, false, true, cmd(PanelCmd::copy)},
        {8, "⌥Return", named(KeyCode::returnKey, "⌥"), true, false, true, cmd(PanelCmd::copyEnv)},
        {8, "⌥Return with the list open", named(KeyCode::returnKey, "⌥"), true, true},
        {9, "⇧Return", named(KeyCode::returnKey, "⇧"), true, false, true, cmd(PanelCmd::copyAccount)},
        {9, "⇧Return with the list open", named(KeyCode::returnKey, "⇧"), true, true},
        {10, "⌥⇧Return", named(KeyCode::returnKey, "⌥⇧")},
        {11, "⌘⇧K", letter('k', "⌘⇧")},
        {11, "⌘⌥Tab", named(KeyCode::tab, "⌘⌥")},
        {11, "⌘⇧1", digit(1, "⌘⇧")},
        {12, "⌘0", digit(0, "⌘"), true, false, true, PanelCommand::tab(0)},
        {12, "⌘8", digit(8, "⌘"), true, false, true, PanelCommand::tab(8)},
        {12, "⌘ keypad 4", keypad(4, "⌘"), true, false, true, PanelCommand::tab(4)},
        {12, "⌘9", digit(9, "⌘")},
        {13, "⌘K", letter('k', "⌘"), true, false, true, cmd(PanelCmd::actions)},
        {13, "⌘PanelCmd on Cyrillic (code 40 types л)", press(40, "\u043b", "⌘"), true, false, true, cmd(PanelCmd::actions)},
        {14, "⌘D", letter('d', "⌘"), true, true, true, cmd(PanelCmd::pin)},
        {15, "⌘N", letter('n', "⌘"), true, false, true, cmd(PanelCmd::tuckIn)},
        {16, "⌘O", letter('o', "⌘"), true, false, true, cmd(PanelCmd::showInMorvane)},
        {17, "⌘L", letter('l', "⌘"), true, false, true, cmd(PanelCmd::lock)},
        {18, "⌘C", letter('c', "⌘"), false, false, false, cmd(PanelCmd::copyIfNothingSelected)},
        {18, "⌘Y", letter('y', "⌘"), true, true, false, cmd(PanelCmd::quickLook)},
        {18, "⌘⇧Y", letter('y', "⌘⇧")},
        {18, "⌘Q, the key the More menu shows for Quit", letter('q', "⌘"), false, true, false, cmd(PanelCmd::quit)},
        {18, "⌘Q on a Hangul layout (code 12 types ㅂ)", press(12, "\u3142", "⌘"), true, false, true, cmd(PanelCmd::quit)},
        {18, "⌘⇧Q", letter('q', "⌘⇧")},
        {18, "⌥Q", letter('q', "⌥")},
        {27, "Q alone types into the search", letter('q')},
        {19, "⌘,", press(43, ",", "⌘"), true, false, true, cmd(PanelCmd::settings)},
        {19, "⌘, on AZERTY (code 46 types ,)", press(46, ",", "⌘"), true, false, true, cmd(PanelCmd::settings)},
        {19, "⌘ on AZERTY code 43 (types ;)", press(43, ";", "⌘")},
        {20, "⌘Delete, empty search", named(KeyCode::deleteKey, "⌘"), true, false, true, cmd(PanelCmd::deleteItem)},
        {20, "⌘Delete, list open", named(KeyCode::deleteKey, "⌘"), true, true, false, cmd(PanelCmd::deleteItem)},
        {20, "⌘Delete with search text", named(KeyCode::deleteKey, "⌘"), true, false, false},
        {21, "⌘X", letter('x', "⌘")},
        {21, "⌘↓", named(KeyCode::down, "⌘")},
        {22, "⌥↓", named(KeyCode::down, "⌥")},
        {22, "⌥⇧K", letter('k', "⌥⇧")},
        {23, "↑", named(KeyCode::up), true, false, true, PanelCommand::move(-1)},
        {23, "⇧↑ with the list open", named(KeyCode::up, "⇧"), false, true, false, PanelCommand::move(-1)},
        {24, "↓", named(KeyCode::down), true, false, true, PanelCommand::move(+1)},
        {25, "← with the list open", named(KeyCode::left), true, true, true, cmd(PanelCmd::closeActions)},
        {25, "⇧← with the list closed", named(KeyCode::left, "⇧"), true, false},
        {26, "→ at the end", named(KeyCode::right), true, false, false, cmd(PanelCmd::actions)},
        {26, "→ in the middle of the search", named(KeyCode::right), false, false, false},
        {26, "→ with the list open", named(KeyCode::right), true, true, false},
        {27, "Tab", named(KeyCode::tab)},
        {27, "a letter", letter('k')},
        {27, "Space", press(KeyCode::space, " ")},
        {27, "Delete", named(KeyCode::deleteKey), true, true, true},
    };
}

TEST(PanelKeys, RoutesEveryRule) {
    // Sized 28 so that a rule number is its own index; slot 0 stays unused.
    std::vector<bool> seen(28, false);
    for (const auto& r : panelKeyRows()) {
        SCOPED_TRACE(std::string("rule ") + std::to_string(r.rule) + ": " + r.what);
        EXPECT_EQ(PanelKeys::route(r.key, r.caretAtEnd, r.actionsOpen, r.searchEmpty), r.expected);
        seen[static_cast<std::size_t>(r.rule)] = true;
    }
    // Fails when a rule has lost its last row, and prints the number of that rule.
    for (int rule = 1; rule <= 27; ++rule) EXPECT_TRUE(seen[static_cast<std::size_t>(rule)]) << rule;
}

// A held key must give the same command as its first press, so holding ↓ keeps sending move(+1).
TEST(PanelKeys, RepeatsRouteAsFirstPresses) {
    // Taken by value because the loop changes the key before routing it.
    for (auto r : panelKeyRows()) {
        SCOPED_TRACE(r.what);
        r.key.isRepeat = true;
        EXPECT_EQ(PanelKeys::route(r.key, r.caretAtEnd, r.actionsOpen, r.searchEmpty), r.expected);
    }
}

TEST(PanelKeys, TabsOnTheDigitRow) {
    for (int d = 0; d <= 9; ++d) {
        // Tabs run from 0 to 8, so ⌘8 gives tab(8) and ⌘9 gives nothing. The explicit
        // std::optional gives both arms of the conditional a common type.
        const auto expected = d <= 8 ? std::optional(PanelCommand::tab(d)) : std::nullopt;
        EXPECT_EQ(PanelKeys::route(digit(d, "⌘"), true, false, true), expected) << d;
    }
}

// The routing tests compare whole commands, so they rely on equality looking at both kind and
// value; otherwise a wrong tab number or direction would pass unnoticed.
TEST(PanelCommand, EqualityComparesTheValue) {
    EXPECT_EQ(PanelCommand::nextTab(true), PanelCommand::nextTab(true));
    EXPECT_NE(PanelCommand::nextTab(true), PanelCommand::nextTab(false));
    EXPECT_TRUE(PanelCommand::nextTab(true).forward());
    EXPECT_FALSE(PanelCommand::nextTab(false).forward());
    // Both were built from 1, so the kind alone has to tell them apart.
    EXPECT_NE(PanelCommand::move(1), PanelCommand::tab(1));
}

}  // namespace
}  // namespace morvane
