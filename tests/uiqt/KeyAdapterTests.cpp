// Key presses through the adapter: keymaps compiled from their names (no X
// server needed for those), then the key codes, characters and modifiers
// the routers get.
#include "PouchUI/Qt/Keys/KeyAdapter.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QProcess>
#include <QStringList>

#include <string>
#include <vector>

#include "PouchUI/Core/Keys/CardKeys.h"
#include "PouchUI/Core/Keys/PanelKeys.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

// X11 keycodes are the evdev codes plus 8.
constexpr std::uint32_t x11(std::uint32_t evdev) { return evdev + 8; }
// Evdev codes, named after what the position types on a US keyboard. On another layout the name
// still means the position: kKeyZ types w on AZERTY.
constexpr std::uint32_t kKeyW = 17, kKeyA = 30, kKeyQ = 16, kKeyZ = 44, kKeyV = 47, kKeyM = 50, kKey1 = 2,
                        kKeyComma = 51, kKeyDot = 52, kKeyEnter = 28, kKeyKpEnter = 96, kKeyKp3 = 81;

// Only the layout is named. A comma-separated list gives one group per layout in that order, so
// "us,ru" has us as group 0 and ru as group 1.
std::unique_ptr<KeyAdapter> keymap(const char* layout) {
    KeyAdapter::Names names;
    names.layout = layout;
    return KeyAdapter::fromNames(names);
}

TEST(KeyAdapter, UsLayoutAgreesWithTheCanonicalTables) {
    const auto us = keymap("us");
    ASSERT_NE(us, nullptr);
    int letters = 0;
    int digits = 0;
    // X11 keycodes run from 8 to 255, so the loop covers every key the keymap can hold.
    for (std::uint32_t code = 8; code < 256; ++code) {
        const KeyInput key = us->input(code, Qt::NoModifier, 0, false);
        // The length is in UTF-8 bytes: keys that type nothing, or something outside ASCII, are
        // passed over.
        if (key.characters.size() != 1) continue;
        const char c = key.characters[0];
        if (c >= 'a' && c <= 'z') {
            EXPECT_EQ(key.keyCode, KeyCode::letters().at(static_cast<char32_t>(c))) << c;
            ++letters;
        } else if (c >= '0' && c <= '9' && KeyCode::digitRow().contains(key.keyCode)) {
            // Only the digit row is counted, so a keypad key giving the same character cannot push
            // the count past ten.
            EXPECT_EQ(KeyMatch::digit(key), c - '0') << c;
            ++digits;
        }
    }
    // Without the counts the loop would also pass for a keymap that gave no characters at all.
    EXPECT_EQ(letters, 26);
    EXPECT_EQ(digits, 10);
    EXPECT_EQ(us->input(x11(kKeyEnter), Qt::NoModifier, 0, false).keyCode, KeyCode::returnKey);
    EXPECT_EQ(us->input(x11(kKeyKpEnter), Qt::NoModifier, 0, false).keyCode, KeyCode::keypadEnter);
    EXPECT_EQ(KeyMatch::digit(us->input(x11(kKeyKp3), Qt::NoModifier, 0, false)), 3);
    EXPECT_EQ(us->input(x11(kKeyDot), Qt::NoModifier, 0, false).keyCode, KeyCode::period);
    EXPECT_EQ(us->input(x11(kKeyComma), Qt::NoModifier, 0, false).keyCode, KeyCode::comma);
    // Keys without a canonical code never pass for the letter a (code 0).
    EXPECT_EQ(KeyAdapter::canonicalCode(70), KeyCode::none);   // Scroll Lock
    EXPECT_EQ(KeyAdapter::canonicalCode(999), KeyCode::none);
    // 3 is less than the offset of 8, so taking the offset away in unsigned arithmetic would wrap
    // to a huge evdev code.
    EXPECT_EQ(us->input(3, Qt::NoModifier, 0, false).keyCode, KeyCode::none);  // below the X11 range
    EXPECT_EQ(us->input(3, Qt::NoModifier, 0, false).characters, "");
}

TEST(KeyAdapter, ModifiersAreTheLinuxKeys) {
    const auto us = keymap("us");
    ASSERT_NE(us, nullptr);
    // Ctrl takes the part of command. Below, Alt becomes option and Meta becomes control.
    const KeyInput ctrl = us->input(x11(kKeyV), Qt::ControlModifier, 0, false);
    EXPECT_TRUE(ctrl.command);
    EXPECT_FALSE(ctrl.option || ctrl.control || ctrl.shift);
    // The keypad modifier has no flag of its own in the result; the last argument comes out as
    // isRepeat.
    const KeyInput all =
        us->input(x11(kKeyV), Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier | Qt::KeypadModifier, 0, true);
    EXPECT_FALSE(all.command);
    EXPECT_TRUE(all.option && all.control && all.shift && all.isRepeat);
    // Shift does not change the characters: the first level is read.
    EXPECT_EQ(all.characters, "v");
}

// The key code follows the position and the characters follow the layout, so the two disagree
// here, and letters must be matched by what the key types.
TEST(KeyAdapter, Azerty) {
    const auto fr = keymap("fr");
    ASSERT_NE(fr, nullptr);
    const KeyInput w = fr->input(x11(kKeyZ), Qt::ControlModifier, 0, false);
    // Code 6 belongs to the US z position, though the key types w.
    EXPECT_EQ(w.keyCode, 6);
    EXPECT_EQ(w.characters, "w");
    EXPECT_TRUE(KeyMatch::letter(w, U'w'));
    const KeyInput z = fr->input(x11(kKeyW), Qt::ControlModifier, 0, false);
    EXPECT_EQ(z.characters, "z");
    EXPECT_FALSE(KeyMatch::letter(z, U'w'));
    EXPECT_EQ(fr->input(x11(kKeyQ), Qt::NoModifier, 0, false).characters, "a");
    EXPECT_EQ(fr->input(x11(kKeyA), Qt::NoModifier, 0, false).characters, "q");
    // The unshifted key types &, so the category routed below can only come from the key code.
    const KeyInput one = fr->input(x11(kKey1), Qt::ControlModifier, 0, false);
    EXPECT_EQ(one.characters, "&");
    EXPECT_EQ(fr->input(x11(kKeyComma), Qt::NoModifier, 0, false).characters, ";");

    // ⌘W (Ctrl+W) closes the card with the key that types w; ⌘1 picks a
    // category; ⌘, (the AZERTY comma, US m position) opens the settings.
    EXPECT_EQ(CardKeys::route(w, CardFocus::value, true, true), CardCommand::of(CardCommand::Kind::close));
    EXPECT_EQ(CardKeys::route(z, CardFocus::value, true, true), std::nullopt);
    EXPECT_EQ(CardKeys::route(one, CardFocus::value, true, true), CardCommand::category(1));
    EXPECT_EQ(PanelKeys::route(fr->input(x11(kKeyM), Qt::ControlModifier, 0, false), true, false, true),
              PanelCommand::of(PanelCommand::Kind::settings));
    // The US comma position types a semicolon here, so it must not open the settings.
    EXPECT_EQ(PanelKeys::route(fr->input(x11(kKeyComma), Qt::ControlModifier, 0, false), true, false, true),
              std::nullopt);
}

TEST(KeyAdapter, CyrillicAsASecondLayout) {
    const auto both = keymap("us,ru");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->characters(x11(kKeyV), 0), "v");
    EXPECT_EQ(both->characters(x11(kKeyV), 1), "\u043c");
    EXPECT_EQ(both->characters(x11(kKeyW), 1), "\u0446");
    EXPECT_EQ(both->characters(x11(kKeyDot), 1), "\u044e");
    // With two layouts, group 2 wraps round to group 0.
    EXPECT_EQ(both->characters(x11(kKeyV), 2), "v");  // the group wraps

    // The key types a Cyrillic letter in this group, so the shortcut has to be found through key
    // code 9, the position of v.
    const KeyInput v = both->input(x11(kKeyV), Qt::ControlModifier, 1, false);
    EXPECT_EQ(v.keyCode, 9);
    EXPECT_EQ(CardKeys::route(v, CardFocus::value, true, true), CardCommand::of(CardCommand::Kind::paste));
    const KeyInput w = both->input(x11(kKeyW), Qt::ControlModifier, 1, false);
    EXPECT_EQ(CardKeys::route(w, CardFocus::value, true, true), CardCommand::of(CardCommand::Kind::close));
    // Ctrl and the period position close the card too, though the key types a letter in this
    // group.
    const KeyInput dot = both->input(x11(kKeyDot), Qt::ControlModifier, 1, false);
    EXPECT_EQ(CardKeys::route(dot, CardFocus::value, true, true), CardCommand::of(CardCommand::Kind::close));
    // Evdev 37 is the US k position.
    const KeyInput k = both->input(x11(37), Qt::ControlModifier, 1, false);  // л
    EXPECT_EQ(PanelKeys::route(k, true, false, true), PanelCommand::of(PanelCommand::Kind::actions));
}

TEST(KeyAdapter, FromAQtKeyEvent) {
    const auto both = keymap("us,ru");
    ASSERT_NE(both, nullptr);
    // X11 state: Control (bit 2) and layout group 1 (bits 13–14).
    const QKeyEvent event(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier, x11(kKeyW), 0, (1u << 13) | 0x4u,
                          QStringLiteral("\u0446"), true);
    // Keycode 25 less 8 is evdev 17, the w position, which gives key code 13. The state 0x2004
    // shifted right by 13 gives group 1, hence the Cyrillic character. The flags in the expected
    // value start with command and end with isRepeat.
    const KeyInput key = both->input(event);
    EXPECT_EQ(key, (KeyInput{13, "\u0446", true, false, false, false, true}));
}

TEST(KeyAdapter, EventsMadeInCodeGoByTheirQtKey) {
    const auto us = keymap("us");
    ASSERT_NE(us, nullptr);
    // This QKeyEvent constructor leaves the native scan code at 0, so there is no position to look
    // up and the Qt key has to decide.
    const auto made = [&](int qtKey, Qt::KeyboardModifiers modifiers, bool repeat = false) {
        return us->input(QKeyEvent(QEvent::KeyPress, qtKey, modifiers, QString(), repeat));
    };
    EXPECT_EQ(made(Qt::Key_W, Qt::ControlModifier), (KeyInput{13, "w", true, false, false, false, false}));
    EXPECT_EQ(made(Qt::Key_Return, Qt::ShiftModifier, true),
              (KeyInput{KeyCode::returnKey, "", false, false, false, true, true}));
    // Qt tells the two Enter keys apart by name: Key_Return is the main one, Key_Enter the
    // keypad's.
    EXPECT_EQ(made(Qt::Key_Enter, Qt::KeypadModifier).keyCode, KeyCode::keypadEnter);
    // Qt reports Shift+Tab as Key_Backtab, which must still count as the tab key.
    EXPECT_EQ(made(Qt::Key_Backtab, Qt::ShiftModifier).keyCode, KeyCode::tab);
    EXPECT_EQ(made(Qt::Key_Space, Qt::NoModifier), (KeyInput{KeyCode::space, " "}));
    EXPECT_EQ(KeyMatch::digit(made(Qt::Key_3, Qt::ControlModifier)), 3);
    // The keypad modifier alone separates this 3 from the digit row's.
    EXPECT_EQ(made(Qt::Key_3, Qt::KeypadModifier).keyCode, 85);
    EXPECT_EQ(made(Qt::Key_Comma, Qt::ControlModifier).keyCode, KeyCode::comma);
    // Qt names letter keys by their capital, U+041C here; the characters come back in lower case,
    // U+043C. No position is known for it, so there is no key code.
    const KeyInput cyrillic = made(0x41C, Qt::ControlModifier);  // М
    EXPECT_EQ(cyrillic.keyCode, KeyCode::none);
    EXPECT_EQ(cyrillic.characters, "\u043c");
    EXPECT_EQ(made(Qt::Key_F5, Qt::NoModifier), (KeyInput{KeyCode::none, ""}));
    EXPECT_EQ(CardKeys::route(made(Qt::Key_W, Qt::ControlModifier), CardFocus::value, true, true),
              CardCommand::of(CardCommand::Kind::close));
}

TEST(KeyAdapter, TheXServersKeymap) {
    const auto live = KeyAdapter::forDisplay();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->input(x11(kKeyEnter), Qt::NoModifier, 0, false).keyCode, KeyCode::returnKey);
    // Reading again works for a keymap taken from the display; one compiled from names answers
    // false.
    EXPECT_TRUE(live->reload());
    EXPECT_FALSE(keymap("us")->reload());
}

// setxkbmap on the test's display, as the person changes the layout; false
// when it did not run.
bool setxkbmap(std::vector<std::string> arguments) {
    // The vector is this function's own copy, so putting the program's name in front does not
    // touch the caller's.
    arguments.insert(arguments.begin(), "setxkbmap");
    QProcess run;
    // Arguments go as a list without a shell, so the empty string after -variant arrives as an
    // argument of its own.
    run.start(QString::fromStdString(arguments[0]), [&] {
        QStringList rest;
        for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
        return rest;
    }());
    // waitForFinished is false when the program could not start or ran past 30 seconds. The exit
    // code means something only after a normal exit, hence the order.
    return run.waitForFinished(30000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

// A surface asks for the keymap each time it opens: read again only after
// the server said it changed, and then the keys give the new layout's
// characters.
TEST(KeyAdapter, TheXServersKeymapIsReadAgainOnlyAfterItChanged) {
    // The destructor puts the display on plain us however the test ends, a failed ASSERT or a skip
    // included, so a Dvorak layout does not leak into later tests.
    struct Restore {
        ~Restore() { setxkbmap({"-layout", "us", "-variant", ""}); }
    } restore;
    if (!setxkbmap({"-layout", "us", "-variant", ""})) GTEST_SKIP() << "setxkbmap did not run";
    const auto live = KeyAdapter::forDisplay();
    ASSERT_NE(live, nullptr);
    // The change just made may still be on its way to this client.
    testing::spinUntil([&] { return !live->refresh(); });
    EXPECT_EQ(live->characters(x11(kKeyQ), 0), "q");
    EXPECT_FALSE(live->refresh());

    ASSERT_TRUE(setxkbmap({"-layout", "us", "-variant", "dvorak"}));
    // The server's notice arrives some time after setxkbmap exits, so refresh is polled. The call
    // that answers true has used up the change, which is why the next one must answer false.
    ASSERT_TRUE(testing::spinUntil([&] { return live->refresh(); }));
    // The position that types q on a US keyboard types an apostrophe on Dvorak, which shows the
    // new keymap is in use.
    EXPECT_EQ(live->characters(x11(kKeyQ), 0), "'");
    EXPECT_FALSE(live->refresh());

    ASSERT_TRUE(setxkbmap({"-layout", "us", "-variant", ""}));
    // Changing back must be noticed as well: refresh reports each change, not only the first.
    ASSERT_TRUE(testing::spinUntil([&] { return live->refresh(); }));
    EXPECT_EQ(live->characters(x11(kKeyQ), 0), "q");
}

}  // namespace
}  // namespace morvane
