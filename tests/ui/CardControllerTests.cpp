// The capture card's controller without a display: opening and placing the
// card, toggling, generations, losing the keyboard and the press watch,
// key repeats and the Return guard, key hints and peeking, loading
// captures, every pouch error shown as its band, clearing the clipboard
// only while its change count is ours, the toast facts, the certificate
// bundle's password draft, wiping, and the flight into the tray icon, all
// on a fake clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Core/Card/CardFlight.h"
#include "PouchUI/Core/Card/NameRule.h"
#include "detect/Detector.h"
#include "model/PouchError.h"
#include "tests/ui/CardControllerFakes.h"
#include "tests/detect/KeyMaker.h"
#include "tests/ui/CardFixtures.h"
#include "tests/ui/KeyFixtures.h"

namespace morvane {
namespace {

using cardtest::readyPouch;
using cardtest::wiped;
using testing::FakeCardWindow;
using testing::GatedCardPouch;
namespace Keys = testing::Keys;
using Phase = CardModel::Phase;

// Recognised by the preview proposer as an OpenAI project key.
constexpr std::string_view kKey = "sk-proj-4fJq8ZtN2wXr7LmP0aBcDeFgHiJkLmNo";
constexpr std::string_view kOtherKey = "sk-proj-9QwErTyUiOpAsDfGhJkLzXcVbNm12345";

ItemHead head(std::string id, std::string title, ItemKind kind = ItemKind::key) {
    ItemHead h;
    h.id = std::move(id);
    h.title = std::move(title);
    h.kind = kind;
    return h;
}

struct CardControllerFixture {
    explicit CardControllerFixture(bool reduceMotion = false, Proposer proposer = Proposer::preview()) : reduce(reduceMotion) {
        pouch.stateValue = readyPouch(2);
        pouch.heads = {head("a1", "Alpha"), head("a2", "Beta")};
        pouch.tuckInAnswer = HeadsAndUndo{{head("n1", "OpenAI project key")}, "u-1"};
        pouch.replaceAnswer = head("a1", "Alpha");

        CardPorts ports;
        ports.timers = &timers;
        ports.uptime = [this] { return now; };
        ports.screenArea = [this] { return area; };
        ports.reduceMotion = [this] { return reduce; };
        ports.mouseIsDown = [this] { return mouseDown; };
        ports.frontApp = [this] { return front; };
        ports.clipboardApp = [this] { return holder; };
        ports.watchLock = [this](std::function<void()> locked) {
            lockFired = std::move(locked);
            auto token = std::make_shared<int>(0);
            lockToken = token;
            return std::shared_ptr<void>(token);
        };
        ports.releaseSecureInput = [this] {
            ++releases;
            return false;
        };
        ports.pasteboard = &clip;

        auto text = proposer.text;
        proposer.text = [this, text](const SecretBytes& v, const Source& s, Language l) {
            handed.push_back(v);
            sources.push_back(s);
            return text(v, s, l);
        };
        controller = std::make_shared<CardController>(
            model, pouch, proposer, [this] { return language; }, executor, ports, [this](CardController&) {
                auto w = std::make_unique<FakeCardWindow>();
                window = w.get();
                return w;
            });
        controller->glyphFrame = [this] { return glyph; };
        controller->onTucked = [this](const std::vector<ItemHead>& heads, const UndoToken& token,
                                      const TuckedToast& t) {
            ++tuckedCalls;
            tuckedHeads = heads;
            undo = token;
            toast = t;
            visibleWhenTucked = controller->visible();
        };
    }

    // Answers whatever still waits, so no job outlives the test.
    ~CardControllerFixture() {
        while (!pouch.gates.empty()) pouch.answer(std::make_exception_ptr(std::runtime_error("test over")));
        executor.drain();
    }

    // Lets time pass on every clock and runs what became due.
    void pass(double seconds) {
        now += seconds;
        timers.advance(seconds);
        executor.drain();
    }
    void settle() { executor.drain(); }
    bool key(const KeyInput& k) {
        const bool used = controller->handleKey(k);
        settle();
        return used;
    }
    // Copies text in another program and presses Ctrl+V in the open card.
    std::int64_t paste(std::string_view text) {
        const std::int64_t count = clip.userCopies(text);
        key(Keys::letter('v', "⌘"));
        return count;
    }
    // Opens the card, pastes the key, answers the duplicate look-up and
    // waits out the Return guard.
    void readyWith(std::string_view text = kKey) {
        controller->open();
        paste(text);
        if (!pouch.gates.empty()) pouch.answer();
        settle();
        pass(0.31);
    }
    // Presses Return; the tuck-in then waits for the pouch.
    void tuckIn() { key(Keys::named(KeyCode::returnKey)); }
    // Runs the flight to its end.
    void land() {
        window->finish();
        for (int i = 0; i < 40 && controller->flying(); ++i) pass(1.0 / 60);
        window->finish();
        settle();
    }

    ManualExecutor executor;
    ManualScheduler timers;
    MemoryPasteboard clip;
    GatedCardPouch pouch{executor};
    CardModel model{readyPouch(2), Language::en};
    Language language = Language::en;
    double now = 100;
    bool reduce = false;
    bool mouseDown = false;
    std::optional<RunningApp> front = RunningApp{4242, std::nullopt, std::string("gedit")};
    std::optional<RunningApp> holder;  // the clipboard's holder, when known
    std::optional<CardRect> area = CardRect{0, 0, 1440, 875};
    std::optional<CardRect> glyph = CardRect{1300, 880, 20, 20};
    std::function<void()> lockFired;
    std::weak_ptr<int> lockToken;
    int releases = 0;
    std::vector<SecretBytes> handed;
    std::vector<Source> sources;
    FakeCardWindow* window = nullptr;
    std::shared_ptr<CardController> controller;

    int tuckedCalls = 0;
    std::vector<ItemHead> tuckedHeads;
    UndoToken undo;
    std::optional<TuckedToast> toast;
    bool visibleWhenTucked = true;
};

int count(const std::vector<std::string>& log, const std::string& entry) {
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// ---- life cycle and window ----

TEST(CardControllerTest, ToggleOpensAnEmptyCapsulePlacedUnderThePointerAndClosesIt) {
    CardControllerFixture f;
    EXPECT_FALSE(f.controller->visible());
    f.controller->toggle();
    ASSERT_TRUE(f.controller->visible());
    // 560 × 56, centred, its top 22 % of the visible height below the top;
    // it starts 6 higher and slides down while fading in over 0.18 s.
    const CardRect final{720 - 280, 875 - 0.22 * 875 - 56, 560, 56};
    EXPECT_EQ(f.window->frames.front(), (CardRect{final.x, final.y + 6, 560, 56}));
    EXPECT_EQ(f.window->rect, final);
    ASSERT_FALSE(f.window->animations.empty());
    EXPECT_EQ(f.window->animations.front().duration, 0.18);
    EXPECT_EQ(f.window->animations.front().alpha, 1.0);
    EXPECT_EQ(f.window->radius, 28);
    EXPECT_EQ(f.window->focused, CardField::value);
    EXPECT_EQ(f.model.phase(), Phase::empty);

    f.controller->toggle();
    EXPECT_FALSE(f.controller->visible());
    EXPECT_EQ(count(f.pouch.log, "sessionEnded"), 1);
    EXPECT_EQ(f.releases, 1);
    f.pass(1.0);  // the second probe, while the card is still closed
    EXPECT_EQ(f.releases, 2);
}

TEST(CardControllerTest, ReduceMotionOpensInPlaceAndNoScreenMeansTheDefaultArea) {
    CardControllerFixture f(true);
    f.area.reset();
    f.controller->open();
    // No screen: as on 1440 × 900 at the origin.
    const CardRect final{440, 900 - 198 - 56, 560, 56};
    EXPECT_EQ(f.window->frames.front(), final);
    EXPECT_FALSE(f.window->animations.front().frame.has_value());
    EXPECT_EQ(f.window->animations.front().alpha, 1.0);
}

TEST(CardControllerTest, EveryOpeningStartsAFreshGenerationFromAnEmptyCardInTheCurrentLanguage) {
    CardControllerFixture f;
    f.readyWith();
    ASSERT_EQ(f.model.phase(), Phase::ready);
    const auto shown = f.controller->generation();
    const SecretBytes loaded = *f.model.value();

    f.language = Language::ko;
    f.controller->open();
    // Closed (one generation) and presented again (another).
    EXPECT_EQ(f.controller->generation(), shown + 2);
    EXPECT_EQ(f.model.phase(), Phase::empty);
    EXPECT_EQ(f.model.language(), Language::ko);
    EXPECT_TRUE(wiped(loaded));
    EXPECT_TRUE(f.controller->visible());
}

TEST(CardControllerTest, TheHeightFollowsTheModelButNotDuringTheFlight) {
    CardControllerFixture f;
    f.readyWith();
    EXPECT_GT(f.window->rect.height, 56);
    EXPECT_EQ(f.window->radius, 24);
    EXPECT_EQ(f.window->animations.back().timing, CardTiming::overshoot);
    // The top edge stays where it was.
    const double top = f.window->rect.top();
    EXPECT_DOUBLE_EQ(top, 875 - 0.22 * 875);
}

// A file over the size cap dropped as the card opens grows the card by its
// band in the next turn, while the window may not yet be where the card
// put it: the window manager places a window as it maps it (until then it
// reads as the screen's top-left corner), and the opening's slide starts 6
// points higher. The card grows from where it was put, not from what the
// window reports then; after the person moves it, from where they put it.
TEST(CardControllerTest, TheCardGrowsFromWhereItWasPutWhateverTheWindowReportsMeanwhile) {
    const auto dir = std::filesystem::temp_directory_path() / ("card-place-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto big = dir / "backup.tar";
    {
        std::ofstream(big) << "x";
    }
    std::filesystem::resize_file(big, 10 * 1024 * 1024 + 1);  // sparse: nothing is written
    const CardRect final{720 - 280, 875 - 0.22 * 875 - 56, 560, 56};
    struct Case {
        const char* name;
        bool reduceMotion;
        std::optional<CardRect> readsBack;
        std::optional<CardRect> movedTo;  // by the person, before the drop
    };
    const CardRect topLeft{0, 900 - 56, 560, 56};
    const CardRect midSlide{final.x, final.y + 6, 560, 56};
    const std::vector<Case> cases = {
        {"not placed yet", false, topLeft, std::nullopt},
        {"not placed yet, reduced motion", true, topLeft, std::nullopt},
        {"still sliding in", false, midSlide, std::nullopt},
        {"where it was put", false, std::nullopt, std::nullopt},
        {"moved by the person", false, std::nullopt, CardRect{100, 300, 560, 56}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardControllerFixture f(c.reduceMotion);
        f.controller->open();
        if (c.movedTo) {
            f.window->rect = *c.movedTo;
            f.controller->movedByPerson();
        }
        f.window->readsBack = c.readsBack;
        f.controller->load(big.string(), Source::How::drop, std::nullopt);
        f.settle();
        ASSERT_TRUE(f.model.band() && f.model.band()->is(Band::Case::problem));
        f.window->readsBack.reset();
        const CardRect expected = c.movedTo.value_or(final);
        EXPECT_GT(f.window->rect.height, 56);
        EXPECT_EQ(f.window->rect.x, expected.x);
        EXPECT_DOUBLE_EQ(f.window->rect.top(), expected.top());
    }
    std::filesystem::remove_all(dir);
}

TEST(CardControllerTest, LosingTheKeyboardClosesUnlessBusyOrTheMouseIsStillDown) {
    struct Case {
        const char* name;
        bool busy;
        bool mouseDown;
        bool dropMeanwhile;
        bool openAfterRelease;
        int madeKey;
    };
    const Case cases[] = {
        {"plain blur closes", false, false, false, false, 0},
        {"busy keeps the card", true, false, false, true, 0},
        {"mouse up without a drop closes", false, true, false, false, 0},
        {"a drop while pressed keeps it and takes the keyboard back", false, true, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardControllerFixture f;
        f.controller->open();
        f.model.busy.set(c.busy);
        f.mouseDown = c.mouseDown;
        f.window->key = false;
        f.controller->windowDidResignKey();
        if (c.mouseDown) {
            EXPECT_TRUE(f.controller->visible());
            f.pass(0.1);
            EXPECT_TRUE(f.controller->visible());  // still pressed
            if (c.dropMeanwhile) {
                f.clip.userCopies("dropped words");
                Drop drop;
                drop.text = PasteRead::read(f.clip);
                EXPECT_TRUE(f.controller->handle(std::move(drop)));
                f.settle();
            }
            f.mouseDown = false;
            f.pass(0.1);
        }
        EXPECT_EQ(f.controller->visible(), c.openAfterRelease);
        EXPECT_EQ(f.window->madeKey, c.madeKey);
    }
}

TEST(CardControllerTest, TheScreenLockClosesTheCardAndTheWatchEndsWithIt) {
    CardControllerFixture f;
    f.controller->open();
    ASSERT_TRUE(f.lockFired);
    EXPECT_FALSE(f.lockToken.expired());
    f.lockFired();
    EXPECT_FALSE(f.controller->visible());
    EXPECT_TRUE(f.lockToken.expired());
}

// ---- keys ----

TEST(CardControllerTest, ReturnWaitsForTheGuardAndIsNotRepeated) {
    CardControllerFixture f;
    f.controller->open();
    f.paste(kKey);
    f.pouch.answer();
    f.settle();
    // Within 0.3 s of the capture Return is swallowed.
    EXPECT_TRUE(f.key(Keys::named(KeyCode::returnKey)));
    EXPECT_FALSE(f.model.busy());
    f.pass(0.31);
    KeyInput repeat = Keys::named(KeyCode::returnKey);
    repeat.isRepeat = true;
    EXPECT_TRUE(f.key(repeat));
    EXPECT_FALSE(f.model.busy());
    f.tuckIn();
    EXPECT_TRUE(f.model.busy());
    EXPECT_EQ(f.pouch.log.back(), "tuckIn 1");
}

TEST(CardControllerTest, HeldCtrlVPastesOnce) {
    CardControllerFixture f;
    f.controller->open();
    f.clip.userCopies(kKey);
    KeyInput held = Keys::letter('v', "⌘");
    held.isRepeat = true;
    EXPECT_TRUE(f.key(held));  // a repeat is swallowed, not pasted
    EXPECT_EQ(f.controller->loads(), 0);
    held.isRepeat = false;
    EXPECT_TRUE(f.key(held));
    EXPECT_EQ(f.controller->loads(), 1);
}

TEST(CardControllerTest, CtrlAloneShowsTheHintsAndAltAlonePeeksUntilTheNextKey) {
    CardControllerFixture f;
    f.readyWith();
    // Ctrl alone for 0.5 s (Shift does not count against it).
    f.controller->handleFlags(true, false, false, true);
    f.pass(0.49);
    EXPECT_FALSE(f.model.cmdHeld());
    f.pass(0.02);
    EXPECT_TRUE(f.model.cmdHeld());
    f.controller->handleFlags(true, true, false, false);
    EXPECT_FALSE(f.model.cmdHeld());
    f.pass(1);
    EXPECT_FALSE(f.model.cmdHeld());

    // Alt alone for 0.3 s on a ready card shows the value in clear.
    f.controller->handleFlags(false, true, false, false);
    f.pass(0.29);
    EXPECT_FALSE(f.model.peeking());
    f.pass(0.02);
    EXPECT_TRUE(f.model.peeking());
    f.key(Keys::named(KeyCode::tab));
    EXPECT_FALSE(f.model.peeking());
    // Alt with Shift never peeks.
    f.controller->handleFlags(false, true, false, true);
    f.pass(1);
    EXPECT_FALSE(f.model.peeking());
}

TEST(CardControllerTest, EscapeClosesButNotWhileATuckInRuns) {
    CardControllerFixture f;
    f.readyWith();
    f.tuckIn();
    ASSERT_TRUE(f.model.busy());
    f.key(Keys::named(KeyCode::escape));
    f.controller->cancel();
    EXPECT_TRUE(f.controller->visible());
    // The failure is shown on the card that is still there.
    f.pouch.fail(PouchError(PouchError::Code::internal));
    f.settle();
    EXPECT_TRUE(f.controller->visible());
    ASSERT_TRUE(f.model.band());
    EXPECT_TRUE(f.model.band()->is(Band::Case::didntSave));
    EXPECT_FALSE(f.model.busy());
    f.key(Keys::named(KeyCode::escape));
    EXPECT_FALSE(f.controller->visible());
}

TEST(CardControllerTest, AScreenLockDuringATuckInClosesTheCardWhenTheJobEnds) {
    CardControllerFixture f;
    f.readyWith();
    f.tuckIn();
    f.lockFired();
    EXPECT_TRUE(f.controller->visible());
    f.pouch.fail(PouchError(PouchError::Code::internal));
    f.settle();
    EXPECT_FALSE(f.controller->visible());
}

TEST(CardControllerTest, ReplaceOnlyActsOnARotationBand) {
    CardControllerFixture f;
    f.readyWith();
    f.key(Keys::letter('r', "⌘"));
    EXPECT_EQ(count(f.pouch.log, "replaceValue a1"), 0);

    // A different value under a title the pouch already has, of the same kind.
    CardControllerFixture g;
    g.pouch.heads = {head("a1", "OpenAI API key")};
    g.controller->open();
    g.paste(kOtherKey);
    g.pouch.answer();
    g.settle();
    ASSERT_TRUE(g.model.band());
    ASSERT_TRUE(g.model.band()->is(Band::Case::rotation));
    g.key(Keys::letter('r', "⌘"));
    EXPECT_EQ(g.pouch.log.back(), "replaceValue a1");
    g.pouch.answer();
    g.settle();
    g.land();
    ASSERT_EQ(g.tuckedCalls, 1);
    EXPECT_EQ(g.undo, "");
    EXPECT_FALSE(g.toast->undo);
    EXPECT_TRUE(g.toast->edit);
    EXPECT_FALSE(g.toast->sourceApp.has_value());
    EXPECT_TRUE(g.toast->cleared);
    EXPECT_TRUE(wiped(g.pouch.valuesSeen.back()));
}

// ---- loading ----

TEST(CardControllerTest, APasteNamesTheClipboardsHolderElseTheProgramInFront) {
    const RunningApp editor{5151, std::nullopt, std::string("kate")};
    struct Case {
        std::optional<RunningApp> holder, front, want;
    };
    const RunningApp gedit{4242, std::nullopt, std::string("gedit")};
    for (const Case& c : {Case{editor, gedit, editor}, Case{std::nullopt, gedit, gedit},
                          Case{std::nullopt, std::nullopt, std::nullopt}}) {
        CardControllerFixture f;
        f.holder = c.holder;
        f.front = c.front;
        f.controller->open();
        f.paste(kKey);
        EXPECT_EQ(f.model.sourceApp(), c.want);
        EXPECT_EQ(f.sources.back().app, c.want ? c.want->name : std::nullopt);
    }
}

TEST(CardControllerTest, EachWayInRecordsItsSourceAndOnlyPastesKeepAChangeCount) {
    CardControllerFixture f;
    f.controller->open();
    const auto copied = f.paste(kKey);
    EXPECT_EQ(f.sources.back(), (Source{"gedit", std::nullopt, Source::How::paste}));
    EXPECT_EQ(f.model.pasteChangeCount(), copied);
    EXPECT_EQ(f.model.sourceApp(), f.front);

    f.controller->open();
    Drop drop;
    f.clip.userCopies(kKey);
    drop.text = PasteRead::read(f.clip);
    f.controller->handle(std::move(drop));
    f.settle();
    EXPECT_EQ(f.sources.back().how, Source::How::drop);
    EXPECT_FALSE(f.model.pasteChangeCount().has_value());

    // Typed and committed: no program, no change count.
    f.controller->open();
    f.controller->typed(1);
    EXPECT_EQ(f.model.phase(), Phase::typing);
    f.controller->typed(0);
    EXPECT_EQ(f.model.phase(), Phase::empty);
    f.controller->primary();  // an empty field commits nothing
    EXPECT_EQ(f.sources.size(), 2u);
    f.window->texts[CardField::value] = "hunter2 is my password";
    f.controller->typed(22);
    f.controller->primary();
    f.settle();
    EXPECT_EQ(f.sources.back(), (Source{std::nullopt, std::nullopt, Source::How::typed}));
    EXPECT_TRUE(f.window->texts[CardField::value].empty());
    EXPECT_FALSE(f.model.pasteChangeCount().has_value());
}

TEST(CardControllerTest, InsertedTextKeepsTheChangeCountOnlyWhenItIsWhatTheClipboardHolds) {
    CardControllerFixture f;
    f.controller->open();
    const auto copied = f.clip.userCopies(kKey);
    f.controller->editorPaste(SecretBytes(kKey));
    f.settle();
    EXPECT_EQ(f.model.pasteChangeCount(), copied);

    // An input method or autofill inserts something else: never cleared.
    f.controller->open();
    f.controller->editorPaste(SecretBytes(kOtherKey));
    f.settle();
    EXPECT_FALSE(f.model.pasteChangeCount().has_value());
    EXPECT_EQ(f.model.phase(), Phase::ready);

    f.controller->open();
    f.controller->editorPaste(SecretBytes(std::string(CardController::editorPasteMax + 1, 'a')));
    EXPECT_TRUE(f.model.band() && f.model.band()->isProblem(Refusal::tooMuchText));
    // The field refused a longer text on its length alone.
    f.controller->open();
    f.controller->editorPasteTooLong();
    EXPECT_TRUE(f.model.band() && f.model.band()->isProblem(Refusal::tooMuchText));
}

TEST(CardControllerTest, AnEmptyClipboardAndFilesAreRefusedOrReadBeforeTheProposerSeesThem) {
    CardControllerFixture f;
    f.controller->open();
    f.clip.clearContents();
    f.key(Keys::letter('v', "⌘"));
    EXPECT_EQ(f.model.phase(), Phase::refused);
    EXPECT_TRUE(f.model.band() && f.model.band()->isProblem(Refusal::empty));

    const auto dir = std::filesystem::temp_directory_path() / ("card-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "token.txt") << kKey;
    }
    std::filesystem::create_symlink(dir / "token.txt", dir / "link.txt");

    f.controller->open();
    f.controller->load((dir / "link.txt").string(), Source::How::drop, std::nullopt);
    EXPECT_TRUE(f.model.band() && f.model.band()->is(Band::Case::problem));
    EXPECT_EQ(f.model.band()->problem.kind, CardProblem::Kind::link);

    f.controller->open();
    f.controller->load(dir.string(), Source::How::drop, std::nullopt);
    EXPECT_TRUE(f.model.band() && f.model.band()->isProblem(Refusal::folder));
    EXPECT_FALSE(f.model.band()->problem.size.has_value());

    // A pasted file URL loads the first file, as a paste without a change count.
    f.controller->open();
    PasteboardItem item;
    item.representations.emplace_back("text/uri-list",
                                      SecretBytes(std::string_view("file://" + (dir / "token.txt").string() + "\r\n")));
    f.clip.userCopies(item);
    f.key(Keys::letter('v', "⌘"));
    EXPECT_EQ(f.model.phase(), Phase::ready);
    EXPECT_EQ(f.model.source()->how, Source::How::paste);
    EXPECT_FALSE(f.model.pasteChangeCount().has_value());
    std::filesystem::remove_all(dir);
}

TEST(CardControllerTest, TheDuplicateLookUpMarksTheSameValueAndDropsAStaleAnswer) {
    CardControllerFixture f;
    f.pouch.duplicateAnswer = head("a2", "Beta");
    f.controller->open();
    f.paste(kKey);
    f.clip.userCopies(kOtherKey);
    f.controller->capturePaste();  // a newer capture before the first answer
    f.settle();
    ASSERT_EQ(f.pouch.gates.size(), 2u);
    f.pouch.answer();  // the first: dropped
    f.settle();
    EXPECT_FALSE(f.model.band() && f.model.band()->is(Band::Case::duplicate));
    f.pouch.answer();
    f.settle();
    ASSERT_TRUE(f.model.band());
    EXPECT_TRUE(f.model.band()->is(Band::Case::duplicate));
    // Each look-up worked on a copy, wiped once answered.
    for (const SecretBytes& v : f.pouch.valuesSeen) EXPECT_TRUE(wiped(v));
}

// ---- the jobs ----

TEST(CardControllerTest, EveryPouchErrorEndsInItsBand) {
    using C = PouchError::Code;
    struct Case {
        const char* name;
        bool openFirst;
        bool unlockFails;
        std::optional<C> code;  // none: not a PouchError
        PouchSetup setup;
        Band::Case band;
    };
    const Case cases[] = {
        {"full", false, false, C::full, PouchSetup::ready, Band::Case::full},
        {"too big", false, false, C::tooBig, PouchSetup::ready, Band::Case::problem},
        {"locked while set up", false, false, C::locked, PouchSetup::ready, Band::Case::newKey},
        {"locked before set-up", false, false, C::locked, PouchSetup::joining, Band::Case::didntSave},
        {"anything else", false, false, C::syncFailed, PouchSetup::ready, Band::Case::didntSave},
        {"not a pouch error", false, false, std::nullopt, PouchSetup::ready, Band::Case::didntSave},
        {"locked after opening", true, false, C::locked, PouchSetup::ready, Band::Case::newKeyFailed},
        {"other error after opening", true, false, std::nullopt, PouchSetup::ready, Band::Case::newKeyFailed},
        {"opening refused", true, true, C::cancelled, PouchSetup::ready, Band::Case::newKeyFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardControllerFixture f;
        f.readyWith();
        f.pouch.stateValue.setup = c.setup;
        f.window->key = false;
        f.controller->perform(CardAction::of(c.openFirst ? CardAction::Kind::openAndTuckIn : CardAction::Kind::tuckIn));
        f.settle();
        if (c.openFirst) {
            ASSERT_EQ(f.pouch.log.back().rfind("unlock ", 0), 0u);
            if (!c.unlockFails) {
                f.pouch.answer();
                f.settle();
            }
        }
        auto error = c.code ? std::make_exception_ptr(PouchError(*c.code)) : std::make_exception_ptr(std::runtime_error("x"));
        f.pouch.answer(error);
        f.settle();
        ASSERT_TRUE(f.model.band());
        EXPECT_EQ(f.model.band()->kind, c.band);
        if (c.band == Band::Case::newKeyFailed) {
            EXPECT_TRUE(f.model.band()->pasted);
        }
        EXPECT_FALSE(f.model.busy());
        EXPECT_TRUE(f.window->key);  // the card takes the keyboard back
        EXPECT_EQ(f.tuckedCalls, 0);
        for (const Draft& d : f.pouch.draftsSeen) EXPECT_TRUE(wiped(d.value));
    }
    // The certificate password needed by a recovery key refuses the capture.
    CardControllerFixture f;
    f.readyWith();
    f.tuckIn();
    f.pouch.fail(PouchError(PouchError::Code::passwordNeeded));
    f.settle();
    EXPECT_EQ(f.model.phase(), Phase::refused);
    EXPECT_TRUE(f.model.band() && f.model.band()->isProblem(Refusal::recoveryKeyNeedsPassword));
}

TEST(CardControllerTest, ATuckInClearsTheClipboardOnlyWhileItsChangeCountIsOurs) {
    struct Case {
        const char* name;
        bool copiedAgain;
        bool cleared;
    };
    for (const Case& c : {Case{"unchanged", false, true}, Case{"copied since", true, false}}) {
        SCOPED_TRACE(c.name);
        CardControllerFixture f;
        f.readyWith();
        f.tuckIn();
        if (c.copiedAgain) f.clip.userCopies("something newer");
        f.pouch.answer();
        f.settle();
        f.land();
        ASSERT_EQ(f.tuckedCalls, 1);
        EXPECT_EQ(f.toast->cleared, c.cleared);
        EXPECT_EQ(f.clip.types().empty(), c.cleared);
        EXPECT_EQ(f.toast->sourceApp, f.front);  // the toast names the program when it keeps a copy
        EXPECT_TRUE(f.toast->undo);
        EXPECT_TRUE(f.toast->edit);
        EXPECT_EQ(f.undo, "u-1");
        EXPECT_EQ(count(f.pouch.log, "noteUsed n1"), 1);
    }
    // The agent's own clearing is used when it is set.
    CardControllerFixture f;
    std::vector<std::int64_t> asked;
    f.controller->clearSource = [&](std::int64_t n) {
        asked.push_back(n);
        return true;
    };
    f.readyWith();
    const auto copied = *f.model.pasteChangeCount();
    f.tuckIn();
    f.pouch.answer();
    f.settle();
    f.land();
    EXPECT_EQ(asked, std::vector<std::int64_t>{copied});
    EXPECT_FALSE(f.clip.types().empty());
}

TEST(CardControllerTest, ADroppedValueIsNeverClearedFromTheClipboard) {
    CardControllerFixture f;
    f.controller->open();
    f.clip.userCopies(kKey);
    Drop drop;
    drop.text = PasteRead::read(f.clip);
    f.controller->handle(std::move(drop));
    f.settle();
    f.pouch.answer();
    f.pass(0.31);
    f.tuckIn();
    f.pouch.answer();
    f.settle();
    f.land();
    ASSERT_EQ(f.tuckedCalls, 1);
    EXPECT_FALSE(f.toast->cleared);
    EXPECT_FALSE(f.clip.types().empty());
}

TEST(CardControllerTest, ATuckInThatEndsAfterTheCardClosedTellsTheCoordinatorAtOnce) {
    CardControllerFixture f;
    f.readyWith();
    f.tuckIn();
    f.controller->closeNow();
    const int ended = count(f.pouch.log, "sessionEnded");
    f.pouch.answer();
    f.settle();
    EXPECT_EQ(f.tuckedCalls, 1);
    EXPECT_FALSE(f.controller->flying());
    EXPECT_EQ(count(f.pouch.log, "sessionEnded"), ended + 1);
}

TEST(CardControllerTest, ACertificateBundleGoesInWithItsPasswordAsASecondItem) {
    const auto dir = std::filesystem::temp_directory_path() / ("card-p12-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "server.p12", std::ios::binary);
        const char bundle[] = "\x30\x82\x01\x00 binary bundle";
        out.write(bundle, sizeof bundle - 1);
    }
    for (const bool withPassword : {false, true}) {
        SCOPED_TRACE(withPassword ? "with a password" : "without");
        CardControllerFixture f;
        f.controller->open((dir / "server.p12").string());
        f.settle();
        f.pouch.answer();  // no duplicate
        f.settle();
        ASSERT_TRUE(f.model.isP12());
        EXPECT_TRUE(f.controller->p12FieldShown());
        if (withPassword) f.window->texts[CardField::p12] = "bundle-pass";
        f.pass(0.31);
        f.tuckIn();
        ASSERT_EQ(f.pouch.draftsSeen.size(), withPassword ? 2u : 1u);
        if (withPassword) {
            const DraftHead& h = f.pouch.draftsSeen[1].head;
            EXPECT_EQ(h.title, f.model.name() + " password");
            EXPECT_EQ(h.kind, ItemKind::password);
            EXPECT_EQ(h.site, std::optional<std::string>("server.p12"));
            EXPECT_EQ(h.kindLabel.en, "Password");
            EXPECT_EQ(h.source->how, Source::How::file);
        }
        f.pouch.answer();
        f.settle();
        for (const Draft& d : f.pouch.draftsSeen) EXPECT_TRUE(wiped(d.value));
        EXPECT_TRUE(f.window->texts[CardField::p12].empty());
    }
    std::filesystem::remove_all(dir);
}

TEST(CardControllerTest, TabReachesTheBundlesPasswordFieldBetweenTheNameAndTheStrip) {
    const auto dir = std::filesystem::temp_directory_path() / ("card-p12-tab-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "server.p12", std::ios::binary);
        const char bundle[] = "\x30\x82\x01\x00 binary bundle";
        out.write(bundle, sizeof bundle - 1);
    }
    CardControllerFixture f;
    f.controller->open((dir / "server.p12").string());
    f.settle();
    f.pouch.answer();  // no duplicate
    f.settle();
    ASSERT_TRUE(f.model.isP12());
    // Tab and Shift-Tab from the name, top to bottom and back: the field
    // that takes typing gets the keyboard; the strip is drawn focused.
    const struct {
        const char* modifiers;
        CardFocus zone;
        std::optional<CardField> field;
    } steps[] = {
        {"", CardFocus::p12, CardField::p12},   {"", CardFocus::strip, std::nullopt},
        {"", CardFocus::name, CardField::name}, {"⇧", CardFocus::strip, std::nullopt},
        {"⇧", CardFocus::p12, CardField::p12},  {"⇧", CardFocus::name, CardField::name},
    };
    ASSERT_EQ(f.model.focus(), CardFocus::name);
    for (const auto& step : steps) {
        f.key(Keys::named(KeyCode::tab, step.modifiers));
        f.settle();
        EXPECT_EQ(f.model.focus(), step.zone) << step.modifiers << "Tab";
        EXPECT_EQ(f.window->focused, step.field) << step.modifiers << "Tab";
    }
    // Return in the password field tucks the bundle in, as from anywhere.
    f.key(Keys::named(KeyCode::tab));
    f.window->texts[CardField::p12] = "bundle-pass";
    f.pass(0.31);
    f.key(Keys::named(KeyCode::returnKey));
    f.settle();
    EXPECT_EQ(f.pouch.draftsSeen.size(), 2u);
    std::filesystem::remove_all(dir);
}

TEST(CardControllerTest, EveryCapturedBufferIsWipedOnCloseAndAfterATuckIn) {
    CardControllerFixture f;
    f.readyWith();
    const SecretBytes held = *f.model.value();
    f.controller->close();
    EXPECT_TRUE(wiped(held));
    for (const SecretBytes& v : f.handed) EXPECT_TRUE(wiped(v));

    CardControllerFixture g;
    g.readyWith();
    const SecretBytes card = *g.model.value();
    g.tuckIn();
    ASSERT_EQ(g.pouch.draftsSeen.size(), 1u);
    // The pouch got its own copy: the card's value is not the sealed one.
    EXPECT_FALSE(g.pouch.draftsSeen[0].value.sharesStorageWith(card));
    g.pouch.answer();
    g.settle();
    EXPECT_TRUE(wiped(g.pouch.draftsSeen[0].value));
    g.land();
    EXPECT_TRUE(wiped(card));
}

// ---- the flight ----

TEST(CardFlightTest, FramesAlongTheCurve) {
    const CardPoint from{100, 100};
    const CardPoint to{300, 500};
    const CardPoint c = CardFlight::control(from, to);
    EXPECT_EQ(c, (CardPoint{240, 560}));

    const FlightFrame start = CardFlight::at(0, from, to);
    EXPECT_EQ(start.frame, (CardRect{86, 86, 28, 28}));
    EXPECT_EQ(start.radius, 14);
    EXPECT_EQ(start.alpha, 1);

    // t = 0.5: e = 0.25; size 25.5; the point 0.5625 P0 + 0.375 P1 + 0.0625 P2.
    const FlightFrame mid = CardFlight::at(0.5, from, to);
    const double x = 0.5625 * 100 + 0.375 * 240 + 0.0625 * 300;
    const double y = 0.5625 * 100 + 0.375 * 560 + 0.0625 * 500;
    EXPECT_DOUBLE_EQ(mid.frame.width, 25.5);
    EXPECT_DOUBLE_EQ(mid.frame.x + 12.75, x);
    EXPECT_DOUBLE_EQ(mid.frame.y + 12.75, y);
    EXPECT_DOUBLE_EQ(mid.alpha, 0.9);

    const FlightFrame end = CardFlight::at(1, from, to);
    EXPECT_EQ(end.frame, (CardRect{291, 491, 18, 18}));
    EXPECT_DOUBLE_EQ(end.alpha, 0.6);
    EXPECT_EQ(CardFlight::at(2, from, to).frame, end.frame);

    const CardRect folded = CardFlight::folded(CardRect{10, 100, 560, 200});
    EXPECT_EQ(folded, (CardRect{10, 244, 560, 56}));
    EXPECT_EQ(CardFlight::disc(folded), (CardRect{26, 258, 28, 28}));
}

TEST(CardControllerTest, TheCardFoldsFliesIntoTheGlyphClosesOnceAndThenTellsTheCoordinator) {
    CardControllerFixture f;
    f.readyWith();
    f.tuckIn();
    f.pouch.answer();
    f.settle();
    ASSERT_TRUE(f.controller->flying());
    // Escape, the lock and blur do not end the flight early.
    f.key(Keys::named(KeyCode::escape));
    f.lockFired();
    f.controller->windowDidResignKey();
    EXPECT_TRUE(f.controller->visible());
    EXPECT_EQ(f.window->animations.back().frame->height, 56);
    EXPECT_EQ(f.window->animations.back().timing, CardTiming::easeIn);
    const int closedBefore = f.window->orderedOut;
    f.window->finish();
    EXPECT_TRUE(f.model.disc());
    EXPECT_EQ(f.window->rect.width, 28);
    EXPECT_EQ(f.tuckedCalls, 0);
    for (int i = 0; i < 40 && f.controller->flying(); ++i) f.pass(1.0 / 60);
    EXPECT_FALSE(f.controller->flying());
    // The last frame sits on the glyph's centre at 18 × 18.
    EXPECT_EQ(f.window->frames.back(), (CardRect{1301, 881, 18, 18}));
    EXPECT_EQ(f.window->orderedOut, closedBefore + 1);
    EXPECT_EQ(f.window->alphaValue, 1);
    EXPECT_FALSE(f.model.disc());
    EXPECT_EQ(f.tuckedCalls, 1);
    EXPECT_FALSE(f.visibleWhenTucked);
    f.pass(1);
    EXPECT_EQ(f.tuckedCalls, 1);
    EXPECT_EQ(f.window->orderedOut, closedBefore + 1);
}

TEST(CardControllerTest, WithoutAGlyphOrWithReduceMotionTheCardOnlyFades) {
    for (const bool reduce : {true, false}) {
        CardControllerFixture f(reduce);
        if (!reduce) f.glyph.reset();
        f.readyWith();
        f.tuckIn();
        f.pouch.answer();
        f.settle();
        const CardAnimation& fade = f.window->animations.back();
        EXPECT_EQ(fade.alpha, 0.0);
        EXPECT_EQ(fade.duration, 0.12);
        EXPECT_FALSE(fade.frame.has_value());
        EXPECT_EQ(f.tuckedCalls, 0);
        f.window->finish();
        EXPECT_EQ(f.tuckedCalls, 1);
        EXPECT_FALSE(f.controller->visible());
        EXPECT_EQ(f.window->alphaValue, 1);
    }
}

// ---- names the pouch's name rule refuses ----

Proposer liveProposer() {
    static const auto detector = std::make_shared<const detect::Detector>(
        detect::Detector::bundled([] { return dateFromSeconds(1.7e9); }));
    return Proposer::live(detector);
}

TEST(CardControllerTest, WhatTheCardProposesForAddressesKeysTokensAndEnvBlocksGoesInWithNamesThatPass) {
    // Real keys, so the detector reads them as the keys they are.
    auto& keys = detect::testing_keys::KeyMaker::shared();
    const auto text = [](const std::optional<detect::Units>& u) { return u ? u->toPlainString() : std::string(); };
    const std::string rsa = text(keys.make("card-rsa.pem", "openssl genrsa -traditional -out {dir}/card-rsa.pem 2048"));
    const std::string pkcs8 = text(keys.make("card-ec.p8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                                                          "-out {dir}/card-ec.p8"));
    const std::string ssh = text(keys.make("card-ed", "ssh-keygen -q -t ed25519 -N '' -C t -f {dir}/card-ed"));
    ASSERT_FALSE(rsa.empty() || pkcs8.empty() || ssh.empty());
    // A .env block with the key in it: its name shares "PRIVAT" with the header.
    std::string escaped;
    for (const char c : pkcs8) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    const std::string envBlock = "DATABASE_URL=postgres://app:pa55word@db.example.internal:5432/app\nPRIVATE_KEY=\"" +
                                 escaped + "\"\nSTRIPE_SECRET_KEY=sk_live_4eC39HqLyjWDarjtT1zdp7dc\nPORT=3000\n";
    const std::string captures[] = {
        "postgres://app:pa55word@db.example.internal:5432/app",
        "postgresql://postgres:pa55word@db.abcdefghijklmnopqrst.supabase.co:5432/postgres",
        "https://deploy:pa55word@git.example.internal/repo.git",
        "https://discord.com/api/webhooks/112233445566778899/"
        "Zq8Xw2Lm4Np6Rt0Vy3Bc5Df7Gh9Jk1Mn3Pq5Zq8Xw2Lm4Np6Rt0Vy3Bc5Df7Gh9Jk1Mn",
        rsa,
        pkcs8,
        ssh,
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkRlbW8iLCJpYXQiOjE1MTYyMzkwMjJ9."
        "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
        envBlock,
    };
    for (const std::string& capture : captures) {
        SCOPED_TRACE(capture.substr(0, 30));
        CardControllerFixture f(false, liveProposer());
        f.readyWith(capture);
        ASSERT_EQ(f.model.phase(), Phase::ready);
        if (f.model.isEnvThings()) f.model.tickAll();
        if (f.model.isEnvThings() && f.model.thingsToAdd() == 0) f.model.tickAll();
        f.tuckIn();
        ASSERT_FALSE(f.pouch.draftsSeen.empty()) << "proposed no name: '" << f.model.name() << "'";
        for (const Draft& d : f.pouch.draftsSeen) {
            if (d.head.kind != ItemKind::key && d.head.kind != ItemKind::password) continue;
            EXPECT_FALSE(NameRule::clashes(d.head.title, d.value)) << d.head.title;
            EXPECT_FALSE(NameRule::clashes(d.head.envName.value_or(""), d.value)) << *d.head.envName;
            EXPECT_FALSE(d.head.title.empty());
        }
        f.pouch.answer();
        f.settle();
    }
}

TEST(CardControllerTest, ATypedNameThePouchRefusesShowsThePouchsWordsAndKeepsTheCapture) {
    CardControllerFixture f;
    f.readyWith();
    f.controller->nameChanged("my sk-proj-4fJq key");
    f.window->key = false;
    f.tuckIn();
    const LocalizedText said("Its name has part of the value in it. Give it another name, then try again.",
                             "이름에 값의 일부가 들어 있습니다. 다른 이름을 붙인 뒤 다시 시도하십시오.");
    f.pouch.fail(PouchError(PouchError::Code::invalid, said));
    f.settle();
    ASSERT_TRUE(f.model.band());
    EXPECT_EQ(f.model.band()->kind, Band::Case::nameRefused);
    EXPECT_EQ(f.model.band()->row, -1);
    EXPECT_EQ(f.model.bandText(*f.model.band()), said.en);
    EXPECT_EQ(f.model.focus(), CardFocus::name);
    EXPECT_EQ(f.model.phase(), Phase::ready);
    ASSERT_TRUE(f.model.value());
    EXPECT_FALSE(wiped(*f.model.value()));
    EXPECT_TRUE(f.controller->visible());
    // A new name clears the band and goes in.
    f.controller->nameChanged("OpenAI project key");
    EXPECT_FALSE(f.model.band() && f.model.band()->is(Band::Case::nameRefused));
    f.tuckIn();
    EXPECT_EQ(f.pouch.draftsSeen.back().head.title, "OpenAI project key");
    f.pouch.answer();
    f.settle();
}

TEST(CardControllerTest, ACaptureLoadedWhileTheCardFliesAwayStaysLoaded) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "fading" : "flying");
        CardControllerFixture f(reduce);
        f.readyWith();
        f.tuckIn();
        f.pouch.answer();
        f.settle();
        ASSERT_TRUE(f.controller->flying());
        // A drop opens the card again before the flight has ended.
        f.clip.userCopies(kOtherKey);
        Drop drop;
        drop.text = PasteRead::read(f.clip);
        f.controller->open(std::move(drop));
        f.settle();
        EXPECT_FALSE(f.controller->flying());
        EXPECT_EQ(f.tuckedCalls, 1);  // the first tuck-in is reported once
        // Whatever the old flight still had pending finds it over.
        f.window->finish();
        for (int i = 0; i < 40; ++i) f.pass(1.0 / 60);
        if (!f.pouch.gates.empty()) f.pouch.answer();
        f.settle();
        EXPECT_TRUE(f.controller->visible());
        EXPECT_EQ(f.model.phase(), Phase::ready);
        ASSERT_TRUE(f.model.value());
        EXPECT_TRUE(f.model.value()->equalBytes(SecretBytes(kOtherKey)));
        EXPECT_EQ(f.tuckedCalls, 1);
        EXPECT_EQ(f.window->alphaValue, 1);
        EXPECT_FALSE(f.model.disc());
    }
}

TEST(CardControllerTest, AClickInsideTheCardNeverClosesIt) {
    struct Case {
        const char* name;
        bool held;       // the button is still down when the keyboard goes
        double after;    // seconds from the press to the loss of the keyboard
        bool stays;
    };
    const Case cases[] = {
        {"a click on a row", false, 0.05, true},
        {"a press held while the window manager moves the card", true, 0.05, true},
        {"a click long before does not count", false, 2.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardControllerFixture f;
        f.readyWith();
        f.controller->pressedInside();
        f.pass(c.after);
        f.mouseDown = c.held;
        f.window->key = false;
        f.controller->windowDidResignKey();
        if (c.held) {
            f.pass(0.5);  // a long move
            f.mouseDown = false;
            f.pass(0.1);
        }
        EXPECT_EQ(f.controller->visible(), c.stays);
        if (c.stays) {
            EXPECT_TRUE(f.window->key);
            EXPECT_EQ(f.model.phase(), Phase::ready);
            ASSERT_TRUE(f.model.value());
            EXPECT_FALSE(wiped(*f.model.value()));
        }
    }
}

}  // namespace
}  // namespace morvane
