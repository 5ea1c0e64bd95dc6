#include "PouchUI/Qt/Hotkey/X11Hotkey.h"

#include <gtest/gtest.h>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::spinFor;
using testing::spinUntil;
using testing::X11Client;

const std::vector<std::string> kStandardHeld{"Super_L", "Alt_L", "Control_L"};  // ⌃ ⌥ ⌘

class HotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.ok()) << "no X display";
        if (!X11Client::canType()) GTEST_SKIP() << "built without XTest";
        hotkey.action = [this] { ++presses; };
    }
    // Types a key and gives the X server and Qt time to deliver it.
    void type(const char* key, const std::vector<std::string>& held) {
        ASSERT_TRUE(client.typeKey(client.keycode(key), held));
        spinFor(80ms);
    }

    X11Client client;
    QtMainExecutor executor;
    Hotkey hotkey{executor};
    int presses = 0;
};

TEST_F(HotkeyTest, ThePressedKeyRunsTheActionAlsoWithCapsLockOrNumLockOn) {
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    EXPECT_EQ(hotkey.registered(), HotkeySpec::standard());
    type("v", kStandardHeld);
    EXPECT_EQ(presses, 1);

    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        type(lock, {});  // on
        type("v", kStandardHeld);
        type(lock, {});  // off again
    }
    EXPECT_EQ(presses, 3);

    // Other modifiers or another key do not reach the action.
    type("v", {"Control_L"});
    type("v", {"Super_L", "Alt_L", "Control_L", "Shift_L"});
    type("b", kStandardHeld);
    EXPECT_EQ(presses, 3);
}

TEST_F(HotkeyTest, TheActionRunsLaterOnTheMainQueueAndCanBeReplaced) {
    ASSERT_TRUE(hotkey.registerKey(*HotkeySpec::parse("cmd+shift+1")));
    std::vector<std::string> ran;
    hotkey.action = [&] { ran.push_back("first"); };
    type("1", {"Control_L", "Shift_L"});
    hotkey.action = [&] { ran.push_back("second"); };
    type("1", {"Control_L", "Shift_L"});
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST_F(HotkeyTest, AfterUnregisterAPressDoesNothing) {
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    hotkey.unregister();
    EXPECT_EQ(hotkey.registered(), std::nullopt);
    type("v", kStandardHeld);
    EXPECT_EQ(presses, 0);
    // Registering again works, also the same key twice.
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    type("v", kStandardHeld);
    EXPECT_EQ(presses, 1);
}

TEST_F(HotkeyTest, AKeyAnotherProgramHoldsIsRefusedAndLeavesNothingRegistered) {
    const HotkeySpec taken = *HotkeySpec::parse("ctrl+opt+cmd+x");
    ASSERT_TRUE(client.grabKey(client.keycode("x"), Hotkey::x11Modifiers(taken)));

    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    EXPECT_FALSE(hotkey.registerKey(taken));
    EXPECT_EQ(hotkey.registered(), std::nullopt);
    // The earlier key is not restored.
    type("v", kStandardHeld);
    EXPECT_EQ(presses, 0);

    // Only the variant the other program holds conflicts: Caps Lock alone
    // taken still refuses the whole key.
    const HotkeySpec capsTaken = *HotkeySpec::parse("cmd+opt+k");
    ASSERT_TRUE(client.grabKey(client.keycode("k"), Hotkey::x11Modifiers(capsTaken) | 2 /* Lock */));
    EXPECT_FALSE(hotkey.registerKey(capsTaken));
    // A free key is still granted afterwards.
    EXPECT_TRUE(hotkey.registerKey(*HotkeySpec::parse("cmd+opt+j")));
}

TEST(HotkeyModifiers, MapToTheLinuxKeys) {
    // ⌘ Ctrl (4), ⌥ Alt (Mod1, 8), ⌃ Super (Mod4, 64), ⇧ Shift (1).
    EXPECT_EQ(Hotkey::x11Modifiers(HotkeySpec::standard()), 4 | 8 | 64);
    EXPECT_EQ(Hotkey::x11Modifiers(*HotkeySpec::parse("shift+cmd+k")), 1 | 4);
}

}  // namespace
}  // namespace morvane
