#include "detect/ChoiceRecast.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "detect/Detector.h"

namespace morvane::detect {
namespace {

// Two readings of one vendor (with live and test modes) and one of another.
const RuleTable& table() {
    static const RuleTable t = RuleTable::fromJSON(std::string(R"({"schema": 1, "rules": [
      {"id": "pay.secret", "vendor": "Stripe", "product": "Secret", "label": {"en": "Pay {mode} secret key", "ko": "페이 {mode} 시크릿 키"},
       "kind": "apiKey", "class": "secret", "match": {"prefix": "sk_", "regex": "^sk_[a-z]+$"},
       "mode": {"live": "_live_", "test": "_test_"}, "names": {"canonical": "PAY_SECRET_KEY"}},
      {"id": "pay.restricted", "vendor": "Stripe", "label": {"en": "Pay {mode} restricted key", "ko": "페이 {mode} 제한 키"},
       "kind": "apiKey", "class": "secret", "match": {"prefix": "rk_", "regex": "^rk_[a-z]+$"},
       "mode": {"live": "_live_", "test": "_test_"}, "names": {"canonical": "PAY_RESTRICTED_KEY"}},
      {"id": "ai.key", "vendor": "OpenAI", "label": {"en": "AI key", "ko": "AI 키"},
       "kind": "apiKey", "class": "secret", "match": {"regex": "^ai-[a-z]+$"}, "names": {"canonical": "AI_KEY"}}
    ]})"));
    return t;
}

Choice choiceFor(const std::string& id, std::optional<std::string> ruleId = std::nullopt) {
    Choice c;
    c.id = id;
    c.ruleId = std::move(ruleId);
    return c;
}

// A key proposal with both Pay readings as choices.
Proposal payKey(std::optional<std::string> envName) {
    Proposal p;
    p.kind = ItemKind::key;
    p.category = Category::other;
    p.length = 40;
    p.envName = std::move(envName);
    p.choices = {choiceFor("pay.secret|live", "pay.secret"), choiceFor("pay.restricted|live", "pay.restricted")};
    p.lines = 7;
    p.site = "kept";
    return p;
}

TEST(Choose, ModeComesFromTheIdAndRebuildsTitleLabelAndCategory) {
    struct Case {
        std::string id;
        std::optional<std::string> ruleId;
        Language language;
        std::string title;
        LocalizedText label;
    };
    const std::vector<Case> cases = {
        {"pay.secret|test", std::nullopt, Language::en, "Pay test secret key", {"Pay test secret key", "페이 테스트 시크릿 키"}},
        {"pay.secret|test", std::nullopt, Language::ko, "페이 테스트 시크릿 키", {"Pay test secret key", "페이 테스트 시크릿 키"}},
        // An unknown mode word gives the label without a mode.
        {"pay.secret|staging", std::nullopt, Language::en, "Pay secret key", {"Pay secret key", "페이 시크릿 키"}},
        // The rule id of the choice wins over the id's first part, the mode still comes from the id.
        {"whatever|live", "pay.restricted", Language::en, "Pay live restricted key",
         {"Pay live restricted key", "페이 라이브 제한 키"}},
        {"ai.key", std::nullopt, Language::en, "AI key", {"AI key", "AI 키"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Proposal out = ChoiceRecast::choose(table(), choiceFor(c.id, c.ruleId), payKey(std::nullopt), c.language);
        EXPECT_EQ(out.title, c.title);
        EXPECT_EQ(out.kindLabel, c.label);
        EXPECT_TRUE(out.known);
        EXPECT_EQ(out.category, c.id == "ai.key" ? Category::ai : Category::payments);
        // Everything else is kept.
        EXPECT_EQ(out.length, 40);
        EXPECT_EQ(out.lines, 7);
        EXPECT_EQ(out.site, "kept");
        EXPECT_EQ(out.choices.size(), 2u);
    }
}

TEST(Choose, UnknownRuleOrEmptyIdLeavesTheProposalUnchanged) {
    const Proposal p = payKey("MINE");
    for (const std::string id : {"nope.rule", "", "|live", "nope|test"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ChoiceRecast::choose(table(), choiceFor(id), p, Language::en), p);
    }
}

TEST(Choose, EnvNameFollowsTheRuleOnlyWhenItCameFromAChoice) {
    // Taken from the pasted line: kept.
    EXPECT_EQ(ChoiceRecast::choose(table(), choiceFor("pay.restricted"), payKey("MY_STRIPE"), Language::en).envName,
              "MY_STRIPE");
    // The first reading's canonical name: becomes the chosen rule's.
    EXPECT_EQ(
        ChoiceRecast::choose(table(), choiceFor("pay.restricted"), payKey("PAY_SECRET_KEY"), Language::en).envName,
        "PAY_RESTRICTED_KEY");
    // Absent: the chosen rule's.
    EXPECT_EQ(ChoiceRecast::choose(table(), choiceFor("ai.key"), payKey(std::nullopt), Language::en).envName,
              "AI_KEY");
    // A password never changes its env name.
    Proposal password = payKey("PAY_SECRET_KEY");
    password.kind = ItemKind::password;
    EXPECT_EQ(ChoiceRecast::choose(table(), choiceFor("pay.restricted"), password, Language::en).envName,
              "PAY_SECRET_KEY");
    password.envName.reset();
    EXPECT_FALSE(ChoiceRecast::choose(table(), choiceFor("pay.restricted"), password, Language::en).envName);
}

TEST(Choose, ChoicesWithoutAKnownRuleIdAddNoCanonicalName) {
    Proposal p = payKey("AI_KEY");
    p.choices = {choiceFor("ai.key"), choiceFor("x", "missing.rule")};  // no ruleId, unknown ruleId
    EXPECT_EQ(ChoiceRecast::choose(table(), choiceFor("pay.secret"), p, Language::en).envName, "AI_KEY");
}

Proposal bareKey() {
    Proposal p;
    p.title = "My key";
    p.kind = ItemKind::key;
    p.category = Category::other;
    p.kindLabel = {"A 40-character key", "40자 길이의 키"};
    p.length = 40;
    p.envName = "MY_KEY";
    p.site = "example";
    return p;
}

TEST(Recast, KeyToNoteAndBack) {
    const Proposal note = ChoiceRecast::recast(table(), bareKey(), ItemKind::note, Language::en);
    EXPECT_EQ(note.kind, ItemKind::note);
    EXPECT_EQ(note.kindLabel, LocalizedText("Note", "노트"));
    EXPECT_EQ(note.lines, 1);
    EXPECT_FALSE(note.length);
    EXPECT_FALSE(note.envName);
    EXPECT_EQ(note.title, "My key");
    EXPECT_EQ(note.site, "example");

    // The note step dropped the length, so the key is just a key.
    const Proposal back = ChoiceRecast::recast(table(), note, ItemKind::key, Language::en);
    EXPECT_EQ(back.kind, ItemKind::key);
    EXPECT_EQ(back.kindLabel, LocalizedText("Key", "키"));
    EXPECT_FALSE(back.lines);

    // A password with a length becomes a key labelled with its length.
    Proposal password = bareKey();
    password.kind = ItemKind::password;
    EXPECT_EQ(ChoiceRecast::recast(table(), password, ItemKind::key, Language::ko).kindLabel,
              LocalizedText("A 40-character key", "40자 길이의 키"));
    // A known rule gives its label without a mode; the env name stays for a key.
    password.ruleId = "pay.secret";
    const Proposal ruled = ChoiceRecast::recast(table(), password, ItemKind::key, Language::en);
    EXPECT_EQ(ruled.kindLabel, LocalizedText("Pay secret key", "페이 시크릿 키"));
    EXPECT_EQ(ruled.envName, "MY_KEY");
    // A note keeps its own line count.
    Proposal lined = bareKey();
    lined.lines = 4;
    EXPECT_EQ(ChoiceRecast::recast(table(), lined, ItemKind::note, Language::en).lines, 4);
}

TEST(Recast, ToPasswordMovesOnlyOtherToAccounts) {
    const Proposal p = ChoiceRecast::recast(table(), bareKey(), ItemKind::password, Language::en);
    EXPECT_EQ(p.kind, ItemKind::password);
    EXPECT_EQ(p.kindLabel, LocalizedText("Password", "암호"));
    EXPECT_EQ(p.category, Category::accounts);
    EXPECT_FALSE(p.envName);
    EXPECT_EQ(p.length, 40);
    Proposal ai = bareKey();
    ai.category = Category::ai;
    EXPECT_EQ(ChoiceRecast::recast(table(), ai, ItemKind::password, Language::en).category, Category::ai);
}

TEST(Recast, ForbiddenChangesReturnTheProposalUnchanged) {
    Proposal split = bareKey();
    split.split = {SplitRow{}};
    Proposal codes = bareKey();
    codes.kind = ItemKind::codes;
    Proposal file = bareKey();
    file.kind = ItemKind::file;
    struct Case {
        const char* what;
        Proposal p;
        ItemKind to;
    };
    const std::vector<Case> cases = {
        {"same kind", bareKey(), ItemKind::key},   {"split rows", split, ItemKind::note},
        {"to codes", bareKey(), ItemKind::codes},  {"to file", bareKey(), ItemKind::file},
        {"from codes", codes, ItemKind::note},     {"from file", file, ItemKind::password},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChoiceRecast::recast(table(), c.p, c.to, Language::en), c.p);
    }
}

TEST(UniqueTitle, CountsUpPastTakenTitles) {
    EXPECT_EQ(ChoiceRecast::uniqueTitle("Key", {}), "Key");
    EXPECT_EQ(ChoiceRecast::uniqueTitle("Key", {"Other"}), "Key");
    EXPECT_EQ(ChoiceRecast::uniqueTitle("Key", {"Key"}), "Key 2");
    EXPECT_EQ(ChoiceRecast::uniqueTitle("Key", {"Key", "Key 2"}), "Key 3");
    EXPECT_EQ(ChoiceRecast::uniqueTitle("Key", {"Key", "Key 2", "Key 3", "Key 5"}), "Key 4");
    EXPECT_EQ(ChoiceRecast::uniqueTitle("", {"", " 2"}), "");
    // The façade forwards to the same function.
    EXPECT_EQ(Detector::uniqueTitle("Key", {"Key"}), "Key 2");
}

TEST(UniqueTitle, CanonicallyEquivalentTitlesClash) {
    const std::string nfc = "Caf\xC3\xA9";         // é as one code point
    const std::string nfd = "Cafe\xCC\x81";        // e + combining acute
    const std::string hangulNfc = "\xEA\xB0\x80";  // 가
    const std::string hangulNfd = "\xE1\x84\x80\xE1\x85\xA1";  // ᄀ + ᅡ
    EXPECT_EQ(ChoiceRecast::uniqueTitle(nfc, {nfd}), nfc + " 2");
    EXPECT_EQ(ChoiceRecast::uniqueTitle(nfd, {nfc}), nfd + " 2");
    EXPECT_EQ(ChoiceRecast::uniqueTitle(nfd, {nfc, nfc + " 2"}), nfd + " 3");
    EXPECT_EQ(ChoiceRecast::uniqueTitle(hangulNfd, {hangulNfc}), hangulNfd + " 2");
    // Distinct texts that only look alike do not clash.
    EXPECT_EQ(ChoiceRecast::uniqueTitle("Cafe", {nfc}), "Cafe");
}

}  // namespace
}  // namespace morvane::detect
