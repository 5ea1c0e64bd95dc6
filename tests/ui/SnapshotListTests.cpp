// The snapshot list: the 210 names in their order, the name filter, and the
// states the pictures are drawn from, checked on their models (phase, band,
// resting glyph, password sheet) rather than on pixels. Writing is checked
// with a stand-in renderer: names written, shots it cannot draw left out.

#include "PouchUI/Core/Snapshots/SnapshotList.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "PouchUI/Core/Preview/PreviewData.h"
#include "PouchUI/Core/Snapshots/CardStates.h"
#include "PouchUI/Core/Snapshots/PanelStates.h"
#include "PouchUI/Core/Snapshots/SheetStates.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

// Checks the snapshot plan, its two writers and the state tables behind the pictures, without
// drawing a pixel. kGolden is the yardstick for the first tests: names() asks Snapshots::plan for
// the names a filter keeps, and those are compared with this list in order, so a state that is
// added, dropped or moved has to be edited here at the same place. The writers get a Render
// function that returns a picture's bytes, or nothing for a shot to leave out. The later tests
// look states up by name, build their models and compare these with tables or single values.
const std::vector<std::string> kGolden = {
    "card-empty-light", "card-dragging-light", "card-typed-light", "card-known-light", "card-unknown-light",
    "card-file-light", "card-p12-light", "card-env-light", "card-env-note-light", "card-env-long-light",
    "card-codes-light", "card-wifi-light", "card-band-duplicate-light", "card-band-rotation-light",
    "card-band-locked-light", "card-band-gettingfull-light", "card-band-roomy-light", "card-band-full-light",
    "card-band-didntsave-light", "card-refused-toobig-light", "card-refused-folder-light",
    "card-refused-recoverykey-light", "card-refused-link-light", "card-holdcmd-light", "card-peek-light",
    "card-band-setup-light", "card-band-newkey-light", "card-band-newkey-failed-light",
    "card-band-newkey-failed-typed-light", "card-empty-dark", "card-dragging-dark", "card-typed-dark",
    "card-known-dark", "card-unknown-dark", "card-file-dark", "card-p12-dark", "card-env-dark",
    "card-env-note-dark", "card-env-long-dark", "card-codes-dark", "card-wifi-dark", "card-band-duplicate-dark",
    "card-band-rotation-dark", "card-band-locked-dark", "card-band-gettingfull-dark", "card-band-roomy-dark",
    "card-band-full-dark", "card-band-didntsave-dark", "card-refused-toobig-dark", "card-refused-folder-dark",
    "card-refused-recoverykey-dark", "card-refused-link-dark", "card-holdcmd-dark", "card-peek-dark",
    "card-band-setup-dark", "card-band-newkey-dark", "card-band-newkey-failed-dark",
    "card-band-newkey-failed-typed-dark", "card-known-ko-light", "card-env-ko-light", "card-known-solid-light",
    "card-band-newkey-ko-light", "card-known-ko-dark", "card-env-ko-dark", "card-known-solid-dark",
    "card-band-newkey-ko-dark", "panel-all-light", "panel-category-light", "panel-search-locked-light",
    "panel-actions-light", "panel-nomatch-light", "panel-nomatch-anywhere-light", "panel-categoryword-light",
    "panel-holdcmd-light", "panel-empty-light", "panel-offline-light", "panel-secureinput-light",
    "panel-setup-light", "panel-strip-full-light", "panel-purge-light", "panel-purge-long-light", "panel-actions-long-light", "panel-actions-name-light", "panel-otheraccount-light",
    "panel-icloudfull-light", "panel-all-ko-light", "panel-strip-full-ko-light", "panel-purge-ko-light",
    "panel-secureinput-ko-light", "panel-purge-long-ko-light", "panel-actions-long-ko-light", "panel-actions-name-ko-light",
    "panel-all-dark", "panel-category-dark", "panel-search-locked-dark", "panel-actions-dark", "panel-nomatch-dark",
    "panel-nomatch-anywhere-dark", "panel-categoryword-dark", "panel-holdcmd-dark", "panel-empty-dark",
    "panel-offline-dark", "panel-secureinput-dark", "panel-setup-dark", "panel-strip-full-dark", "panel-purge-dark",
    "panel-purge-long-dark", "panel-actions-long-dark", "panel-actions-name-dark",
    "panel-otheraccount-dark", "panel-icloudfull-dark", "panel-all-ko-dark", "panel-strip-full-ko-dark",
    "panel-purge-ko-dark", "panel-secureinput-ko-dark", "panel-purge-long-ko-dark", "panel-actions-long-ko-dark", "panel-actions-name-ko-dark", "hud-copied-light", "hud-code-light", "hud-copied-ko-light", "hud-copied-long-light", "hud-copied-long-ko-light", "hud-env-long-ko-light", "hud-code-ko-light", "toast-tucked-light",
    "toast-tucked-n-light", "toast-tucked-ko-light", "hud-copied-dark", "hud-code-dark", "hud-copied-ko-dark", "hud-copied-long-dark", "hud-copied-long-ko-dark", "hud-env-long-ko-dark", "hud-code-ko-dark",
    "toast-tucked-dark", "toast-tucked-n-dark", "toast-tucked-ko-dark", "reveal-key-light", "reveal-codes-light",
    "reveal-note-light", "password-add-light", "password-change-light", "password-own-empty-light",
    "password-own-short-light", "password-own-easy-light", "password-own-enough-light", "password-own-strong-light",
    "password-own-easy-refused-light", "recoverykey-replace-light", "recoverykey-replace-ko-light",
    "password-own-easy-ko-light", "password-remove-light", "password-confirm-light", "password-enter-light",
    "recoverykey-enter-light", "password-add-ko-light", "edit-value-light", "edit-note-light", "recoverykey-light",
    "reveal-key-dark", "reveal-codes-dark", "reveal-note-dark", "password-add-dark", "password-change-dark",
    "password-own-empty-dark", "password-own-short-dark", "password-own-easy-dark", "password-own-enough-dark",
    "password-own-strong-dark", "password-own-easy-refused-dark", "recoverykey-replace-dark",
    "recoverykey-replace-ko-dark", "password-own-easy-ko-dark", "password-remove-dark", "password-confirm-dark",
    "password-enter-dark", "recoverykey-enter-dark", "password-add-ko-dark", "edit-value-dark", "edit-note-dark",
    "recoverykey-dark", "glyph-plain-light", "glyph-empty-light", "glyph-locked-light", "glyph-attention-light",
    "glyph-drop-light", "glyph-clipboard-full-light", "glyph-clipboard-half-light", "glyph-clipboard-low-light",
    "glyph-tucking-1-light", "glyph-tucking-2-light", "glyph-tucking-3-light", "glyph-tucking-4-light",
    "glyph-tucking-5-light", "glyph-sheet-light", "glyph-plain-dark", "glyph-empty-dark", "glyph-locked-dark",
    "glyph-attention-dark", "glyph-drop-dark", "glyph-clipboard-full-dark", "glyph-clipboard-half-dark",
    "glyph-clipboard-low-dark", "glyph-tucking-1-dark", "glyph-tucking-2-dark", "glyph-tucking-3-dark",
    "glyph-tucking-4-dark", "glyph-tucking-5-dark", "glyph-sheet-dark",
};

// Goes through plan, which needs no renderer, so name and filter checks stay quick. The order is
// kept as plan gives it, because the callers compare whole vectors.
std::vector<std::string> names(const std::optional<std::string>& filter) {
    std::vector<std::string> out;
    for (const auto& p : Snapshots::plan(filter)) out.push_back(p.name);
    return out;
}

// With a null renderer allShots still lists the shots, but each comes without data. A picture that
// was not drawn therefore shows as missing data and not as a missing entry.
TEST(SnapshotListTest, EveryNameInOrder) {
    EXPECT_EQ(names(std::nullopt), kGolden);
    const auto shots = Snapshots::allShots(std::nullopt, nullptr);
    // The 210 are 66 cards, 52 panels, 20 notices, 44 sheets and 28 glyphs, half of each light and
    // half dark. The count has to change together with kGolden.
    ASSERT_EQ(shots.size(), 210u);
    for (const auto& s : shots) EXPECT_FALSE(s.data) << s.name;
}

// Filters are compared with lists cut from kGolden or written out by hand, so a wrong order fails
// as well as a wrong set. "Dark" finds nothing because the names are in lower case.
TEST(SnapshotListTest, FilterIsACaseSensitiveSubstringOfTheWholeName) {
    // Picks from kGolden by a rule given as a function, keeping the list's order. The expected
    // side is thus worked out without the filter under test.
    const auto golden = [](auto keep) {
        std::vector<std::string> out;
        for (const auto& n : kGolden)
            if (keep(n)) out.push_back(n);
        return out;
    };
    // 29 card states in two appearances make 58; three Korean cards and one solid card, again in
    // both, add 8.
    EXPECT_EQ(golden([](const std::string& n) { return n.starts_with("card-"); }).size(), 66u);
    // "known" also sits inside "unknown", so both kinds are expected. The Korean and solid
    // variants come last because the card names list them after the plain light and dark runs.
    const std::vector<std::string> known = {"card-known-light",    "card-unknown-light",     "card-known-dark",
                                            "card-unknown-dark",   "card-known-ko-light",    "card-known-solid-light",
                                            "card-known-ko-dark",  "card-known-solid-dark"};
    EXPECT_EQ(names("known"), known);
    EXPECT_EQ(names("dark"), golden([](const std::string& n) { return n.ends_with("-dark"); }));
    EXPECT_EQ(names("dark").size(), 105u);
    EXPECT_TRUE(names("Dark").empty());
    EXPECT_EQ(names("-ko-"), golden([](const std::string& n) { return n.find("-ko-") != std::string::npos; }));
    // For each appearance: 3 cards, 7 panels, 5 notices and 3 sheets in Korean, so 18 twice, or
    // 36. A new Korean picture changes one of these terms.
    EXPECT_EQ(names("-ko-").size(), 2u * (3 + 7 + 5 + 3));
    // The prefix stops in the middle of a word: it takes in empty, easy, easy-refused, enough and
    // the Korean easy, five names in two appearances.
    EXPECT_EQ(names("password-own-e").size(), 10u);
    const std::vector<std::string> easy = {"password-own-easy-light", "password-own-easy-refused-light",
                                           "password-own-easy-ko-light", "password-own-easy-dark",
                                           "password-own-easy-refused-dark", "password-own-easy-ko-dark"};
    EXPECT_EQ(names("password-own-easy"), easy);
    EXPECT_EQ(names("glyph-sheet"), (std::vector<std::string>{"glyph-sheet-light", "glyph-sheet-dark"}));
    EXPECT_EQ(names(""), kGolden);
}

// The name is the only source for the expected options, so a picture cannot be called dark or
// Korean and be drawn otherwise. The appearance is the last part of a name, which is why it is
// matched at the end, while the language and surface marks are matched with a hyphen on both
// sides.
TEST(SnapshotListTest, OptionsFollowTheNames) {
    for (const auto& p : Snapshots::plan(std::nullopt)) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.options.dark, p.name.ends_with("-dark"));
        const bool korean = p.name.find("-ko-") != std::string::npos;
        EXPECT_EQ(p.options.language, korean ? Language::ko : Language::en);
        const bool solid = p.name.find("-solid-") != std::string::npos;
        // Names without the solid mark must ask for the snapshot surface; there is no third
        // outcome in this plan.
        EXPECT_EQ(p.options.surface, solid ? SurfaceMode::solid : SurfaceMode::snapshot);
    }
}

TEST(SnapshotListTest, RenderAllWritesWhatWasDrawnAndSkipsTheRest) {
    // The process id keeps runs at the same time out of each other's folder. Ids come round again,
    // so whatever an earlier run left under this name is removed first.
    const auto dir = std::filesystem::temp_directory_path() / ("morvane-snapshots-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // The folder is filled before any rendering: one file that has nothing to do with pictures and
    // one old picture. The first run writes further down, in a/b, so both are still as they were
    // when the second run writes straight into this folder.
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "keep.txt") << "left alone"; }
    { std::ofstream(dir / "glyph-plain-light.png") << "old"; }
    // Stands in for the real renderer. The bytes carry the shot's name, so a file written under
    // the wrong name would show, and one shot returns nothing to take the path of a picture that
    // can't be drawn.
    const Snapshots::Render render = [](const Snapshots::Planned& p) -> std::optional<std::string> {
        if (p.name == "glyph-empty-light") return std::nullopt;
        return "png of " + p.name;
    };
    // Neither a nor b exists yet, so renderAll has to make both levels itself.
    const auto written = Snapshots::renderAll((dir / "a" / "b").string(), "glyph-", render);
    EXPECT_EQ(written.size(), 27u);  // 13 glyphs and the sheet, twice, less the one not drawn
    // The answer names what was written and not what was planned; a shot that gave nothing must be
    // missing from it, and no empty file may be left in its place.
    EXPECT_EQ(std::count(written.begin(), written.end(), "glyph-empty-light"), 0);
    std::ifstream in(dir / "a" / "b" / "glyph-plain-light.png");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "png of glyph-plain-light");
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "glyph-empty-light.png"));
    // Into the same folder again: the same names replaced, other files kept.
    const auto again = Snapshots::renderAll(dir.string(), "glyph-plain-light", render);
    EXPECT_EQ(again, (std::vector<std::string>{"glyph-plain-light"}));
    std::ifstream replaced(dir / "glyph-plain-light.png");
    std::string now((std::istreambuf_iterator<char>(replaced)), std::istreambuf_iterator<char>());
    // The old picture held "old", so equal text means the file was replaced as a whole, neither
    // kept nor added to.
    EXPECT_EQ(now, "png of glyph-plain-light");
    // Replacing pictures must not clear the folder first, or files that belong to someone else
    // would go with them.
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
    EXPECT_TRUE(Snapshots::renderAll(dir.string(), "nothing matches", render).empty());
    // A folder that cannot be made: nothing written, nothing thrown.
    EXPECT_TRUE(Snapshots::renderAll((dir / "keep.txt" / "sub").string(), "glyph-", render).empty());
    std::filesystem::remove_all(dir);
}

// Worker processes write what renderAll writes and answer the names in
// plan order; the renderer is made in the workers only, the shots are
// spread over them, and a worker that crashes takes the caller down too.
TEST(SnapshotListTest, WorkersWriteWhatOneProcessWritesAndShareTheShots) {
    // A folder of its own, apart from the one the single-process test uses, since both tests may
    // run under the same process id.
    const auto dir = std::filesystem::temp_directory_path() / ("morvane-snapshot-workers-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // Each worker's first shot waits until a second worker has taken one
    // (up to 30 s), so a busy machine cannot let one worker take them all.
    const auto begun = dir.string() + "-begun";
    // Markers left by an earlier run would be counted as workers, and the wait below would then
    // end before a second worker had started.
    std::filesystem::remove_all(begun);
    std::filesystem::create_directories(begun);
    // Set by start, read by the caller. A worker process has its own copy of this variable, so the
    // caller's stays false as long as start runs only in workers; a call in this process, even on
    // another thread, would turn it true.
    static bool started = false;
    // Called to make a renderer, so each renderer gets its own `first`. The folder's path is
    // captured by value and stays valid for as long as the renderer is kept.
    const auto start = [begun] {
        started = true;
        return Snapshots::Render([begun, first = true](const Snapshots::Planned& p) mutable -> std::optional<std::string> {
            // Comes before the look at `first`, so a worker whose first shot is the one left out
            // still marks itself and waits at its next shot.
            if (p.name == "glyph-empty-light") return std::nullopt;
            if (first) {
                first = false;
                // One file for each worker, named by its process id. The stream is a temporary
                // that closes at the end of the statement, so the marker is there before the
                // worker begins to count.
                std::ofstream(begun + "/" + std::to_string(::getpid())).put('1');
                // The steady clock is used so that a change of the system time can neither cut the
                // wait short nor stretch it. If no second worker comes, the shot goes ahead after
                // 30 s and the count of drawers fails below, rather than the test hanging.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                const auto workers = [&] {
                    // The default iterator is the end of the listing, so the distance is the
                    // number of markers. Two are enough: the test asks that the work be shared,
                    // not that four workers take part.
                    return std::distance(std::filesystem::directory_iterator(begun), std::filesystem::directory_iterator());
                };
                while (workers() < 2 && std::chrono::steady_clock::now() < until) ::usleep(1000);
            }
            // The process id at the end tells the caller who drew the picture.
            return "png of " + p.name + " by " + std::to_string(::getpid());
        });
    };
    const auto written = Snapshots::renderAllInWorkers(dir.string(), "glyph-", 4, start);
    // Read after the call has returned, when the workers have done their shots, so a late call of
    // start in this process would be seen too.
    EXPECT_FALSE(started) << "the renderer was made in the calling process";
    std::vector<std::string> expected;
    // The expected names follow plan, although workers finish their shots in no fixed order. The
    // answer must therefore be put in plan order and not in order of completion.
    for (const auto& p : Snapshots::plan("glyph-"))
        if (p.name != "glyph-empty-light") expected.push_back(p.name);
    EXPECT_EQ(written, expected);
    std::set<std::string> drawers;
    for (const auto& name : written) {
        std::ifstream in(dir / (name + ".png"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An assertion that stops the test here, since the next line cuts the id out of the text
        // and would take nonsense from a file of another shape.
        ASSERT_TRUE(text.starts_with("png of " + name + " by ")) << text;
        // The id is what follows the last space: "png of glyph-plain-light by 4711" gives "4711".
        // The set keeps each id once.
        drawers.insert(text.substr(text.rfind(' ') + 1));
    }
    EXPECT_GT(drawers.size(), 1u);
    // The calling process may only hand out work; had it drawn a shot itself, its own id would be
    // in the set.
    EXPECT_EQ(drawers.count(std::to_string(::getpid())), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "glyph-empty-light.png"));
    EXPECT_TRUE(Snapshots::renderAllInWorkers(dir.string(), "nothing matches", 4, start).empty());

    // Crashes at one of the dark glyphs, well into the list, so the failure comes after other
    // pictures have been written and not at the start.
    const auto crashing = [] {
        return Snapshots::Render([](const Snapshots::Planned& p) -> std::optional<std::string> {
            if (p.name == "glyph-drop-dark") std::abort();
            return "png";
        });
    };
    // EXPECT_EXIT runs the call in a child process, which is the workers' caller here. That child
    // itself must end by SIGABRT; if it only noted the lost worker and returned, the check would
    // fail. Its files land in the same folder and replace earlier pictures, so the checks on their
    // contents have to stand above this line.
    EXPECT_EXIT(Snapshots::renderAllInWorkers(dir.string(), "glyph-", 3, crashing),
                ::testing::KilledBySignal(SIGABRT), "");
    // A renderer that throws is told apart from one that crashes. An exception cannot cross from a
    // worker process to its caller, so it has to arrive as an exit status: the caller ends with
    // code 1, where an uncaught exception would by default end in SIGABRT.
    const auto failing = [] {
        return Snapshots::Render([](const Snapshots::Planned&) -> std::optional<std::string> {
            throw std::runtime_error("no drawing here");
        });
    };
    EXPECT_EXIT(Snapshots::renderAllInWorkers(dir.string(), "glyph-", 3, failing), ::testing::ExitedWithCode(1), "");
    std::filesystem::remove_all(dir);
    // The markers lie beside the picture folder and not in it, so they never mix with the pictures
    // and need a removal of their own.
    std::filesystem::remove_all(begun);
}

// The sheet shows the eight still glyphs and a single moment of the tuck-in, so tucking-1 and 3 to
// 5 exist as pictures of their own only.
TEST(SnapshotListTest, GlyphSheetShowsNineFramesEndingWithTucking2) {
    std::vector<std::string> frames;
    for (const auto& g : Snapshots::glyphSheetFrames()) frames.push_back(g.name);
    EXPECT_EQ(frames, (std::vector<std::string>{"plain", "empty", "locked", "attention", "drop", "clipboard-full",
                                                "clipboard-half", "clipboard-low", "tucking-2"}));
    // Thirteen states against fourteen glyph names for each appearance: the sheet is put together
    // from states and is not one itself.
    EXPECT_EQ(Snapshots::glyphStates().size(), 13u);
    // Counted from zero, the ninth glyph name is tucking-2, the moment the sheet ends with. 0.32
    // is how far the tuck-in has come on a scale from 0 to 1.
    EXPECT_EQ(Snapshots::glyphStates()[9].state, GlyphState::tucking(0.32));
}

// One row for each card state, in the order of CardStates::all().
struct CardCase {
    const char* state;
    CardModel::Phase phase;
    // No value means the card must show no band, which is checked as strictly as a wrong band.
    std::optional<Band::Case> band;
    // Zero means there is nothing to check, so a row that really expects a zero needs another way
    // to say so.
    std::int64_t n = 0;
};

TEST(CardStatesTest, EachStateHasItsPhaseAndBand) {
    using P = CardModel::Phase;
    using B = Band::Case;
    const CardCase cases[] = {
        {"empty", P::empty, std::nullopt},        {"dragging", P::dragging, std::nullopt},
        {"typed", P::typing, std::nullopt},       {"known", P::ready, std::nullopt},
        {"unknown", P::ready, std::nullopt},      {"file", P::ready, std::nullopt},
        {"p12", P::ready, std::nullopt},          {"env", P::ready, std::nullopt},
        {"env-note", P::ready, std::nullopt},     {"env-long", P::ready, std::nullopt},
        {"codes", P::ready, std::nullopt},        {"wifi", P::ready, std::nullopt},
        {"band-duplicate", P::ready, B::duplicate}, {"band-rotation", P::ready, B::rotation},
        {"band-locked", P::ready, B::locked},     {"band-gettingfull", P::ready, B::gettingFull, 92},
        {"band-roomy", P::ready, B::roomy, 52},   {"band-full", P::ready, B::full, 100},
        {"band-didntsave", P::ready, B::didntSave}, {"refused-toobig", P::refused, B::problem},
        {"refused-folder", P::refused, B::problem}, {"refused-recoverykey", P::refused, B::problem},
        {"refused-link", P::refused, B::problem}, {"holdcmd", P::ready, B::duplicate},
        {"peek", P::ready, std::nullopt},         {"band-setup", P::ready, B::setup},
        {"band-newkey", P::ready, B::newKey},     {"band-newkey-failed", P::ready, B::newKeyFailed},
        {"band-newkey-failed-typed", P::ready, B::newKeyFailed},
    };
    // Stops the test on a different count, because the loop below indexes all() by the row's
    // position.
    ASSERT_EQ(CardStates::all().size(), std::size(cases));
    std::size_t i = 0;
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.state);
        // Checks the order, while the lookup by name on the next line checks that find knows the
        // state.
        EXPECT_EQ(CardStates::all()[i++].name, c.state);
        const auto* build = CardStates::find(c.state);
        ASSERT_NE(build, nullptr);
        const auto m = (*build)(Language::en);
        EXPECT_EQ(m->phase(), c.phase);
        // Stops here when only one side has a band, so the two lines below read the model's band
        // only where there is one. Rows with a number also name a band, which covers the second of
        // them.
        ASSERT_EQ(m->band().has_value(), c.band.has_value());
        if (c.band) { EXPECT_EQ(m->band()->kind, *c.band); }
        if (c.n) { EXPECT_EQ(m->band()->n, c.n); }
    }
}

// Covers what phase and band kind leave open, such as which refusal a problem band holds or how a
// key that failed was entered.
TEST(CardStatesTest, StatesCarryTheirDetails) {
    // The name has to be one that find knows, since its result is called at once. The names used
    // below are also rows of the table in the test before.
    const auto build = [](const char* name, Language l = Language::en) { return (*CardStates::find(name))(l); };
    const auto big = build("refused-toobig");
    EXPECT_EQ(big->problemHeader(), (ProblemHeader{"Passport scan.pdf", 18'400'000}));
    EXPECT_TRUE(big->band()->isProblem(Refusal::tooBig));
    EXPECT_TRUE(build("refused-folder")->band()->isProblem(Refusal::folder));
    EXPECT_TRUE(build("refused-recoverykey")->band()->isProblem(Refusal::recoveryKeyNeedsPassword));
    // A link is a problem of its own kind and not one of the refusals, so it is read from the
    // band's problem instead of through isProblem.
    EXPECT_EQ(build("refused-link")->band()->problem.kind, CardProblem::Kind::link);
    EXPECT_EQ(build("band-setup")->band()->stage, PouchSetup::needsPassword);
    // The two failed-key states have the same phase and band kind; only this flag, true here and
    // false in the next line, tells them apart.
    EXPECT_TRUE(build("band-newkey-failed")->band()->pasted);
    EXPECT_FALSE(build("band-newkey-failed-typed")->band()->pasted);
    EXPECT_TRUE(build("band-newkey")->pouch().locked);
    EXPECT_EQ(build("band-duplicate")->band()->title, "OpenAI API key");
    EXPECT_TRUE(build("holdcmd")->cmdHeld());
    EXPECT_TRUE(build("peek")->peeking());
    const auto codes = build("codes");
    EXPECT_EQ(codes->name(), "GitHub recovery codes");
    EXPECT_TRUE(codes->nameSelected());
    const auto note = build("env-note");
    EXPECT_EQ(note->envMode(), EnvMode::note);
    EXPECT_EQ(note->name(), "Muse .env");
    EXPECT_EQ(build("dragging")->drag(), (DragFacts{1, 257, false}));
    EXPECT_EQ(build("typed")->typedCount(), 12);
    // Korean builds the same value in the other language.
    const auto en = build("known");
    const auto ko = build("known", Language::ko);
    EXPECT_EQ(ko->language(), Language::ko);
    // Both models must hold a value before the bytes are compared. The language may change the
    // words on the card, never the value in it.
    ASSERT_TRUE(en->value() && ko->value());
    EXPECT_TRUE(en->value()->equalBytes(*ko->value()));
    // Two calls give two models.
    EXPECT_NE(build("known").get(), build("known").get());
}

TEST(CardStatesTest, GeneratedTexts) {
    // Counts line breaks and adds one, so a text that ends in a line break would count one line
    // more than it shows.
    const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
    EXPECT_EQ(lines(CardStates::envText()), 5);
    EXPECT_EQ(lines(CardStates::envLongText()), 9);
    // Sixteen codes of ten characters with one character between neighbours: 160 and 15 make 175.
    // A separator after the last code would make it 176.
    EXPECT_EQ(CardStates::codesText().size(), 16u * 10 + 15);
    const std::string wifi = CardStates::wifiText();
    EXPECT_TRUE(wifi.starts_with("WIFI:S:Linen Studio 5G;T:WPA;P:"));
    // After the 31 characters of the opening come 18 more, 49 in all. The Wi-Fi text format ends
    // the password with a semicolon and the whole text with another, which are the 2.
    EXPECT_EQ(wifi.size(), std::string("WIFI:S:Linen Studio 5G;T:WPA;P:").size() + 16 + 2);
    EXPECT_EQ(CardStates::recoveryKeyText().size(), 34u);
    // Equal addresses mean that the text is kept and handed out by reference, not built again for
    // each call.
    EXPECT_EQ(&CardStates::envText(), &CardStates::envText());
}

// The panel has 19 states; its Korean pictures are seven of these built in the other language and
// add none. Each state's resting glyph is checked in the loop, its particular values after it.
TEST(PanelStatesTest, StatesRestOnTheirGlyphsAndHoldTheirValues) {
    std::vector<std::string> order;
    for (const auto& s : PanelStates::all()) order.push_back(s.name);
    EXPECT_EQ(order.size(), 19u);
    const auto build = [](const char* name, Language l = Language::en) { return (*PanelStates::find(name))(l); };
    for (const auto& s : PanelStates::all()) {
        SCOPED_TRACE(s.name);
        const auto m = s.build(Language::en);
        // Plain unless named below, so a new state that rests on another glyph has to be added to
        // these lines.
        GlyphState want = GlyphState::plain();
        if (s.name == "secureinput") want = GlyphState::attention();
        if (s.name == "search-locked") want = GlyphState::locked();
        if (s.name == "empty" || s.name == "setup") want = GlyphState::empty();
        EXPECT_EQ(PanelStates::restingGlyph(*m), want);
        // The model's time must be the preview data's own, so that data and panel agree on what is
        // past and what is to come.
        EXPECT_EQ(m->now(), PreviewData::reference());
    }
    // A failed sync would also call for attention. With the sync up to date, the glyph can only
    // come from the secure input.
    EXPECT_EQ(build("secureinput")->pouch().sync.status, SyncState::Status::upToDate);
    // The setup and empty states rest on the same glyph, so the stage is what keeps them apart.
    EXPECT_EQ(build("setup")->pouch().setup, PouchSetup::waitingForICloud);
    EXPECT_EQ(build("empty")->pouch().setup, PouchSetup::ready);
    const auto strip = build("strip-full");
    EXPECT_EQ(strip->items().size(), 28u);
    // The count the pouch reports and the items the panel lists are separate values and have to
    // agree.
    EXPECT_EQ(strip->pouch().count, 28);
    EXPECT_EQ(strip->tab(), "cloud");
    const auto purge = build("purge");
    // Needed before the purge is read in the lines below.
    ASSERT_TRUE(purge->pouch().sync.pausedPurges);
    EXPECT_EQ(purge->pouch().sync.pausedPurges->ids.size(), 3u);
    for (const auto& id : purge->pouch().sync.pausedPurges->ids) EXPECT_FALSE(id.empty());
    EXPECT_EQ(purge->pouch().sync.pausedPurges->mac, "MacBook Pro");
    EXPECT_EQ(build("search-locked")->query(), "stri");
    EXPECT_TRUE(build("actions")->actionsOpen());
    const auto actionsLong = build("actions-long");
    // Stops the test if the actions are closed, since the next line reads the second of them.
    ASSERT_TRUE(actionsLong->actionsOpen());
    EXPECT_EQ(actionsLong->actions()[1].title.whole(), "Copy as " + std::string(SheetStates::longEnvName) + "=\u2026");
    const auto actionsName = build("actions-name");
    ASSERT_TRUE(actionsName->actionsOpen());
    EXPECT_EQ(actionsName->actions()[1].title.whole(), "Copy as DOCKERHUB_TOKEN=\u2026");
    EXPECT_TRUE(build("holdcmd")->cmdHeld());
    const auto category = build("category");
    EXPECT_EQ(category->tab(), "dev");
    // The row is found by its title, so the test doesn't depend on the id the preview data gives
    // it.
    EXPECT_EQ(category->selection(), PanelRow::item(PreviewData::head("npm publish token", PanelStates::now())->id));
    EXPECT_EQ(build("all", Language::ko)->language(), Language::ko);
}

TEST(SheetStatesTest, NoticesAndSheetsHoldTheirModels) {
    const auto hud = SheetStates::hud("hud-copied");
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->title.whole(), "Copied Stripe live secret");
    EXPECT_EQ(hud->seconds, 22);
    // Copying a whole item marks nothing as used; copying one of the recovery codes, below, does.
    EXPECT_FALSE(hud->markUsed);
    const auto code = SheetStates::hud("hud-code");
    EXPECT_EQ(code->title.whole(), "Copied code 3 of 16");
    EXPECT_TRUE(code->markUsed);
    EXPECT_NE(SheetStates::hud("hud-copied-ko")->title, hud->title);
    EXPECT_EQ(SheetStates::toast("toast-tucked-n")->heads.size(), 3u);
    EXPECT_EQ(SheetStates::toast("toast-tucked-ko")->sourceApp.name, "메모");

    const auto change = SheetStates::passwordModel("password-change");
    ASSERT_TRUE(change);
    // The lengths typed into the two fields. They differ by one, which fits the error in the next
    // line.
    EXPECT_EQ(change->typed(), (std::vector<std::int64_t>{16, 15}));
    EXPECT_EQ(change->error(), "The two don't match.");
    EXPECT_TRUE(change->ownPassword());
    const auto refused = SheetStates::passwordModel("password-own-easy-refused");
    // Here both lengths agree, so the refusal rests on the password being too easy and not on a
    // mismatch.
    EXPECT_EQ(refused->typed(), (std::vector<std::int64_t>{16, 16}));
    EXPECT_EQ(refused->strength()->level(), PasswordStrength::Level::tooEasy);
    EXPECT_TRUE(SheetStates::passwordModel("recoverykey-replace-ko")->confirmReplace());
    EXPECT_EQ(SheetStates::passwordModel("password-add")->suggestion()->count(), 37u);
    // Lined up with SheetStates::meter() by position, from empty to strong. An entry added to the
    // meter needs its level at the same place here.
    const PasswordStrength::Level levels[] = {PasswordStrength::Level::empty, PasswordStrength::Level::tooShort,
                                              PasswordStrength::Level::tooEasy, PasswordStrength::Level::enough,
                                              PasswordStrength::Level::strong};
    for (std::size_t i = 0; i < SheetStates::meter().size(); ++i)
        EXPECT_EQ(SheetStates::meter()[i].strength.level(), levels[i]) << SheetStates::meter()[i].name;
    for (const auto& s : SheetStates::sheetStems()) {
        SCOPED_TRACE(s.stem);
        // The stem's prefix decides what must exist: a password model, a sample, or neither. The
        // hyphen counts, so a bare "recoverykey" belongs to neither group.
        const bool password = s.stem.starts_with("password-") || s.stem.starts_with("recoverykey-");
        EXPECT_EQ(SheetStates::passwordModel(s.stem) != nullptr, password);
        const bool sample = s.stem.starts_with("reveal-") || s.stem.starts_with("edit-");
        EXPECT_EQ(SheetStates::sample(s.stem).has_value(), sample);
    }
    // Asked for twice below: the key has to be the same each time, or the pictures that show it
    // would change from run to run.
    const SecretBytes key = SheetStates::recoveryKey();
    EXPECT_EQ(key.count(), 29u);
    EXPECT_TRUE(key.equalBytes(SheetStates::recoveryKey()));
}

}  // namespace
}  // namespace morvane
