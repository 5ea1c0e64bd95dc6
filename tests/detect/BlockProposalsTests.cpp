#include "detect/BlockProposals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "detect/Detector.h"
#include "detect/FileFacts.h"
#include "model/Limits.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

// 0: two modes, a product and a family; 1: same family; 2: a vendor without
// a category; 3: a dev vendor without family.
std::shared_ptr<const RuleTable> fixtureTable() {
    static const auto t = std::make_shared<const RuleTable>(RuleTable::fromJSON(std::string(R"({"schema": 1, "rules": [
      {"id": "acme.key", "vendor": "OpenAI", "product": "Project", "label": {"en": "Acme {mode} key", "ko": "애크미 {mode} 키"},
       "kind": "apiKey", "class": "secret", "match": {"prefix": "ak_", "regex": "^ak_[a-z]+$"},
       "mode": {"live": "_live_", "test": "_test_"}, "names": {"canonical": "ACME_KEY"},
       "family": {"en": "Acme key", "ko": "애크미 키"}},
      {"id": "acme.admin", "vendor": "OpenAI", "label": {"en": "Acme admin key", "ko": "애크미 관리 키"},
       "kind": "apiKey", "class": "secret", "match": {"regex": "^adm_[a-z]+$"}, "names": {"canonical": "ACME_ADMIN"},
       "family": {"en": "Acme key", "ko": "애크미 키"}},
      {"id": "misc.token", "vendor": "Nobody", "label": {"en": "Misc token", "ko": "기타 토큰"},
       "kind": "token", "class": "secret", "match": {"regex": "^m_[a-z]+$"}, "names": {"canonical": "MISC_TOKEN"}},
      {"id": "gh.token", "vendor": "GitHub", "label": {"en": "GH token", "ko": "GH 토큰"},
       "kind": "token", "class": "secret", "match": {"regex": "^g_[a-z]+$"}, "names": {"canonical": "GH_TOKEN"}}
    ]})")));
    return t;
}

const BlockProposals& blocks() {
    static const auto naming =
        std::make_shared<const VendorTables::Naming>(VendorTables::buildNaming(*fixtureTable()));
    static const BlockProposals b(fixtureTable(), naming);
    return b;
}

FindingRef finding(std::u16string value, VerdictKind kind, std::vector<Candidate> candidates = {},
                   std::optional<std::u16string> name = std::nullopt) {
    auto f = std::make_shared<Finding>();
    f->value = Units(value);
    f->verdict.kind = kind;
    f->candidates = std::move(candidates);
    if (name) f->name = Units(*name);
    return f;
}

PipelineResult blockResult(std::vector<FindingRef> findings, std::u16string text = u"A=1\nB=2\nC=3") {
    PipelineResult r;
    r.format = PipelineFormat::block;
    r.blockFormat = BlockFormat::env;
    r.text = Units(text);
    r.verdict.kind = VerdictKind::block;
    r.verdict.block = BlockFacts{static_cast<std::size_t>(findings.size()), BlockFormat::env, findings.size()};
    r.findings = std::move(findings);
    return r;
}

TEST(BlockProposal, SecretBlocksOfTwoToTenRowsAreKeysAndLargerOnesNotes) {
    for (const std::size_t rows : {1u, 2u, 10u, 11u}) {
        SCOPED_TRACE(rows);
        std::vector<FindingRef> fs;
        for (std::size_t i = 0; i < rows; ++i) {
            fs.push_back(finding(u"ak_live_" + std::u16string(1, static_cast<char16_t>(u'a' + i)), VerdictKind::secret,
                                 {cand(0, ModeId::live)}, u"KEY_" + std::u16string(1, static_cast<char16_t>(u'A' + i))));
        }
        const auto d = blocks().blockProposal(blockResult(fs), Language::en, nullptr);
        ASSERT_TRUE(d);
        const Proposal& p = d->proposal;
        const bool key = rows >= 2 && rows <= 10;
        EXPECT_EQ(p.kind, key ? ItemKind::key : ItemKind::note);
        EXPECT_EQ(p.splitByDefault, key);
        EXPECT_EQ(p.split.size(), rows);
        ASSERT_EQ(d->splitValues.size(), rows);
        for (std::size_t i = 0; i < rows; ++i) EXPECT_TRUE(holds(d->splitValues[i], fs[i]->value.toPlainString()));
        EXPECT_EQ(p.title, "");
        EXPECT_EQ(p.category, Category::dev);
        EXPECT_EQ(p.kindLabel, LocalizedText(".env block", ".env 블록"));
        EXPECT_EQ(p.lines, static_cast<std::int64_t>(rows));
        EXPECT_TRUE(p.known);
        EXPECT_FALSE(p.ruleId);
        EXPECT_FALSE(p.refusal);
        ASSERT_TRUE(d->value);
        EXPECT_TRUE(holds(*d->value, "A=1\nB=2\nC=3"));
        EXPECT_EQ(p.split.front().title, "Acme live key");
        EXPECT_EQ(p.split.front().envName, "KEY_A");
    }
}

TEST(BlockProposal, PlainSettingsMakeANoteOfRowsThatAreNotSecrets) {
    const auto d = blocks().blockProposal(
        blockResult({finding(u"3000", VerdictKind::config, {}, u"PORT"), finding(u"db", VerdictKind::config, {}, u"HOST"),
                     finding(u"x", VerdictKind::config, {}, u"PORT")}),
        Language::en, nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->proposal.kind, ItemKind::note);
    EXPECT_FALSE(d->proposal.splitByDefault);
    for (const auto& row : d->proposal.split) {
        EXPECT_FALSE(row.secret);
        EXPECT_EQ(row.kindLabel, LocalizedText("Not a secret", "비밀 값 아님"));
        EXPECT_EQ(row.category, Category::dev);
    }
    // Two entries with the same name give one name.
    EXPECT_EQ(d->proposal.names, (std::vector<std::string>{"PORT", "HOST"}));
    EXPECT_EQ(d->proposal.split[0].title, "Port");
}

TEST(BlockProposal, RandomValuesAndSecretsWithoutCandidates) {
    // A random value counts as secret-like; a secret verdict without candidates does not.
    auto random = blocks().blockProposal(
        blockResult({finding(u"q8Zr2", VerdictKind::random), finding(u"abc", VerdictKind::config)}), Language::en,
        nullptr);
    ASSERT_TRUE(random);
    EXPECT_EQ(random->proposal.kind, ItemKind::key);
    EXPECT_FALSE(random->proposal.names);
    const SplitRow& row = random->proposal.split[0];
    EXPECT_TRUE(row.secret);
    EXPECT_EQ(row.kindLabel, LocalizedText("A 5-character key", "5자 길이의 키"));
    EXPECT_EQ(row.envName, "");

    auto bare = blocks().blockProposal(
        blockResult({finding(u"q8Zr2", VerdictKind::secret), finding(u"abc", VerdictKind::unknown)}), Language::en,
        nullptr);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->proposal.kind, ItemKind::note);
}

TEST(BlockProposal, RowsCountCharactersAndNamesComeOnceInFirstUse) {
    // Values of one and several UTF-8 bytes a character, a surrogate pair and
    // a lone surrogate (one replacement character); a name outside ASCII
    // (kept as UTF-8, no title); many names, most of them repeated.
    std::vector<FindingRef> fs = {
        finding(u"abc", VerdictKind::random, {}, u"PLAIN"),
        finding(u"caf\u00E9 \u4E2D", VerdictKind::random, {}, u"CAF\u00C9_KEY"),
        finding(u"k\U0001F511\xD800", VerdictKind::random, {}, u"PLAIN"),
        finding(u"0123456789abcdef0123", VerdictKind::random),
    };
    std::vector<std::string> wantNames = {"PLAIN", "CAF\u00C9_KEY"};
    for (int i = 0; i < 60; ++i) {
        const std::u16string name = u"SERVICE_" + std::u16string(1, static_cast<char16_t>(u'A' + i % 20)) + u"_TOKEN";
        fs.push_back(finding(u"zz", VerdictKind::config, {}, name));
        if (i < 20) wantNames.push_back("SERVICE_" + std::string(1, static_cast<char>('A' + i)) + "_TOKEN");
    }
    const auto d = blocks().blockProposal(blockResult(fs), Language::en, nullptr);
    ASSERT_TRUE(d);
    const auto& rows = d->proposal.split;
    ASSERT_EQ(rows.size(), fs.size());
    const std::vector<std::int64_t> lengths = {3, 6, 3, 20};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(rows[i].length, lengths[i]) << i;
        EXPECT_EQ(static_cast<std::int64_t>(d->splitValues[i].characterCount()), lengths[i]) << i;
    }
    EXPECT_EQ(rows[1].envName, "CAF\u00C9_KEY");
    EXPECT_EQ(rows[1].title, "");
    EXPECT_EQ(rows[2].kindLabel, LocalizedText("A 4-character key", "4자 길이의 키"));  // the label counts units
    EXPECT_TRUE(holds(d->splitValues[2], "k\xF0\x9F\x94\x91\xEF\xBF\xBD"));
    EXPECT_EQ(rows[4].title, "Service a token");
    EXPECT_EQ(d->proposal.names, wantNames);
}

TEST(SplitRow, AnUnknownRuleAmongTheCandidatesIsPassedOver) {
    // The one known rule names the row; the mode is the first candidate's.
    const auto f = finding(u"ak_test_x", VerdictKind::secret, {cand(99, ModeId::test), cand(0, ModeId::live)});
    const SplitRow row = blocks().splitRow(*f, 9, Language::en);
    EXPECT_EQ(row.ruleId, "acme.key");
    EXPECT_EQ(row.title, "Acme test key");
    EXPECT_EQ(row.kindLabel, LocalizedText("Acme test key", "애크미 테스트 키"));
    EXPECT_EQ(row.envName, "ACME_KEY");
    EXPECT_EQ(row.category, Category::ai);
}

TEST(SplitRow, RulesGiveTitleCategoryAndLabel) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        std::string title;
        Category category;
        LocalizedText label;
        std::optional<std::string> ruleId;
        std::string envName;
    };
    const std::vector<Case> cases = {
        {"one rule with a mode", {cand(0, ModeId::test)}, "애크미 테스트 키", Category::ai,
         {"Acme test key", "애크미 테스트 키"}, "acme.key", "ACME_KEY"},
        {"one rule whose vendor has no category keeps other", {cand(2)}, "기타 토큰", Category::other,
         {"Misc token", "기타 토큰"}, "misc.token", "MISC_TOKEN"},
        {"a shared family", {cand(0), cand(1)}, "애크미 키", Category::ai, {"Acme key", "애크미 키"}, std::nullopt,
         "ACME_KEY"},
        {"no common family or category becomes dev", {cand(2), cand(3)}, "", Category::dev,
         {"A 6-character key", "6자 길이의 키"}, std::nullopt, "MISC_TOKEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = finding(u"m_abcd", VerdictKind::secret, c.candidates);
        const SplitRow row = blocks().splitRow(*f, 6, Language::ko);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.category, c.category);
        EXPECT_EQ(row.kindLabel, c.label);
        EXPECT_EQ(row.ruleId, c.ruleId);
        EXPECT_EQ(row.envName, c.envName);
        EXPECT_EQ(row.length, 6);
        EXPECT_TRUE(row.secret);
    }
    // A name gives the env name and a title made from it when no single rule names the value.
    const auto named = finding(u"m_abcd", VerdictKind::secret, {cand(2), cand(3)}, u"OPENAI_API_KEY");
    const SplitRow row = blocks().splitRow(*named, 6, Language::en);
    EXPECT_EQ(row.envName, "OPENAI_API_KEY");
    EXPECT_EQ(row.title, "OpenAI API key");
}

TEST(SplitRow, EveryRuleAndModeReadsAsItsRuleLabel) {
    // The labels of the rules are made once with the proposals: a row with
    // one rule reads as the rule's label with the row's mode, or none.
    const auto& rules = fixtureTable()->rules();
    const std::vector<std::optional<ModeId>> modes{std::nullopt, ModeId::live, ModeId::test, ModeId::sandbox};
    for (std::size_t r = 0; r < rules.size(); ++r) {
        for (const auto& mode : modes) {
            for (const Language language : {Language::en, Language::ko}) {
                SCOPED_TRACE(rules[r].id + (mode ? "|" + std::string(modeName(*mode)) : std::string()));
                const auto f = finding(u"m_abcd", VerdictKind::secret, {cand(r, mode)});
                const SplitRow row = blocks().splitRow(*f, 6, language);
                const LocalizedText want = BlockProposals::ruleLabel(rules[r], mode);
                EXPECT_EQ(row.kindLabel, want);
                EXPECT_EQ(row.title, want.text(language));
                EXPECT_EQ(row.ruleId, rules[r].id);
            }
        }
    }
}

TEST(Choices, IdsCarryTheModeAndLabelsTellReadingsApart) {
    const auto& rules = fixtureTable()->rules();
    const std::set<std::string, std::less<>> one{"acme.key"};
    const std::set<std::string, std::less<>> two{"acme.key", "gh.token"};
    const Choice live = BlockProposals::choice(ModeId::live, rules[0], one, Language::en);
    EXPECT_EQ(live.id, "acme.key|live");
    EXPECT_EQ(live.ruleId, "acme.key");
    EXPECT_EQ(live.title, "Acme live key");
    EXPECT_EQ(live.label, LocalizedText("Project"));  // one rule: its product
    const Choice plainChoice = BlockProposals::choice(std::nullopt, rules[0], two, Language::ko);
    EXPECT_EQ(plainChoice.id, "acme.key");
    EXPECT_EQ(plainChoice.title, "애크미 키");
    EXPECT_EQ(plainChoice.label, LocalizedText("OpenAI"));  // several rules: the vendor

    const auto cs = BlockProposals::choices({cand(0, ModeId::live), cand(0, ModeId::test)}, {&rules[0], &rules[0]},
                                            one, Language::en);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[1].id, "acme.key|test");
}

TEST(ConfigFiles, WhichFilesAreConfigurationAndTheirTitles) {
    struct Case {
        const char* file;
        bool config;
        std::string title;
    };
    const std::vector<Case> cases = {
        {".env", true, ".env"},
        {"/home/ann/api/.env", true, "api .env"},
        {"/home/ann/api/.env.local", true, "api .env.local"},
        {"Credentials", true, "Credentials"},
        {"settings.ini", true, "settings.ini"},
        {"app.CONF", true, "app.CONF"},
        {"x.properties", true, "x.properties"},
        {"/etc/x.cfg", true, "etc x.cfg"},
        {"config.yaml", false, "config.yaml"},
        {"notes.txt", false, "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(BlockProposals::isConfigFile(c.file), c.config);
        EXPECT_EQ(BlockProposals::configTitle(c.file), c.title);
    }
    EXPECT_LE(Files::characterCount(BlockProposals::configTitle("/" + std::string(50, 'f') + "/" + std::string(50, 'n'))),
              60u);
}

TEST(BlockProposal, DroppedFilesAreBlocksOnlyWhenTheyAreConfiguration) {
    const auto fs = [] {
        return std::vector<FindingRef>{finding(u"ak_live_a", VerdictKind::secret, {cand(0)}, u"A"),
                                       finding(u"ak_live_b", VerdictKind::secret, {cand(0)}, u"B")};
    };
    Proposal fileP;
    fileP.file = FileInfo{"app.conf", "public.data", 20};
    const FileHint conf{"/srv/app/app.conf", fileP};
    const FileHint yaml{"/srv/app/config.yaml", fileP};
    EXPECT_FALSE(blocks().blockProposal(blockResult(fs()), Language::en, &yaml));
    const auto d = blocks().blockProposal(blockResult(fs()), Language::en, &conf);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->proposal.title, "app app.conf");
    EXPECT_EQ(d->proposal.kind, ItemKind::note);
    EXPECT_EQ(d->proposal.file, fileP.file);

    // A structured document names its rule, also for a dropped file of any kind.
    PipelineResult structured = blockResult(fs());
    structured.format = PipelineFormat::structured;
    structured.blockFormat.reset();
    structured.verdict.block.reset();
    structured.verdict.classification.ruleId = "gh.token";
    const auto s = blocks().blockProposal(structured, Language::en, &yaml);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proposal.title, "GH token");
    EXPECT_EQ(s->proposal.kind, ItemKind::key);
    EXPECT_EQ(s->proposal.category, Category::dev);
    EXPECT_EQ(s->proposal.kindLabel, LocalizedText("GH token", "GH 토큰"));
    EXPECT_EQ(s->proposal.lines, 3);  // the text's lines without block facts
    // An unknown structured rule id is as good as none.
    structured.verdict.classification.ruleId = "gone.rule";
    EXPECT_FALSE(blocks().blockProposal(structured, Language::en, &yaml));
}

TEST(BlockNote, WholeTextUpToTheNoteLimit) {
    const Detection note = BlockProposals::blockNote(Units(u"one\ntwo\n"));
    EXPECT_EQ(note.proposal.kind, ItemKind::note);
    EXPECT_EQ(note.proposal.lines, 3);
    EXPECT_EQ(note.proposal.kindLabel, LocalizedText("Note", "노트"));
    EXPECT_TRUE(note.proposal.known);
    ASSERT_TRUE(note.value);
    EXPECT_TRUE(holds(*note.value, "one\ntwo\n"));

    // The limit counts UTF-8 bytes: 87,382 three-byte units are 262,146 bytes.
    const Detection atLimit = BlockProposals::blockNote(Units(std::u16string(Limits::noteBytes, u'a')));
    EXPECT_FALSE(atLimit.proposal.refusal);
    for (const std::u16string& big : {std::u16string(Limits::noteBytes + 1, u'a'), std::u16string(87382, u'가')}) {
        const Detection refused = BlockProposals::blockNote(Units(big));
        EXPECT_EQ(refused.proposal.refusal, Refusal::tooMuchText);
        EXPECT_FALSE(refused.value);
        EXPECT_FALSE(refused.proposal.known);
    }
}

}  // namespace
}  // namespace morvane::detect
