#include "PouchUI/Core/Hotkey/SessionHotkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

using B = HotkeyBackend;

TEST(SessionHotkey, TheSessionAndWhatAnswersOnTheBusChooseTheOrder) {
    struct Case {
        const char* name;
        Wire::Environment environment;
        std::set<B> answering;
        std::vector<B> order;
        std::set<B> asked;
    };
    const std::vector<Case> cases = {
        {"KDE on Wayland", {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
         {B::kdeShortcuts, B::portal}, {B::kdeShortcuts, B::x11}, {B::kdeShortcuts}},
        {"KDE on X11 keeps the desktop's own shortcuts", {{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
         {B::kdeShortcuts}, {B::kdeShortcuts, B::x11}, {B::kdeShortcuts}},
        {"KDE without its service on Wayland tries the portal",
         {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, {B::portal}, {B::portal, B::x11},
         {B::kdeShortcuts, B::portal}},
        {"GNOME on Wayland with the portal", {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
         {B::portal, B::kdeShortcuts}, {B::portal, B::x11}, {B::portal}},
        {"GNOME on Wayland without it", {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, {},
         {B::x11}, {B::portal}},
        {"sway: no session type, a Wayland display", {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "sway"}},
         {}, {B::x11}, {B::portal}},
        {"an X11 session never asks the portal", {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         {B::portal}, {B::x11}, {}},
        {"the desktop named in any case, among others",
         {{"XDG_SESSION_TYPE", "Wayland"}, {"XDG_CURRENT_DESKTOP", "plasma:kde"}}, {B::kdeShortcuts},
         {B::kdeShortcuts, B::x11}, {B::kdeShortcuts}},
        {"a name that only holds KDE is not KDE", {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDEish"}},
         {B::kdeShortcuts}, {B::x11}, {B::portal}},
        {"nothing set", {}, {B::kdeShortcuts, B::portal}, {B::x11}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<B> asked;
        const auto order = hotkeyBackends(HotkeySession::of(c.environment), [&](B backend) {
            asked.insert(backend);
            return c.answering.contains(backend);
        });
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(SessionHotkey, KWinNamesTheFrontProgramOnlyOnAKdeWaylandSessionAndIsAskedOnlyThere) {
    struct Case {
        const char* name;
        HotkeySession session;
        bool kwinAnswers;
        bool fromKWin;
        bool asked;
    };
    const Case cases[] = {
        {"KDE on Wayland, KWin answers", {.wayland = true, .kde = true}, true, true, true},
        {"KDE on Wayland, KWin silent", {.wayland = true, .kde = true}, false, false, true},
        {"KDE on X11: X11 names it", {.wayland = false, .kde = true}, true, false, false},
        {"another Wayland desktop", {.wayland = true, .kde = false}, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        EXPECT_EQ(frontProgramFromKWin(c.session,
                                       [&] {
                                           asked = true;
                                           return c.kwinAnswers;
                                       }),
                  c.fromKWin);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(SessionHotkey, KdeShortcutKeysCarryQtsModifierBits) {
    const auto key = [](const char* text) { return kdeShortcutKey(*HotkeySpec::parse(text)); };
    EXPECT_EQ(kdeShortcutKey(HotkeySpec::standard()), 0x04000000 | 0x08000000 | 0x10000000 | 'V');
    EXPECT_EQ(key("ctrl+shift+k"), 0x10000000 | 0x02000000 | 'K');
    EXPECT_EQ(key("cmd+7"), 0x04000000 | '7');
    HotkeySpec odd = HotkeySpec::standard();
    odd.key = "é";
    EXPECT_EQ(kdeShortcutKey(odd), 0);

    // The portal's form of the same keys.
    EXPECT_EQ(portalTrigger(HotkeySpec::standard()), "CTRL+ALT+LOGO+v");
    EXPECT_EQ(portalTrigger(*HotkeySpec::parse("ctrl+shift+k")), "SHIFT+LOGO+k");
    EXPECT_EQ(portalTrigger(*HotkeySpec::parse("cmd+7")), "CTRL+7");
    EXPECT_EQ(portalTrigger(odd), "");
}

// Answer holder that answers as told and keeps what it was asked.
struct FakeHolder final : HotkeyHolder {
    FakeHolder(std::string name, std::vector<std::string>& log, Answer answer)
        : name(std::move(name)), log(log), answer(answer) {}
    Answer hold(const HotkeySpec& spec, std::function<void(bool)> later) override {
        log.push_back(name + " hold " + spec.text());
        pending = std::move(later);
        return answer;
    }
    void release() override {
        log.push_back(name + " release");
        pending = nullptr;
    }
    // Gives the later answer, as the main loop would.
    void answerNow(bool yes) {
        auto later = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(later) << name << " has no answer to give";
        later(yes);
    }
    std::string name;
    std::vector<std::string>& log;
    Answer answer;
    std::function<void(bool)> pending;
};

struct Rig {
    explicit Rig(bool wayland, HotkeyHolder::Answer kde, HotkeyHolder::Answer portal, HotkeyHolder::Answer x11)
        : kdeHolder("kde", log, kde), portalHolder("portal", log, portal), x11Holder("x11", log, x11),
          hotkey(HotkeySession{wayland, false},
                 {{B::kdeShortcuts, &kdeHolder}, {B::portal, &portalHolder}, {B::x11, &x11Holder}},
                 [this](const HotkeySpec& spec) { told.push_back(spec.text()); }) {}
    std::vector<std::string> log;
    std::vector<std::string> told;
    FakeHolder kdeHolder, portalHolder, x11Holder;
    SessionHotkey hotkey;
};

using Answer = HotkeyHolder::Answer;
const HotkeySpec& standard() { return HotkeySpec::standard(); }

TEST(SessionHotkey, TheFirstHolderThatTakesTheKeyHoldsItAndTheGrabAloneOnWaylandIsToldOnce) {
    {
        Rig rig(true, Answer::held, Answer::held, Answer::held);
        EXPECT_TRUE(rig.hotkey.registerKey(standard()));
        EXPECT_EQ(rig.hotkey.held(), B::kdeShortcuts);
        EXPECT_EQ(rig.log, std::vector<std::string>{"kde hold ctrl+opt+cmd+v"});
        EXPECT_TRUE(rig.told.empty());
    }
    {
        Rig rig(true, Answer::refused, Answer::refused, Answer::held);
        EXPECT_TRUE(rig.hotkey.registerKey(standard()));
        EXPECT_EQ(rig.hotkey.held(), B::x11);
        EXPECT_EQ(rig.told, std::vector<std::string>{"ctrl+opt+cmd+v"});
        // Answer new key, and the same key again: still told only once.
        EXPECT_TRUE(rig.hotkey.registerKey(*HotkeySpec::parse("ctrl+shift+k")));
        EXPECT_TRUE(rig.hotkey.registerKey(standard()));
        EXPECT_EQ(rig.told.size(), 1u);
        const auto at = [&](const std::string& entry) { return std::find(rig.log.begin(), rig.log.end(), entry); };
        EXPECT_LT(at("x11 release"), at("kde hold ctrl+shift+k")) << "the old key is let go first";
    }
    {
        // On X11 the grab reaches the agent from every window.
        Rig rig(false, Answer::refused, Answer::refused, Answer::held);
        EXPECT_TRUE(rig.hotkey.registerKey(standard()));
        EXPECT_TRUE(rig.told.empty());
    }
    {
        // Nothing holds it: the caller reports that, nobody is told twice.
        Rig rig(true, Answer::refused, Answer::refused, Answer::refused);
        EXPECT_FALSE(rig.hotkey.registerKey(standard()));
        EXPECT_EQ(rig.hotkey.held(), std::nullopt);
        EXPECT_TRUE(rig.told.empty());
    }
}

TEST(SessionHotkey, AnAnswerThatComesLaterMovesTheKeyOrLeavesItWithTheGrab) {
    {
        Rig rig(true, Answer::refused, Answer::later, Answer::held);
        EXPECT_TRUE(rig.hotkey.registerKey(standard()));
        EXPECT_EQ(rig.hotkey.held(), B::x11) << "the grab holds it meanwhile";
        EXPECT_TRUE(rig.hotkey.awaiting());
        EXPECT_TRUE(rig.told.empty()) << "not before the portal has answered";
        rig.portalHolder.answerNow(true);
        EXPECT_EQ(rig.hotkey.held(), B::portal);
        EXPECT_EQ(rig.log.back(), "x11 release") << "one press must not reach the agent twice";
        EXPECT_TRUE(rig.told.empty());
    }
    {
        Rig rig(true, Answer::refused, Answer::later, Answer::held);
        rig.hotkey.registerKey(standard());
        rig.portalHolder.answerNow(false);
        EXPECT_EQ(rig.hotkey.held(), B::x11);
        EXPECT_FALSE(rig.hotkey.awaiting());
        EXPECT_EQ(rig.told.size(), 1u);
    }
    {
        // The grab refused, the portal binds: the key works after all.
        Rig rig(true, Answer::refused, Answer::later, Answer::refused);
        EXPECT_FALSE(rig.hotkey.registerKey(standard()));
        rig.portalHolder.answerNow(true);
        EXPECT_EQ(rig.hotkey.held(), B::portal);
    }
}

TEST(SessionHotkey, AnAnswerForAKeyReplacedOrDroppedSinceChangesNothing) {
    Rig rig(true, Answer::refused, Answer::later, Answer::held);
    rig.hotkey.registerKey(standard());
    auto oldAnswer = rig.portalHolder.pending;
    rig.hotkey.registerKey(*HotkeySpec::parse("ctrl+shift+k"));
    rig.log.clear();
    oldAnswer(true);
    EXPECT_EQ(rig.hotkey.held(), B::x11) << "the old key's answer changes nothing";
    EXPECT_TRUE(rig.log.empty()) << "the request for the new key is left to run";
    EXPECT_TRUE(rig.hotkey.awaiting());
    rig.portalHolder.answerNow(true);
    EXPECT_EQ(rig.hotkey.held(), B::portal) << "the new key's own answer still counts";

    rig.hotkey.unregister();
    EXPECT_EQ(rig.hotkey.held(), std::nullopt);
    EXPECT_FALSE(rig.hotkey.awaiting());
    rig.hotkey.registerKey(standard());
    rig.hotkey.unregister();
    EXPECT_EQ(rig.portalHolder.pending, nullptr) << "the awaited answer is dropped with the key";
}

TEST(SessionHotkey, ANoGoesOnDownTheOrderAndALaterAnswerNeverTellsBeforeItComes) {
    // Two services that both answer later: the second is asked once the
    // first said no, while the grab holds the key all along.
    Rig rig(true, Answer::later, Answer::later, Answer::held);
    EXPECT_TRUE(rig.hotkey.registerKey(standard()));
    EXPECT_EQ(rig.hotkey.held(), B::x11);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"kde hold ctrl+opt+cmd+v", "portal hold ctrl+opt+cmd+v",
                                                 "portal release", "x11 hold ctrl+opt+cmd+v"}));
    rig.kdeHolder.answerNow(false);
    EXPECT_EQ(rig.log.back(), "portal hold ctrl+opt+cmd+v");
    EXPECT_TRUE(rig.hotkey.awaiting());
    EXPECT_TRUE(rig.told.empty()) << "the portal has not answered yet";
    rig.portalHolder.answerNow(false);
    EXPECT_EQ(rig.hotkey.held(), B::x11);
    EXPECT_EQ(rig.told.size(), 1u);
}

TEST(SessionHotkey, AKeyHeldThroughALaterAnswerAndLostFallsBackToTheGrabAndTellsOnce) {
    Rig rig(true, Answer::refused, Answer::later, Answer::held);
    rig.hotkey.registerKey(standard());
    auto portal = rig.portalHolder.pending;
    rig.portalHolder.answerNow(true);
    ASSERT_EQ(rig.hotkey.held(), B::portal);
    rig.log.clear();
    portal(false);  // the desktop closed the session
    EXPECT_EQ(rig.hotkey.held(), B::x11);
    EXPECT_EQ(rig.log, std::vector<std::string>{"x11 hold ctrl+opt+cmd+v"});
    EXPECT_EQ(rig.told, std::vector<std::string>{"ctrl+opt+cmd+v"});

    // Bound again with a new key, and lost again: told only the once.
    rig.hotkey.registerKey(standard());
    portal = rig.portalHolder.pending;
    rig.portalHolder.answerNow(true);
    portal(false);
    EXPECT_EQ(rig.hotkey.held(), B::x11);
    EXPECT_EQ(rig.told.size(), 1u);
    // Answer loss reported for a key given up since changes nothing.
    rig.hotkey.unregister();
    portal(false);
    EXPECT_EQ(rig.hotkey.held(), std::nullopt);
}

TEST(SessionHotkey, AGrabLostAtALayoutChangeIsToldAndHoldsTheKeyAgainWhenItComesBack) {
    Rig rig(false, Answer::refused, Answer::refused, Answer::held);
    std::vector<bool> changes;
    rig.hotkey.changed = [&](const HotkeyChange& change) { changes.push_back(change.held); };
    ASSERT_TRUE(rig.hotkey.registerKey(standard()));
    EXPECT_TRUE(changes.empty()) << "registerKey answers for itself";
    auto grab = rig.x11Holder.pending;
    ASSERT_TRUE(grab);

    grab(false);  // the new layout's key is another program's
    EXPECT_EQ(rig.hotkey.held(), std::nullopt);
    grab(true);  // a later layout frees it
    EXPECT_EQ(rig.hotkey.held(), B::x11);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));

    // Lost again, then another key: the grab still trying for the old one
    // is let go before the new key is asked for.
    grab(false);
    rig.log.clear();
    ASSERT_TRUE(rig.hotkey.registerKey(*HotkeySpec::parse("ctrl+shift+k")));
    EXPECT_EQ(rig.log, (std::vector<std::string>{"kde release", "portal release", "x11 release",
                                                 "kde hold ctrl+shift+k", "portal hold ctrl+shift+k",
                                                 "x11 hold ctrl+shift+k"}));
    grab(true);  // an answer about the old key
    grab(false);
    EXPECT_EQ(rig.hotkey.held(), B::x11);
    EXPECT_EQ(changes.size(), 3u);

    // A service's later yes moves the key and is told too.
    Rig later(true, Answer::refused, Answer::later, Answer::held);
    std::vector<bool> moved;
    later.hotkey.changed = [&](const HotkeyChange& change) { moved.push_back(change.held); };
    later.hotkey.registerKey(standard());
    later.portalHolder.answerNow(true);
    EXPECT_EQ(later.hotkey.held(), B::portal);
    EXPECT_EQ(moved, std::vector<bool>{true});
}

// A key another program held when the agent started: the grab refused it
// but keeps trying, and its later yes holds the key, also while an earlier
// holder's answer is awaited (that holder's yes then moves the key over);
// where an earlier holder has the key, the grab lets go at once, so the
// session's view and the X server's agree.
TEST(SessionHotkey, AKeyRefusedAtTheStartIsHeldWhenTheGrabGetsItLater) {
    {
        Rig rig(false, Answer::refused, Answer::refused, Answer::refused);
        std::vector<HotkeyChange> changes;
        rig.hotkey.changed = [&](const HotkeyChange& change) { changes.push_back(change); };
        EXPECT_FALSE(rig.hotkey.registerKey(standard()));
        auto grab = rig.x11Holder.pending;
        ASSERT_TRUE(grab) << "the refused grab still hears of the key";
        grab(true);  // the other program quit, and the layout changed
        EXPECT_EQ(rig.hotkey.held(), B::x11);
        EXPECT_EQ(changes, (std::vector<HotkeyChange>{{true, std::nullopt}}));
        grab(false);
        EXPECT_EQ(changes.back(), (HotkeyChange{false, HotkeyLoss::takenByAnother}));
        // Dropped with the key: the grab still trying is let go.
        rig.log.clear();
        rig.hotkey.unregister();
        EXPECT_EQ(rig.log, (std::vector<std::string>{"kde release", "portal release", "x11 release"}));
    }
    {
        // Lost while the portal's answer is awaited, and back: held again.
        Rig rig(true, Answer::refused, Answer::later, Answer::held);
        std::vector<bool> changes;
        rig.hotkey.changed = [&](const HotkeyChange& change) { changes.push_back(change.held); };
        rig.hotkey.registerKey(standard());
        ASSERT_TRUE(rig.hotkey.awaiting());
        auto grab = rig.x11Holder.pending;
        grab(false);
        EXPECT_EQ(rig.hotkey.held(), std::nullopt);
        grab(true);
        EXPECT_EQ(rig.hotkey.held(), B::x11) << "the grab is taken, and the session says so";
        EXPECT_EQ(changes, (std::vector<bool>{false, true}));
        rig.log.clear();
        rig.portalHolder.answerNow(true);
        EXPECT_EQ(rig.hotkey.held(), B::portal);
        EXPECT_EQ(rig.log, std::vector<std::string>{"x11 release"}) << "one press must not reach the agent twice";
    }
    {
        // An earlier holder has the key: the grab that gets it lets go.
        Rig rig(true, Answer::refused, Answer::later, Answer::refused);
        rig.hotkey.registerKey(standard());
        auto grab = rig.x11Holder.pending;
        rig.portalHolder.answerNow(true);
        ASSERT_EQ(rig.hotkey.held(), B::portal);
        rig.log.clear();
        grab(true);
        EXPECT_EQ(rig.hotkey.held(), B::portal);
        EXPECT_EQ(rig.log, std::vector<std::string>{"x11 release"});
    }
    {
        // The first holder refused at once and gets the key later, while
        // the answer of one after it is awaited: it holds the key, that
        // answer is given up, and asked again once the first loses it.
        Rig rig(true, Answer::refused, Answer::later, Answer::held);
        std::vector<bool> changes;
        rig.hotkey.changed = [&](const HotkeyChange& change) { changes.push_back(change.held); };
        rig.hotkey.registerKey(standard());
        ASSERT_TRUE(rig.hotkey.awaiting());
        auto kde = rig.kdeHolder.pending;
        rig.log.clear();
        kde(true);
        EXPECT_EQ(rig.hotkey.held(), B::kdeShortcuts);
        EXPECT_FALSE(rig.hotkey.awaiting());
        EXPECT_EQ(rig.log, (std::vector<std::string>{"x11 release", "portal release"}));
        EXPECT_FALSE(rig.portalHolder.pending) << "the portal's later yes would take the key from KDE's";
        rig.log.clear();
        kde(false);
        EXPECT_EQ(rig.log, (std::vector<std::string>{"portal hold ctrl+opt+cmd+v", "x11 hold ctrl+opt+cmd+v"}));
        EXPECT_EQ(rig.hotkey.held(), B::x11);
        rig.portalHolder.answerNow(true);
        EXPECT_EQ(rig.hotkey.held(), B::portal);
        EXPECT_EQ(changes, (std::vector<bool>{true, true, true}));
    }
}

}  // namespace
}  // namespace morvane
