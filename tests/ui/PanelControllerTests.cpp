// The list panel's controller without a display: opening under the anchor,
// closing before every copy, the session-ended rule, the Touch ID reasons,
// the action menu's Return, pin and delete tasks, the More menu, paused
// deletions, escape, key facts and the two timers on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "model/PouchError.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::kNow;

using testing::FakeLog;
using testing::FakePouchService;
using PanelCmd = PanelCommand::Kind;

// Records what the controller does to its window in the shared log.
class FakeWindow final : public PanelWindow {
public:
    // The log is held by reference, so it has to outlive the window. In PanelFixture it does,
    // because the log is declared before the controller that takes ownership of the window, and
    // members are destroyed in reverse order.
    explicit FakeWindow(FakeLog& log) : log_(log) {}
    bool visible() const override { return shown; }
    std::vector<PanelScreen> screens() const override { return screenList; }
    // The log entry carries no numbers, so a test on order compares the log and a test on geometry
    // reads `placed`, which holds the last frame given.
    void place(const PanelRect& frame) override {
        placed = frame;
        log_.add("window place");
    }
    void present() override {
        shown = true;
        log_.add("window present");
    }
    void dismiss() override {
        shown = false;
        log_.add("window dismiss");
    }
    std::string fieldText() const override { return text; }
    // Writing the field only stores the string: it neither logs nor tells the controller, as
    // typing would. A test that needs a query as well calls fieldChanged or sets the model's query
    // itself.
    void setFieldText(const std::string& t) override { text = t; }
    void setPlaceholder(const std::string& t) override { placeholder = t; }
    // This flag goes true and is not cleared by dismiss or present, so it proves "not selected"
    // only in a window where no earlier step selected the text.
    void selectFieldText() override { selectedAll = true; }
    std::optional<FieldSelection> fieldSelection() const override { return selection; }
    void popUpMoreMenu(const std::vector<MoreMenuEntry>& entries) override {
        menu = entries;
        log_.add("window menu");
    }

    bool shown = false;
    // The visible frame ends at 875, 25 points short of the full 900. A panel hanging 6 points
    // below that has its top at 869, which tests write as 875 - 6.
    std::vector<PanelScreen> screenList{{{0, 0, 1440, 900}, {0, 0, 1440, 875}, true}};
    PanelRect placed;
    std::string text;
    std::string placeholder;
    bool selectedAll = false;
    std::optional<FieldSelection> selection;
    std::vector<MoreMenuEntry> menu;

private:
    FakeLog& log_;
};

// The defaults put an item in the dev category as a key, so an item made with only an id and a
// title is listed under the "dev" tab and leaves the AI tab empty.
ItemHead item(std::string id, std::string title, ItemKind kind = ItemKind::key, Category c = Category::dev) {
    ItemHead h = FakePouchService::head(std::move(id), std::move(title));
    h.kind = kind;
    h.category = c;
    return h;
}

// A plain struct and not a gtest fixture, so a test can build a fresh one per table row, or two
// side by side, without state carried over. The controller is declared last on purpose: it is
// built from the model, service, executor and scheduler above it, and is destroyed before them.
struct PanelFixture {
    PanelFixture() {
        service.stateValue.setup = PouchSetup::ready;
        service.live = {item("a1", "Alpha"), item("a2", "Beta"), item("c1", "Codes", ItemKind::codes)};
        // Language is passed as a callback, so a test can change `language` after construction and
        // see it on the next open. The clock is fixed at kNow, so no time passes between a close
        // and the next open, and a reopening counts as recent.
        controller = std::make_shared<PanelController>(
            model, service, [this] { return language; }, executor, scheduler, [] { return kNow; },
            [this](PanelController&) {
                // The controller receives the owning pointer and the fixture keeps a raw one to
                // look through. `window` is null until this factory has run and is good only as
                // long as the controller keeps the window.
                auto w = std::make_unique<FakeWindow>(log);
                window = w.get();
                return w;
            });
        // The callbacks write to the same log as the service and the window, so one vector
        // comparison checks the order across the three. The receipt's item id comes first and the
        // head's title second, which shows whether both belong to the copied item.
        controller->onCopied = [this](const CopyReceipt& r, const ItemHead& h, std::optional<std::uint64_t>) {
            log.add("onCopied " + r.itemId + " " + h.title);
        };
        controller->onOpened = [this] { log.add("onOpened"); };
        controller->onShow = [this](const std::optional<std::string>& id) { log.add("onShow " + id.value_or("none")); };
        controller->onReveal = [this](const std::string& id) { log.add("onReveal " + id); };
        controller->onQuickLook = [this](const std::string& id) { log.add("onQuickLook " + id); };
        controller->onDeleted = [this](const ItemHead& h, const UndoToken& t) { log.add("onDeleted " + h.id + " " + t); };
        controller->onSettings = [this] { log.add("onSettings"); };
        controller->onTuckIn = [this] { log.add("onTuckIn"); };
        controller->onQuit = [this] { log.add("onQuit"); };
    }
    // Opens the panel and forgets what opening logged.
    void openClean() {
        // Clearing here lets a test list only what its own command causes. The model, the window
        // and tasks already queued on the executor are left as they are.
        controller->open();
        log.entries.clear();
    }
    void press(PanelCmd kind) { controller->perform(PanelCommand::of(kind)); }
    void select(const std::string& id) { model.setSelection(PanelRow::item(id)); }
    // Service calls that the controller queues wait here until drained, which lets a test look at
    // the panel between the command and its work. Timers are separate: they move only with
    // scheduler.advance.
    void runTasks() { executor.drain(); }

    FakeLog log;
    FakePouchService service{log};
    PanelModel model{{}, PouchState{}, Language::en, kNow};
    Language language = Language::en;
    ManualExecutor executor;
    ManualScheduler scheduler;
    FakeWindow* window = nullptr;
    std::shared_ptr<PanelController> controller;
};

using Log = std::vector<std::string>;

TEST(PanelControllerTest, OpenReadsThePouchPlacesTheWindowAndTellsTheCoordinator) {
    PanelFixture f;
    EXPECT_FALSE(f.controller->visible());
    // The query is set on a panel that has never been open, so there is no recent closing to keep
    // it for. Opening has to empty the field, which the check on `text` below confirms.
    f.model.setQuery("stale");
    f.controller->open();
    EXPECT_TRUE(f.controller->visible());
    // Items and state are read before placing because the frame's height comes from the model's
    // rows, and placing comes before presenting so the window does not appear at an old frame.
    // onOpened is last, when the panel is already up.
    EXPECT_EQ(f.log.entries, (Log{"items", "state", "window place", "window present", "syncIfStale", "onOpened"}));
    // No anchor on (0, 0, 1440, 875): x = 976, hanging 6 below the top.
    EXPECT_EQ(f.window->placed.x, 976);
    EXPECT_EQ(f.window->placed.top(), 875 - 6);
    EXPECT_EQ(f.window->placed.height, f.model.height());
    EXPECT_EQ(f.window->text, "");  // a long-closed panel starts afresh
    EXPECT_EQ(f.window->placeholder, f.model.searchPlaceholder());
    EXPECT_EQ(f.model.selection(), PanelRow::item("a1"));

    // Open again while shown: the steps run again.
    f.log.entries.clear();
    f.controller->open();
    EXPECT_EQ(f.log.entries, (Log{"items", "state", "window place", "window present", "syncIfStale", "onOpened"}));
}

TEST(PanelControllerTest, AnchorPlacesThePanelUnderTheTrayIcon) {
    PanelFixture f;
    // The icon's centre is 1406 + 12 = 1418, only 22 points from the screen's right end at 1440. A
    // panel centred there with its left side at 1072 would reach 1764, so the expected x checks
    // more than plain centring.
    f.controller->anchor = [] { return std::optional<PanelRect>(PanelRect{1406, 875, 24, 22}); };
    f.controller->open();
    EXPECT_EQ(f.window->placed.x, 1072);
}

TEST(PanelControllerTest, ToggleOpensThenClosesAndCloseOnAHiddenPanelDoesNothing) {
    PanelFixture f;
    // The first close comes before any open, so it must cope with a panel that has never been
    // shown and must not report a session end.
    f.controller->close();
    EXPECT_TRUE(f.log.entries.empty());
    f.controller->toggle();
    EXPECT_TRUE(f.controller->visible());
    f.log.entries.clear();
    // Ctrl is marked as held before closing because its release may go to another window once the
    // panel is gone. Closing has to clear the mark itself, or the badges would still be there at
    // the next opening.
    f.model.setCmdHeld(true);
    f.controller->toggle();
    EXPECT_FALSE(f.controller->visible());
    EXPECT_EQ(f.log.entries, (Log{"handle sessionEnded", "window dismiss"}));
    EXPECT_FALSE(f.model.cmdHeld());
    EXPECT_EQ(f.model.closedAt(), kNow);
    f.log.entries.clear();
    f.controller->close();
    // Hiding a window can itself make it lose focus, so focusLost may arrive after a close. It
    // must find the panel hidden and do nothing, or the session would be ended twice.
    f.controller->focusLost();
    EXPECT_TRUE(f.log.entries.empty());
}

TEST(PanelControllerTest, ReturnClosesThePanelBeforeTheCopyAndEndsTheSessionAfter) {
    PanelFixture f;
    f.openClean();
    f.press(PanelCmd::copy);
    // Checked before the tasks run: closing happens within the key press, while the copy is still
    // waiting on the executor.
    EXPECT_FALSE(f.controller->visible());
    f.runTasks();
    // The session ends twice. The first end belongs to closing the panel; the copy runs after it
    // and may open the pouch again, so a second end follows once the copy is done. The "state"
    // read at the start is what decides whether the reason mentions opening the pouch.
    EXPECT_EQ(f.log.entries, (Log{"state", "handle sessionEnded", "window dismiss", "copy a1 value copy Alpha",
                                  "noteUsed a1", "onCopied a1 Alpha", "handle sessionEnded"}));
}

TEST(PanelControllerTest, CopyReasonsFollowTheVariantAndThePouchsLock) {
    struct Case {
        const char* name;
        std::string select;
        bool locked;
        PanelCmd key;
        std::string copy;
    };
    const std::vector<Case> cases = {
        {"value", "a1", false, PanelCmd::copy, "copy a1 value copy Alpha"},
        {"value while locked", "a1", true, PanelCmd::copy, "copy a1 value open your pouch and copy Alpha"},
        {"codes: the next code", "c1", false, PanelCmd::copy, "copy c1 nextCode copy the next code from Codes"},
        {"Ctrl+C with nothing selected in the field", "c1", false, PanelCmd::copyIfNothingSelected,
         "copy c1 nextCode copy the next code from Codes"},
    };
    for (const Case& c : cases) {
        PanelFixture f;
        // Locked is set before the panel opens, so both the opening and the copy see the same
        // state. With it set, the reason for a1 grows from "copy Alpha" to "open your pouch and
        // copy Alpha".
        f.service.stateValue.locked = c.locked;
        f.openClean();
        f.select(c.select);
        f.press(c.key);
        f.runTasks();
        // Only the copy entry is looked for, since the variant and the reason are the point here;
        // the order around it is checked in the Return test.
        EXPECT_NE(std::find(f.log.entries.begin(), f.log.entries.end(), c.copy), f.log.entries.end()) << c.name;
    }
}

TEST(PanelControllerTest, ALongTitleIsCutSoTheReasonKeepsTo60Characters) {
    PanelFixture f;
    f.service.live = {item("a1", std::string(80, 'x'))};
    f.openClean();
    f.press(PanelCmd::copy);
    f.runTasks();
    const std::string prefix = "copy a1 value ";
    const auto it = std::find_if(f.log.entries.begin(), f.log.entries.end(),
                                 [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    ASSERT_NE(it, f.log.entries.end());
    const std::string reason = it->substr(prefix.size());
    // "copy " is 5 characters, 54 of the title's 80 are kept, and the ellipsis is 1, which makes
    // 60. The limit counts characters and not bytes: the ellipsis alone takes 3 bytes in UTF-8.
    EXPECT_EQ(reason, "copy " + std::string(54, 'x') + "…");
}

TEST(PanelControllerTest, FailedCopyShowsNothingAndAReopenedPanelKeepsItsSession) {
    PanelFixture f;
    f.openClean();
    f.log.failNext("copy", PouchError(PouchError::Code::cancelled));
    f.press(PanelCmd::copy);
    f.runTasks();
    // The call is logged even though it fails. What is absent matters: no noteUsed and no
    // onCopied, so a cancelled copy does not count as a use, yet the session still ends.
    EXPECT_EQ(f.log.entries, (Log{"state", "handle sessionEnded", "window dismiss", "copy a1 value copy Alpha",
                                  "handle sessionEnded"}));

    // Opened again before the copy ends: no session end afterwards.
    f.log.entries.clear();
    f.press(PanelCmd::copy);  // hidden panel: the command still copies the selection
    // The copy from the line above is still queued when the panel opens. By the time it finishes
    // the panel is visible, so the closing session end must be left out; it would end the session
    // of the panel the person is now using.
    f.controller->open();
    f.log.entries.clear();
    f.runTasks();
    EXPECT_EQ(f.log.entries, (Log{"copy a1 value copy Alpha", "noteUsed a1", "onCopied a1 Alpha"}));
}

TEST(PanelControllerTest, ReturnInTheActionMenuRunsTheHighlightedAction) {
    PanelFixture f;
    f.openClean();
    f.press(PanelCmd::actions);
    ASSERT_TRUE(f.model.actionsOpen());
    const auto actions = f.model.actions();
    const auto del = std::find_if(actions.begin(), actions.end(), [](const ActionItem& a) { return a.action == PanelAction::remove; });
    ASSERT_NE(del, actions.end());
    // The distance from the start of the list works as the number of steps because the highlight
    // is on the first action when the list opens. Looking the action up keeps the test independent
    // of where delete stands in the list.
    f.controller->perform(PanelCommand::move(static_cast<int>(del - actions.begin())));
    // The same command as Return on a row: with the action list open it runs the highlighted
    // action instead of copying, and the list closes while the panel stays.
    f.press(PanelCmd::copy);
    f.runTasks();
    EXPECT_TRUE(f.controller->visible());
    EXPECT_FALSE(f.model.actionsOpen());
    EXPECT_EQ(f.log.entries, (Log{"delete a1", "onDeleted a1 u-delete"}));

    // A failed delete is dropped.
    f.log.entries.clear();
    f.log.failNext("delete", PouchError(PouchError::Code::internal));
    // No "items" entry followed the first delete, so the controller did not read the list again by
    // itself and a1 is still the selected row. The second delete therefore reaches a1 too, and its
    // failure leaves out onDeleted, as there is no undo token to pass on.
    f.press(PanelCmd::deleteItem);
    f.runTasks();
    EXPECT_EQ(f.log.entries, (Log{"delete a1"}));
}

TEST(PanelControllerTest, PinTogglesAndKeepsThePanelOpen) {
    PanelFixture f;
    // Set before opening so the model loads a1 as pinned. The update sends the opposite of the
    // loaded value: a1 goes from true to false, a2 from false to true.
    f.service.live[0].pinned = true;
    f.openClean();
    f.select("a1");
    f.press(PanelCmd::pin);
    f.select("a2");
    f.press(PanelCmd::pin);
    f.runTasks();
    EXPECT_TRUE(f.controller->visible());
    EXPECT_EQ(f.log.entries, (Log{"update a1 {\"pinned\":false}", "update a2 {\"pinned\":true}"}));
}

TEST(PanelControllerTest, CommandsThatCloseDoSoBeforeTheirCallback) {
    struct Case {
        const char* name;
        std::optional<PanelRow> selection;
        PanelCmd key;
        Log log;
    };
    // An empty expected log means the command was ignored: with no "window dismiss" in it, the
    // panel also stayed open. Lock is the one that acts before the session end and the dismissal;
    // the others here that close do so first and then call out.
    const std::vector<Case> cases = {
        {"show the selected item", PanelRow::item("a2"), PanelCmd::showInMorvane,
         {"handle sessionEnded", "window dismiss", "onShow a2"}},
        {"show with a header selected", PanelRow::header("Pinned"), PanelCmd::showInMorvane,
         {"handle sessionEnded", "window dismiss", "onShow none"}},
        {"reveal", PanelRow::item("a1"), PanelCmd::reveal, {"handle sessionEnded", "window dismiss", "onReveal a1"}},
        {"lock before closing", PanelRow::item("a1"), PanelCmd::lock, {"lock", "handle sessionEnded", "window dismiss"}},
        {"settings", PanelRow::item("a1"), PanelCmd::settings, {"handle sessionEnded", "window dismiss", "onSettings"}},
        {"tuck in", std::nullopt, PanelCmd::tuckIn, {"handle sessionEnded", "window dismiss", "onTuckIn"}},
        {"quit", PanelRow::item("a1"), PanelCmd::quit, {"handle sessionEnded", "window dismiss", "onQuit"}},
        {"copyEnv without an env name", PanelRow::item("a1"), PanelCmd::copyEnv, {}},
        {"copyAccount without an account", PanelRow::item("a1"), PanelCmd::copyAccount, {}},
        {"delete with nothing selected", std::nullopt, PanelCmd::deleteItem, {}},
    };
    for (const Case& c : cases) {
        PanelFixture f;
        f.openClean();
        // Opening selects the first item, so the selection is set afterwards. Without this the
        // rows meant to have nothing selected would act on a1.
        f.model.setSelection(c.selection);
        f.press(c.key);
        f.runTasks();
        EXPECT_EQ(f.log.entries, c.log) << c.name;
    }
}

TEST(PanelControllerTest, RevealOnAFileOpensThePreviewAndEnvCopiesAKeysLine) {
    PanelFixture f;
    f.service.live = {item("f1", "Doc", ItemKind::file), item("k1", "Key")};
    f.service.live[1].envName = "API_KEY";
    f.openClean();
    f.select("f1");
    f.press(PanelCmd::reveal);
    EXPECT_EQ(f.log.entries.back(), "onQuickLook f1");
    // The key its Quick Look entry shows previews a file, and does nothing on
    // another kind (which has no such entry).
    f.controller->open();
    // The preview closed the panel, so it is opened again and the log emptied; otherwise the
    // earlier "onQuickLook f1" could satisfy the check below.
    f.log.entries.clear();
    f.select("f1");
    f.press(PanelCmd::quickLook);
    ASSERT_FALSE(f.log.entries.empty());
    EXPECT_EQ(f.log.entries.back(), "onQuickLook f1");
    f.controller->open();
    f.log.entries.clear();
    f.select("k1");
    f.press(PanelCmd::quickLook);
    f.runTasks();
    for (const std::string& entry : f.log.entries) EXPECT_EQ(entry.find("onQuickLook"), std::string::npos) << entry;
    f.controller->open();
    f.log.entries.clear();
    f.select("k1");
    // The fake hands this receipt back, and onCopied logs the id in it, so it must name k1 for the
    // expected entry to match.
    f.service.receipt = CopyReceipt("k1", CopyVariant::env, 30);
    f.press(PanelCmd::copyEnv);
    f.runTasks();
    // Unlike copying a value, there is no "state" entry at the front: this reason is built without
    // asking whether the pouch is locked.
    EXPECT_EQ(f.log.entries, (Log{"handle sessionEnded", "window dismiss", "copy k1 env copy Key as an .env line",
                                  "noteUsed k1", "onCopied k1 Key", "handle sessionEnded"}));
}

TEST(PanelControllerTest, ActivatingTheCategoryRowEmptiesTheSearchAndShowsTheTab) {
    PanelFixture f;
    f.openClean();
    // The field and the model's query are set separately because the fake window does not pass
    // text on. The row has to empty both: a query left behind would go on filtering the new tab
    // while the field looked empty.
    f.window->text = "zzz";
    f.model.setQuery("zzz");
    f.controller->makeHooks().row(PanelRow::showCategory(Category::dev, 3));
    EXPECT_EQ(f.model.query(), "");
    EXPECT_EQ(f.window->text, "");
    EXPECT_EQ(f.model.tab(), "dev");
    EXPECT_EQ(f.window->placeholder, f.model.searchPlaceholder());
    f.controller->makeHooks().row(PanelRow::showInAll(2));
    EXPECT_EQ(f.model.tab(), "all");
}

TEST(PanelControllerTest, EscapeStepsBackOneLevelAtATime) {
    PanelFixture f;
    f.openClean();
    f.model.select("dev");
    f.window->text = "al";
    f.model.setQuery("al");
    // Four levels are stacked here: the action list, the search text, the tab and the panel
    // itself. Cancel removes the topmost one that is present, so four calls are needed, and the
    // checks after a call also confirm that the next level was left alone.
    f.model.openActions();
    f.controller->cancel();
    EXPECT_FALSE(f.model.actionsOpen());
    EXPECT_EQ(f.window->text, "al");
    f.controller->cancel();
    EXPECT_EQ(f.window->text, "");
    EXPECT_EQ(f.model.tab(), "dev");
    f.controller->cancel();
    EXPECT_EQ(f.model.tab(), "all");
    EXPECT_TRUE(f.controller->visible());
    f.controller->cancel();
    EXPECT_FALSE(f.controller->visible());
}

// Keys as the key adapter reads them: Right opens the action list only with
// the caret at the end of the search text; Ctrl+Backspace deletes only with
// the search empty or the list open; Ctrl+C leaves selected search text to
// the field.
TEST(PanelControllerTest, KeysGoThroughTheRouterWithTheFieldsFacts) {
    PanelFixture f;
    f.openClean();
    KeyInput right;
    right.keyCode = KeyCode::right;
    KeyInput ctrlDelete;
    ctrlDelete.keyCode = KeyCode::deleteKey;
    // Ctrl travels in the `command` flag. The flags test below uses the same layout, with Alt in
    // `option` and Super in `control`.
    ctrlDelete.command = true;
    KeyInput ctrlC;
    ctrlC.keyCode = KeyCode::letters().at(U'c');
    ctrlC.characters = "c";
    ctrlC.command = true;
    KeyInput letter;
    letter.keyCode = KeyCode::letters().at(U'x');
    letter.characters = "x";

    // "가a😀" is 4 UTF-16 units.
    f.window->text = "가a😀";
    // The units are 1 for 가, 1 for a and 2 for the emoji, so 3 lies inside the emoji and 4 is the
    // end. Counting code points would give a length of 3 and wrongly take this caret for the end.
    f.window->selection = FieldSelection{3, 0};
    EXPECT_FALSE(f.controller->handleKey(right));
    EXPECT_FALSE(f.model.actionsOpen());
    f.window->selection = FieldSelection{4, 0};
    EXPECT_TRUE(f.controller->handleKey(right));
    EXPECT_TRUE(f.model.actionsOpen());
    f.model.closeActions();
    f.window->selection = std::nullopt;  // no editor: at the end
    EXPECT_TRUE(f.controller->handleKey(right));
    EXPECT_TRUE(f.model.actionsOpen());
    f.model.closeActions();

    f.log.entries.clear();
    // Only the window's text was set, and the model's query is still empty, so the "search empty"
    // fact has to come from the field. Returning false leaves the key to the field, which then
    // edits its own text.
    EXPECT_FALSE(f.controller->handleKey(ctrlDelete)) << "search text present, list closed";
    EXPECT_FALSE(f.controller->handleKey(letter));
    // The pair is a start and a length, so two units are selected. With a length of 0, as for the
    // carets above, Ctrl+C would be the panel's to handle.
    f.window->selection = FieldSelection{0, 2};
    EXPECT_FALSE(f.controller->handleKey(ctrlC));
    EXPECT_TRUE(f.log.entries.empty());
}

TEST(PanelControllerTest, CtrlHeldShowsTheBadgesAfterFourTenthsOfASecond) {
    struct Step {
        // `at` counts seconds from the start of the case, while the scheduler advances by amounts,
        // hence the subtraction in the loop.
        double at;
        bool command, option, control, shift;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double until;
        bool held;
    };
    const std::vector<Case> cases = {
        {"held 0.4 s", {{0, true, false, false, false}}, 0.4, true},
        {"held 0.39 s", {{0, true, false, false, false}}, 0.39, false},
        {"pressed and released within 0.4 s", {{0, true, false, false, false}, {0.3, false, false, false, false}}, 2, false},
        {"with Alt never", {{0, true, true, false, false}}, 2, false},
        {"with Super never", {{0, true, false, true, false}}, 2, false},
        {"with Shift after 0.4 s", {{0, true, false, false, true}}, 0.4, true},
        {"Shift added later restarts the wait", {{0, true, false, false, false}, {0.3, true, false, false, true}}, 0.6, false},
    };
    for (const Case& c : cases) {
        PanelFixture f;
        f.openClean();
        double now = 0;
        for (const Step& s : c.steps) {
            f.scheduler.advance(s.at - now);
            now = s.at;
            f.controller->handleFlags(s.command, s.option, s.control, s.shift);
        }
        // For Shift added at 0.3 s, the clock stops at 0.6 s: the first wait would have ended at
        // 0.4 s, but the new one has run only 0.3 s, so the badges must still be absent. That
        // tells a restarted wait from one left running.
        f.scheduler.advance(c.until - now);
        EXPECT_EQ(f.model.cmdHeld(), c.held) << c.name;
    }
    // Releasing hides the badges at once.
    PanelFixture f;
    f.openClean();
    f.controller->handleFlags(true, false, false, false);
    f.scheduler.advance(0.5);
    f.controller->handleFlags(false, false, false, false);
    EXPECT_FALSE(f.model.cmdHeld());
}

TEST(PanelControllerTest, StatusFromATabNumberGoesAfterOneAndAHalfSeconds) {
    PanelFixture f;
    f.openClean();
    // The fixture's items are in the dev category, so the AI tab has nothing to list and the panel
    // answers with a status message.
    f.controller->perform(PanelCommand::tab(1));  // AI: nothing there
    ASSERT_TRUE(f.model.status().has_value());
    EXPECT_EQ(*f.model.status(), "Nothing in AI yet.");
    // The two advances add up to 1.5 s and the status is checked on both sides of the limit. The
    // timer sits on the scheduler, so the executor need not be drained.
    f.scheduler.advance(1.4);
    EXPECT_TRUE(f.model.status().has_value());
    f.scheduler.advance(0.1);
    EXPECT_FALSE(f.model.status().has_value());
    f.controller->perform(PanelCommand::tab(2));
    EXPECT_EQ(f.model.tab(), "dev");
    EXPECT_EQ(f.window->placeholder, f.model.searchPlaceholder());
}

TEST(PanelControllerTest, PausedDeletionsKeepRefreshDeleteClosesFirstErrorsShowWhileVisible) {
    {
        PanelFixture f;
        f.openClean();
        f.controller->makeHooks().purges(false);
        f.runTasks();
        EXPECT_TRUE(f.controller->visible());
        // The open panel follows the refresh at once (its height too).
        EXPECT_EQ(f.log.entries, (Log{"resolvePausedPurges false", "items", "state", "window place"}));
    }
    {
        PanelFixture f;
        f.openClean();
        f.controller->makeHooks().purges(true);
        f.runTasks();
        // Deleting closes the panel before the service is called, and since the panel is hidden by
        // then, no refresh follows, unlike when the deletions are kept.
        EXPECT_EQ(f.log.entries, (Log{"handle sessionEnded", "window dismiss", "resolvePausedPurges true"}));
    }
    struct Case {
        const char* name;
        PouchError error;
        Language language;
        std::optional<std::string> status;
    };
    const std::vector<Case> cases = {
        {"message in English", PouchError(PouchError::Code::busy, LocalizedText("Busy now", "바쁨")), Language::en,
         "Busy now"},
        {"message in Korean", PouchError(PouchError::Code::busy, LocalizedText("Busy now", "바쁨")), Language::ko, "바쁨"},
        {"no message", PouchError(PouchError::Code::internal), Language::en,
         "Morvane couldn't do that. Nothing changed."},
        {"cancelled: nothing", PouchError(PouchError::Code::cancelled), Language::en, std::nullopt},
    };
    for (const Case& c : cases) {
        PanelFixture f;
        f.language = c.language;
        f.openClean();
        f.log.failNext("resolvePausedPurges", c.error);
        // Keeping is used for the error cases because it leaves the panel open, so the status has
        // somewhere to appear. The failure is armed first, since it applies to the next call of
        // that name.
        f.controller->makeHooks().purges(false);
        f.runTasks();
        EXPECT_EQ(f.model.status(), c.status) << c.name;
    }
}

TEST(PanelControllerTest, MoreMenuStartsWithTheUpdateWhenOneIsReady) {
    PanelFixture f;
    f.openClean();
    // Turns entries into short strings, "-" for a separator and " ^" before a key, so titles, keys
    // and order are compared in one step.
    auto titles = [](const std::vector<MoreMenuEntry>& entries) {
        Log out;
        for (const auto& e : entries) out.push_back(e.separator ? "-" : e.title + (e.key.empty() ? "" : " ^" + e.key));
        return out;
    };
    f.controller->makeHooks().menu();
    EXPECT_EQ(titles(f.window->menu), (Log{"Lock Now ^l", "Settings… ^,", "-", "Quit Morvane ^q"}));
    UpdateState ready;
    ready.phase = UpdateState::Phase::ready;
    ready.version = "2.1";
    ready.notes = "notes";
    f.model.setUpdate(ready);
    EXPECT_EQ(titles(f.controller->moreMenu()),
              (Log{"Restart to Update", "What's New in 2.1", "-", "Lock Now ^l", "Settings… ^,", "-", "Quit Morvane ^q"}));
    f.log.entries.clear();
    f.controller->menuAction(MoreMenuAction::lock);
    EXPECT_EQ(f.log.entries, (Log{"lock", "handle sessionEnded", "window dismiss"}));
}

// Every key the More menu shows beside an entry does, pressed with Ctrl in
// the open panel (the search field holding text, the action list open or
// not), what choosing the entry does.
TEST(PanelControllerTest, EveryKeyTheMoreMenuShowsDoesWhatItsEntryDoes) {
    PanelFixture menuSide;
    menuSide.openClean();
    for (const MoreMenuEntry& entry : menuSide.controller->moreMenu()) {
        // Separators and entries without a key have nothing to press. No update is ready in this
        // fixture, which leaves lock, settings and quit to be compared.
        if (entry.separator || entry.key.empty()) continue;
        for (const bool actionsOpen : {false, true}) {
            SCOPED_TRACE(entry.title + (actionsOpen ? ", action list open" : ""));
            // A new fixture is needed on both sides in each round, because the action closes the
            // panel. Comparing the two logs avoids writing down what an entry does, so the check
            // follows the menu when an entry changes.
            PanelFixture chosen;
            chosen.openClean();
            chosen.controller->menuAction(entry.action);

            PanelFixture pressed;
            pressed.openClean();
            pressed.window->text = "al";
            pressed.controller->fieldChanged("al");
            if (actionsOpen) pressed.model.openActions();
            pressed.log.entries.clear();
            KeyInput key;
            key.characters = entry.key;
            // Takes the first byte as the letter, which holds for one-letter ASCII keys. `at`
            // throws for a character missing from the table, so a menu key that is neither a
            // listed letter nor a comma needs its own branch here.
            key.keyCode = entry.key == "," ? KeyCode::comma : KeyCode::letters().at(static_cast<char32_t>(entry.key[0]));
            key.command = true;
            EXPECT_TRUE(pressed.controller->handleKey(key));
            EXPECT_EQ(pressed.log.entries, chosen.log.entries);
            EXPECT_FALSE(pressed.controller->visible());
        }
    }
}

// After a delete the selection stays on the row that took the deleted
// row's place in its own section, or on none: never on a row of another
// section (a pinned one above all), where a second Ctrl+Backspace would
// delete what the person did not select.
TEST(PanelControllerTest, AfterADeleteTheSelectionStaysInItsPlaceAndSectionOrGoesNowhere) {
    struct Case {
        const char* name;
        std::string tab;
        std::string query;
        std::string selected;
        std::string deleted;
        std::optional<std::string> after;
    };
    // The expectations follow order by title, not the service's order: the pinned rows run Kilo
    // two, Papa, Quebec, so p2 is last although k2 comes later in the list below. The rest run
    // Echo, Foxtrot, Kilo one, which is why deleting e1 moves to e2 and deleting k1 leaves nothing
    // selected.
    const std::vector<Case> cases = {
        {"the next row of everything else", "all", "", "e1", "e1", "e2"},
        {"the last row of everything else", "all", "", "k1", "k1", std::nullopt},
        {"the only recent row", "all", "", "r1", "r1", std::nullopt},
        {"a pinned row", "all", "", "p1", "p1", "p2"},
        {"the last pinned row", "all", "", "p2", "p2", std::nullopt},
        {"another row went", "all", "", "e2", "e1", "e2"},
        {"in a tab, the last pinned row", "dev", "", "p2", "p2", std::nullopt},
        {"in a tab, an unpinned row", "dev", "", "e1", "e1", "e2"},
        {"in a search, the row before a pinned one", "all", "kilo", "k1", "k1", std::nullopt},
        {"nothing selected", "all", "", "", "e1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFixture f;
        auto pinned = [](ItemHead h) {
            h.pinned = true;
            return h;
        };
        ItemHead recent = item("r1", "Romeo");
        recent.lastUsedAt = kNow;
        f.service.live = {pinned(item("p1", "Papa")), pinned(item("p2", "Quebec")), recent, item("e1", "Echo"),
                          item("e2", "Foxtrot"), item("k1", "Kilo one"), pinned(item("k2", "Kilo two"))};
        f.openClean();
        f.model.setTab(c.tab);
        f.controller->fieldChanged(c.query);
        // The selection is set after the tab and the query, so it is the state the delete meets
        // whatever those two steps did to it. An empty id stands for no selection.
        f.model.setSelection(c.selected.empty() ? std::nullopt : std::optional<PanelRow>(PanelRow::item(c.selected)));
        // The item disappears from the service without a command to the controller, so refresh has
        // only the rows it knew and the new list to work out which row took the place.
        std::erase_if(f.service.live, [&](const ItemHead& h) { return h.id == c.deleted; });
        f.controller->refresh();
        const std::optional<PanelRow>& selection = f.model.selection();
        EXPECT_EQ(selection ? selection->text : "none", c.after.value_or("none"));
        if (selection) {
            // The text alone could match a row of another kind, so the kind is checked too.
            EXPECT_EQ(selection->kind, PanelRow::Kind::item);
        }
    }
}

// The delete toast's Undo brings the item back: the open panel selects its
// row, whatever the delete left selected, so Return copies it and Ctrl+D
// pins it; a row the tab or the search does not list, or a hidden panel,
// is left as it was.
TEST(PanelControllerTest, AnItemBroughtBackByUndoIsSelectedWhereThePanelListsIt) {
    struct Case {
        const char* name;
        std::string tab;
        std::string query;
        std::string deleted;
        bool open;
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {"the last row (nothing selected after the delete)", "all", "", "k1", true, "k1"},
        {"a row with a neighbour (the neighbour was selected)", "all", "", "a1", true, "a1"},
        {"in a search that finds it", "all", "alp", "a1", true, "a1"},
        {"in a search that does not find it", "all", "bet", "a1", true, "a2"},
        {"a hidden panel", "all", "", "a1", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFixture f;
        f.service.live = {item("a1", "Alpha"), item("a2", "Beta"), item("k1", "Kilo", ItemKind::key, Category::other)};
        f.openClean();
        f.model.setTab(c.tab);
        f.controller->fieldChanged(c.query);
        f.select(c.deleted);
        const std::vector<ItemHead> before = f.service.live;
        std::erase_if(f.service.live, [&](const ItemHead& h) { return h.id == c.deleted; });
        f.controller->refresh();
        if (!c.open) f.controller->close();
        f.service.live = before;
        // The list is put back without a refresh call, so `restored` has to bring the panel up to
        // date itself before it can select the row.
        f.controller->restored(c.deleted);
        const std::optional<PanelRow>& selection = f.model.selection();
        if (!c.open) {
            EXPECT_FALSE(f.controller->visible());
            // Leaves before `c.after` is dereferenced below; it is empty for the hidden panel.
            continue;
        }
        EXPECT_EQ(selection ? selection->text : "none", c.after.value_or("none"));
        f.log.entries.clear();
        // Pinning shows that the selection is what commands act on, not just what is drawn. In the
        // search for "bet", Alpha is back but not listed, so the update must go to a2. The size is
        // asserted first because the next line indexes the log.
        f.press(PanelCmd::pin);
        f.runTasks();
        ASSERT_EQ(f.log.entries.size(), 1u);
        EXPECT_TRUE(f.log.entries[0].starts_with("update " + *c.after + " ")) << f.log.entries[0];
    }
}

TEST(PanelControllerTest, AnOpenPanelFollowsADeleteAtOnceAndCountsOneThingInTheSingular) {
    PanelFixture f;
    // Nine more on top of the fixture's three give the 12 in the placeholder. Cutting to two and
    // then to one keeps a1 and a2, then a1, and covers the plural and the singular.
    for (int i = 0; i < 9; ++i) f.service.live.push_back(item("k" + std::to_string(i), "Key " + std::to_string(i)));
    f.openClean();
    EXPECT_EQ(f.window->placeholder, "Search 12 things");
    const double tall = f.window->placed.height;
    f.service.live.resize(2);
    f.controller->refresh();
    EXPECT_EQ(f.window->placeholder, "Search 2 things");
    EXPECT_EQ(f.window->placed.height, f.model.height());
    EXPECT_LT(f.window->placed.height, tall);
    // y grows upwards, so a shorter panel with the same y would drop its top edge. The refresh
    // must raise y by as much as the height shrinks.
    EXPECT_EQ(f.window->placed.top(), 875 - 6);  // still hanging from the same place
    f.service.live.resize(1);
    f.controller->refresh();
    EXPECT_EQ(f.window->placeholder, "Search 1 thing");
    f.language = Language::ko;
    // Changing the language alone does nothing to the field; opening again reads it and rewrites
    // the placeholder.
    f.controller->open();
    EXPECT_EQ(f.window->placeholder, "항목 1개 검색");
    // A hidden panel is left alone.
    f.controller->close();
    f.service.live.clear();
    f.controller->refresh();
    EXPECT_EQ(f.window->placeholder, "항목 1개 검색");
}

TEST(PanelControllerTest, AQueryKeptFromARecentOpeningIsSelectedSoTypingReplacesIt) {
    PanelFixture f;
    f.openClean();
    EXPECT_FALSE(f.window->selectedAll);  // nothing kept, nothing selected
    // Only the model learns the query here, as the fake field stays empty. The "git" seen after
    // reopening was therefore written back from the model.
    f.controller->fieldChanged("git");
    f.controller->close();
    f.controller->open();
    EXPECT_EQ(f.window->text, "git");
    EXPECT_TRUE(f.window->selectedAll);
}

TEST(PanelControllerTest, HooksCopyWithoutMovingTheSelectionAndDoNothingOnceTheControllerWent) {
    PanelFixture f;
    f.openClean();
    // These hooks are kept on purpose beyond the controller's life. They must not own it: if they
    // did, the reset below would leave it alive and tuckIn would still log.
    PanelHooks hooks = f.controller->makeHooks();
    hooks.hover(std::string("a2"));
    EXPECT_EQ(f.model.hovered(), "a2");
    hooks.more("a2");
    EXPECT_EQ(f.model.selection(), PanelRow::item("a2"));
    EXPECT_TRUE(f.model.actionsOpen());
    hooks.action(PanelAction::show);
    EXPECT_EQ(f.log.entries.back(), "onShow a2");
    // Show closed the panel, so it is opened again before the copy hook is tried. That hook takes
    // its own id, so copying a2 has to leave a1 selected.
    f.controller->open();
    f.select("a1");
    hooks.copy("a2");
    EXPECT_EQ(f.model.selection(), PanelRow::item("a1"));
    // Runs the copy of a2 now, so that its entries are cleared with the rest and cannot be
    // mistaken for work done after the reset.
    f.runTasks();
    f.log.entries.clear();
    f.controller.reset();
    hooks.tuckIn();
    hooks.copy("a1");
    // Drained once more so that a copy queued by the dead hook would show up; checking the log
    // alone would miss it.
    f.runTasks();
    EXPECT_TRUE(f.log.entries.empty());
}

}  // namespace
}  // namespace morvane
