// The names the card proposes pass the pouch's name rule beside their own
// values: titles lose only the words that share part of the value,
// environment names that share part of it are left out, and every shipped
// rule's label and environment name pass beside the rule's own example.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "PouchUI/Core/Card/CardModel.h"
#include "PouchUI/Core/Card/NameRule.h"
#include "PouchUI/Core/Card/Proposer.h"
#include "detect/Detector.h"
#include "model/JSONValue.h"
#include "model/NameFragment.h"
#include "model/PouchError.h"
#include "tests/ui/CardFixtures.h"

namespace morvane {
namespace {

SecretBytes bytes(std::string_view s) { return SecretBytes(s); }

std::shared_ptr<const detect::Detector> liveDetector() {
    static const auto detector = std::make_shared<const detect::Detector>(
        detect::Detector::bundled([] { return dateFromSeconds(1.7e9); }));
    return detector;
}

// The shipped rules' examples: rule id and example text.
std::vector<std::pair<std::string, std::string>> shippedExamples() {
    std::ifstream in(std::string(MORVANE_SOURCE_DIR) + "/tests/detect/fixtures/shipped-rules.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<std::string, std::string>> out;
    const JSONValue parsed = JSONValue::parse(text);
    for (const JSONValue& item : parsed.asArray())
        out.emplace_back(item.find("id")->asString(), item.find("example")->asString());
    return out;
}

// Every name a proposal offers for a key or a password passes beside its
// value, and every split row's beside its row value.
void expectPasses(const Proposal& p, const SecretBytes* value, const std::vector<SecretBytes>& rows) {
    if (value && (p.kind == ItemKind::key || p.kind == ItemKind::password)) {
        EXPECT_FALSE(NameRule::clashes(p.title, *value)) << p.title;
        EXPECT_FALSE(NameRule::clashes(p.envName.value_or(""), *value)) << p.envName.value_or("");
        for (const Choice& c : p.choices) EXPECT_FALSE(NameRule::clashes(c.title, *value)) << c.title;
    }
    for (std::size_t i = 0; i < p.split.size() && i < rows.size(); ++i) {
        EXPECT_FALSE(NameRule::clashes(p.split[i].title, rows[i])) << p.split[i].title;
        EXPECT_FALSE(NameRule::clashes(p.split[i].envName, rows[i])) << p.split[i].envName;
    }
}

TEST(CardNameRule, TheTestIsThePouchsSixByteRule) {
    const SecretBytes v = bytes("postgres://app:pa55word@db/app");
    EXPECT_TRUE(NameRule::clashes("PostgreSQL connection URL", v));  // "ostgre"
    EXPECT_FALSE(NameRule::clashes("Postgr", v));                    // bytes compare exactly
    EXPECT_FALSE(NameRule::clashes("pa55w", v));                     // five bytes are never tested
    EXPECT_TRUE(NameRule::clashes("pa55wo", v));
    v.withBytes([](std::span<const std::uint8_t> b) { EXPECT_TRUE(sharesNameFragment("xx@db/app", b)); });
}

TEST(CardNameRule, ATitleLosesOnlyTheWordsThatSharePartOfTheValue) {
    struct Case {
        const char* title;
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {"PostgreSQL connection URL", "postgres://app:pa55word@db.example.internal:5432/app", "Connection URL"},
        {"PostgreSQL 연결 URL", "postgres://app:pa55word@db.example.internal:5432/app", "연결 URL"},
        {"Supabase secret key", "sb_secret_Hq2Lm9Xw4Np8Rt1Vy6Bc3Df5", "Supabase key"},
        {"Discord webhook URL", "https://discord.com/api/webhooks/1122/Zq8Xw2", "URL"},
        // A run across two words takes both.
        {"Alpha beta gamma", "xx-ha bet-xx", "Gamma"},
        {"Stripe live secret", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "Stripe live secret"},
        {"secret", "my secret", ""},
        {"Token", "Token", "Token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const SecretBytes v = bytes(c.value);
        const std::string got = NameRule::safeTitle(c.title, v);
        EXPECT_EQ(got, c.want);
        EXPECT_FALSE(NameRule::clashes(got, v));
    }
}

TEST(CardNameRule, EveryShippedRulesLabelAndEnvironmentNamesPassBesideItsExample) {
    const auto detector = liveDetector();
    int mended = 0;
    for (const auto& [id, example] : shippedExamples()) {
        SCOPED_TRACE(id);
        const detect::Rule* rule = detector->table().rule(id);
        ASSERT_NE(rule, nullptr);
        const SecretBytes value = bytes(example);
        for (const Language language : {Language::en, Language::ko}) {
            for (const ItemKind kind : {ItemKind::key, ItemKind::password}) {
                Proposal p;
                p.kind = kind;
                p.title = rule->label.text(language);
                p.kindLabel = rule->family ? *rule->family : rule->label;
                p.envName = rule->names.canonical;
                for (const std::string& alias : rule->names.aliases.value_or(std::vector<std::string>{}))
                    p.choices.push_back(Choice{alias, rule->label, alias, id});
                const Proposal before = p;
                NameRule::mend(p, &value, {}, language);
                expectPasses(p, &value, {});
                if (!(p == before)) ++mended;
                // What passed already is left as it was.
                if (!NameRule::clashes(before.title, value)) {
                    EXPECT_EQ(p.title, before.title);
                }
                if (!NameRule::clashes(*before.envName, value)) {
                    EXPECT_EQ(p.envName, before.envName);
                }
            }
        }
    }
    EXPECT_GT(mended, 0);  // the table has such names (the URL and private key rules)
}

TEST(CardNameRule, WhatTheDetectorProposesForItsExamplesPassesAfterEveryReadingAndKind) {
    const auto detector = liveDetector();
    const Proposer live = Proposer::live(detector);
    const Source src{std::nullopt, std::nullopt, Source::How::paste};
    for (const auto& [id, example] : shippedExamples()) {
        SCOPED_TRACE(id);
        const SecretBytes text = bytes(example);
        for (const Language language : {Language::en, Language::ko}) {
            Proposed got = live.text(text, src, language);
            const SecretBytes* value = got.value ? &*got.value : nullptr;
            NameRule::mend(got.proposal, value, got.splitValues, language);
            expectPasses(got.proposal, value, got.splitValues);
            for (const Choice& c : got.proposal.choices) {
                Proposal chosen = live.choose(c, got.proposal, language);
                NameRule::mend(chosen, value, got.splitValues, language);
                expectPasses(chosen, value, got.splitValues);
            }
            for (const ItemKind kind : {ItemKind::key, ItemKind::password}) {
                Proposal recast = live.recast(got.proposal, kind, language);
                NameRule::mend(recast, value, got.splitValues, language);
                expectPasses(recast, value, got.splitValues);
            }
            got.wipe();
        }
    }
}

TEST(CardNameRule, ARefusedNameMarksItsRowAndTheOtherRowsStay) {
    using namespace cardtest;
    const LocalizedText said("Its name has part of the value in it. Give it another name, then try again.",
                             "이름에 값의 일부가 들어 있습니다. 다른 이름을 붙인 뒤 다시 시도하십시오.");
    const PouchError refused(PouchError::Code::invalid, said);
    // Row A1's name is part of its value (a name the card did not propose).
    CardModel m(readyPouch(), Language::ko);
    Proposed env = envWithValues(envProposal({true, true, true}));
    env.splitValues[1] = SecretBytes(std::string_view("xxA1=value-1"));
    env.proposal.split[1].envName = "xxA1=v";
    m.load(std::move(env), pasted(), std::nullopt, std::nullopt);
    ASSERT_TRUE(m.isEnvThings());
    EXPECT_EQ(m.clashingRow(), 1);
    m.showTuckInError(refused, false, true, PouchSetup::ready, std::nullopt);
    ASSERT_TRUE(m.band());
    EXPECT_EQ(m.band()->kind, Band::Case::nameRefused);
    EXPECT_EQ(m.band()->row, 1);
    EXPECT_EQ(m.bandText(*m.band()), said.ko);
    EXPECT_EQ(m.tableSelection(), 1);
    EXPECT_EQ(m.focus(), CardFocus::table);
    EXPECT_EQ(m.phase(), CardModel::Phase::ready);
    ASSERT_EQ(m.rowValues().size(), 3u);
    for (const SecretBytes& v : m.rowValues()) EXPECT_FALSE(wiped(v));
    EXPECT_EQ(m.ticked(), (std::vector<bool>{true, true, true}));
    // Left out, the row no longer clashes and the rest go in.
    m.tableSelection.set(1);
    m.tick();
    EXPECT_EQ(m.clashingRow(), std::nullopt);
    EXPECT_EQ(m.drafts().size(), 2u);

    // Without a name that clashes the refusal stays the general one.
    CardModel plain(readyPouch(), Language::en);
    plain.load(withValue(keyProposal()), pasted(), std::nullopt, std::nullopt);
    plain.showTuckInError(refused, false, true, PouchSetup::ready, std::nullopt);
    ASSERT_TRUE(plain.band());
    EXPECT_EQ(plain.band()->kind, Band::Case::didntSave);
}

}  // namespace
}  // namespace morvane
