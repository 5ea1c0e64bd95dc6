// The card's footer buttons by phase and band, the tuck-in rule (blank
// names, busy, set-up, ticks) and the drafts made for each shape of
// capture, with the count on the button matching the drafts made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CardFixtures.h"
#include "PouchUI/Core/Card/CardModel.h"
#include "PouchUI/Core/Words/Words.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::en;

using namespace cardtest;
using A = CardAction::Kind;

CardButton button(WordKey title, const char* keycap, CardAction action, bool enabled) {
    return CardButton{en.t(title), keycap, std::move(action), enabled};
}

TEST(CardButtonsTest, PrimaryAndSecondaryByBand) {
    struct Case {
        const char* what;
        std::optional<Band> band;
        bool busy;
        std::optional<CardButton> primary;
        std::optional<CardButton> secondary;
    };
    const auto tuckIn = [](bool on) { return button(WordKey::tuckIn, "↩", CardAction::of(A::tuckIn), on); };
    const std::vector<Case> cases{
        {"no band", std::nullopt, false, tuckIn(true), std::nullopt},
        {"no band, busy", std::nullopt, true, tuckIn(false), std::nullopt},
        {"roomy", Band::roomy(60), false, tuckIn(true), std::nullopt},
        {"getting full", Band::gettingFull(95), false, tuckIn(true), std::nullopt},
        {"locked", Band::locked(), false, tuckIn(true), std::nullopt},
        {"duplicate", Band::duplicate("Old", {}, "d1"), false,
         button(WordKey::showIt, "↩", CardAction::show("d1"), true),
         button(WordKey::tuckInAnyway, "⌘↩", CardAction::of(A::tuckInAnyway), true)},
        {"duplicate, busy", Band::duplicate("Old", {}, "d1"), true,
         button(WordKey::showIt, "↩", CardAction::show("d1"), true),
         button(WordKey::tuckInAnyway, "⌘↩", CardAction::of(A::tuckInAnyway), false)},
        {"rotation", Band::rotation("Old", "r1"), false,
         button(WordKey::tuckInAsNew, "↩", CardAction::of(A::tuckIn), true),
         button(WordKey::replaceValue, "⌘R", CardAction::replaceValue("r1"), true)},
        {"rotation, busy", Band::rotation("Old", "r1"), true,
         button(WordKey::tuckInAsNew, "↩", CardAction::of(A::tuckIn), false),
         button(WordKey::replaceValue, "⌘R", CardAction::replaceValue("r1"), false)},
        {"full, busy", Band::full(100), true, button(WordKey::tidyUp, "↩", CardAction::of(A::tidyUp), true), std::nullopt},
        {"new key failed", Band::newKeyFailed(true), false,
         button(WordKey::tryAgain, "↩", CardAction::of(A::openAndTuckIn), true),
         button(WordKey::openMorvane, "⌘↩", CardAction::of(A::openMorvane), true)},
        {"didn't save, busy", Band::didntSave(), true, button(WordKey::tryAgain, "↩", CardAction::of(A::tuckIn), false),
         button(WordKey::openMorvane, "⌘↩", CardAction::of(A::openMorvane), true)},
        {"new key", Band::newKey(), false, button(WordKey::tuckInTouchID, "↩", CardAction::of(A::openAndTuckIn), true),
         std::nullopt},
        {"a problem band on a ready card", Band::ofProblem(CardProblem::of(Refusal::tooBig)), false, tuckIn(true), std::nullopt},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(), Language::en);
        m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
        m.band.set(c.band);
        m.busy.set(c.busy);
        EXPECT_EQ(m.primary(), c.primary) << c.what;
        EXPECT_EQ(m.secondary(), c.secondary) << c.what;
    }
}

TEST(CardButtonsTest, SetupBandOpensTheApp) {
    CardModel m(pouchAt(PouchSetup::waitingForICloud), Language::en);
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.band(), Band::setup(PouchSetup::waitingForICloud));
    EXPECT_EQ(m.primary(), button(WordKey::openMorvane, "↩", CardAction::of(A::openMorvane), true));
    EXPECT_FALSE(m.secondary().has_value());
    EXPECT_FALSE(m.canTuckIn());
}

TEST(CardButtonsTest, RefusedCardOffersAPasswordOnlyForARecoveryKey) {
    CardModel m(readyPouch(), Language::en);
    Proposal key = keyProposal("Apple Account recovery key");
    key.ruleId = CardRules::appleAccountRecoveryKey;
    m.load(withValue(key), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.primary(), button(WordKey::addPouchPassword, "↩", CardAction::of(A::addPassword), true));
    EXPECT_EQ(m.secondary(), button(WordKey::close, "⌘↩", CardAction::of(A::close), true));

    m.refuse(CardProblem::of(Refusal::folder), "Photos", std::nullopt);
    EXPECT_EQ(m.primary(), button(WordKey::close, "↩", CardAction::of(A::close), true));
    EXPECT_FALSE(m.secondary().has_value());

    m.busy.set(true);
    EXPECT_TRUE(m.primary()->enabled);
}

TEST(CardButtonsTest, CapsuleHasNoButtons) {
    CardModel m(readyPouch(), Language::en);
    for (auto phase : {CardModel::Phase::empty, CardModel::Phase::dragging, CardModel::Phase::typing}) {
        m.phase.set(phase);
        EXPECT_FALSE(m.primary().has_value());
        EXPECT_FALSE(m.canTuckIn());
    }
}

TEST(CardTuckInRuleTest, NamesAreTrimmedAlikeForTheRuleAndTheDraft) {
    struct Case {
        const char* what;
        std::string typed;
        bool can;
        std::string title;
    };
    const std::vector<Case> cases{
        {"empty", "", false, ""},
        {"spaces only", "   ", false, ""},
        {"tabs only", "\t\t", false, ""},
        {"a newline only", "\n", false, ""},
        {"spaces and a line break", " \r\n ", false, ""},
        {"text between spaces", "  Work key \t", true, "Work key"},
        {"text after a newline", "\nWork key\n", true, "Work key"},
        {"inner spaces stay", "a  b", true, "a  b"},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(), Language::en);
        m.load(withValue(unknownProposal()), pasted(), std::nullopt, std::nullopt);
        m.typedName(c.typed);
        EXPECT_EQ(m.canTuckIn(), c.can) << c.what;
        EXPECT_EQ(m.primary()->enabled, c.can) << c.what;
        ASSERT_EQ(m.drafts().size(), 1u) << c.what;
        EXPECT_EQ(m.drafts()[0].head.title, c.title) << c.what;
    }
}

TEST(CardTuckInRuleTest, LockedPouchStillTakesATuckInButBusyDoesNot) {
    CardModel m(readyPouch(0, true), Language::en);
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.band(), Band::locked());
    EXPECT_TRUE(m.canTuckIn());
    m.busy.set(true);
    EXPECT_FALSE(m.canTuckIn());
}

TEST(CardTuckInRuleTest, TheCountOnTheButtonIsTheNumberOfDrafts) {
    CardModel m(readyPouch(), Language::en);
    Proposed p = envWithValues(envProposal({true, true, false, true, true, false}));
    m.load(std::move(p), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.primary(), (CardButton{en.t(WordKey::tuckInN, {{"n", "4"}}), "↩", CardAction::of(A::tuckIn), true}));
    EXPECT_EQ(m.drafts().size(), 4u);
    m.tickAll();
    m.tickAll();
    EXPECT_EQ(m.thingsToAdd(), 0);
    EXPECT_FALSE(m.canTuckIn());
    EXPECT_FALSE(m.primary()->enabled);
    EXPECT_TRUE(m.drafts().empty());

    // Four rows ticked but the proposer gave values for only the first three.
    CardModel shortValues(readyPouch(), Language::en);
    Proposed fewer = envWithValues(envProposal({true, true, true, true}));
    fewer.splitValues.pop_back();
    shortValues.load(std::move(fewer), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(shortValues.thingsToAdd(), 3);
    EXPECT_EQ(shortValues.drafts().size(), 3u);
    EXPECT_EQ(shortValues.primary()->title, en.t(WordKey::tuckInN, {{"n", "3"}}));

    CardModel noValues(readyPouch(), Language::en);
    Proposed none = envWithValues(envProposal({true, true}));
    none.splitValues.clear();
    noValues.load(std::move(none), pasted(), std::nullopt, std::nullopt);
    EXPECT_FALSE(noValues.canTuckIn());
}

TEST(CardDraftsTest, SingleKeyKeepsTheProposalsFactsAndTheCardsChoices) {
    CardModel m(readyPouch(), Language::en);
    Proposal p = keyProposal();
    p.account = "me@example.com";
    p.expiresAt = dateFromSeconds(2e9);
    m.load(withValue(p), pasted(), std::nullopt, std::nullopt);
    m.setCategory(Category::cloud);
    const std::vector<Draft> drafts = m.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_TRUE(drafts[0].value.sharesStorageWith(*m.value()));
    const DraftHead& h = drafts[0].head;
    EXPECT_EQ(h.title, "Stripe live secret");
    EXPECT_EQ(h.kind, ItemKind::key);
    EXPECT_EQ(h.category, Category::cloud);
    EXPECT_EQ(h.kindLabel, p.kindLabel);
    EXPECT_EQ(h.ruleId, "stripe.secret.live");
    EXPECT_EQ(h.envName, "STRIPE_SECRET_KEY");
    EXPECT_EQ(h.account, "me@example.com");
    EXPECT_EQ(h.expiresAt, p.expiresAt);
    EXPECT_EQ(h.source, pasted());
}

TEST(CardDraftsTest, OnlyAKeyKeepsItsEnvName) {
    CardModel m(readyPouch(), Language::en);
    Proposal p = keyProposal();
    p.kind = ItemKind::password;
    m.load(withValue(p), pasted(), std::nullopt, std::nullopt);
    ASSERT_EQ(m.drafts().size(), 1u);
    EXPECT_FALSE(m.drafts()[0].head.envName.has_value());
    EXPECT_EQ(m.drafts()[0].head.kind, ItemKind::password);
}

TEST(CardDraftsTest, EnvThingsMakeOneDraftPerTickedRow) {
    CardModel m(readyPouch(), Language::en);
    Proposal p = envProposal({true, false, true});
    p.split[2].ruleId = "openai.project";
    p.split[2].kindLabel = LocalizedText("OpenAI project key", "OpenAI 프로젝트 키");
    Proposed proposed = envWithValues(p);
    const SecretBytes row2 = proposed.splitValues[2];
    m.load(std::move(proposed), pasted("Editor"), std::nullopt, std::nullopt);
    m.moveRow(2);
    m.setCategory(Category::ai);
    std::vector<std::string> titles = m.rowTitles();
    titles[0] = "Renamed";
    m.rowTitles.set(titles);
    m.setCategory(Category::ai);

    const std::vector<Draft> drafts = m.drafts();
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(drafts[0].head.title, "Renamed");
    EXPECT_EQ(drafts[1].head.title, "A2");
    EXPECT_EQ(drafts[1].head.category, Category::ai);
    EXPECT_EQ(drafts[1].head.ruleId, "openai.project");
    EXPECT_EQ(drafts[1].head.kindLabel.en, "OpenAI project key");
    EXPECT_EQ(drafts[1].head.envName, "A2");
    EXPECT_TRUE(drafts[1].value.sharesStorageWith(row2));
    for (const Draft& d : drafts) {
        EXPECT_EQ(d.head.kind, ItemKind::key);
        ASSERT_TRUE(d.head.source.has_value());
        EXPECT_EQ(d.head.source->how, Source::How::split);
        EXPECT_EQ(d.head.source->app, "Editor");
        EXPECT_FALSE(d.head.lines.has_value());
    }

    titles[0] = "";
    m.rowTitles.set(titles);
    EXPECT_EQ(m.drafts()[0].head.title, "A0") << "an emptied title falls back to the row's";
}

TEST(CardDraftsTest, EnvBlockKeptAsANoteIsOneNoteDraft) {
    CardModel m(readyPouch(), Language::en);
    Proposal p = envProposal({true, true});
    p.names = std::vector<std::string>{"A0", "A1"};
    p.lines = 2;
    m.load(envWithValues(p), pasted(), std::nullopt, std::nullopt);
    m.setEnvMode(EnvMode::note);
    m.typedName("Staging env");
    m.setCategory(Category::cloud);
    const std::vector<Draft> drafts = m.drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].head.kind, ItemKind::note);
    EXPECT_EQ(drafts[0].head.title, "Staging env");
    EXPECT_EQ(drafts[0].head.category, Category::cloud);
    EXPECT_EQ(drafts[0].head.names, p.names);
    EXPECT_EQ(drafts[0].head.lines, 2);
    EXPECT_EQ(drafts[0].head.source, pasted());
    EXPECT_TRUE(drafts[0].value.sharesStorageWith(*m.value()));
}

TEST(CardDraftsTest, FileDraftCarriesTheFile) {
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(fileProposal("cert.p12", CardRules::pkcs12)), pasted(), std::nullopt, std::nullopt);
    ASSERT_EQ(m.drafts().size(), 1u);
    EXPECT_EQ(m.drafts()[0].head.kind, ItemKind::file);
    EXPECT_EQ(m.drafts()[0].head.file, (FileInfo{"cert.p12", "public.data", 1234}));
    EXPECT_EQ(m.drafts()[0].head.title, "cert");
}

TEST(CardDraftsTest, NoDraftsUnlessReadyWithAValue) {
    CardModel m(readyPouch(), Language::en);
    EXPECT_TRUE(m.drafts().empty());
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    m.refuse(CardProblem::link());
    EXPECT_TRUE(m.drafts().empty());
}

}  // namespace
}  // namespace morvane
