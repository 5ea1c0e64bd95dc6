#include "PouchUI/Qt/Hotkey/X11Hotkey.h"

#include <gtest/gtest.h>

#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "tests/uiqt/X11Windows.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>

#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PouchUI/Qt/Keys/KeyAdapter.h"
#include "PouchUI/Qt/Keys/KeymapChanges.h"
#include "PouchUI/Qt/Keys/XcbXkb.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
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
    // Types a key; once the round trip is back, its press has reached the
    // grab and the action it posted has run (or never will).
    void type(const char* key, const std::vector<std::string>& held) {
        ASSERT_TRUE(client.typeKey(client.keycode(key), held));
        ASSERT_TRUE(testing::xRoundTrip());
    }
    // The modifiers `held` down, then `key` for `down`, then all up again.
    void hold(const std::vector<unsigned>& held, unsigned key, std::chrono::milliseconds down) {
        for (unsigned code : held) ASSERT_TRUE(client.key(code, true));
        ASSERT_TRUE(client.key(key, true));
        testing::spinFor(down);
        ASSERT_TRUE(client.key(key, false));
        for (auto it = held.rbegin(); it != held.rend(); ++it) ASSERT_TRUE(client.key(*it, false));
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

// Sets whether the server sends this program a held key's repeats as
// presses alone (true) or as release-and-press pairs; answers what it was.
bool detectableRepeats(bool on) {
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = native ? native->connection() : nullptr;
    if (!c) return false;
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto* before = xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0), nullptr);
    const bool was = before && (before->value & flag) != 0;
    std::free(before);
    std::free(xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, on ? flag : 0, 0, 0, 0), nullptr));
    return was;
}

// A key held down repeats: a person who holds the hot key a moment too
// long still runs it once, whichever way the server sends the repeats.
TEST_F(HotkeyTest, AHeldKeyRunsTheActionOnceForAllItsRepeats) {
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    std::vector<unsigned> held;
    for (const std::string& name : kStandardHeld) held.push_back(client.keycode(name.c_str()));
    const unsigned v = client.keycode("v");
    const bool toolkits = detectableRepeats(true);
    int expected = 0;
    for (const bool detectable : {true, false}) {
        SCOPED_TRACE(detectable ? "presses alone" : "release-and-press pairs");
        detectableRepeats(detectable);
        // Past the repeat's delay, through several repeats.
        ASSERT_NO_FATAL_FAILURE(hold(held, v, 1500ms));
        ASSERT_TRUE(testing::xRoundTrip());
        EXPECT_EQ(presses, ++expected);
        // A tap right after the hold runs it again.
        type("v", kStandardHeld);
        EXPECT_EQ(presses, ++expected);
    }
    detectableRepeats(toolkits);
}

// The hot key as a person taps it while its card, a window of the
// agent's own, has the keyboard: each tap toggles the card, however soon
// after the last, and a key held down toggles it once.
class HotkeyOverTheCard : public HotkeyTest {
protected:
    void SetUp() override {
        HotkeyTest::SetUp();
        if (IsSkipped()) return;
        card->setContentView(field);
        card->move(120, 120);
        hotkey.action = [this] {
            ++presses;
            if (card->isVisible()) card->hide();
            else card->showPanel();
        };
        for (const std::string& name : kStandardHeld) held.push_back(client.keycode(name.c_str()));
        v = client.keycode("v");
        ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    }
    // A tap of a person's length: the key down for `down`, the modifiers
    // around it, a person's quickest 30 ms after the last tap's release (a
    // program's release and press in one millisecond are, on a server that
    // sends repeats as release-and-press pairs, a repeat by its own rule).
    void tap(std::chrono::milliseconds down) {
        testing::spinFor(30ms);
        hold(held, v, down);
    }
    // The card shown and holding the keyboard, as the window manager gives
    // it (or, without one, as Qt takes it).
    bool cardHasTheKeyboard() {
        return spinUntil([this] {
            return card->isVisible() && testing::x11InputFocus() == static_cast<unsigned long>(card->winId());
        });
    }
    bool pressesReach(int count) { return spinUntil([&] { return presses == count; }); }

    std::unique_ptr<FloatingPanel> card = makeFloatingPanel(360, 200);
    QLineEdit* field = new QLineEdit;
    std::vector<unsigned> held;
    unsigned v = 0;
};

TEST_F(HotkeyOverTheCard, EveryTapTogglesTheCardHoweverSoonAfterTheLast) {
    // Open it; with the card holding the keyboard a short tap closes it,
    // and a tap right after the closing opens it again.
    tap(60ms);
    ASSERT_TRUE(pressesReach(1));
    ASSERT_TRUE(cardHasTheKeyboard());
    field->setFocus();
    for (const auto down : {20ms, 120ms, 40ms}) {
        SCOPED_TRACE(down.count());
        const int before = presses;
        tap(down);  // on the focused card: closes it
        ASSERT_TRUE(pressesReach(before + 1)) << "a tap on the card that holds the keyboard did nothing";
        EXPECT_FALSE(card->isVisible());
        const auto closed = std::chrono::steady_clock::now();
        tap(down);  // at once: opens it again
        ASSERT_TRUE(pressesReach(before + 2)) << "a tap right after the card closed did nothing";
        const auto opened = std::chrono::steady_clock::now();
        RecordProperty("reopenedAfterMs",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(opened - closed).count()));
        ASSERT_TRUE(cardHasTheKeyboard());
    }
    // Closed as Escape closes it, then the key again half a second later.
    card->hide();
    testing::spinFor(500ms);
    tap(30ms);
    ASSERT_TRUE(pressesReach(8));
    EXPECT_TRUE(cardHasTheKeyboard());
    EXPECT_EQ(field->text(), "") << "the hot key typed into the card";
}

TEST_F(HotkeyOverTheCard, AKeyHeldDownOverTheCardActsOnceAndTheNextTapActsAgain) {
    tap(50ms);
    ASSERT_TRUE(pressesReach(1));
    ASSERT_TRUE(cardHasTheKeyboard());
    field->setFocus();
    // Held past the repeat's delay, through several repeats, on the card
    // that has the keyboard: it closes once.
    ASSERT_NO_FATAL_FAILURE(hold(held, v, 1500ms));
    ASSERT_TRUE(testing::xRoundTrip());
    testing::spinFor(100ms);
    EXPECT_EQ(presses, 2);
    EXPECT_FALSE(card->isVisible());
    tap(40ms);
    EXPECT_TRUE(pressesReach(3));
    EXPECT_TRUE(cardHasTheKeyboard());
    EXPECT_EQ(field->text(), "");
}

// The agent's own connection lets go of the keyboard while the key is down
// (a menu of its own closing ends every keyboard grab of the program, the
// hot key's too): the release goes to the window in front, another
// program's, and never reaches the agent. The server says the key is up,
// and the next tap still acts.
TEST_F(HotkeyTest, AReleaseHeardElsewhereLeavesTheNextTapNew) {
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    std::vector<unsigned> held;
    for (const std::string& name : kStandardHeld) held.push_back(client.keycode(name.c_str()));
    const unsigned v = client.keycode("v");
    for (unsigned code : held) ASSERT_TRUE(client.key(code, true));
    ASSERT_TRUE(client.key(v, true));
    const bool pressed = spinUntil([&] { return presses == 1; });
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (native && native->connection()) {
        xcb_ungrab_keyboard(native->connection(), XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(native->connection(), xcb_get_input_focus(native->connection()), nullptr));
    }
    ASSERT_TRUE(client.key(v, false));
    for (auto it = held.rbegin(); it != held.rend(); ++it) ASSERT_TRUE(client.key(*it, false));
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(native && native->connection());
    ASSERT_TRUE(testing::xRoundTrip());
    // Past the look at the key's state.
    testing::spinFor(std::chrono::milliseconds(static_cast<int>(Hotkey::heldKeyCheck * 1000) * 3));
    type("v", kStandardHeld);
    EXPECT_TRUE(spinUntil([&] { return presses == 2; })) << "the tap after the lost release was taken for a repeat";
}

// Another program holds the key when the agent starts: refused, it stays
// asked for, and the next change of layout, once the other program let go,
// grabs it.
TEST_F(HotkeyTest, AKeyAnotherProgramHoldsIsRefusedAndLeavesNoGrab) {
    const HotkeySpec taken = *HotkeySpec::parse("ctrl+opt+cmd+x");
    ASSERT_TRUE(client.grabKey(client.keycode("x"), Hotkey::x11Modifiers(taken)));

    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    EXPECT_FALSE(hotkey.registerKey(taken));
    EXPECT_EQ(hotkey.registered(), taken) << "the key asked for stays";
    EXPECT_EQ(hotkey.grabbedKeycode(), 0);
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

// Another program holds the key when the agent starts, then quits, and
// the keymap never changes (one layout): the key is tried again now and
// then, grabbed once it is free, told as granted, and each tap acts.
TEST_F(HotkeyOverTheCard, AKeyRefusedAtTheStartIsGrabbedOnceItsHolderQuitsWithoutAChangeOfKeymap) {
    hotkey.unregister();
    std::vector<bool> changes;
    hotkey.grabChanged = [&](bool grabbed) { changes.push_back(grabbed); };
    auto other = std::make_unique<X11Client>();
    ASSERT_TRUE(other->grabKey(v, Hotkey::x11Modifiers(HotkeySpec::standard())));
    ASSERT_FALSE(hotkey.registerKey(HotkeySpec::standard()));
    // Tried again while the other program still holds it: still refused,
    // and nothing told.
    testing::spinFor(std::chrono::milliseconds(static_cast<int>(Hotkey::refusedRetry * 1000) + 500));
    EXPECT_EQ(hotkey.grabbedKeycode(), 0);
    EXPECT_EQ(changes, std::vector<bool>{});
    other.reset();  // the other program quits
    ASSERT_TRUE(spinUntil([&] { return hotkey.grabbedKeycode() == v; },
                          std::chrono::milliseconds(static_cast<int>(Hotkey::refusedRetry * 1000) * 4)))
        << "the key stayed refused after its holder quit";
    EXPECT_EQ(changes, std::vector<bool>{true});
    tap(60ms);
    ASSERT_TRUE(pressesReach(1));
    ASSERT_TRUE(cardHasTheKeyboard());
    tap(40ms);
    EXPECT_TRUE(pressesReach(2)) << "a tap on the card after the late grab";
    EXPECT_FALSE(card->isVisible());
}

// A tap's release and the next press that the server stamps with one time
// (a program's, sent together; a busy server does it to a person's too)
// are a release and a new press: the key was not down long enough to
// repeat. A key held past the repeat delay still acts once.
TEST_F(HotkeyOverTheCard, ATapsReleaseAndTheNextPressAtOneTimeAreTwoPresses) {
    // The times the server gave the key's events, as they reach the agent.
    struct KeyTimes final : QAbstractNativeEventFilter {
        KeyTimes() { qGuiApp->installNativeEventFilter(this); }
        ~KeyTimes() override { qGuiApp->removeNativeEventFilter(this); }
        bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
            if (type != "xcb_generic_event_t") return false;
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            const std::uint8_t kind = event->response_type & 0x7f;
            if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE) {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                if (key->detail == keycode) times.push_back({kind == XCB_KEY_PRESS, key->time});
            }
            return false;
        }
        unsigned keycode = 0;
        std::vector<std::pair<bool, std::uint32_t>> times;  // press?, time
    } seen;
    seen.keycode = v;
    // Tried until the server stamps a pair with one time (a pair sent at
    // the turn of a millisecond gets two).
    bool oneTime = false;
    for (int attempt = 0; attempt < 20 && !oneTime; ++attempt) {
        const int before = presses;
        seen.times.clear();
        for (unsigned code : held) ASSERT_TRUE(client.key(code, true));
        ASSERT_TRUE(client.key(v, true));
        testing::spinFor(50ms);
        // The release and the next press in one request stream, no round
        // trip between.
        ASSERT_TRUE(client.keyPair(v));
        testing::spinFor(50ms);
        ASSERT_TRUE(client.key(v, false));
        for (auto it = held.rbegin(); it != held.rend(); ++it) ASSERT_TRUE(client.key(*it, false));
        ASSERT_TRUE(testing::xRoundTrip());
        ASSERT_TRUE(spinUntil([&] { return seen.times.size() >= 4; }));
        oneTime = seen.times[1].second == seen.times[2].second;
        if (oneTime) EXPECT_TRUE(pressesReach(before + 2)) << "the second press was taken for a repeat";
        else ASSERT_TRUE(pressesReach(before + 2));
        testing::spinFor(30ms);
    }
    if (!oneTime) GTEST_SKIP() << "the server never stamped a release and a press with one time";
    EXPECT_EQ(field->text(), "");
    const int before = presses;
    // Held through its repeats right after: once.
    ASSERT_NO_FATAL_FAILURE(hold(held, v, 1500ms));
    ASSERT_TRUE(testing::xRoundTrip());
    testing::spinFor(100ms);
    EXPECT_EQ(presses, before + 1);
}

// setxkbmap on the test's display, as the person (or, under XWayland, the
// compositor following its keyboard) changes the layout; false when it
// did not run.
bool setxkbmap(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>("setxkbmap")};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execvp("setxkbmap", argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The display's layout and variant now ("us", ""), from setxkbmap -query.
std::pair<std::string, std::string> currentLayout() {
    std::pair<std::string, std::string> out{"us", ""};
    FILE* pipe = ::popen("setxkbmap -query 2>/dev/null", "r");
    if (!pipe) return out;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), line.size(), pipe)) {
        std::string text = line.data();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (text.starts_with("layout")) out.first = value;
        if (text.starts_with("variant")) out.second = value;
    }
    ::pclose(pipe);
    return out;
}

// Another layout moves the letters to other keys: the grab follows the
// key's symbol there, and back again.
TEST_F(HotkeyTest, AfterTheKeymapChangesTheGrabFollowsTheKeyToWhereItIsNow) {
    const auto before = currentLayout();
    struct Restore {
        std::pair<std::string, std::string> layout;
        ~Restore() { setxkbmap({"-layout", layout.first, "-variant", layout.second}); }
    } restore{before};
    if (!setxkbmap({"-layout", "us", "-variant", ""})) GTEST_SKIP() << "setxkbmap did not run";

    const unsigned qwertyV = X11Client().keycode("v");
    ASSERT_NE(qwertyV, 0u);
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    EXPECT_EQ(hotkey.grabbedKeycode(), qwertyV);

    ASSERT_TRUE(setxkbmap({"-layout", "us", "-variant", "dvorak"}));
    // A client connected after the change reads the new table.
    X11Client dvorak;
    const unsigned dvorakV = dvorak.keycode("v");
    ASSERT_NE(dvorakV, 0u);
    ASSERT_NE(dvorakV, qwertyV);
    ASSERT_TRUE(spinUntil([&] { return hotkey.grabbedKeycode() == dvorakV; }))
        << "the grab stayed on key " << int(hotkey.grabbedKeycode());
    ASSERT_TRUE(dvorak.typeKey(dvorakV, kStandardHeld));
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_EQ(presses, 1) << "V where dvorak has it";
    ASSERT_TRUE(dvorak.typeKey(qwertyV, kStandardHeld));  // dvorak's K
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_EQ(presses, 1) << "the key where V was";
    EXPECT_EQ(hotkey.registered(), HotkeySpec::standard());

    // A key registered now is looked up on the new table too.
    ASSERT_TRUE(hotkey.registerKey(*HotkeySpec::parse("cmd+shift+k")));
    EXPECT_EQ(hotkey.grabbedKeycode(), dvorak.keycode("k"));

    // Back to the first layout, with the standard key again.
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    ASSERT_TRUE(setxkbmap({"-layout", "us", "-variant", ""}));
    ASSERT_TRUE(spinUntil([&] { return hotkey.grabbedKeycode() == qwertyV; }));
    X11Client qwerty;
    ASSERT_TRUE(qwerty.typeKey(qwertyV, kStandardHeld));
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_EQ(presses, 2);
    ASSERT_TRUE(qwerty.typeKey(dvorakV, kStandardHeld));  // qwerty's period
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_EQ(presses, 2);
}

// The key presses that reach this program's connection on the root window,
// as a grab delivers them: a press the grab does not cover goes to the
// window in front and never shows here.
class RootPresses final : public QAbstractNativeEventFilter {
public:
    RootPresses() { qGuiApp->installNativeEventFilter(this); }
    ~RootPresses() override { qGuiApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
            keycodes.push_back(reinterpret_cast<const xcb_key_press_event_t*>(event)->detail);
        return false;
    }
    bool saw(unsigned keycode) const { return std::find(keycodes.begin(), keycodes.end(), keycode) != keycodes.end(); }
    std::vector<unsigned> keycodes;
};

// Layouts of two groups, and the group locked in, as a desktop's layout
// switch sets them (XWayland locks the group the compositor's keyboard is
// in); the first layout alone and group 1 again at the end.
class LayoutSwitchTest : public HotkeyTest {
protected:
    void SetUp() override {
        HotkeyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        before = currentLayout();
        if (!setxkbmap({"-layout", "us", "-variant", ""})) GTEST_SKIP() << "setxkbmap did not run";
    }
    void TearDown() override {
        if (before) {
            client.lockGroup(0);
            setxkbmap({"-layout", before->first, "-variant", before->second});
        }
    }
    // The key that types `letter` (alone, no modifier) in `group`, read
    // by the card's key adapter from the server's keymap now; 0 for none.
    static unsigned keyTyping(const std::string& letter, unsigned group) {
        auto adapter = KeyAdapter::forDisplay();
        if (!adapter) return 0;
        for (unsigned code = 8; code < 256; ++code)
            if (adapter->characters(code, group) == letter) return code;
        return 0;
    }
    // Waits until the agent's connection heard the next change of the
    // locked group and the hot key's look at it (queued before) ran.
    void waitForGroupChange(unsigned group) {
        int heard = 0;
        KeymapChanges* changes = KeymapChanges::shared();
        ASSERT_NE(changes, nullptr);
        const int id = changes->listen([&] { ++heard; }, KeymapChanges::andGroups);
        ASSERT_TRUE(client.lockGroup(group));
        const bool changed = spinUntil([&] { return heard > 0; });
        changes->stopListening(id);
        ASSERT_TRUE(changed) << "no notice of the group";
        bool after = false;
        executor.post([&] { after = true; });
        ASSERT_TRUE(spinUntil([&] { return after; }));
    }
    // Types the hot key on `pressed`, then on `marker` (a key the grab
    // holds), and waits until the marker's press arrived: a press of
    // `pressed` the grab held would have arrived before it.
    void typeThenMarker(unsigned pressed, unsigned marker) {
        ASSERT_TRUE(client.typeKey(pressed, kStandardHeld));
        ASSERT_TRUE(client.typeKey(marker, kStandardHeld));
        ASSERT_TRUE(spinUntil([&] { return seen.saw(marker); })) << "the grab did not hear key " << marker;
    }

    std::optional<std::pair<std::string, std::string>> before;
    RootPresses seen;
};

TEST_F(LayoutSwitchTest, ALayoutSwitchMovesTheGrabToTheKeyThatTypesTheLetterThere) {
    ASSERT_TRUE(setxkbmap({"-layout", "us,us", "-variant", ",dvorak"}));
    ASSERT_TRUE(client.lockGroup(0));
    const unsigned usV = keyTyping("v", 0), dvorakV = keyTyping("v", 1);
    ASSERT_NE(usV, 0u);
    ASSERT_NE(dvorakV, 0u);
    ASSERT_NE(usV, dvorakV);
    ASSERT_EQ(keyTyping("k", 1), usV) << "Dvorak types K where US has V";

    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    EXPECT_EQ(hotkey.grabbedKeycode(), usV);
    std::vector<bool> changes;
    hotkey.grabChanged = [&](bool grabbed) { changes.push_back(grabbed); };

    // Dvorak locked in: the key that types V now opens the card, the key
    // that types K there goes to the window in front.
    waitForGroupChange(1);
    EXPECT_EQ(hotkey.grabbedKeycode(), dvorakV);
    typeThenMarker(usV, dvorakV);
    EXPECT_FALSE(seen.saw(usV)) << "the key that types K reached the grab";
    EXPECT_TRUE(spinUntil([&] { return presses == 1; })) << presses;

    // Back to US: back on its V.
    seen.keycodes.clear();
    waitForGroupChange(0);
    EXPECT_EQ(hotkey.grabbedKeycode(), usV);
    typeThenMarker(dvorakV, usV);
    EXPECT_FALSE(seen.saw(dvorakV)) << "US's period reached the grab";
    EXPECT_TRUE(spinUntil([&] { return presses == 2; })) << presses;

    // A key registered while Dvorak is locked in is looked up there.
    waitForGroupChange(1);
    ASSERT_TRUE(hotkey.registerKey(*HotkeySpec::parse("cmd+shift+k")));
    EXPECT_EQ(hotkey.grabbedKeycode(), keyTyping("k", 1));
    EXPECT_EQ(changes, std::vector<bool>{}) << "the grab never went missing";
}

TEST_F(LayoutSwitchTest, ALayoutWithoutTheLetterLeavesTheGrabWhereItWas) {
    ASSERT_TRUE(setxkbmap({"-layout", "us,ru"}));
    ASSERT_TRUE(client.lockGroup(0));
    const unsigned usV = keyTyping("v", 0);
    ASSERT_NE(usV, 0u);
    ASSERT_EQ(keyTyping("v", 1), 0u) << "the Russian layout has no V";
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    ASSERT_EQ(hotkey.grabbedKeycode(), usV);

    waitForGroupChange(1);
    EXPECT_EQ(hotkey.grabbedKeycode(), usV);
    EXPECT_EQ(hotkey.registered(), HotkeySpec::standard());
    // Typing Cyrillic, the person's V key still opens the card.
    ASSERT_TRUE(client.typeKey(usV, kStandardHeld));
    EXPECT_TRUE(spinUntil([&] { return presses == 1; }));
}

// A grab the new layout's key refuses (another program holds it there) is
// told as lost, and told as back once a later switch frees it again.
TEST_F(LayoutSwitchTest, AGrabLostAtALayoutSwitchIsToldAndComesBackAtTheNext) {
    ASSERT_TRUE(setxkbmap({"-layout", "us,us", "-variant", ",dvorak"}));
    ASSERT_TRUE(client.lockGroup(0));
    const unsigned usV = keyTyping("v", 0), dvorakV = keyTyping("v", 1);
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    std::vector<bool> changes;
    hotkey.grabChanged = [&](bool grabbed) { changes.push_back(grabbed); };
    X11Client other;
    ASSERT_TRUE(other.grabKey(dvorakV, Hotkey::x11Modifiers(HotkeySpec::standard())));

    waitForGroupChange(1);
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_EQ(hotkey.grabbedKeycode(), 0);
    EXPECT_EQ(hotkey.registered(), HotkeySpec::standard()) << "the key asked for stays";

    waitForGroupChange(0);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_EQ(hotkey.grabbedKeycode(), usV);
    ASSERT_TRUE(client.typeKey(usV, kStandardHeld));
    EXPECT_TRUE(spinUntil([&] { return presses == 1; }));
}

// Another program holds the key when the agent starts, then quits: the
// key is grabbed at the next change, a layout switch either way or a new
// keymap loaded, and told as granted.
TEST_F(LayoutSwitchTest, AKeyRefusedAtTheStartIsGrabbedAtTheNextChangeOnceItsHolderQuit) {
    ASSERT_TRUE(setxkbmap({"-layout", "us,us", "-variant", ",dvorak"}));
    ASSERT_TRUE(client.lockGroup(0));
    const unsigned usV = keyTyping("v", 0), dvorakV = keyTyping("v", 1);
    ASSERT_NE(usV, dvorakV);
    const auto modifiers = Hotkey::x11Modifiers(HotkeySpec::standard());
    struct Case {
        const char* what;
        unsigned heldAt;    // where the other program holds the key at the start
        unsigned grabbedAt; // where the key is after the change
    };
    for (const Case& c : {Case{"a switch to the second layout", usV, dvorakV},
                          Case{"a switch back to the first", dvorakV, usV},
                          Case{"a new keymap", usV, 0}}) {
        SCOPED_TRACE(c.what);
        hotkey.unregister();
        std::vector<bool> changes;
        hotkey.grabChanged = [&](bool grabbed) { changes.push_back(grabbed); };
        auto other = std::make_unique<X11Client>();
        ASSERT_TRUE(other->grabKey(c.heldAt, modifiers));
        EXPECT_FALSE(hotkey.registerKey(HotkeySpec::standard()));
        EXPECT_EQ(hotkey.grabbedKeycode(), 0);
        other.reset();  // the other program quits
        unsigned expected = c.grabbedAt;
        if (c.grabbedAt == usV || c.grabbedAt == dvorakV) {
            waitForGroupChange(c.grabbedAt == dvorakV ? 1 : 0);
        } else {
            ASSERT_TRUE(setxkbmap({"-layout", "us", "-variant", ""}));
            expected = keyTyping("v", 0);
        }
        ASSERT_TRUE(spinUntil([&] { return hotkey.grabbedKeycode() == expected; }))
            << "no grab after the change: key " << int(hotkey.grabbedKeycode());
        EXPECT_EQ(changes, std::vector<bool>{true});
        const int before = presses;
        ASSERT_TRUE(client.typeKey(expected, kStandardHeld));
        EXPECT_TRUE(spinUntil([&] { return presses == before + 1; }));
    }
}

TEST(HotkeyModifiers, MapToTheLinuxKeys) {
    // ⌘ Ctrl (4), ⌥ Alt (Mod1, 8), ⌃ Super (Mod4, 64), ⇧ Shift (1).
    EXPECT_EQ(Hotkey::x11Modifiers(HotkeySpec::standard()), 4 | 8 | 64);
    EXPECT_EQ(Hotkey::x11Modifiers(*HotkeySpec::parse("shift+cmd+k")), 1 | 4);
}

}  // namespace
}  // namespace morvane
