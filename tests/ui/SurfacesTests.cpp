// The surfaces coordinator without a display: the language rule, the tray
// icon's click and hot key, drops, copies with and without the HUD, the
// pouch's `locked` change, lock events (also while the card flies and
// between a value read and its view), the hooks after the coordinator has
// gone, and busy. Real controllers over recording windows, on fake clocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Surfaces/Surfaces.h"
#include "model/PouchError.h"
#include "tests/ui/CardControllerFakes.h"
#include "tests/ui/CardFixtures.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/ui/KeyFixtures.h"
#include "tests/ui/SheetFakes.h"
#include "tests/ui/SurfacesFixture.h"

namespace morvane {
namespace {

using testing::FakeCardWindow;
using testing::FakeLog;
using testing::FakePouchService;
using testing::FakeSheetWindow;

using Fixture = testing::SurfacesFixture;
using testing::RecordingNotice;

// Kind and file details are set together, for the tests that need an item quickLook can open.
ItemHead fileHead(std::string id, std::string title) {
    ItemHead h = FakePouchService::head(std::move(id), std::move(title));
    h.kind = ItemKind::file;
    h.file = FileInfo{"notes.md", "public.data", 5};
    return h;
}

// The coordinator over a given service, every window a recording twin.
// The coordinator over the fake service.
struct FakeFixture : Fixture {
    FakeFixture() : FakeFixture(std::make_shared<FakeLog>()) {}
    explicit FakeFixture(std::shared_ptr<FakeLog> l) : log(l) { start(std::make_shared<FakePouchService>(*l)); }
    // The cast holds because the constructor starts the fixture with a FakePouchService; a test
    // with another service uses the plain Fixture.
    FakePouchService& fake() { return static_cast<FakePouchService&>(*service); }
    std::shared_ptr<FakeLog> log;
};

TEST(SurfacesTest, LanguageFollowsTheSettingElseTheFirstPreferredLanguage) {
    struct Case {
        std::optional<Language> setting;
        std::vector<std::string> preferred;
        Language expected;
    };
    // Without a setting only the first preferred language counts, in either letter case and with
    // or without a region: "KO" gives Korean, while "en-KR" before "ko-KR" gives English. A
    // setting wins over the list.
    const std::vector<Case> cases = {
        {std::nullopt, {}, Language::en},
        {std::nullopt, {"ko-KR", "en-US"}, Language::ko},
        {std::nullopt, {"KO"}, Language::ko},
        {std::nullopt, {"en-KR", "ko-KR"}, Language::en},
        {Language::ko, {"en-US"}, Language::ko},
        {Language::en, {"ko-KR"}, Language::en},
    };
    FakeFixture f;
    for (const auto& c : cases) {
        // Both values change without a notification, so language() has to work out its answer at
        // each call.
        f.fake().settingsValue.language = c.setting;
        f.preferred = c.preferred;
        EXPECT_EQ(f.surfaces->language(), c.expected) << (c.preferred.empty() ? "none" : c.preferred.front());
    }
    // A changed setting reaches the card and the panel at the next change,
    // without anything being rebuilt.
    f.fake().settingsValue.language = Language::ko;
    f.fake().observers.notify(PouchChange::settings);
    EXPECT_EQ(f.surfaces->cardModel().language(), Language::ko);
    EXPECT_EQ(f.surfaces->panelModel().language(), Language::ko);
    EXPECT_EQ(f.status->language(), Language::ko);
}

// An expiry passing, with nothing else changing in the pouch, still reaches
// the tray: the status is refreshed once the next expiry is past.
TEST(SurfacesTest, TheTrayIsToldWhenAnExpiryPassesThoughThePouchDidNotChange) {
    FakeFixture f;
    // The date follows the executor, so pass() moves it; the fixture's fixed date would never
    // reach an expiry.
    f.wallClock = [&f] { return dateFromSeconds(1'800'000'000 + f.executor.now()); };
    // Counts only the update lines, so other calls on the tray do not disturb the sums below.
    const auto updates = [&f] {
        return std::count_if(f.status->log.begin(), f.status->log.end(),
                             [](const std::string& line) { return line.starts_with("update"); });
    };
    ItemHead soon = FakePouchService::head("a", "Soon");
    soon.expiresAt = f.wallClock() + Seconds(60);
    ItemHead later = FakePouchService::head("b", "Later");
    later.expiresAt = f.wallClock() + Seconds(600);
    ItemHead past = FakePouchService::head("c", "Past");
    past.expiresAt = f.wallClock() - Seconds(5);
    // The soonest expiry stands last and one item has already expired, so the refresh must be
    // timed by the nearest expiry still ahead, 60 seconds away, and not by the first in the list.
    f.fake().live = {later, past, soon};
    f.fake().observers.notify(PouchChange::items);

    // Read after the notification, which may itself refresh the tray.
    const auto before = updates();
    // One second short of the first expiry.
    f.pass(59);
    EXPECT_EQ(updates(), before);
    // Now at 61 seconds, past the expiry at 60.
    f.pass(2);
    EXPECT_EQ(updates(), before + 1) << "the first expiry passed";
    // Now at 601 seconds, past the expiry at 600; the first refresh must have set the timer for
    // this one.
    f.pass(540);
    EXPECT_EQ(updates(), before + 2) << "the second";

    // Nothing left to expire: nothing more is refreshed.
    f.pass(10 * 3600);
    EXPECT_EQ(updates(), before + 2);
}

TEST(SurfacesTest, AClickClosesAStableCardAndTogglesThePanel) {
    FakeFixture f;
    f.surfaces->card().open();
    ASSERT_TRUE(f.surfaces->card().visible());
    // One click does both: it closes the card and opens the panel in its place. The next click
    // finds no card and only closes the panel.
    f.status->onClick();
    EXPECT_FALSE(f.surfaces->card().visible());
    ASSERT_NE(f.panel, nullptr);
    EXPECT_TRUE(f.panel->shown);
    f.status->onClick();
    EXPECT_FALSE(f.panel->shown);
    // Tuck In from the menu gives the card the screen.
    f.status->onClick();
    // The panel was opened again just before, so this shows Tuck In closing it and not merely
    // opening the card.
    f.status->onTuckIn();
    EXPECT_FALSE(f.panel->shown);
    EXPECT_TRUE(f.surfaces->card().visible());
}

TEST(SurfacesTest, PreparingBuildsTheCardAndPanelWindowsHiddenForTheirFirstOpening) {
    FakeFixture f;
    f.surfaces->prepare();
    // Both pointers are null until the factories run, so the test stops here if prepare() built
    // nothing.
    ASSERT_NE(f.card, nullptr);
    ASSERT_NE(f.panel, nullptr);
    EXPECT_EQ(f.card->prepared, 1);
    EXPECT_EQ(f.panel->prepared, 1);
    EXPECT_FALSE(f.surfaces->card().visible());
    EXPECT_FALSE(f.panel->shown);

    // The openings use the windows built beforehand.
    f.surfaces->card().open();
    // The click also closes the card opened above, which leaves the panel as the only window on
    // the screen for the second prepare().
    f.status->onClick();
    EXPECT_TRUE(f.panel->shown);
    // A count above one would mean that an opening had thrown away the prepared window and built
    // another.
    EXPECT_EQ(f.cardWindowsMade, 1);
    EXPECT_EQ(f.panelWindowsMade, 1);
    // A window on the screen is left as it is.
    f.surfaces->prepare();
    EXPECT_EQ(f.panel->prepared, 1);
    f.surfaces->card().open();
    // Read afresh and not expected to be 1, because the prepare() above ran while the card was
    // closed and may have prepared it again.
    const int before = f.card->prepared;
    f.surfaces->prepare();
    EXPECT_EQ(f.card->prepared, before);
}

TEST(SurfacesTest, TheHotKeyFallsBackToTheStandardOne) {
    FakeFixture f;
    // Set without a notification: the tray's hotkey() reads the setting when it is called.
    f.fake().settingsValue.hotkey = "ctrl+opt+k";
    EXPECT_EQ(f.status->hotkey(), *HotkeySpec::parse("ctrl+opt+k"));
    // An empty text, an unsupported modifier, and modifiers with no key after them.
    for (const char* bad : {"", "hyper+v", "ctrl+opt+"}) {
        f.fake().settingsValue.hotkey = bad;
        EXPECT_EQ(f.status->hotkey(), HotkeySpec::standard()) << bad;
    }
}

// The tray's menu names the key that works: the person's own in KDE's
// action, none where they cleared it there, else the agent's.
TEST(SurfacesTest, TheMenuNamesTheKeyThatOpensTheCard) {
    FakeFixture f;
    EXPECT_EQ(f.status->hotkeyShown(), std::nullopt);
    // This is a copy, so each change to it takes effect only when it is handed back through
    // setHotkey().
    HotkeyTexts texts = f.surfaces->panel().model().hotkey();
    texts.facts.held = HotkeyBackend::kdeShortcuts;
    texts.facts.kdeKey = "Ctrl+Alt+Super+B";
    f.surfaces->panel().model().setHotkey(texts);
    EXPECT_EQ(f.status->hotkeyShown(), "Ctrl+Alt+Super+B");
    // An empty text and no text are kept apart: empty means the key was cleared and is passed on
    // as empty, while the reset below gives no value at all.
    texts.facts.kdeKey = "";
    f.surfaces->panel().model().setHotkey(texts);
    EXPECT_EQ(f.status->hotkeyShown(), "");
    texts.facts.kdeKey.reset();
    f.surfaces->panel().model().setHotkey(texts);
    EXPECT_EQ(f.status->hotkeyShown(), std::nullopt);
}

TEST(SurfacesTest, MenuEntriesOpenTheWindowOnTheirPane) {
    FakeFixture f;
    f.status->onOpen();
    f.status->onSettings();
    f.surfaces->card().onTidyUp();
    f.surfaces->card().onShowItem("a1");
    f.surfaces->panel().onShow(std::string("a2"));
    // Locking goes to the pouch and opens no window, so six calls leave five entries in `opened`.
    f.status->onLock();
    EXPECT_EQ(f.opened, (std::vector<std::string>{"- -", "- general", "- tidy", "a1 -", "a2 -"}));
    EXPECT_TRUE(f.fake().stateValue.locked);
}

TEST(SurfacesTest, ADropIsTakenWhileTheCoordinatorLivesAndRefusedAfter) {
    FakeFixture f;
    // Opened first so that the drop can be seen to close it and bring up the card.
    f.surfaces->panel().open();
    // Nothing readable: the card refuses it, the drop still counts as taken.
    EXPECT_TRUE(f.status->onDrop(Drop{}));
    EXPECT_FALSE(f.panel->shown);
    EXPECT_TRUE(f.surfaces->card().visible());
    // Copied out because the status window belongs to the coordinator and goes with it; `f.status`
    // cannot be followed after the reset.
    auto onDrop = f.status->onDrop;
    auto onClick = f.status->onClick;
    auto language = f.status->language;
    // With Korean set in the pouch, the English answer at the end shows that the callback no
    // longer reads the settings once the coordinator has gone.
    f.fake().settingsValue.language = Language::ko;
    f.surfaces.reset();
    f.executor.drain();
    EXPECT_FALSE(onDrop(Drop{}));
    onClick();  // nothing happens
    EXPECT_EQ(language(), Language::en);
}

TEST(SurfacesTest, ACopyFromTheWindowAppCountsDownWithoutTheHud) {
    FakeFixture f;
    const ItemHead head = FakePouchService::head("a1", "Alpha");
    // The last argument withholds the HUD; the seconds in the receipt become the tray's countdown.
    f.surfaces->copied(CopyReceipt("a1", CopyVariant::value, 30), head, false);
    EXPECT_EQ(f.status->log.back(), "countdown 30");
    EXPECT_FALSE(f.hud().shown);
    // The panel's copy shows both.
    f.surfaces->panel().onCopied(CopyReceipt("a1", CopyVariant::value, 45), head, std::nullopt);
    EXPECT_EQ(f.status->log.back(), "countdown 45");
    EXPECT_TRUE(f.hud().shown);
    // Stops the test before an empty content is dereferenced.
    ASSERT_TRUE(f.hud().content);
    EXPECT_EQ(std::get<HUDContent>(*f.hud().content).title.whole(), "Copied Alpha");
}

TEST(SurfacesTest, TheLockedChangeClosesWhatShowsValuesBeforeTheRefresh) {
    FakeFixture f;
    // The sheets are put up directly on their windows, so the coordinator must close them without
    // having opened them itself.
    f.reveal().show(Language::en, RevealSheet{});
    f.edit().show(Language::en, EditSheet{});
    f.passwordSheet().show(Language::en, PasswordSheet{});
    f.surfaces->panel().open();
    // The value rises with a lock, and a read that began under an older value may no longer show
    // its result. An equal value later means that running reads were left alone.
    const auto generation = f.surfaces->locks()->value();

    // A change without the flag only refreshes.
    f.fake().observers.notify(PouchChange::items);
    EXPECT_TRUE(f.reveal().shown);
    EXPECT_EQ(f.surfaces->locks()->value(), generation);

    // An unlock closes the value sheets but leaves reads that run alone.
    f.fake().observers.notify(PouchChange{PouchChange::locked, PouchChange::state});
    // The pouch is not locked here: the flag alone closes the sheets, and only the state read with
    // it decides whether the value rises.
    EXPECT_FALSE(f.reveal().shown);
    EXPECT_FALSE(f.edit().shown);
    EXPECT_EQ(f.surfaces->locks()->value(), generation);

    // Shown again because the unlock above closed it.
    f.reveal().show(Language::en, RevealSheet{});
    f.fake().stateValue.locked = true;
    // Cleared so that the comparison at the end covers this one change: two flags in one
    // notification must give a single refresh.
    f.status->log.clear();
    f.fake().observers.notify(PouchChange{PouchChange::locked, PouchChange::state});
    EXPECT_FALSE(f.reveal().shown);
    EXPECT_GT(f.surfaces->locks()->value(), generation);
    // The password sheet and the panel are not value surfaces.
    EXPECT_TRUE(f.passwordSheet().shown);
    EXPECT_TRUE(f.panel->shown);
    EXPECT_EQ(f.status->log, std::vector<std::string>{"update 2 locked"});
}

TEST(SurfacesTest, ALockEventClosesEverythingButTheToast) {
    FakeFixture f;
    f.reveal().show(Language::en, RevealSheet{});
    f.recovery().show(Language::en, RecoveryKeySheet{});
    f.passwordSheet().show(Language::en, PasswordSheet{});
    f.surfaces->panel().open();
    // Calls the panel's hooks directly, which brings up the HUD for the copy and then the toast
    // for the deletion without a real copy or delete.
    f.surfaces->panel().onCopied(CopyReceipt("a1", CopyVariant::value, 30), FakePouchService::head("a1", "Alpha"),
                                 std::nullopt);
    f.surfaces->panel().onDeleted(FakePouchService::head("a2", "Beta"), "u-1");
    ASSERT_TRUE(f.hud().shown);
    ASSERT_TRUE(f.toast().shown);
    const auto generation = f.surfaces->locks()->value();
    // Checked before the lock too, so that the final check shows a change.
    EXPECT_TRUE(f.surfaces->busy());

    f.surfaces->lockEvent();
    EXPECT_GT(f.surfaces->locks()->value(), generation);
    for (auto* sheet : {&f.reveal(), &f.recovery(), &f.passwordSheet()}) EXPECT_FALSE(sheet->shown);
    EXPECT_FALSE(f.panel->shown);
    EXPECT_FALSE(f.hud().shown);
    // Hiding the window is not enough; the count behind it has to stop as well.
    EXPECT_FALSE(f.surfaces->hud().counting());
    EXPECT_TRUE(f.toast().shown);
    // The toast is still up at this point, so it does not count as busy.
    EXPECT_FALSE(f.surfaces->busy());
}

TEST(SurfacesTest, ALockBetweenTheValueReadAndItsViewShowsNothing) {
    Fixture f;
    // This service holds its answers until open() is called, which lets the lock fall between a
    // request and its value.
    auto pouch = std::make_shared<testing::GatedPouch>(f.executor);
    pouch->heads = {FakePouchService::head("a1", "Alpha"), fileHead("f1", "Notes")};
    f.start(pouch);
    std::optional<Outcome<bool>> revealed, previewed;
    spawn(f.executor, f.surfaces->reveal("a1"), [&](Outcome<bool> o) { revealed.emplace(std::move(o)); });
    spawn(f.executor, f.surfaces->quickLook("f1"), [&](Outcome<bool> o) { previewed.emplace(std::move(o)); });
    // Runs both tasks up to their waiting read. The two calls asserted next prove that the lock
    // does not come too early.
    f.executor.drain();
    ASSERT_EQ(pouch->calls.size(), 2u);
    f.surfaces->lockEvent();
    // One open() for each waiting call. The values arrive after the lock, so both tasks must end
    // in an error and show nothing.
    pouch->open();
    pouch->open();
    f.executor.drain();
    ASSERT_TRUE(revealed && previewed);
    EXPECT_FALSE(revealed->ok());
    EXPECT_FALSE(previewed->ok());
    EXPECT_FALSE(f.reveal().shown);
    EXPECT_FALSE(f.preview->shown);
    // Asked of the sheet's controller as well, since a hidden window alone would not prove that it
    // kept nothing.
    EXPECT_FALSE(f.surfaces->revealSheet().held());
    // No preview folder stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(f.base));
}

TEST(SurfacesTest, APanelCopyThatEndsAfterAScreenLockCountsDownButShowsNoHud) {
    // Both runs take the same steps apart from the lock; the run without it proves that the HUD
    // would have come up.
    for (const bool lockMeanwhile : {false, true}) {
        SCOPED_TRACE(lockMeanwhile ? "locked meanwhile" : "no lock");
        Fixture f;
        auto pouch = std::make_shared<testing::GatedPouch>(f.executor);
        pouch->heads = {FakePouchService::head("a1", "Alpha")};
        // Makes copies wait for open() too, so the lock can arrive while one is under way.
        pouch->gateCopies = true;
        f.start(pouch);
        f.surfaces->panel().open();
        f.surfaces->panel().perform(PanelCommand{PanelCommand::Kind::copy});
        f.executor.drain();
        // The only item is the one copied, and the call is now waiting for its answer.
        ASSERT_EQ(pouch->log.back(), "copy a1");
        if (lockMeanwhile) f.surfaces->lockEvent();
        pouch->open();
        f.executor.drain();
        // The copy went through in both runs, so the tray counts down in both; only the HUD
        // depends on the lock.
        EXPECT_EQ(f.status->log.back(), "countdown 30");
        EXPECT_EQ(f.hud().shown, !lockMeanwhile);
    }
}

TEST(SurfacesTest, TheDeleteToastComesUpBesideTheOpenPanelNotOverIt) {
    FakeFixture f;
    f.surfaces->panel().open();
    const auto panel = f.surfaces->panel().frame();
    ASSERT_TRUE(panel);
    f.surfaces->panel().onDeleted(FakePouchService::head("a2", "Beta"), "u-1");
    ASSERT_TRUE(f.toast().shown);
    const PanelRect toast = f.surfaces->toast().notice().frame();
    // Rectangles overlap only when their spans cross on both axes. The comparisons are strict, so
    // a toast ending at x 300 beside a panel starting at 300 is clear of it.
    const bool overlaps = toast.x < panel->right() && panel->x < toast.right() && toast.y < panel->top() &&
                          panel->y < toast.top();
    EXPECT_FALSE(overlaps);
}

TEST(SurfacesTest, AToastAlreadyUpMovesClearOfThePanelWhenThePanelOpens) {
    FakeFixture f;
    f.surfaces->panel().onDeleted(FakePouchService::head("a2", "Beta"), "u-1");
    ASSERT_TRUE(f.toast().shown);
    // The toast's place with no panel open, kept for the comparison below.
    const PanelRect before = f.surfaces->toast().notice().frame();
    f.surfaces->panel().open();
    const auto panel = f.surfaces->panel().frame();
    ASSERT_TRUE(panel);
    const PanelRect toast = f.surfaces->toast().notice().frame();
    const bool overlaps = toast.x < panel->right() && panel->x < toast.right() && toast.y < panel->top() &&
                          panel->y < toast.top();
    EXPECT_FALSE(overlaps);
    EXPECT_NE(toast, before) << "the toast stood clear of the panel before it opened: the case shows nothing";
    // The toast is moved, not laid out anew, so its size must stay the same.
    EXPECT_EQ(toast.width, before.width);
    EXPECT_EQ(toast.height, before.height);
    EXPECT_TRUE(f.toast().shown);
}

TEST(SurfacesTest, TheWindowAppsSheetRequestsOpenTheirSheetAndALockCancelsThem) {
    struct Case {
        std::string name;
        std::function<Task<void>(Surfaces&)> request;
        // Index into the fixture's sheets, in the order its accessors use. Entering a recovery key
        // is also asked on the password sheet, in a mode of its own.
        int sheet;  // 1 password, 3 recovery key
        std::optional<PasswordMode> mode;
    };
    const std::vector<Case> cases = {
        {"password enter", [](Surfaces& s) { return s.password(PasswordAction::enter); }, 1, PasswordMode::enter},
        {"password add", [](Surfaces& s) { return s.password(PasswordAction::add); }, 1, PasswordMode::add},
        {"recovery key enter", [](Surfaces& s) { return s.recoveryKey(RecoveryKeyAction::enter); }, 1,
         PasswordMode::enterRecoveryKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFixture f;
        std::optional<Outcome<void>> outcome;
        // The request ends only when its sheet does, so after the drain the sheet is up and
        // `outcome` is still empty.
        spawn(f.executor, c.request(*f.surfaces), [&](Outcome<void> o) { outcome.emplace(std::move(o)); });
        f.executor.drain();
        ASSERT_TRUE(f.sheets[c.sheet]->shown);
        // Gives null when the window shows another kind of sheet, hence the assertion before the
        // model is read.
        auto* sheet = f.sheets[c.sheet]->as<PasswordSheet>();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->model->action(), *c.mode);
        EXPECT_TRUE(f.surfaces->busy());
        // The lock closes the sheet, and the drain after it lets the waiting request finish with
        // its error.
        f.surfaces->lockEvent();
        f.executor.drain();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->ok());
        // The error is held as an exception pointer, so it is thrown again to read its code; an
        // exception of another type would leave the test body and fail the test.
        try {
            std::rethrow_exception(outcome->error());
        } catch (const PouchError& e) {
            EXPECT_EQ(e.code, PouchError::Code::cancelled);
        }
    }
}

TEST(SurfacesTest, ALockWhileTheCardFliesClosesItAndTheTuckInStillReportsBack) {
    Fixture f;
    auto pouch = std::make_shared<testing::GatedCardPouch>(f.executor);
    pouch->stateValue = cardtest::readyPouch(2);
    // Set ahead of the Return key, as the gated tuck-in is answered with it.
    pouch->tuckInAnswer = HeadsAndUndo{{FakePouchService::head("n1", "OpenAI project key")}, "u-1"};
    f.start(pouch);
    auto settle = [&] { f.executor.drain(); };
    CardController& card = f.surfaces->card();
    card.open();
    f.clip.userCopies("sk-proj-4fJq8ZtN2wXr7LmP0aBcDeFgHiJkLmNo");
    card.handleKey(testing::Keys::letter('v', "⌘"));
    settle();
    // The paste may leave a call waiting at the gate; if so it is answered, so that the next gate
    // belongs to the tuck-in.
    if (!pouch->gates.empty()) pouch->answer();
    settle();
    f.pass(0.31);
    // Return starts the tuck-in. Its call waits at the gate, and the answer below sends the card
    // flying.
    card.handleKey(testing::Keys::named(KeyCode::returnKey));
    settle();
    ASSERT_FALSE(pouch->gates.empty());
    pouch->answer();
    settle();
    // The case depends on this: a lock before or after the flight would test another path.
    ASSERT_TRUE(card.flying());

    f.surfaces->lockEvent();
    EXPECT_FALSE(card.visible());
    // The value is dropped at the lock, without waiting for the flight to end.
    EXPECT_FALSE(f.surfaces->cardModel().value());
    // The item went in before the lock: the flight's end still tells the
    // tray icon and the toast follows.
    f.card->finish();
    // At most 60 steps of a sixtieth of a second, so a flight that never ends fails the checks
    // below and does not hang the test.
    for (int i = 0; i < 60 && card.flying(); ++i) f.pass(1.0 / 60);
    settle();
    f.pass(0.4);
    // The end of the flight must not bring the closed card back.
    EXPECT_FALSE(card.visible());
    // Searches the whole log, since other lines may follow "tucked".
    EXPECT_NE(std::find(f.status->log.begin(), f.status->log.end(), "tucked"), f.status->log.end());
    EXPECT_TRUE(f.toast().shown);
}

}  // namespace
}  // namespace morvane
