// The card model's state: loading a capture (ticks, focus, names, choices),
// the refusal rules (an account recovery key only into a pouch with a
// password, never ready without a value), what the pouch already holds, the
// band's priority and words, the pouch's errors after a tuck-in, the derived
// facts, observation, and wiping every secret buffer the model lets go.

#include "PouchUI/Core/Card/CardModel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CardFixtures.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

using namespace cardtest;
using Phase = CardModel::Phase;

TEST(CardModelLoadTest, EnvBlockStartsWithSecretRowsTickedAndTheTableFocused) {
    CardModel m(readyPouch(), Language::en);
    m.tableSelection.set(2);
    m.load(envWithValues(envProposal({true, false, true})), pasted(), std::nullopt, 41);
    EXPECT_EQ(m.phase(), Phase::ready);
    EXPECT_EQ(m.ticked(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(m.rowTitles(), (std::vector<std::string>{"A0", "A1", "A2"}));
    EXPECT_EQ(m.rowValues().size(), 3u);
    EXPECT_EQ(m.tableSelection(), 0);
    EXPECT_EQ(m.envMode(), EnvMode::things);
    EXPECT_EQ(m.focus(), CardFocus::table);
    EXPECT_EQ(m.pasteChangeCount(), 41);
    EXPECT_FALSE(m.band().has_value());
}

TEST(CardModelLoadTest, NameChoiceAndModeComeFromTheProposalUnlessGiven) {
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt, "Stripe live secret 2");
    EXPECT_EQ(m.name(), "Stripe live secret 2");
    EXPECT_TRUE(m.nameSelected());
    EXPECT_EQ(m.focus(), CardFocus::name);
    EXPECT_EQ(m.category(), Category::payments);

    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt, "");
    EXPECT_EQ(m.name(), "");
    EXPECT_FALSE(m.nameSelected());

    Proposal p8 = fileProposal("AuthKey_X.p8", "apple.apns.p8",
                               {Choice{"asc", LocalizedText("A"), "A", "apple.asc.p8"},
                                Choice{"push", LocalizedText("P"), "P", "apple.apns.p8"}});
    m.load(withValue(p8), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.choice(), 1);
    EXPECT_EQ(m.name(), "AuthKey_X");

    Proposal note = envProposal({true, true}, ItemKind::note);
    m.load(envWithValues(note), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.envMode(), EnvMode::note);
    EXPECT_EQ(m.focus(), CardFocus::name);
}

TEST(CardModelLoadTest, AccountRecoveryKeyGoesOnlyIntoAPouchWithAPassword) {
    Proposal byRule = keyProposal("Apple Account recovery key");
    byRule.ruleId = CardRules::appleAccountRecoveryKey;
    Proposal byDetector = keyProposal("Apple Account recovery key");
    byDetector.ruleId.reset();
    byDetector.refusal = Refusal::recoveryKeyNeedsPassword;

    struct Case {
        const char* what;
        Proposal proposal;
        bool withValue;
        bool passwordOn;
        Phase phase;
    };
    const std::vector<Case> cases{
        {"rule id, no password", byRule, true, false, Phase::refused},
        {"rule id, password", byRule, true, true, Phase::ready},
        {"detector refusal, no password", byDetector, true, false, Phase::refused},
        {"detector refusal, password", byDetector, true, true, Phase::ready},
        // The detector gave no value: a password cannot make an empty draft.
        {"detector refusal without value, password", byDetector, false, true, Phase::refused},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(0, false, c.passwordOn), Language::en);
        Proposed proposed{c.proposal, std::nullopt, {}};
        if (c.withValue) proposed.value = SecretBytes(std::string_view("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ12"));
        m.load(std::move(proposed), pasted(), std::nullopt, std::nullopt);
        EXPECT_EQ(m.phase(), c.phase) << c.what;
        if (c.phase == Phase::refused) {
            EXPECT_EQ(m.band(), Band::ofProblem(CardProblem::of(Refusal::recoveryKeyNeedsPassword))) << c.what;
            EXPECT_EQ(m.problemHeader(), (ProblemHeader{"Apple Account recovery key", std::nullopt})) << c.what;
            EXPECT_EQ(m.focus(), CardFocus::value) << c.what;
            EXPECT_TRUE(m.drafts().empty()) << c.what;
        } else {
            ASSERT_EQ(m.drafts().size(), 1u) << c.what;
            EXPECT_EQ(m.drafts()[0].value.count(), 34u) << c.what;
        }
    }
}

TEST(CardModelLoadTest, ProposalWithoutValueOrRefusalIsRefusedAsUnreadable) {
    CardModel m(readyPouch(), Language::en);
    m.load(Proposed{fileProposal("photo.heic"), std::nullopt, {}}, pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.phase(), Phase::refused);
    EXPECT_EQ(m.band(), Band::ofProblem(CardProblem::of(Refusal::binary, "photo.heic", 1234)));
    EXPECT_EQ(m.problemHeader(), (ProblemHeader{"photo.heic", 1234}));

    m.load(Proposed{unknownProposal(), std::nullopt, {}}, pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.band(), Band::ofProblem(CardProblem::of(Refusal::binary)));
    EXPECT_FALSE(m.problemHeader().has_value());
}

TEST(CardModelLoadTest, DetectorRefusalNamesTheFile) {
    CardModel m(readyPouch(), Language::en);
    Proposal big = fileProposal("dump.sql");
    big.refusal = Refusal::tooBig;
    m.load(Proposed{big, std::nullopt, {}}, pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.phase(), Phase::refused);
    EXPECT_EQ(m.band(), Band::ofProblem(CardProblem::of(Refusal::tooBig, "dump.sql", 1234)));
    EXPECT_EQ(m.rows(), std::vector<CardRow>{CardRow::of(CardRow::Kind::band)});
}

// The band for a capture of `things` items into a pouch of `count`.
std::optional<Band> bandFor(const PouchState& pouch, int things) {
    CardModel m(pouch, Language::en);
    if (things == 1) {
        m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    } else {
        m.load(envWithValues(envProposal(std::vector<bool>(static_cast<std::size_t>(things), true))), pasted(),
               std::nullopt, std::nullopt);
    }
    return m.band();
}

TEST(CardModelBandTest, PriorityAndFillLevels) {
    struct Case {
        const char* what;
        PouchState pouch;
        int things;
        std::optional<Band> band;
    };
    const std::vector<Case> cases{
        {"48 + 1 says nothing", readyPouch(48), 1, std::nullopt},
        {"49 + 1 is roomy", readyPouch(49), 1, Band::roomy(50)},
        {"88 + 1 is roomy", readyPouch(88), 1, Band::roomy(89)},
        {"89 + 1 is getting full", readyPouch(89), 1, Band::gettingFull(90)},
        {"99 + 1 is getting full", readyPouch(99), 1, Band::gettingFull(100)},
        {"100 + 1 is full with 100", readyPouch(100), 1, Band::full(100)},
        {"89 + 12 is full with 89", readyPouch(89), 12, Band::full(89)},
        {"locked beats the fill level", readyPouch(95, true), 1, Band::locked()},
        {"full beats locked", readyPouch(100, true), 1, Band::full(100)},
        {"set-up stage beats full", [] {
             PouchState s = pouchAt(PouchSetup::needsPassword);
             s.count = 100;
             return s;
         }(), 1, Band::setup(PouchSetup::needsPassword)},
    };
    for (const Case& c : cases) EXPECT_EQ(bandFor(c.pouch, c.things), c.band) << c.what;
}

TEST(CardModelBandTest, TicksChangeTheCount) {
    CardModel m(readyPouch(89), Language::en);
    m.load(envWithValues(envProposal(std::vector<bool>(12, true))), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.band(), Band::full(89));
    m.tick();
    EXPECT_EQ(m.band(), Band::gettingFull(100));
    m.moveRow(1);
    m.tick();
    EXPECT_EQ(m.band(), Band::gettingFull(99));
    m.setEnvMode(EnvMode::note);
    EXPECT_EQ(m.band(), Band::gettingFull(90));
}

TEST(CardModelBandTest, FoundShowsTheDuplicateFirstAndKeepsItUntilFullOrSetup) {
    ItemHead dup;
    dup.id = "d1";
    dup.title = "Old key";
    dup.createdAt = dateFromSeconds(1.7e9);
    ItemHead same;
    same.id = "s1";
    same.title = "Stripe live secret";

    CardModel m(readyPouch(10), Language::en);
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    m.found(std::nullopt, same);
    EXPECT_EQ(m.band(), Band::rotation("Stripe live secret", "s1"));
    m.found(dup, same);
    EXPECT_EQ(m.band(), Band::duplicate("Old key", dup.createdAt, "d1"));
    m.found(std::nullopt, std::nullopt);
    EXPECT_EQ(m.band(), Band::duplicate("Old key", dup.createdAt, "d1"));
    m.update(readyPouch(95, true));
    EXPECT_EQ(m.band(), Band::duplicate("Old key", dup.createdAt, "d1"));
    m.update(readyPouch(100, true));
    EXPECT_EQ(m.band(), Band::full(100));
    m.found(dup, std::nullopt);
    EXPECT_EQ(m.band(), Band::full(100));
    m.update(pouchAt(PouchSetup::joining));
    EXPECT_EQ(m.band(), Band::setup(PouchSetup::joining));

    CardModel refused(readyPouch(), Language::en);
    refused.refuse(CardProblem::link());
    refused.found(dup, same);
    EXPECT_EQ(refused.band(), Band::ofProblem(CardProblem::link()));
    refused.update(readyPouch(99));
    EXPECT_EQ(refused.band(), Band::ofProblem(CardProblem::link()));
}

TEST(CardModelBandTest, TuckInErrorsBecomeBands) {
    using Code = PouchError::Code;
    const FileInfo file{"big.zip", "public.zip-archive", 20'000'000};
    struct Case {
        const char* what;
        Code code;
        bool afterOpening;
        PouchSetup setup;
        std::optional<FileInfo> file;
        Phase phase;
        Band band;
        std::optional<LocalizedText> message = std::nullopt;
    };
    const std::vector<Case> cases{
        {"full", Code::full, false, PouchSetup::ready, std::nullopt, Phase::ready, Band::full(7)},
        {"too big, a file", Code::tooBig, false, PouchSetup::ready, file, Phase::ready,
         Band::ofProblem(CardProblem::of(Refusal::tooBig, "big.zip", 20'000'000))},
        {"too big, no file", Code::tooBig, false, PouchSetup::ready, std::nullopt, Phase::ready,
         Band::ofProblem(CardProblem::of(Refusal::tooBig))},
        {"password needed", Code::passwordNeeded, false, PouchSetup::ready, file, Phase::refused,
         Band::ofProblem(CardProblem::of(Refusal::recoveryKeyNeedsPassword))},
        {"locked while set up: new key", Code::locked, false, PouchSetup::ready, std::nullopt, Phase::ready, Band::newKey()},
        {"keyring locked while set up: no new key", Code::locked, false, PouchSetup::ready, std::nullopt, Phase::ready,
         Band::didntSave(), keysLockedMessage()},
        {"locked after opening", Code::locked, true, PouchSetup::ready, std::nullopt, Phase::ready, Band::newKeyFailed(true)},
        {"locked while joining", Code::locked, false, PouchSetup::joining, std::nullopt, Phase::ready, Band::didntSave()},
        {"other error", Code::internal, false, PouchSetup::ready, std::nullopt, Phase::ready, Band::didntSave()},
        {"other error after opening", Code::syncFailed, true, PouchSetup::ready, std::nullopt, Phase::ready,
         Band::newKeyFailed(true)},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(7), Language::en);
        m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
        const SecretBytes held = *m.value();
        PouchError error(c.code);
        error.message = c.message;
        m.showTuckInError(error, c.afterOpening, true, c.setup, c.file);
        EXPECT_EQ(m.phase(), c.phase) << c.what;
        EXPECT_EQ(m.band(), c.band) << c.what;
        EXPECT_EQ(wiped(held), c.phase == Phase::refused) << c.what;
    }
}

TEST(CardModelBandTest, EveryBandHasWordsWithItsArgumentsFilledInBothLanguages) {
    const Date since = dateFromSeconds(1'741'132'800);  // 5 March 2025, 00:00 UTC
    const std::vector<Band> bands{
        Band::duplicate("Old key", since, "d1"), Band::rotation("Old key", "r1"), Band::gettingFull(93),
        Band::roomy(57), Band::full(100), Band::setup(PouchSetup::needsPassword), Band::newKeyFailed(true),
        Band::newKeyFailed(false), Band::locked(), Band::didntSave(), Band::newKey(), Band::ofProblem(CardProblem::link()),
        Band::ofProblem(CardProblem::of(Refusal::empty)), Band::ofProblem(CardProblem::of(Refusal::folder)),
        Band::ofProblem(CardProblem::of(Refusal::tooBig, "big.zip", 12'000'000)),
        Band::ofProblem(CardProblem::of(Refusal::tooMuchText)), Band::ofProblem(CardProblem::of(Refusal::binary)),
        Band::ofProblem(CardProblem::of(Refusal::recoveryKeyNeedsPassword)), Band::ofProblem(CardProblem::of(Refusal::full)),
    };
    for (Language lang : {Language::en, Language::ko}) {
        CardModel m(readyPouch(64), lang);
        m.timeZone = "UTC";
        std::set<std::string> texts;
        for (const Band& b : bands) {
            const std::string text = m.bandText(b);
            EXPECT_FALSE(text.empty()) << static_cast<int>(b.kind);
            EXPECT_EQ(text.find('{'), std::string::npos) << text;
            texts.insert(text);
        }
        EXPECT_EQ(texts.size(), bands.size()) << "two bands share their words";
        const Words words(lang);
        EXPECT_NE(m.bandText(bands[0]).find("Old key"), std::string::npos);
        EXPECT_NE(m.bandText(bands[0]).find(words.shortDate(since, "UTC")), std::string::npos);
        EXPECT_NE(m.bandText(bands[2]).find("93"), std::string::npos);
        EXPECT_NE(m.bandText(bands[14]).find("big.zip"), std::string::npos);
        EXPECT_NE(m.bandText(bands[14]).find(words.size(12'000'000)), std::string::npos);
        EXPECT_NE(m.bandText(bands.back()).find("64"), std::string::npos);
        EXPECT_EQ(m.bandText(Band::setup(PouchSetup::ready)), "");
    }
}

TEST(CardModelBandTest, ToneOfEachBand) {
    using T = Band::Tone;
    const std::vector<std::pair<Band, T>> cases{
        {Band::duplicate("a", {}, "1"), T::neutral}, {Band::rotation("a", "1"), T::neutral}, {Band::roomy(50), T::neutral},
        {Band::locked(), T::neutral}, {Band::gettingFull(90), T::amber}, {Band::full(100), T::amber},
        {Band::ofProblem(CardProblem::link()), T::amber}, {Band::setup(PouchSetup::noPouch), T::amber},
        {Band::newKey(), T::amber}, {Band::newKeyFailed(false), T::red}, {Band::didntSave(), T::red},
    };
    for (const auto& [band, tone] : cases) EXPECT_EQ(band.tone(), tone) << static_cast<int>(band.kind);
}

TEST(CardModelFactsTest, ProvenanceNamesWhereTheCaptureCameFrom) {
    const Words en(Language::en);
    RunningApp front;
    front.pid = 42;
    front.name = "kitty";
    struct Case {
        const char* what;
        std::optional<Source::How> how;
        std::optional<std::string> sourceApp;
        std::optional<RunningApp> app;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"pasted, the front app's name first", Source::How::paste, "Terminal", front, en.t(WordKey::cardCopiedFrom, {{"app", "kitty"}})},
        {"pasted, the source's app", Source::How::paste, "Terminal", std::nullopt, en.t(WordKey::cardCopiedFrom, {{"app", "Terminal"}})},
        {"dropped", Source::How::drop, "Files", std::nullopt, en.t(WordKey::cardDroppedFrom, {{"app", "Files"}})},
        {"split", Source::How::split, "Editor", std::nullopt, en.t(WordKey::cardCopiedFrom, {{"app", "Editor"}})},
        {"typed", Source::How::typed, std::nullopt, std::nullopt, en.t(WordKey::cardTyped)},
        {"chosen file", Source::How::file, std::nullopt, std::nullopt, en.t(WordKey::cardChosenFile)},
        {"pasted from nowhere known", Source::How::paste, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        CardModel m(readyPouch(), Language::en);
        Source s;
        s.app = c.sourceApp;
        s.how = *c.how;
        m.load(withValue(keyProposal()), s, c.app, std::nullopt);
        EXPECT_EQ(m.provenance(), c.expected) << c.what;
    }
    CardModel none(readyPouch(), Language::en);
    EXPECT_EQ(none.provenance(), "");
}

TEST(CardModelFactsTest, PeekTextOnlyForAReadySingleTextValue) {
    CardModel m(readyPouch(), Language::en);
    m.load(withValue(unknownProposal(), "hunter2"), pasted(), std::nullopt, std::nullopt);
    EXPECT_FALSE(m.peekText().has_value());
    m.peeking.set(true);
    ASSERT_TRUE(m.peekText().has_value());
    EXPECT_TRUE(m.peekText()->equalBytes(SecretBytes(std::string_view("hunter2"))));
    EXPECT_FALSE(m.peekText()->sharesStorageWith(*m.value()));
    const SecretBytes cached = *m.peekText();
    m.endPeek();
    EXPECT_FALSE(m.peeking());
    EXPECT_TRUE(wiped(cached));
    EXPECT_FALSE(m.peekText().has_value());

    m.load(withValue(fileProposal("notes.txt"), "hello"), pasted(), std::nullopt, std::nullopt);
    m.peeking.set(true);
    EXPECT_FALSE(m.peekText().has_value()) << "a file";

    m.load(envWithValues(envProposal({true, true})), pasted(), std::nullopt, std::nullopt);
    m.peeking.set(true);
    EXPECT_FALSE(m.peekText().has_value()) << "a split table";

    const std::uint8_t bad[] = {0x66, 0xC3, 0x28};
    m.load(Proposed{unknownProposal(), SecretBytes(std::span<const std::uint8_t>(bad)), {}}, pasted(), std::nullopt,
           std::nullopt);
    m.peeking.set(true);
    EXPECT_FALSE(m.peekText().has_value()) << "not UTF-8";
}

TEST(CardModelFactsTest, LengthComesFromTheProposalElseTheValue) {
    CardModel m(readyPouch(), Language::en);
    EXPECT_FALSE(m.length().has_value());
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.length(), 32);
    m.load(withValue(unknownProposal(), "비밀번호"), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.length(), 4);
    m.reset();
    EXPECT_FALSE(m.length().has_value());
}

TEST(CardModelFactsTest, ShapeFacts) {
    CardModel m(readyPouch(), Language::en);
    EXPECT_TRUE(m.isCapsule());
    EXPECT_FALSE(m.hasContent());
    EXPECT_FALSE(m.unknown());
    m.phase.set(Phase::typing);
    EXPECT_TRUE(m.isCapsule());
    EXPECT_TRUE(m.hasContent());
    m.load(withValue(fileProposal("cert.p12", CardRules::pkcs12)), pasted(), std::nullopt, std::nullopt);
    EXPECT_FALSE(m.isCapsule());
    EXPECT_TRUE(m.isFile());
    EXPECT_TRUE(m.isP12());
    EXPECT_FALSE(m.unknown());
    m.load(withValue(unknownProposal()), pasted(), std::nullopt, std::nullopt);
    EXPECT_TRUE(m.unknown());
    EXPECT_FALSE(m.isFile());
    m.load(envWithValues(envProposal({true, true})), pasted(), std::nullopt, std::nullopt);
    EXPECT_TRUE(m.isEnvThings());
    m.setEnvMode(EnvMode::note);
    EXPECT_FALSE(m.isEnvThings());
}

// A capture of several values is named by its own kind of block, in the
// card's language; only an environment file is "An .env block".
TEST(CardModelFactsTest, ABlockIsNamedByItsKind) {
    struct Case {
        LocalizedText kindLabel;
        Language language;
        std::string title;
    };
    const Case cases[] = {
        {LocalizedText(".env block", ".env 블록"), Language::en, "An .env block"},
        {LocalizedText(".env block", ".env 블록"), Language::ko, ".env 블록"},
        {LocalizedText("JSON block", "JSON 블록"), Language::en, "JSON block"},
        {LocalizedText("YAML block", "YAML 블록"), Language::ko, "YAML 블록"},
        {LocalizedText("credentials file", "자격 증명 파일"), Language::en, "credentials file"},
        {LocalizedText("", ""), Language::en, "An .env block"},
    };
    for (const auto& c : cases) {
        CardModel m(readyPouch(), c.language);
        Proposal p = envProposal({true, true});
        p.kindLabel = c.kindLabel;
        m.load(envWithValues(p), pasted(), std::nullopt, std::nullopt);
        EXPECT_EQ(m.blockTitle(), c.title) << c.kindLabel.en;
    }
}

TEST(CardModelFactsTest, HeightMeasuresTheBandsWords) {
    CardModel m(readyPouch(), Language::en);
    EXPECT_EQ(m.height(), 56);
    std::string measured;
    m.measurer = [&](std::string_view text, double) {
        measured = std::string(text);
        return 40.0;
    };
    m.load(withValue(unknownProposal(), "hunter2"), pasted(), std::nullopt, std::nullopt);
    EXPECT_EQ(m.height(), 32 + 40 + 120);
    m.update(readyPouch(60));
    EXPECT_EQ(m.height(), 32 + 40 + (40 + 14 + 6) + 120);
    EXPECT_EQ(measured, m.bandText(Band::roomy(61)));
}

TEST(CardModelObservationTest, EqualValuesNotifyNobodyButSecretsAlwaysDo) {
    CardModel m(readyPouch(), Language::en);
    std::vector<CardProperty> seen;
    const auto token = m.observe([&](CardProperty p) { seen.push_back(p); });
    m.name.set("");
    m.phase.set(Phase::empty);
    m.band.set(std::nullopt);
    m.update(readyPouch());
    EXPECT_TRUE(seen.empty());

    m.name.set("x");
    m.name.set("x");
    EXPECT_EQ(seen, std::vector<CardProperty>{CardProperty::name});

    seen.clear();
    const SecretBytes v(std::string_view("s"));
    m.value.set(v);
    m.value.set(v);
    m.rowValues.set({});
    m.p12Password.set(std::nullopt);
    EXPECT_EQ(seen, (std::vector<CardProperty>{CardProperty::value, CardProperty::value, CardProperty::rowValues,
                                               CardProperty::p12Password}));
    m.unobserve(token);
    seen.clear();
    m.name.set("y");
    EXPECT_TRUE(seen.empty());
}

TEST(CardModelWipeTest, EverySecretIsWipedOnResetReloadRefusalAndClose) {
    struct Held {
        SecretBytes value, row0, row1, p12, peek;
    };
    const auto loadAll = [](CardModel& m) {
        m.load(envWithValues(envProposal({true, true})), pasted(), std::nullopt, std::nullopt);
        m.setEnvMode(EnvMode::note);
        m.p12Password.set(SecretBytes(std::string_view("bundle-password")));
        m.peeking.set(true);
        Held h{*m.value(), m.rowValues()[0], m.rowValues()[1], *m.p12Password(), *m.peekText()};
        EXPECT_FALSE(wiped(h.value) || wiped(h.row0) || wiped(h.row1) || wiped(h.p12) || wiped(h.peek));
        return h;
    };
    const auto allWiped = [](const Held& h) {
        return wiped(h.value) && wiped(h.row0) && wiped(h.row1) && wiped(h.p12) && wiped(h.peek);
    };

    CardModel m(readyPouch(), Language::en);
    Held h = loadAll(m);
    m.reset();
    EXPECT_TRUE(allWiped(h)) << "reset";
    EXPECT_FALSE(m.value().has_value());
    EXPECT_TRUE(m.rowValues().empty());
    EXPECT_FALSE(m.p12Password().has_value());

    h = loadAll(m);
    m.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    EXPECT_TRUE(allWiped(h)) << "a new load";

    h = loadAll(m);
    m.refuse(CardProblem::link(), "link", std::nullopt);
    EXPECT_TRUE(allWiped(h)) << "a refusal";
    EXPECT_TRUE(m.proposal().has_value()) << "a refusal keeps the proposal";
    EXPECT_EQ(m.primary()->action, CardAction::of(CardAction::Kind::close));

    h = loadAll(m);
    m.load(Proposed{unknownProposal(), std::nullopt, {}}, pasted(), std::nullopt, std::nullopt);
    EXPECT_TRUE(allWiped(h)) << "an unreadable capture";

    std::optional<Held> closed;
    {
        CardModel card(readyPouch(), Language::en);
        closed = loadAll(card);
    }
    EXPECT_TRUE(allWiped(*closed)) << "close";
}

TEST(CardModelResetTest, ResetEmptiesTheCardButKeepsSelectionFlagsAndPouch) {
    CardModel m(readyPouch(3), Language::ko);
    m.load(envWithValues(envProposal({true, true, true})), pasted(), std::nullopt, 5);
    m.moveRow(2);
    m.cmdHeld.set(true);
    m.disc.set(true);
    m.busy.set(true);
    m.reset();
    EXPECT_EQ(m.phase(), Phase::empty);
    EXPECT_FALSE(m.proposal().has_value());
    EXPECT_FALSE(m.pasteChangeCount().has_value());
    EXPECT_EQ(m.name(), "");
    EXPECT_EQ(m.focus(), CardFocus::value);
    EXPECT_TRUE(m.ticked().empty());
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(m.tableSelection(), 2);
    EXPECT_TRUE(m.cmdHeld());
    EXPECT_TRUE(m.disc());
    EXPECT_EQ(m.pouch().count, 3);
    EXPECT_EQ(m.language(), Language::ko);
    EXPECT_FALSE(m.rows().has_value());
}

}  // namespace
}  // namespace morvane
