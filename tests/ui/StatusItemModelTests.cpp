// The tray icon's state on a hand-driven clock: the priority of the
// passing states over the resting one, the countdown ending with time, a
// clipboard change or a clear, the reduced-motion steps, a clipboard time
// of no length, needsYou, warnings and problems, labels and the menus.

#include <gtest/gtest.h>

#include <chrono>

#include "PouchUI/Core/Status/StatusItemModel.h"

namespace morvane {
namespace {

using std::chrono::hours;

// Steers StatusItemModel through a Clock whose fields the tests set by hand, so no test waits for
// real time. update() hands over the pouch and its items, which decide the resting glyph;
// copied(), setDropHover() and playTucked() lay passing states over it. current() works from the
// clock's values at the moment it is asked, and tick() answers whether the icon's timer still has
// work. The menu, line-wrapping and key-name functions stand apart from the model and are checked
// on their own.
Date at(std::int64_t s) { return Date(Seconds(s)); }

// The model reads these fields through closures that point back at this object, so the Clock has
// to outlive the model and stay where it is. The tests declare it first for that reason, and a
// field changed later counts from the model's next question.
struct Clock {
    // Seconds that drive the tuck-in and the countdown. It starts away from zero, so what counts
    // is the time elapsed and not the reading itself.
    double media = 100;
    // The clipboard's change count. Its value means nothing; a countdown ends once it differs from
    // the count at the time of the copy.
    std::uint64_t changes = 7;
    bool reduceMotion = false;
    // The calendar time, kept apart from media because expiry is a date while the animations run
    // on elapsed seconds. The tests here leave it alone.
    Date wall = at(1'800'000'000);

    StatusItemModel make() {
        return StatusItemModel({[this] { return media; }, [this] { return changes; }, [this] { return reduceMotion; },
                                [this] { return wall; }});
    }
};

// The base the other states are made from: there is a pouch and it is open. Tests change one field
// at a time, so a different glyph can be put down to that field.
PouchState openPouch() {
    PouchState s;
    s.exists = true;
    s.locked = false;
    return s;
}

// A single item is enough to make the pouch not empty. Without an expiry date it gives no reason
// for attention.
std::vector<ItemHead> oneItem(std::optional<Date> expires = std::nullopt) {
    ItemHead item;
    item.id = "a";
    item.title = "GitHub token";
    item.expiresAt = expires;
    return {item};
}

// Rows that combine several conditions settle the order: secure input wins over locked and empty
// together, and locked wins over empty. Expiry is strict, so an item that expires exactly now
// still counts as good.
TEST(StatusItemModelTest, RestingStateNeedsYouBeforeLockedBeforeEmpty) {
    const Date now = at(1'800'000'000);
    PouchState locked = openPouch();
    locked.locked = true;
    PouchState secure = openPouch();
    secure.secureInputApp = "Terminal";
    PouchState failed = openPouch();
    failed.sync.status = SyncState::Status::failed;
    PouchState offline = openPouch();
    offline.sync.status = SyncState::Status::offline;
    PouchState lockedSecure = secure;
    lockedSecure.locked = true;

    struct Case {
        const char* what;
        PouchState state;
        std::vector<ItemHead> items;
        GlyphState expected;
    };
    const Case cases[] = {
        {"plain", openPouch(), oneItem(), GlyphState::plain()},
        {"empty", openPouch(), {}, GlyphState::empty()},
        {"locked", locked, oneItem(), GlyphState::locked()},
        {"locked and empty", locked, {}, GlyphState::locked()},
        {"secure input, even locked and empty", lockedSecure, {}, GlyphState::attention()},
        {"failed sync", failed, oneItem(), GlyphState::attention()},
        {"offline is no problem", offline, oneItem(), GlyphState::plain()},
        {"an expired item", openPouch(), oneItem(now - hours(1)), GlyphState::attention()},
        {"expiring later", openPouch(), oneItem(now + hours(1)), GlyphState::plain()},
        {"expiring this second is not yet expired", openPouch(), oneItem(now), GlyphState::plain()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusItemModel::resting(c.state, c.items, now), c.expected) << c.what;
        // needsYou and the attention glyph are two answers to one question and must agree in both
        // directions, which is why the expected value comes from the glyph.
        EXPECT_EQ(StatusItemModel::needsYou(c.state, c.items, now), c.expected == GlyphState::attention()) << c.what;
    }
}

// Puts the passing states on top of each other from the lowest up, then takes them away again.
// What lies below is only covered and not lost.
TEST(StatusItemModelTest, TuckInOverDropOverCountdownOverRest) {
    Clock clock;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    EXPECT_EQ(model.current(), GlyphState::plain());
    EXPECT_FALSE(model.animating());

    EXPECT_TRUE(model.copied(30));
    EXPECT_EQ(model.current(), GlyphState::clipboard(1));
    model.setDropHover(true);
    EXPECT_EQ(model.current(), GlyphState::dropTarget());
    EXPECT_TRUE(model.playTucked());
    // Half of the tuck-in's 0.52 s, hence the value 0.5 below. The sums are in floating point, so
    // it is compared with a tolerance.
    clock.media += 0.26;
    EXPECT_EQ(model.current().kind, GlyphState::Kind::tucking);
    EXPECT_NEAR(model.current().value, 0.5, 1e-9);
    EXPECT_TRUE(model.tick());

    // The tuck-in ends at 0.52 s and gives way to what lies below.
    clock.media += 0.26;
    EXPECT_EQ(model.current(), GlyphState::dropTarget());
    model.tick();
    model.setDropHover(false);
    const GlyphState ring = model.current();
    EXPECT_EQ(ring.kind, GlyphState::Kind::clipboard);
    // The countdown went on under the two states above it: 0.52 of its 30 s are gone, which leaves
    // about 0.983 and not a full ring.
    EXPECT_NEAR(ring.value, 1 - 0.52 / 30, 1e-9);
}

TEST(StatusItemModelTest, TheCountdownFallsToZeroThenStops) {
    Clock clock;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    model.copied(30);
    for (int s = 0; s < 30; s += 5) {
        // Set from the start each time instead of added up, so rounding errors don't pile up. At 5
        // s the ring stands at 25/30, at 25 s at 5/30.
        clock.media = 100 + s;
        EXPECT_TRUE(model.tick());
        EXPECT_NEAR(model.current().value, 1 - s / 30.0, 1e-9) << s;
    }
    clock.media = 130;
    // Asked before tick(), so the ring ends by the clock itself and doesn't depend on the timer
    // having run.
    EXPECT_EQ(model.current(), GlyphState::plain()) << "no ring at zero";
    EXPECT_FALSE(model.tick()) << "the timer may stop";
    EXPECT_FALSE(model.animating());
}

TEST(StatusItemModelTest, AnotherCopyOrAClearEndsTheRingAtOnce) {
    Clock clock;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    model.copied(30);
    clock.media += 3;
    clock.changes += 1;  // something else was copied
    EXPECT_EQ(model.current(), GlyphState::plain());
    // 27 s were left, yet the timer may stop at once, because the value that was to be cleared is
    // no longer on the clipboard.
    EXPECT_FALSE(model.tick());

    model.copied(30);
    EXPECT_EQ(model.current().kind, GlyphState::Kind::clipboard) << "a new copy counts from the new change count";
    // The change count is not touched here, so a clear must end the ring by itself, without a
    // change of the clipboard being seen.
    model.clipboardCleared();
    EXPECT_EQ(model.current(), GlyphState::plain());
    EXPECT_FALSE(model.animating());
}

TEST(StatusItemModelTest, AClipboardTimeOfNoLengthStartsNoCountdown) {
    Clock clock;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    // Zero and a negative time are treated alike: copied() answers false, and neither a ring nor a
    // timer starts.
    for (const double seconds : {0.0, -5.0}) {
        EXPECT_FALSE(model.copied(seconds)) << seconds;
        EXPECT_EQ(model.current(), GlyphState::plain()) << seconds;
        EXPECT_FALSE(model.tick());
    }
    // It also ends a countdown that was running.
    model.copied(30);
    model.copied(0);
    EXPECT_EQ(model.current(), GlyphState::plain());
}

TEST(StatusItemModelTest, ReducedMotionStepsTheRingInFiveSecondsAndSkipsTheTuckIn) {
    Clock clock;
    clock.reduceMotion = true;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    // The answer false says that no animation began, so the icon goes on showing its resting state
    // and asks for no timer.
    EXPECT_FALSE(model.playTucked());
    EXPECT_EQ(model.current(), GlyphState::plain());
    EXPECT_FALSE(model.animating());

    model.copied(30);
    struct Step {
        double elapsed, shown;
    };
    // The time left is rounded up to the next five seconds. After 4.9 s, 25.1 are left and show as
    // 30; after 5.1 s, 24.9 show as 25; exactly 20 stay 20; and at 29.9 s the last tenth still
    // shows as 5, so the ring doesn't look empty before its end.
    const Step steps[] = {{0, 1}, {4.9, 1}, {5.1, 25.0 / 30}, {10, 20.0 / 30}, {29.9, 5.0 / 30}};
    for (const Step& s : steps) {
        clock.media = 100 + s.elapsed;
        EXPECT_NEAR(model.current().value, s.shown, 1e-9) << s.elapsed;
    }
}

TEST(StatusItemModelTest, AWarningHoldsAttentionAndHeadsTheMenu) {
    Clock clock;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    // Unlike a failed sync, a warning is not part of the pouch's state, so the next update, which
    // reports a pouch in good order, must not take it away.
    model.showWarning({"Sync stopped", "Look in Settings."});
    EXPECT_EQ(model.base(), GlyphState::attention());
    model.update(openPouch(), oneItem());
    EXPECT_EQ(model.current(), GlyphState::attention()) << "an update does not clear it";
    EXPECT_EQ(model.spoken(Language::en), "Morvane, needs you");

    const auto menu = model.menu(Language::en, HotkeySpec::standard());
    // Three rows are read below. The rest of the menu is checked in full elsewhere.
    ASSERT_GE(menu.size(), 3u);
    EXPECT_EQ(menu[0].title, "Sync stopped");
    EXPECT_EQ(menu[0].subtitle, "Look in Settings.");
    // The heading is there to be read and not chosen; the usual menu follows it after a separator.
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].action, StatusMenuAction::tuckIn);
}

TEST(StatusItemModelTest, AProblemHoldsUntilClearedThenTheNextUpdateCounts) {
    Clock clock;
    StatusItemModel model = clock.make();
    // Shown before the model has had any update, so a problem doesn't need a pouch state to be
    // told.
    model.showProblem("The keyring is locked.");
    EXPECT_EQ(model.tooltip(Language::en), "The keyring is locked.");
    // This pouch would rest on the empty glyph. The problem outranks it, in the icon and in the
    // menu.
    model.update(openPouch(), {});
    EXPECT_EQ(model.current(), GlyphState::attention());
    EXPECT_EQ(model.menu(Language::en, HotkeySpec::standard()),
              statusProblemMenu(Language::en, "The keyring is locked."));

    model.clearProblem();
    // The problem's own words go at once, but the state under them stays until the next update, so
    // the tooltip falls back to the general one for attention.
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, needs you");
    EXPECT_EQ(model.current(), GlyphState::attention()) << "clearing alone changes nothing";
    model.update(openPouch(), {});
    EXPECT_EQ(model.current(), GlyphState::empty());
    EXPECT_EQ(model.spoken(Language::en), "Morvane, empty");
    EXPECT_EQ(model.spoken(Language::ko), "모르베인, 비어 있음");
}

// What is wrong, and what to do, in lines no wider than the menu's text
// width: broken at spaces, a word wider than the line alone and whole, a
// line break kept. Measured here in characters.
TEST(StatusItemModelTest, MenuTextsWrapAtSpacesToTheirWidth) {
    // Counts bytes, which for the English cases is the same as characters. In UTF-8 a Korean
    // syllable takes three, so the width of 30 further down holds at most ten of them.
    const LineMeasure chars = [](std::string_view text) { return static_cast<double>(text.size()); };
    struct Case {
        const char* name;
        std::string text;
        double width;
        std::vector<std::string> lines;
    };
    // In the sentence case "answering, so" has 13 characters, and " Morvane" would make 21, one
    // over the width, so the line breaks there. A line of exactly the width still fits. Runs of
    // spaces shrink to one, and those at either end go.
    const std::vector<Case> cases = {
        {"fits", "No keyring", 20, {"No keyring"}},
        {"empty", "", 20, {}},
        {"at spaces", "The keyring isn't answering, so Morvane can't reach its keys.", 20,
         {"The keyring isn't", "answering, so", "Morvane can't reach", "its keys."}},
        {"exactly the width", "abcde fghij", 5, {"abcde", "fghij"}},
        {"a long word alone", "see ~/.local/share/Morvane/Pouch now", 10, {"see", "~/.local/share/Morvane/Pouch", "now"}},
        {"runs of spaces", "  a   b  ", 3, {"a b"}},
        {"line breaks", "first line\nsecond", 40, {"first line", "second"}},
    };
    for (const auto& c : cases) EXPECT_EQ(statusMenuLines(c.text, c.width, chars), c.lines) << c.name;
    // Korean breaks at its spaces too; a line is measured whole.
    const std::string ko = "키링이 응답하지 않아 모르베인이 키에 접근할 수 없습니다.";
    const auto lines = statusMenuLines(ko, 30, chars);
    // Makes sure the text was really broken, or the checks on its lines would say little.
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 30u) << line;
        joined += (joined.empty() ? "" : " ") + line;
    }
    // The text has single spaces only, so joining the lines with one space each must give it back:
    // no word is lost, cut or moved.
    EXPECT_EQ(joined, ko);
}

// The passing states are spoken like the plain one, so a screen reader doesn't have to follow an
// animation; their kind matters here and their value doesn't.
TEST(StatusItemModelTest, SpokenLabelsFollowTheRestingKindsOnly) {
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::plain()), WordKey::a11yGlyph);
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::empty()), WordKey::a11yGlyphEmpty);
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::locked()), WordKey::a11yGlyphLocked);
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::attention()), WordKey::a11yGlyphAttention);
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::clipboard(0.5)), WordKey::a11yGlyph);
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::tucking(0.5)), WordKey::a11yGlyph);
    EXPECT_EQ(StatusItemModel::spokenKey(GlyphState::dropTarget()), WordKey::a11yGlyph);
}

TEST(StatusItemModelTest, MenusNameKeysTheLinuxWay) {
    EXPECT_EQ(linuxKeyName(HotkeySpec::standard()), "Ctrl+Alt+Super+V");
    // Cmd is named Ctrl where the key has no Ctrl of its own. Where it has one, as in the line
    // below, Ctrl is taken and Cmd becomes Super. The modifiers come in a fixed order, not in the
    // order they were written.
    EXPECT_EQ(linuxKeyName(*HotkeySpec::parse("shift+cmd+k")), "Ctrl+Shift+K");
    EXPECT_EQ(linuxKeyName(*HotkeySpec::parse("ctrl+opt+shift+cmd+1")), "Ctrl+Alt+Shift+Super+1");

    const auto menu = statusMainMenu(Language::en, HotkeySpec::standard(), std::nullopt);
    struct Row {
        bool separator;
        const char* title;
        StatusMenuAction action;
        const char* shortcut;
    };
    const Row rows[] = {
        {false, "Tuck In…", StatusMenuAction::tuckIn, "Ctrl+Alt+Super+V"},
        {false, "Open Morvane", StatusMenuAction::open, "Ctrl+O"},
        {true, "", StatusMenuAction::none, ""},
        {false, "Lock Now", StatusMenuAction::lock, "Ctrl+L"},
        {false, "Settings…", StatusMenuAction::settings, "Ctrl+,"},
        {true, "", StatusMenuAction::none, ""},
        {false, "Quit Morvane", StatusMenuAction::quit, "Ctrl+Q"},
    };
    // Stops on a different length, since the loop indexes the menu by the rows of the table.
    ASSERT_EQ(menu.size(), std::size(rows));
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].separator, rows[i].separator) << i;
        EXPECT_EQ(menu[i].title, rows[i].title) << i;
        EXPECT_EQ(menu[i].action, rows[i].action) << i;
        EXPECT_EQ(menu[i].shortcut, rows[i].shortcut) << i;
        // Separators count as enabled too, so this holds for the whole menu.
        EXPECT_TRUE(menu[i].enabled) << i;
    }
    EXPECT_EQ(statusMainMenu(Language::ko, HotkeySpec::standard(), std::nullopt)[0].title, "넣기…");
    // Where another key opens the card (the person's in KDE's settings), or
    // none does, Tuck In names that.
    EXPECT_EQ(statusMainMenu(Language::en, HotkeySpec::standard(), std::nullopt, "Ctrl+Alt+Super+B")[0].shortcut,
              "Ctrl+Alt+Super+B");
    EXPECT_EQ(statusMainMenu(Language::en, HotkeySpec::standard(), std::nullopt, "")[0].shortcut, "");

    const auto problem = statusProblemMenu(Language::en, "No keyring");
    // Tuck In, Lock Now and Settings are missing from this menu; it offers another try, opening
    // the window and quitting.
    ASSERT_EQ(problem.size(), 6u);
    EXPECT_EQ(problem[0].title, "Morvane can't open your pouch yet");
    EXPECT_EQ(problem[0].subtitle, "No keyring");
    EXPECT_FALSE(problem[0].enabled);
    EXPECT_TRUE(problem[1].separator);
    EXPECT_EQ(problem[2].title, "Try Again");
    EXPECT_EQ(problem[2].action, StatusMenuAction::tryAgain);
    EXPECT_EQ(problem[3].action, StatusMenuAction::open);
    EXPECT_TRUE(problem[4].separator);
    EXPECT_EQ(problem[5].action, StatusMenuAction::quit);
}

TEST(StatusItemModelTest, TheTooltipSaysWhatTheIconShows) {
    Clock clock;
    StatusItemModel model = clock.make();
    model.update(openPouch(), oneItem());
    EXPECT_EQ(model.tooltip(Language::en), "Morvane");
    PouchState locked = openPouch();
    locked.locked = true;
    // The pouch is locked before the copy, so the end of the countdown can be seen to bring back
    // that state and not simply the plain one.
    model.update(locked, oneItem());
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, locked");
    EXPECT_EQ(model.tooltip(Language::ko), "모르베인, 잠김");
    // A copied value counts down in whole seconds, then the state returns.
    model.copied(30);
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, copied · clears in 30 s");
    // 17.5 s are left and shown as 18.
    clock.media += 12.5;
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, copied · clears in 18 s");
    EXPECT_EQ(model.tooltip(Language::ko), "모르베인, 복사됨 · 18초 뒤 지워짐");
    // No time passes here; the changed count alone ends the countdown in the tooltip, as it does
    // for the ring.
    clock.changes += 1;  // something else was copied
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, locked");
    PouchState secure = openPouch();
    secure.secureInputApp = "Terminal";
    model.update(secure, oneItem());
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, needs you");
}

TEST(StatusItemModelTest, WithoutAPouchTheTooltipSaysSoAndTheMenuOffersOnlyWhatWorks) {
    Clock clock;
    StatusItemModel model = clock.make();
    PouchState none;  // what the engine says before a pouch is made
    // The test rests on a new PouchState having no pouch; if that default changed, the checks
    // below would be about something else.
    ASSERT_FALSE(none.exists);
    model.update(none, {});
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, no pouch yet");
    EXPECT_EQ(model.tooltip(Language::ko), "모르베인, 아직 파우치 없음");
    EXPECT_EQ(model.spoken(Language::en), "Morvane, no pouch yet");

    // Has a subtitle where the table for the main menu has a shortcut, because the first row
    // explains in words what to do.
    struct Row {
        bool separator;
        bool enabled;
        const char* title;
        const char* subtitle;
        StatusMenuAction action;
    };
    // Tuck In and Lock Now are left out, as both need a pouch. The first row is text only, so it
    // is disabled and has no action.
    const Row rows[] = {
        {false, false, "No pouch yet", "There's no pouch on this computer yet. Open Morvane to make one.",
         StatusMenuAction::none},
        {true, true, "", "", StatusMenuAction::none},
        {false, true, "Open Morvane", "", StatusMenuAction::open},
        {false, true, "Settings…", "", StatusMenuAction::settings},
        {true, true, "", "", StatusMenuAction::none},
        {false, true, "Quit Morvane", "", StatusMenuAction::quit},
    };
    const auto menu = model.menu(Language::en, HotkeySpec::standard());
    ASSERT_EQ(menu.size(), std::size(rows));
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].separator, rows[i].separator) << i;
        EXPECT_EQ(menu[i].enabled, rows[i].enabled) << i;
        EXPECT_EQ(menu[i].title, rows[i].title) << i;
        EXPECT_EQ(menu[i].subtitle, rows[i].subtitle) << i;
        EXPECT_EQ(menu[i].action, rows[i].action) << i;
    }

    // A pouch of this person's that is not open here yet: the stage says
    // what to do; the tooltip stays "locked".
    PouchState waiting;
    // Still no pouch here by `exists`, but a setup stage is set, and that is what turns the
    // tooltip from "no pouch yet" to "locked".
    waiting.setup = PouchSetup::needsPassword;
    model.update(waiting, {});
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, locked");
    const auto closed = model.menu(Language::ko, HotkeySpec::standard());
    // The menu keeps the same number of rows as without a pouch; only its first row speaks of the
    // stage, so only that one is read.
    ASSERT_EQ(closed.size(), std::size(rows));
    EXPECT_EQ(closed[0].title, "모르베인이 아직 파우치를 열지 못했습니다");
    EXPECT_EQ(closed[0].subtitle, "이 컴퓨터에서 파우치를 열려면 모르베인에서 파우치 암호를 입력하십시오.");

    // Once there is one, the whole menu comes back.
    model.update(openPouch(), {});
    EXPECT_EQ(model.tooltip(Language::en), "Morvane, empty");
    // Compared as a whole with the main menu, so a row left over from the shorter menu would show.
    EXPECT_EQ(model.menu(Language::en, HotkeySpec::standard()),
              statusMainMenu(Language::en, HotkeySpec::standard(), std::nullopt));
}

}  // namespace
}  // namespace morvane
