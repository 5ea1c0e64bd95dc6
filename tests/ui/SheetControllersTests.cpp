// The four sheet controllers over a stand-in window and a gated pouch, on
// the manual executor's clock: the reveal's ten ticks against its deadline
// and its wipe, locks before and during a showing, the password flows'
// check order, error mapping, replacement and late ends, the edit race
// while a note is read, and the recovery key's retry with a password.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "PouchUI/Core/Sheets/EditController.h"
#include "PouchUI/Core/Sheets/PasswordController.h"
#include "PouchUI/Core/Sheets/RecoveryKeyController.h"
#include "PouchUI/Core/Sheets/RevealController.h"
#include "PouchUI/Core/Words/Words.h"
#include "tests/ui/SheetFakes.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::allZero;
using testing::secretText;

using testing::FakeField;
using testing::FakeSheetWindow;
using testing::GatedPouch;
using Code = PouchError::Code;

// How a spawned task ended.
template <class T>
struct Ending {
    // Set however the task ends, by value or by error. While it is false, the flow is still
    // waiting on the pouch or on the person, and several tests assert exactly that.
    bool done = false;
    // Filled only when the task threw a PouchError. An empty error alone doesn't mean success, so
    // tests check done or value beside it.
    std::optional<Code> error;
    std::optional<T> value;
};

// Spawns the task and runs the executor until nothing is ready, so on return the flow has either
// ended or is waiting on something the test controls, such as the pouch's gate. The ending is
// captured by reference and written when the task finishes, which may be many steps later, so it
// has to outlive the task.
template <class T>
void start(ManualExecutor& main, Task<T> task, Ending<T>& ending) {
    spawn(main, std::move(task), [&ending](Outcome<T> outcome) {
        ending.done = true;
        try {
            if constexpr (std::is_void_v<T>) {
                outcome.value();
            } else {
                ending.value.emplace(std::move(outcome.value()));
            }
        } catch (const PouchError& e) {
            // Only PouchError is recorded. Another exception type leaves the callback instead of
            // passing for an ordinary ending.
            ending.error = e.code;
        }
    });
    main.drain();
}

// Stands in for the result of a Task<void>, since std::optional<void> is not a valid type and
// Ending<void> could not be instantiated.
struct Void {};

// The template can't take this pair: T would have to be void from the task and Void from the
// ending, so deduction fails and this overload is chosen. It records done and error alone; value
// stays empty.
void start(ManualExecutor& main, Task<void> task, Ending<Void>& ending) {
    spawn(main, std::move(task), [&ending](Outcome<void> outcome) {
        ending.done = true;
        try {
            outcome.value();
        } catch (const PouchError& e) {
            ending.error = e.code;
        }
    });
    main.drain();
}

ItemHead headOf(std::string id, std::string title, ItemKind kind) {
    ItemHead h;
    h.id = std::move(id);
    h.title = std::move(title);
    h.kind = kind;
    return h;
}

// What each test shares: one executor driving the tasks and ticks, a pouch whose answers wait for
// open(), a window that records what is done to it, and the lock generation. The executor is
// declared first because the pouch is constructed with a reference to it. Tests declare their
// controller after the bench, so the controller is destroyed before it.
struct SheetBench {
    ManualExecutor main;
    GatedPouch pouch{main};
    std::shared_ptr<FakeSheetWindow> window = std::make_shared<FakeSheetWindow>();
    std::shared_ptr<LockGeneration> locks = std::make_shared<LockGeneration>();
    SheetBench() {
        // One item of each kind the tests need: k1 is a key, whose edit sheet opens at once, and
        // n1 is a note, whose text must be read through the gate before it can be edited.
        pouch.heads = {headOf("k1", "Stripe key", ItemKind::key), headOf("n1", "Wifi note", ItemKind::note)};
    }
    // Runs whatever is still queued while the pouch, window and locks exist; the members are
    // destroyed only after this body.
    ~SheetBench() { main.drain(); }
};

// ---- Reveal

TEST(RevealController, TenTicksOnTheDeadlineThenTheValueIsWiped) {
    SheetBench b;
    // The deadline is read from the executor's own clock here, so ticks and time agree. The
    // late-tick and slow-window tests pass a separate variable instead, to drive the two apart.
    RevealController reveal(b.window, b.main, b.locks, [&b] { return b.main.now(); });
    Ending<bool> ending;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), ending);
    // The pouch has been asked, with the item's title, and is waiting; nothing is on the screen
    // until the gate opens.
    ASSERT_EQ(b.pouch.log.back(), "withValue k1 show Stripe key");
    b.pouch.open();
    b.main.drain();
    ASSERT_TRUE(ending.value.value_or(false));
    ASSERT_TRUE(b.window->visible());
    // Kept so the wipe can be seen from outside. The check after the close passes only if this
    // object refers to the same bytes the controller clears, so it depends on a SecretBytes copy
    // sharing its storage.
    const SecretBytes held = *reveal.held();
    const auto content = b.window->as<RevealSheet>()->content;
    EXPECT_EQ(b.window->as<RevealSheet>()->model->seconds(), 10);
    EXPECT_EQ(secretText(held), "ABCD1234");

    std::vector<int> shown;
    auto model = reveal.model();
    // Registered once the sheet is up, so the opening 10 is not among the recorded values; the
    // first entry is the 9 of the first tick.
    model->observers().observe([&] { shown.push_back(model->seconds()); });
    // Nine ticks of one second take the count from 10 to 1 with the sheet still open. The tenth,
    // outside the loop, reaches the deadline.
    for (int tick = 1; tick < 10; ++tick) {
        b.main.advance(1.0);
        ASSERT_TRUE(b.window->visible()) << tick;
    }
    EXPECT_EQ(shown, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    b.main.advance(1.0);  // the tenth tick
    EXPECT_FALSE(b.window->visible());
    EXPECT_TRUE(allZero(held));
    EXPECT_TRUE(allZero(content->text));
    EXPECT_FALSE(reveal.held().has_value());
    // No tick may stay scheduled after the close, or it would run against a showing that is over.
    EXPECT_EQ(b.main.queued(), 0u);
}

// A value read after the right password whose sheet cannot come up is not
// kept, and the person is told: the reveal answers false and names the item.
TEST(RevealController, ASheetThatCannotShowWipesTheValueAndSaysSo) {
    SheetBench b;
    b.window->refusesShow = true;
    RevealController reveal(b.window, b.main, b.locks, [&b] { return b.main.now(); });
    std::vector<std::string> told;
    reveal.onNotShown = [&told](const std::string& title) { told.push_back(title); };
    Ending<bool> ending;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), ending);
    b.pouch.open();
    b.main.drain();
    // The reveal ends with a value, false, and not with an error: the pouch did give the secret,
    // only the window failed. The sheet's content had already been built by then, which is why its
    // text is checked for the wipe as well.
    ASSERT_TRUE(ending.value.has_value());
    EXPECT_FALSE(*ending.value);
    EXPECT_EQ(told, (std::vector<std::string>{"Stripe key"}));
    const auto* sheet = b.window->as<RevealSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(allZero(sheet->content->text));
    EXPECT_FALSE(reveal.held().has_value());
    EXPECT_EQ(b.main.queued(), 0u);
}

TEST(RevealController, ALateTickStillClosesAtTheDeadline) {
    SheetBench b;
    // A clock apart from the executor's: advancing the executor fires ticks, while this variable
    // alone decides what time the controller reads.
    double clock = 0;
    RevealController reveal(b.window, b.main, b.locks, [&clock] { return clock; });
    Ending<bool> ending;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), ending);
    b.pouch.open();
    b.main.drain();
    // The main loop stalls: the first tick comes 12 s after the sheet showed.
    clock = 12;
    // One tick has fired, so counting ticks would leave nine seconds to go. The clock reads 12,
    // past the deadline of 10, and that closes the sheet.
    b.main.advance(1.0);
    EXPECT_FALSE(b.window->visible());
    EXPECT_FALSE(reveal.held().has_value());
}

// Building and mapping the window can take a good part of a second; the
// person still gets ten whole seconds with the value on the screen.
TEST(RevealController, TheTenSecondsCountFromWhenTheSheetIsUp) {
    SheetBench b;
    double clock = 0;
    // Showing the window costs 0.7 s on the controller's clock, so the deadline falls at 10.7 and
    // not at 10.
    b.window->onShow = [&clock] { clock += 0.7; };
    RevealController reveal(b.window, b.main, b.locks, [&clock] { return clock; });
    Ending<bool> ending;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), ending);
    b.pouch.open();
    b.main.drain();
    ASSERT_TRUE(ending.value.value_or(false));
    struct Moment {
        double at;
        bool open;
        int left;
    };
    // With the deadline at 10.7, 9.5 leaves 1.2 s, rounded up to 2, and 10.6 leaves 0.1 s, rounded
    // up to 1; 10.75 is past it. Counted from before the window was shown, the sheet would already
    // be gone at 10.6.
    for (const auto& [at, open, left] : {Moment{9.5, true, 2}, Moment{10.6, true, 1}, Moment{10.75, false, 0}}) {
        clock = at;
        b.main.advance(1.0);
        EXPECT_EQ(b.window->visible(), open) << at;
        if (open) {
            EXPECT_EQ(reveal.secondsLeft(), left) << at;
        }
    }
    EXPECT_FALSE(reveal.held().has_value());
}

TEST(RevealController, LocksCloseAShownValueAndDropAValueThatArrivesAfterThem) {
    SheetBench b;
    RevealController reveal(b.window, b.main, b.locks, [&b] { return b.main.now(); });
    Ending<bool> first;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), first);
    b.pouch.open();
    b.main.drain();
    const SecretBytes held = *reveal.held();
    b.main.advance(3.0);
    b.locks->raise();  // mid-reveal
    // No drain comes between raise() and this check: the lock has to close the sheet and wipe the
    // value within the call, not on a later turn of the loop.
    EXPECT_FALSE(b.window->visible());
    EXPECT_TRUE(allZero(held));

    Ending<bool> second;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), second);
    b.locks->raise();  // while the confirmation shows
    // The pouch answers with the value, without an error, yet the lock raised in between makes the
    // reveal end as cancelled. The show count stays at 1, from the first reveal, so the value
    // never reached the window.
    b.pouch.open();
    b.main.drain();
    EXPECT_EQ(second.error, Code::cancelled);
    EXPECT_EQ(b.window->shows, 1);
    EXPECT_FALSE(reveal.held().has_value());
}

TEST(RevealController, UnknownIdsErrorsAndASecondRevealReplaceTheFirst) {
    SheetBench b;
    RevealController reveal(b.window, b.main, b.locks, [&b] { return b.main.now(); });
    Ending<bool> missing;
    start(b.main, reveal.reveal("zz", b.pouch, Language::en), missing);
    EXPECT_EQ(missing.error, Code::notFound);
    // The id is looked up among the heads first, so an unknown one ends the reveal without a
    // confirmation being asked for.
    EXPECT_TRUE(b.pouch.log.empty());

    Ending<bool> refused;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), refused);
    b.pouch.open(PouchError(Code::cancelled));
    b.main.drain();
    EXPECT_EQ(refused.error, Code::cancelled);
    EXPECT_FALSE(b.window->visible());

    Ending<bool> one, two;
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), one);
    b.pouch.open();
    b.main.drain();
    const SecretBytes firstCopy = *reveal.held();
    // The first showing would end at 10 s. The second starts at 4 s and so ends at 14 s.
    b.main.advance(4.0);
    start(b.main, reveal.reveal("k1", b.pouch, Language::en), two);
    b.pouch.open();
    b.main.drain();
    EXPECT_TRUE(allZero(firstCopy));
    EXPECT_EQ(reveal.model()->seconds(), 10);
    // Now at 13 s, past the first deadline: a tick or deadline left over from the first showing
    // would have closed the sheet by now.
    b.main.advance(9.0);
    EXPECT_TRUE(b.window->visible());
    b.main.advance(1.0);
    EXPECT_FALSE(b.window->visible());
}

// ---- Password

TEST(PasswordController, ChecksANewPasswordInOrderAndSendsNothingRefused) {
    SheetBench b;
    PasswordController sheet(b.window, b.main);
    Ending<Void> flow;
    start(b.main, sheet.run(PasswordAction::add, b.pouch, Language::en), flow);
    ASSERT_TRUE(sheet.model()->showsMeter());
    ASSERT_EQ(sheet.fields().size(), 2u);
    auto* first = static_cast<FakeField*>(sheet.fields()[0].get());
    auto* again = static_cast<FakeField*>(sheet.fields()[1].get());
    EXPECT_EQ(first->placeholder, "Pouch password");
    EXPECT_EQ(b.window->focused, first);
    const Words en(Language::en);
    // The rows fix the order of the checks. The first fails both length and comparison and is
    // refused for length; the second has enough characters, 12, but fails strength and comparison
    // and is refused as weak; the third fails the comparison alone.
    const struct {
        std::string first, again;
        PasswordStrength strength;
        WordKey refusal;
    } refusals[] = {
        {"short", "other", {11, 90}, WordKey::pwTooShort},  // length before the comparison
        {"twelve chars", "x", {12, 49}, WordKey::pwRefusedWeak},
        {"a strong one!", "a strong one?", {13, 80}, WordKey::pwMismatch},
    };
    for (const auto& r : refusals) {
        b.pouch.strength = r.strength;
        first->type(r.first);
        again->type(r.again);
        sheet.enter();
        b.main.drain();
        EXPECT_EQ(sheet.model()->error(), en.t(r.refusal));
        EXPECT_EQ(secretText(first->typed), r.first);  // the fields keep their text
        EXPECT_TRUE(b.pouch.calls.empty());
    }
    first->type("a strong one!");  // typing clears the error and measures
    EXPECT_FALSE(sheet.model()->error().has_value());
    EXPECT_EQ(sheet.model()->strength()->characters, 13);
    again->type("a strong one!");
    sheet.enter();
    sheet.enter();  // Return twice while busy sends once
    b.main.drain();
    ASSERT_EQ(b.pouch.calls.size(), 1u);
    EXPECT_EQ(b.pouch.calls.front().name, "setPassword");
    // While the call runs, the window is held once, so losing the focus to the prompt doesn't
    // close the sheet as a blur otherwise would. The hold must be given back when the call ends,
    // or the sheet could no longer close on blur; the check for 0 below covers that.
    EXPECT_EQ(b.window->held, 1);
    b.window->blur();  // the confirmation prompt takes the focus
    EXPECT_TRUE(b.window->visible());
    b.pouch.open();
    b.main.drain();
    EXPECT_TRUE(flow.done);
    EXPECT_FALSE(flow.error.has_value());
    EXPECT_FALSE(b.window->visible());
    EXPECT_EQ(b.window->held, 0);
    EXPECT_GE(first->clears, 1);
    EXPECT_EQ(secretText(*b.pouch.received.back()), "a strong one!");
}

// Maps a failed call to what the sheet does next: show a text, clear the old error, or ask about
// replacing. The same code can differ by mode: authFailed names the recovery key in one and the
// password in the others, and confirmNeeded asks about replacing only for the recovery key. An
// error with its own text shows that text in the flow's language; without one, the general text is
// used.
TEST(PasswordController, ErrorMapping) {
    const Words en(Language::en), ko(Language::ko);
    using K = PasswordFailure::Kind;
    const auto err = [](PouchError e) { return std::make_exception_ptr(e); };
    const struct {
        PasswordMode mode;
        std::exception_ptr error;
        Language language;
        K kind;
        std::string text;
    } cases[] = {
        {PasswordMode::enterRecoveryKey, err(PouchError(Code::authFailed)), Language::en, K::showText, en.t(WordKey::rkWrong)},
        {PasswordMode::remove, err(PouchError(Code::authFailed)), Language::en, K::showText, en.t(WordKey::pwWrong)},
        {PasswordMode::enter, err(PouchError(Code::authFailed)), Language::ko, K::showText, ko.t(WordKey::pwWrong)},
        {PasswordMode::enter, err(PouchError(Code::cancelled)), Language::en, K::clearError, ""},
        {PasswordMode::enterRecoveryKey, err(PouchError(Code::confirmNeeded)), Language::en, K::confirmReplace, ""},
        {PasswordMode::enter, err(PouchError(Code::confirmNeeded)), Language::en, K::showText, en.t(WordKey::errGeneric)},
        {PasswordMode::add, err(PouchError(Code::locked, LocalizedText("Locked.", "잠김."))), Language::ko, K::showText, "잠김."},
        {PasswordMode::add, err(PouchError(Code::internal)), Language::en, K::showText, en.t(WordKey::errGeneric)},
        {PasswordMode::add, std::make_exception_ptr(std::runtime_error("x")), Language::en, K::showText, en.t(WordKey::errGeneric)},
    };
    for (const auto& c : cases) {
        const auto failure = passwordFailure(c.mode, c.error, c.language);
        EXPECT_EQ(failure.kind, c.kind) << c.text;
        EXPECT_EQ(failure.text, c.text);
    }
    // In the replacement step authFailed is not turned into a wrong-key text; the error's own
    // words are shown.
    const auto replace = replaceFailure(err(PouchError(Code::authFailed, LocalizedText("No.", "아니요."))), Language::en);
    EXPECT_EQ(replace.text, "No.");
}

TEST(PasswordController, ASuggestionIsSentUncheckedAndSwitchingKeepsIt) {
    SheetBench b;
    b.pouch.suggestions = {SecretBytes(std::string_view("river stone cloud")), SecretBytes(std::string_view("amber fox"))};
    PasswordController sheet(b.window, b.main);
    Ending<Void> flow;
    start(b.main, sheet.run(PasswordAction::change, b.pouch, Language::en), flow);
    ASSERT_TRUE(sheet.model()->showsSuggestion());
    EXPECT_EQ(b.window->focused, nullptr);
    // Held across the switch to the fields and back, then used to see that asking for another
    // suggestion wipes the text it replaces.
    const SecretBytes shown = *sheet.model()->suggestion();
    sheet.switchSuggestion();  // to one's own
    EXPECT_TRUE(sheet.model()->showsFields());
    EXPECT_EQ(b.window->focused, sheet.fields()[0].get());
    static_cast<FakeField*>(sheet.fields()[0].get())->type("typed");
    sheet.switchSuggestion();  // back: the same suggestion, fields emptied
    EXPECT_TRUE(sheet.model()->showsSuggestion());
    EXPECT_TRUE(sheet.fields()[0]->isEmpty());
    EXPECT_EQ(secretText(*sheet.model()->suggestion()), "river stone cloud");
    sheet.anotherSuggestion();
    EXPECT_EQ(secretText(*sheet.model()->suggestion()), "amber fox");
    EXPECT_TRUE(allZero(shown));  // the replaced display text is wiped
    const SecretBytes current = *sheet.model()->suggestion();
    // There is no second field to compare here: the suggestion on the screen is what gets sent,
    // and it is wiped once the call has ended.
    sheet.enter();
    b.main.drain();
    b.pouch.open();
    b.main.drain();
    EXPECT_TRUE(flow.done);
    EXPECT_EQ(secretText(*b.pouch.received.back()), "amber fox");
    EXPECT_TRUE(allZero(current));
    EXPECT_FALSE(sheet.model()->suggestion().has_value());
}

TEST(PasswordController, BusyConfirmAndCancelledConfirmations) {
    SheetBench b;
    PasswordController sheet(b.window, b.main);
    Ending<SecretBytes> confirmed;
    // confirm() takes no pouch: it hands the typed password to its caller and checks nothing
    // itself, so the pouch's log stays empty.
    start(b.main, sheet.confirm(Language::en), confirmed);
    Ending<Void> second;
    // A sheet serves one flow at a time. The second is turned away as busy at once, and the open
    // one carries on undisturbed.
    start(b.main, sheet.run(PasswordAction::remove, b.pouch, Language::en), second);
    EXPECT_EQ(second.error, Code::busy);
    EXPECT_TRUE(b.window->visible());
    sheet.enter();  // empty: nothing
    b.main.drain();
    EXPECT_FALSE(confirmed.done);
    static_cast<FakeField*>(sheet.fields()[0].get())->type("pouch pass");
    sheet.enter();
    b.main.drain();
    ASSERT_TRUE(confirmed.value.has_value());
    EXPECT_EQ(secretText(*confirmed.value), "pouch pass");
    EXPECT_FALSE(b.window->visible());
    EXPECT_TRUE(b.pouch.log.empty());

    Ending<Void> remove;
    start(b.main, sheet.run(PasswordAction::remove, b.pouch, Language::en), remove);
    static_cast<FakeField*>(sheet.fields()[0].get())->type("wrong");
    sheet.enter();
    b.main.drain();
    b.pouch.open(PouchError(Code::cancelled));  // the person cancelled the prompt
    b.main.drain();
    EXPECT_TRUE(b.window->visible());
    // Cancelling the prompt is not a failure of the password: the sheet stays without an error,
    // and the next enter() sends the password still in the field.
    EXPECT_FALSE(sheet.model()->error().has_value());
    sheet.enter();
    b.main.drain();
    b.pouch.open(PouchError(Code::authFailed));
    b.main.drain();
    EXPECT_EQ(sheet.model()->error(), Words(Language::en).t(WordKey::pwWrong));
    EXPECT_FALSE(remove.done);
    // No call is running now, so the window is not held and a blur closes the sheet, which ends
    // the flow as cancelled.
    b.window->blur();
    b.main.drain();
    EXPECT_EQ(remove.error, Code::cancelled);
}

TEST(PasswordController, ConfirmNeededTurnsIntoTheReplacement) {
    SheetBench b;
    PasswordController sheet(b.window, b.main);
    Ending<Void> flow;
    start(b.main, sheet.enterRecoveryKey(b.pouch, Language::en), flow);
    auto* field = static_cast<FakeField*>(sheet.fields()[0].get());
    EXPECT_EQ(field->kind, SheetFieldKind::recoveryKey);
    // The space around the key is trimmed before sending, while the spaces between its words are
    // kept.
    field->type("  word one two \n");
    sheet.enter();
    b.main.drain();
    EXPECT_EQ(secretText(*b.pouch.received.back()), "word one two");
    b.pouch.open(PouchError(Code::confirmNeeded));
    b.main.drain();
    EXPECT_TRUE(sheet.model()->confirmReplace());
    EXPECT_FALSE(sheet.model()->showsFields());
    // The field is emptied when the question comes up, so the controller must keep the key itself:
    // the replacing call below still receives the same words.
    EXPECT_TRUE(field->isEmpty());
    sheet.enter();
    b.main.drain();
    EXPECT_EQ(b.pouch.calls.front().name, "openWithRecoveryKey replacing");
    EXPECT_EQ(secretText(*b.pouch.received.back()), "word one two");
    // A failure during the replacement doesn't end the flow. The error carries no text of its own,
    // so the general one shows, and the next enter() tries the replacement again.
    b.pouch.open(PouchError(Code::authFailed));
    b.main.drain();
    EXPECT_EQ(sheet.model()->error(), Words(Language::en).t(WordKey::errGeneric));
    sheet.enter();
    b.main.drain();
    b.pouch.open();
    b.main.drain();
    EXPECT_TRUE(flow.done);
    EXPECT_FALSE(flow.error.has_value());
}

TEST(PasswordController, ALateEndNeitherResumesNorClosesANewerFlow) {
    SheetBench b;
    PasswordController sheet(b.window, b.main);
    Ending<Void> old;
    start(b.main, sheet.run(PasswordAction::enter, b.pouch, Language::en), old);
    static_cast<FakeField*>(sheet.fields()[0].get())->type("pw");
    sheet.enter();
    b.main.drain();
    sheet.close();  // the coordinator closes it while the call runs
    b.main.drain();
    // close() ends the flow without waiting for the pouch, whose call is still behind the gate.
    EXPECT_EQ(old.error, Code::cancelled);
    Ending<Void> fresh;
    start(b.main, sheet.run(PasswordAction::remove, b.pouch, Language::en), fresh);
    // This answers the call left by the closed flow. If its end were matched to whichever flow is
    // open, it would finish the new one and close its sheet.
    b.pouch.open();  // the old call ends well
    b.main.drain();
    EXPECT_FALSE(fresh.done);
    EXPECT_TRUE(b.window->visible());
    EXPECT_FALSE(sheet.model()->busy());
    sheet.close();
    b.main.drain();
    EXPECT_EQ(fresh.error, Code::cancelled);
}

// ---- Edit

TEST(EditController, TwoRunsWhileReadingTheSecondIsBusy) {
    SheetBench b;
    EditController edit(b.window, b.main, b.locks);
    Ending<Void> first, second;
    start(b.main, edit.run("n1", b.pouch, Language::en), first);
    ASSERT_EQ(b.pouch.log.back(), "withValue n1 edit Wifi note");
    // No sheet is visible yet, since the note is still being read, so the busy check has to cover
    // the reading as well as the showing.
    start(b.main, edit.run("k1", b.pouch, Language::en), second);
    EXPECT_EQ(second.error, Code::busy);
    b.pouch.value = SecretBytes(std::string_view("ssid: home"));
    b.pouch.open();
    b.main.drain();
    ASSERT_TRUE(b.window->visible());
    auto* note = static_cast<FakeField*>(edit.textView().get());
    EXPECT_EQ(note->kind, SheetFieldKind::note);
    EXPECT_EQ(secretText(note->typed), "ssid: home");
    EXPECT_EQ(b.window->focused, note);
    note->type("ssid: work");
    edit.enter();
    b.main.drain();
    b.pouch.open();
    b.main.drain();
    EXPECT_TRUE(first.done);
    EXPECT_FALSE(first.error.has_value());
    EXPECT_EQ(secretText(*b.pouch.received.back()), "ssid: work");
    EXPECT_FALSE(b.window->visible());
    EXPECT_TRUE(note->isEmpty());
    // The controller lets go of its text view when the flow ends, so the note's field is not kept
    // between runs.
    EXPECT_FALSE(edit.textView());
}

TEST(EditController, SaveRulesAndLocks) {
    SheetBench b;
    EditController edit(b.window, b.main, b.locks);
    Ending<Void> flow;
    start(b.main, edit.run("k1", b.pouch, Language::en), flow);
    ASSERT_TRUE(b.window->visible());  // no prompt for a value
    auto* field = static_cast<FakeField*>(edit.field().get());
    EXPECT_EQ(field->placeholder, "New value");
    edit.enter();  // empty: nothing
    b.main.drain();
    EXPECT_TRUE(b.pouch.calls.empty());
    field->type("sk_live_new");
    edit.enter();
    edit.enter();
    b.main.drain();
    ASSERT_EQ(b.pouch.calls.size(), 1u);
    b.window->blur();  // the prompt takes the focus; held keeps the sheet
    EXPECT_TRUE(b.window->visible());
    // A cancelled prompt returns to the sheet with the typed value intact and the window taking
    // keys again, so the person can simply retry.
    b.pouch.open(PouchError(Code::cancelled));
    b.main.drain();
    EXPECT_TRUE(b.window->visible());
    EXPECT_TRUE(b.window->key);
    EXPECT_EQ(secretText(field->typed), "sk_live_new");
    edit.enter();
    b.main.drain();
    // Unlike a cancelled prompt, a locked pouch ends the flow: the error goes to the caller and
    // the sheet closes.
    b.pouch.open(PouchError(Code::locked));
    b.main.drain();
    EXPECT_EQ(flow.error, Code::locked);
    EXPECT_FALSE(b.window->visible());

    Ending<Void> locked;
    start(b.main, edit.run("n1", b.pouch, Language::en), locked);
    // Raised while the note is being read. The pouch then answers well, but the text arrives after
    // the lock, so the run ends as cancelled and no sheet appears.
    b.locks->raise();
    b.pouch.open();
    b.main.drain();
    EXPECT_EQ(locked.error, Code::cancelled);
    EXPECT_FALSE(b.window->visible());

    Ending<Void> shown;
    start(b.main, edit.run("k1", b.pouch, Language::en), shown);
    // Here the sheet is already up, so the lock itself has to close it and end the waiting flow.
    b.locks->raise();
    b.main.drain();
    EXPECT_EQ(shown.error, Code::cancelled);
    EXPECT_FALSE(b.window->visible());
}

// ---- Recovery key

TEST(RecoveryKeyController, RetriesOnceWithThePasswordAndWipesOnClose) {
    SheetBench b;
    b.pouch.keyNeedsPassword = true;
    RecoveryKeyController keys(b.window, b.locks);
    EXPECT_TRUE(b.window->staysOnBlur);
    SecretBytes given(std::string_view("pouch pass"));
    int asked = 0;
    // The captures of a coroutine lambda live in the closure and not in the coroutine frame, so
    // the closure that gets called must outlive the task it returns.
    auto ask = [&]() -> Task<SecretBytes> {
        ++asked;
        co_return given;
    };
    Ending<Void> flow;
    start(b.main, keys.show(b.pouch, Language::en, ask), flow);
    // Lets the first call, made without a password, be refused for lack of one. That refusal is
    // what makes the controller ask, once, and call again with the answer.
    b.pouch.open();
    b.main.drain();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(b.pouch.log.back(), "makeRecoveryKey with password");
    b.pouch.open();
    b.main.drain();
    EXPECT_TRUE(flow.done);
    // The password is wiped once used. As with the revealed value, this is seen through a copy
    // that shares its bytes.
    EXPECT_TRUE(allZero(given));
    auto* sheet = b.window->as<RecoveryKeySheet>();
    ASSERT_NE(sheet, nullptr);
    // The display text is a value of its own: where the key has a hyphen, it has two spaces. Both
    // have to be wiped on close, so both are kept below.
    EXPECT_EQ(secretText(sheet->shown), "alpha  beta gamma");
    const SecretBytes key = sheet->key, shown = sheet->shown;
    b.window->blur();
    EXPECT_TRUE(b.window->visible());
    b.locks->raise();
    EXPECT_FALSE(b.window->visible());
    EXPECT_TRUE(allZero(key));
    EXPECT_TRUE(allZero(shown));
}

TEST(RecoveryKeyController, ErrorsGoToTheCallerAndLeaveTheShownKey) {
    SheetBench b;
    RecoveryKeyController keys(b.window, b.locks);
    // The co_return is never reached but makes the lambda a coroutine. Without it the throw would
    // leave the call itself instead of going through the task.
    auto refuse = []() -> Task<SecretBytes> { throw PouchError(Code::cancelled); co_return SecretBytes(); };
    Ending<Void> plain;
    // No password is needed this time, so refuse is not called; had it been, the flow would have
    // ended as cancelled with no sheet.
    start(b.main, keys.show(b.pouch, Language::en, refuse), plain);
    b.pouch.open();
    b.main.drain();
    ASSERT_TRUE(b.window->visible());
    const SecretBytes shownKey = *keys.held();

    b.pouch.keyNeedsPassword = true;
    Ending<Void> cancelled;
    start(b.main, keys.show(b.pouch, Language::en, refuse), cancelled);
    b.pouch.open();
    b.main.drain();
    EXPECT_EQ(cancelled.error, Code::cancelled);
    // One call for each show() so far. With no password given there is nothing to retry with, so
    // the second show() stops after its first call.
    EXPECT_EQ(b.pouch.log.size(), 2u);  // no second call
    EXPECT_TRUE(b.window->visible());
    // Still readable: a show() that fails must neither wipe nor replace the key the person may be
    // writing down.
    EXPECT_EQ(secretText(shownKey), "alpha-beta gamma");

    b.pouch.keyNeedsPassword = false;
    Ending<Void> failed;
    start(b.main, keys.show(b.pouch, Language::en, refuse), failed);
    b.pouch.open(PouchError(Code::locked));
    b.main.drain();
    EXPECT_EQ(failed.error, Code::locked);
    EXPECT_TRUE(b.window->visible());
    // Done closes the sheet and wipes the key, as a lock does.
    b.window->as<RecoveryKeySheet>()->onDone();
    EXPECT_FALSE(b.window->visible());
    EXPECT_TRUE(allZero(shownKey));
}

}  // namespace
}  // namespace morvane
