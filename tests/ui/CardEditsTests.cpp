// The card's rows and focus, and the user's edits: Tab wrapping, stepping
// kinds, categories and readings in both directions, a chosen reading
// replacing only a name the user left alone, the table selection, ticks,
// and keeping a .env block as one note.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CardFixtures.h"
#include "PouchUI/Core/Card/CardModel.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

using namespace cardtest;
using RowKind = CardRow::Kind;

// Suits rows that are fully described by their kind. Table rows also carry an index, so the case
// that needs them builds its list with tableRowAt instead.
std::vector<CardRow> rowsOf(std::initializer_list<RowKind> kinds) {
    std::vector<CardRow> out;
    for (RowKind k : kinds) out.push_back(CardRow::of(k));
    return out;
}

// Order matters here: the tests address readings by position, so 0 is the App Store Connect
// reading and 1 the push one. Proposals made with the rule id apple.asc.p8 start at choice 0.
const std::vector<Choice> p8Choices{Choice{"asc", LocalizedText("App Store Connect"), "App Store Connect API key", "apple.asc.p8"},
                                    Choice{"push", LocalizedText("Push notifications"), "Push notifications key", "apple.apns.p8"}};

TEST(CardRowsTest, RowsFollowTheShapeOfTheCapture) {
    Proposal withAccount = keyProposal();
    withAccount.account = "me@example.com";
    // Giving the proposal a site must produce the account row, just as an account does in the case
    // before it.
    Proposal siteOnly = unknownProposal(ItemKind::password);
    siteOnly.site = "HomeNet";
    // An env name that is set but empty must count as none: the expected rows stop at the strip,
    // while the same proposal with its own name also gets the envName row.
    Proposal emptyEnvName = keyProposal();
    emptyEnvName.envName = "";
    struct Case {
        const char* what;
        Proposed proposed;
        std::vector<CardRow> rows;
    };
    std::vector<Case> cases;
    cases.push_back({"p12 with two readings", withValue(fileProposal("cert.p12", CardRules::pkcs12, p8Choices)),
                     rowsOf({RowKind::file, RowKind::choices, RowKind::p12Password, RowKind::strip})});
    cases.push_back({"plain file", withValue(fileProposal("doc.pdf")), rowsOf({RowKind::file, RowKind::strip})});
    cases.push_back({"key with env name and account", withValue(withAccount), rowsOf({RowKind::kind, RowKind::account, RowKind::strip, RowKind::envName})});
    cases.push_back({"password with a network", withValue(siteOnly), rowsOf({RowKind::kind, RowKind::account, RowKind::strip})});
    cases.push_back({"empty env name", withValue(emptyEnvName), rowsOf({RowKind::kind, RowKind::strip})});
    // The same kind of block has two shapes. As a note it gets a single line of names plus the
    // strip; as things it gets a header and one row per entry, ticked or not, and no strip.
    cases.push_back({"block kept as a note", envWithValues(envProposal({true, true}, ItemKind::note)),
                     rowsOf({RowKind::kind, RowKind::envNamesLine, RowKind::strip})});
    cases.push_back({"block kept as things", envWithValues(envProposal({true, false})),
                     {CardRow::of(RowKind::tableHeader), CardRow::tableRowAt(0), CardRow::tableRowAt(1)}});
    // Taken by non-const reference because the loop moves the proposal out of the case and later
    // appends the band to its expected rows.
    for (Case& c : cases) {
        CardModel m(readyPouch(), Language::en);
        m.load(std::move(c.proposed), pasted(), std::nullopt, std::nullopt);
        EXPECT_EQ(m.rows(), c.rows) << c.what;
        // A pouch update alone, with no second load, must add the band, and it must come last with
        // the other rows unchanged.
        m.update(readyPouch(60));
        c.rows.push_back(CardRow::of(RowKind::band));
        EXPECT_EQ(m.rows(), c.rows) << c.what << " with a band";
    }
}

// The env name row depends on the current kind, so switching from key to password must drop it at
// once, without a reload.
TEST(CardRowsTest, EnvNameRowLeavesWhenTheKindIsNoLongerKey) {
    Proposal p = keyProposal();
    p.known = false;
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(p), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.rows(), rowsOf({RowKind::kind, RowKind::strip, RowKind::envName}));
    m.setKind(ItemKind::password);
    EXPECT_EQ(m.rows(), rowsOf({RowKind::kind, RowKind::strip}));
    EXPECT_EQ(m.kind(), ItemKind::password);
}

TEST(CardRowsTest, CapsuleHasNoRowsAndAnEmptyCardNone) {
    CardModel m(readyPouch(), Language::en);
    // In these phases rows() has no value at all, which differs from the empty list expected
    // below. Code that reads the rows has to tell the two apart.
    for (auto phase : {CardModel::Phase::empty, CardModel::Phase::dragging, CardModel::Phase::typing}) {
        m.phase.set(phase);
        EXPECT_FALSE(m.rows().has_value());
    }
    m.phase.set(CardModel::Phase::ready);
    EXPECT_EQ(m.rows(), std::vector<CardRow>{});
    m.phase.set(CardModel::Phase::refused);
    EXPECT_EQ(m.rows(), std::vector<CardRow>{});
}

TEST(CardFocusTest, FocusOrderAndWrapping) {
    CardModel m(readyPouch(), Language::en);
    EXPECT_EQ(m.focusOrder(), std::vector<CardFocus>{CardFocus::value});

    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.focusOrder(), (std::vector<CardFocus>{CardFocus::name, CardFocus::strip}));

    m.load(withValue(unknownProposal()), pasted(), std::nullopt, std::nullopt);
    const std::vector<CardFocus> three{CardFocus::name, CardFocus::choices, CardFocus::strip};
    EXPECT_EQ(m.focusOrder(), three);
    // Each entry is the zone expected after a move and whether that move goes forward. Starting on
    // name, the walk runs choices, strip, wraps to name, then wraps back to strip and returns
    // through choices to name.
    const std::vector<std::pair<CardFocus, bool>> walk{{CardFocus::choices, true}, {CardFocus::strip, true},
                                                       {CardFocus::name, true}, {CardFocus::strip, false},
                                                       {CardFocus::choices, false}, {CardFocus::name, false}};
    for (const auto& [expected, forward] : walk) {
        m.moveFocus(forward);
        EXPECT_EQ(m.focus(), expected);
    }
    // Focus can be set to a zone that is not in the current order, so moveFocus has no position to
    // count from and must fall back to an end of the list.
    m.focus.set(CardFocus::table);
    m.moveFocus(true);
    EXPECT_EQ(m.focus(), CardFocus::name) << "outside the order, forward goes first";
    m.focus.set(CardFocus::value);
    m.moveFocus(false);
    EXPECT_EQ(m.focus(), CardFocus::strip) << "outside the order, backward goes last";

    m.load(withValue(fileProposal("AuthKey_A.p8", "apple.asc.p8", p8Choices)), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.focusOrder(), three);
    // For a file the choices zone comes from having several readings. Being unknown is not enough,
    // unlike the unknown proposal above, which does get the zone.
    Proposal unknownFile = fileProposal("x.bin");
    unknownFile.known = false;
    m.load(withValue(unknownFile), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.focusOrder(), (std::vector<CardFocus>{CardFocus::name, CardFocus::strip}));

    m.load(envWithValues(envProposal({true})), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.focusOrder(), std::vector<CardFocus>{CardFocus::table});
    // With a single zone in the order, wrapping lands on the same zone again.
    m.moveFocus(false);
    EXPECT_EQ(m.focus(), CardFocus::table);
}

TEST(CardStepTest, KindCyclesThroughTheSwitchableKinds) {
    struct Case {
        ItemKind from;
        int d;
        std::vector<ItemKind> path;
    };
    // The cycle is key, password, note. Codes is not part of it, and stepping from there behaves
    // as if from key: +1 gives password and -1 gives note, after which codes is not reached again.
    const std::vector<Case> cases{
        {ItemKind::key, +1, {ItemKind::password, ItemKind::note, ItemKind::key}},
        {ItemKind::key, -1, {ItemKind::note, ItemKind::password, ItemKind::key}},
        {ItemKind::codes, +1, {ItemKind::password}},
        {ItemKind::codes, -1, {ItemKind::note}},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(), Language::en);
        m.load(withValue(unknownProposal(c.from)), pasted(), std::nullopt, std::nullopt);
        // step acts on whichever zone has focus, so the focus must be set before stepping; on the
        // strip the same call would change the category.
        m.focus.set(CardFocus::choices);
        for (ItemKind k : c.path) {
            m.step(c.d);
            EXPECT_EQ(m.kind(), k);
            // The model's kind and the loaded proposal's kind must change together.
            EXPECT_EQ(m.proposal()->kind, k);
        }
    }
}

TEST(CardStepTest, ReadingsCycleBothWays) {
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(fileProposal("AuthKey_A.p8", "apple.asc.p8", p8Choices)), pasted(), std::nullopt, std::nullopt);
    m.focus.set(CardFocus::choices);
    EXPECT_EQ(m.choice(), 0);
    // With two readings, -1 from 0 wraps to 1, and the proposal's rule id has to follow the new
    // choice.
    m.step(-1);
    EXPECT_EQ(m.choice(), 1);
    EXPECT_EQ(m.proposal()->ruleId, "apple.apns.p8");
    m.step(-1);
    EXPECT_EQ(m.choice(), 0);
    m.step(+1);
    EXPECT_EQ(m.choice(), 1);
    m.step(+1);
    EXPECT_EQ(m.choice(), 0);
}

TEST(CardStepTest, CategoriesWrapAndFollowTheSelectedTableRow) {
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(unknownProposal()), pasted(), std::nullopt, std::nullopt);
    m.focus.set(CardFocus::strip);
    // ai is the first category and other the last, so -1 wraps to other and +1 comes back. A step
    // may be larger than one: +3 from ai lands on payments, the fourth.
    m.setCategory(Category::ai);
    m.step(-1);
    EXPECT_EQ(m.category(), Category::other);
    m.step(+1);
    EXPECT_EQ(m.category(), Category::ai);
    m.step(+3);
    EXPECT_EQ(m.category(), Category::payments);
    m.focus.set(CardFocus::name);
    m.step(+1);
    EXPECT_EQ(m.category(), Category::payments) << "the name zone has nothing to step";

    // Numbered categories count from 1 to 8. Both 0 and 9 fall outside and must leave payments in
    // place, while 6 selects home.
    m.setCategory(0);
    m.setCategory(9);
    EXPECT_EQ(m.category(), Category::payments);
    m.setCategory(6);
    EXPECT_EQ(m.category(), Category::home);

    m.load(envWithValues(envProposal({true, true, true})), pasted(), std::nullopt, std::nullopt);
    m.focus.set(CardFocus::strip);
    // With a table loaded, category changes go to the selected row only. Row 1 steps back from dev
    // to ai, and its neighbours and the card's own category stay dev.
    m.moveRow(1);
    m.step(-1);
    EXPECT_EQ(m.rowCategories(), (std::vector<Category>{Category::dev, Category::ai, Category::dev}));
    EXPECT_EQ(m.category(), Category::dev) << "the card's own category stays";
    m.setCategory(8);
    EXPECT_EQ(m.rowCategories()[1], Category::other);
}

TEST(CardEditTest, AChosenReadingRenamesOnlyAnUntouchedName) {
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(fileProposal("AuthKey_A.p8", "apple.asc.p8", p8Choices)), pasted(), std::nullopt, std::nullopt);
    // Valid readings are 0 and 1. An index outside that range is ignored, not clamped or wrapped,
    // so 2 and -1 both leave choice 0.
    m.setChoice(2);
    EXPECT_EQ(m.choice(), 0) << "past the last reading";
    m.setChoice(-1);
    EXPECT_EQ(m.choice(), 0);
    m.typedName("AuthKey_A");  // the proposal's title, typed again
    // Typing the proposal's own title does not count as an edit, so the new reading may still
    // replace the name, and the replaced name is left selected.
    m.setChoice(1);
    EXPECT_EQ(m.name(), "Push notifications key");
    EXPECT_TRUE(m.nameSelected());
    EXPECT_TRUE(m.proposal()->known);

    m.typedName("Mine");
    EXPECT_FALSE(m.nameSelected());
    // Once the name differs from the title, a new reading updates only the proposal's title and
    // the user's name stays.
    m.setChoice(0);
    EXPECT_EQ(m.name(), "Mine");
    EXPECT_EQ(m.proposal()->title, "App Store Connect API key");
}

TEST(CardEditTest, TableSelectionClampsAndTicksFlip) {
    CardModel m(readyPouch(), Language::en);
    m.load(envWithValues(envProposal({true, false, true})), pasted(), std::nullopt, std::nullopt);
    m.moveRow(1);
    // Unlike focus, the row selection stops at the ends: from row 1, +5 stops at 2, the last of
    // three rows, and -5 then stops at 0.
    m.moveRow(5);
    EXPECT_EQ(m.tableSelection(), 2);
    m.moveRow(-5);
    EXPECT_EQ(m.tableSelection(), 0);
    m.moveRow(1);
    m.tick();
    EXPECT_EQ(m.ticked(), (std::vector<bool>{true, true, true}));
    // tickAll clears the ticks only when every row is ticked; otherwise it ticks them all. The
    // mixed state made below by unticking row 1 therefore ends fully ticked.
    m.tickAll();
    EXPECT_EQ(m.ticked(), (std::vector<bool>{false, false, false}));
    m.tickAll();
    EXPECT_EQ(m.ticked(), (std::vector<bool>{true, true, true}));
    m.tick();
    m.tickAll();
    EXPECT_EQ(m.ticked(), (std::vector<bool>{true, true, true}));

    m.setEnvMode(EnvMode::note);
    m.moveRow(-1);
    EXPECT_EQ(m.tableSelection(), 1) << "no table while kept as a note";

    CardModel none(readyPouch(), Language::en);
    // With nothing loaded there is no row to flip, so both calls must do nothing.
    none.tickAll();
    none.tick();
    EXPECT_TRUE(none.ticked().empty());
}

TEST(CardEditTest, KeepingABlockAsANoteNamesItUnlessTheUserDid) {
    struct Case {
        const char* what;
        std::string typed;
        std::string name;
    };
    const std::vector<Case> cases{
        {"empty name takes the title", "", ".env block"},
        {"the words for a block are replaced", Words(Language::en).t(WordKey::cardEnvBlock), ".env block"},
        {"a typed name stays", "Staging", "Staging"},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(), Language::en);
        Proposal p = envProposal({true, true});
        // Set on the proposal so the test can see that this category carries over to the note.
        p.category = Category::cloud;
        m.load(envWithValues(p), pasted(), std::nullopt, std::nullopt);
        m.typedName(c.typed);
        // The switch to a note settles the name, so the text has to be typed before it. It also
        // selects the name and moves focus there, even when the typed name is kept.
        m.setEnvMode(EnvMode::note);
        EXPECT_EQ(m.name(), c.name) << c.what;
        EXPECT_TRUE(m.nameSelected()) << c.what;
        EXPECT_EQ(m.kind(), ItemKind::note) << c.what;
        EXPECT_EQ(m.category(), Category::cloud) << c.what;
        EXPECT_EQ(m.focus(), CardFocus::name) << c.what;
        // Switching back to things must return focus to the table, the only zone in that mode's
        // focus order.
        m.setEnvMode(EnvMode::things);
        EXPECT_EQ(m.focus(), CardFocus::table) << c.what;
    }
}

}  // namespace
}  // namespace morvane
