/*
 * Checks how matched rules, confidence and evidence become a Verdict: its kind, class, headline
 * key, small print keys and chips. A small rule table is parsed from JSON once per test by the
 * fixture, and the tests build Matched values by hand, pointing at rules by index, so no matching
 * runs here. Those go to Verdicts::secret, or to the static helpers for evidence lines, shape
 * headlines, non-secrets and refusals. Texts are compared as message keys, not as wording. The
 * order of the rules in the table and the enumerators that index it must stay in step.
 */
#include "detect/Verdict.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace morvane::detect {
namespace {

// Both match and extra are raw JSON pasted in as they stand. The default match accepts any
// non-empty single-line text and has no prefix, which matters to the headlines that depend on a
// rule's prefix. The extra text is one or more members without a leading comma, because the comma
// is added here.
std::string verdictRule(const std::string& id, const std::string& vendor, const std::string& kind,
                        const std::string& cls, const std::string& match = R"({"regex": "^.+$"})",
                        const std::string& extra = "") {
    std::string r = R"({"id": ")" + id + R"(", "vendor": ")" + vendor + R"(", "label": {"en": "L", "ko": "K"}, "kind": ")" +
                    kind + R"(", "class": ")" + cls + R"(", "match": )" + match + R"(, "names": {"canonical": "X_KEY"})";
    if (!extra.empty()) r += ", " + extra;
    return r + "}";
}

// The order here is the order of the enumerators below, so a rule inserted in the middle shifts
// the indexes after it. The two Acme rules carry the same English family text but different
// Korean, which lets a test show that the English text alone makes a family. Only the GitHub rule
// has a length, 40 units including its four-unit prefix.
std::shared_ptr<const RuleTable> makeTable() {
    const std::vector<std::string> rules{
        verdictRule("a.token", "Acme", "token", "secret", R"({"prefix": "ak_", "regex": "^ak_.+$"})",
             R"("family": {"en": "Acme keys", "ko": "Acme 키"})"),
        verdictRule("a.hook", "Acme", "webhookSecret", "secret", R"({"regex": "^.+$"})",
             R"("family": {"en": "Acme keys", "ko": "다른 말"})"),
        verdictRule("b.pub", "Beta", "publishableKey", "public"),
        verdictRule("c.id", "Gamma", "identifier", "accountId"),
        verdictRule("db.url", "PostgreSQL", "connectionUrl", "secret"),
        verdictRule("github.pat.classic", "GitHub", "token", "secret",
             R"({"prefix": "ghp_", "regex": "^ghp_.+$", "len": {"min": 40, "max": 40}})"),
        verdictRule("npm.token", "npm", "token", "secret", R"({"prefix": "npm_", "regex": "^npm_.+$"})"),
        verdictRule("d.other", "Delta", "apiKey", "secret"),
    };
    std::string s = R"({"schema": 1, "rules": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) s += (i ? "," : "") + rules[i];
    return std::make_shared<const RuleTable>(RuleTable::fromJSON(s + "]}"));
}

// Unscoped on purpose of use: an enumerator converts to std::size_t without a cast, both as an
// argument to match and as an index into the rules. For example, dburl is 4, the position of
// db.url in makeTable.
enum R : std::size_t { token, hook, pub, cid, dburl, ghp, npm, other };

// Builds by hand what a matcher would report. The mode keeps its default, so a test that needs one
// sets it afterwards.
Matched match(std::size_t r, Confidence c, std::vector<Evidence> evidence = {}, Facts facts = {}) {
    Matched m;
    m.rule = r;
    m.confidence = c;
    m.evidence = std::move(evidence);
    m.facts = std::move(facts);
    return m;
}

using S = std::vector<std::string>;

class VerdictTest : public ::testing::Test {
protected:
    // Must be declared before verdicts, since members are initialised in declaration order and
    // verdicts is constructed from this pointer.
    std::shared_ptr<const RuleTable> table = makeTable();
    Verdicts verdicts{table};
    // The reference points into the fixture's table, so it is valid only while the test runs.
    const Rule& at(std::size_t r) const { return table->rules()[r]; }
};

TEST_F(VerdictTest, SingleMatch) {
    const Units v(u"ak_abcdef");
    struct Case {
        const char* what;
        Matched m;
        S absent;
        VerdictKind kind;
        std::string cls, headline;
        S smallPrint;
    };
    // Certain and likely matches use the rule's own label as headline. Possible and unknown ones
    // get a "probably" headline picked by the rule's kind: token and webhookSecret have their own,
    // while apiKey falls to the general one. The two absent markers yield a single line for a
    // possible match and none for a likely one.
    const std::vector<Case> cases{
        {"certain token", match(token, Confidence::certain), {}, VerdictKind::secret, "secret", "detect.headline.label", {}},
        {"possible token", match(token, Confidence::possible), {}, VerdictKind::secret, "secret",
         "detect.headline.probablyToken", {}},
        {"possible webhook", match(hook, Confidence::possible), {}, VerdictKind::secret, "secret",
         "detect.headline.probablyWebhook", {}},
        {"unknown other kind", match(other, Confidence::unknown), {}, VerdictKind::secret, "secret",
         "detect.headline.probably", {}},
        {"public class", match(pub, Confidence::likely), {}, VerdictKind::publicValue, "public", "detect.headline.label", {}},
        {"own class word", match(cid, Confidence::likely), {}, VerdictKind::identifier, "accountId",
         "detect.headline.label", {}},
        {"markers absent, possible", match(token, Confidence::possible), {"Acme", "Stripe"}, VerdictKind::secret, "secret",
         "detect.headline.probablyToken", {"detect.evidence.markerAbsent"}},
        {"markers absent, likely", match(token, Confidence::likely), {"Acme", "Stripe"}, VerdictKind::secret, "secret",
         "detect.headline.label", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The one match is wrapped in a list, because secret takes a list and switches to the
        // other set of rules, tested in SeveralMatches, when it holds more than one.
        const Verdict verdict = verdicts.secret(v, {c.m}, c.absent);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.classification.cls, c.cls);
        EXPECT_EQ(verdict.classification.ruleId, at(c.m.rule).id);
        EXPECT_EQ(verdict.classification.vendor, at(c.m.rule).vendor);
        EXPECT_EQ(verdict.classification.confidence, c.m.confidence);
        EXPECT_EQ(verdict.headline, c.headline);
        EXPECT_EQ(verdict.smallPrint, c.smallPrint);
        EXPECT_EQ(verdict.length, v.size());
        // Chips offer a choice between rules, so a single match has none.
        EXPECT_TRUE(verdict.chips.empty());
    }
    Matched withMode = match(token, Confidence::certain);
    withMode.mode = ModeId::test;
    EXPECT_EQ(verdicts.secret(v, {withMode}, {}).classification.mode, ModeId::test);
}

// With more than one match no rule is singled out: rule id, vendor and mode stay empty, and the
// confidence is possible even where both inputs are likely. The chips carry the rule indexes in
// the order of the matches.
TEST_F(VerdictTest, SeveralMatches) {
    const Units v(u"ak_abcdef");
    struct Case {
        const char* what;
        std::vector<Matched> m;
        S absent;
        VerdictKind kind;
        std::string cls, headline;
        S smallPrint;
    };
    // One secret rule makes the whole verdict secret, even when it comes second; without one, the
    // first match sets kind and class. The headline is the shared family label if there is one,
    // else the shape of the value. For ak_abcdef, token with other gives the prefixed shape
    // because token's rule has the prefix ak_, while pub with other has no prefix to show and
    // gives plain. The toInbox line comes last, after one markerAbsent line for each absent vendor
    // in the family case.
    const std::vector<Case> cases{
        {"public and secret", {match(pub, Confidence::likely), match(other, Confidence::possible)}, {},
         VerdictKind::secret, "secret", "detect.shape.plain", {"detect.evidence.toInbox"}},
        {"one family by English text", {match(token, Confidence::likely), match(hook, Confidence::likely)}, {"X", "Y"},
         VerdictKind::secret, "secret", "detect.headline.label",
         {"detect.evidence.markerAbsent", "detect.evidence.markerAbsent", "detect.evidence.toInbox"}},
        {"one rule without family", {match(token, Confidence::likely), match(other, Confidence::likely)}, {},
         VerdictKind::secret, "secret", "detect.shape.prefixed", {"detect.evidence.toInbox"}},
        {"no secret: the first class", {match(cid, Confidence::likely), match(pub, Confidence::likely)}, {},
         VerdictKind::identifier, "accountId", "detect.shape.plain", {"detect.evidence.toInbox"}},
        {"no secret, first public", {match(pub, Confidence::likely), match(cid, Confidence::likely)}, {},
         VerdictKind::publicValue, "public", "detect.shape.plain", {"detect.evidence.toInbox"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict verdict = verdicts.secret(v, c.m, c.absent);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.classification.cls, c.cls);
        EXPECT_EQ(verdict.classification.ruleId, std::nullopt);
        EXPECT_EQ(verdict.classification.vendor, std::nullopt);
        EXPECT_EQ(verdict.classification.mode, std::nullopt);
        EXPECT_EQ(verdict.classification.confidence, Confidence::possible);
        EXPECT_EQ(verdict.headline, c.headline);
        EXPECT_EQ(verdict.smallPrint, c.smallPrint);
        std::vector<std::size_t> chips;
        for (const auto& m : c.m) chips.push_back(m.rule);
        EXPECT_EQ(verdict.chips, chips);
    }
}

TEST_F(VerdictTest, EvidenceLines) {
    Facts aws;
    aws.awsAccount = "123456789012";
    aws.temporary = true;
    Facts many;
    many.sshKeyType = "ed25519";
    many.pemLabel = "RSA";
    many.encrypted = true;
    many.keyId = Units(u"ABC");
    many.gcpProject = Units(u"p");
    many.supabaseRef = Units(u"r");
    // Zero is a set value here, not a missing one: the expected lines below still include the kube
    // line.
    many.clusters = 0;
    many.expiresAt = "2030-01-01T00:00:00.000Z";
    // Set but empty strings and a false flag must count as nothing to say, unlike the zero above.
    Facts empties;
    empties.sshKeyType = "";
    empties.pemLabel = "";
    empties.encrypted = false;
    Facts db;
    db.dbHost = Units(u"db.example.com");
    Facts expired;
    expired.expiresAt = "2000-01-01T00:00:00.000Z";
    // Both the date and the flag are set, and the flag wins: the result is the expired line alone,
    // without the expires line.
    expired.expired = true;
    using K = Evidence::Kind;
    struct Case {
        const char* what;
        std::size_t rule;
        Matched m;
        S want;
    };
    // Evidence is filtered before it turns into lines. A passed checksum or an AWS account
    // suppresses the marker line, but a failed checksum does not. Format shows only when the match
    // is likely or better, while context evidence such as hosts and names shows only when it is
    // unsure. In the repeated case seven items give six lines: the app item adds none, and the
    // second host is not merged with the first. A database host needs a connectionUrl rule.
    const std::vector<Case> cases{
        {"passed checksum hides the marker", token,
         match(token, Confidence::certain, {Evidence::checksum(true), Evidence::plain(K::marker)}),
         {"detect.evidence.checksum"}},
        {"failed checksum then marker", token,
         match(token, Confidence::likely, {Evidence::checksum(false), Evidence::plain(K::marker)}),
         {"detect.evidence.checksumBad", "detect.evidence.marker"}},
        {"aws account wins over marker", token, match(token, Confidence::likely, {Evidence::plain(K::marker)}, aws),
         {"detect.evidence.awsAccount", "detect.evidence.temporary"}},
        {"decoded", token, match(token, Confidence::likely, {Evidence::plain(K::decoded)}), {"detect.evidence.decoded"}},
        {"structure", token, match(token, Confidence::certain, {Evidence::plain(K::structure)}),
         {"detect.evidence.structure"}},
        {"format when sure", token, match(token, Confidence::likely, {Evidence::plain(K::format)}),
         {"detect.evidence.format"}},
        {"no format when unsure", token, match(token, Confidence::possible, {Evidence::plain(K::format)}), {}},
        {"facts in order", token, match(token, Confidence::certain, {}, many),
         {"detect.evidence.sshType", "detect.evidence.pemLabel", "detect.evidence.encrypted", "detect.evidence.keyId",
          "detect.evidence.gcpProject", "detect.evidence.supabaseRef", "detect.evidence.kube",
          "detect.evidence.expires"}},
        {"empty facts say nothing", token, match(token, Confidence::certain, {}, empties), {}},
        {"expired", token, match(token, Confidence::certain, {}, expired), {"detect.evidence.expired"}},
        {"database host under a URL rule", dburl, match(dburl, Confidence::likely, {}, db), {"detect.evidence.dbHost"}},
        {"database host under another kind", token, match(token, Confidence::likely, {}, db), {}},
        {"context evidence when unsure, repeated", token,
         match(token, Confidence::possible,
               {Evidence::host("x.io"), Evidence::name(Units(u"N")), Evidence::app("a"), Evidence::deps("d"),
                Evidence::pair("p"), Evidence::label(Units(u"l")), Evidence::host("y.io")}),
         {"detect.evidence.host", "detect.evidence.name", "detect.evidence.deps", "detect.evidence.pair",
          "detect.evidence.label", "detect.evidence.host"}},
        {"no context lines when sure", token, match(token, Confidence::likely, {Evidence::host("x.io")}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rule is passed beside the match because its kind matters: the same database facts
        // give a line for dburl and none for token.
        EXPECT_EQ(Verdicts::evidenceLines(at(c.rule), c.m), c.want);
    }
    const Matched m = match(token, Confidence::likely, {Evidence::checksum(true), Evidence::plain(K::structure)});
    EXPECT_TRUE(Verdicts::hasEvidence("checksum", m));
    EXPECT_TRUE(Verdicts::hasEvidence("structure", m));
    EXPECT_FALSE(Verdicts::hasEvidence("marker", m));
}

TEST_F(VerdictTest, ShapeHeadline) {
    struct Case {
        std::u16string value;
        std::optional<std::u16string> prefix;
        std::string want;
    };
    // Only what follows a matching prefix is judged. ak_abc123 leaves abc123, which is plain,
    // while ak_ leaves nothing, and an empty text counts as chars just as an empty value does.
    // Underscores are plain, so xx_abc stays plain when its prefix does not match, but a space or
    // an exclamation mark makes it chars.
    const std::vector<Case> cases{
        {u"abcDEF123", std::nullopt, "detect.shape.plain"},
        {u"abc def!", std::nullopt, "detect.shape.chars"},
        {u"", std::nullopt, "detect.shape.chars"},
        {u"ak_abc123", u"ak_", "detect.shape.prefixed"},
        {u"ak_abc 1!", u"ak_", "detect.shape.prefixedChars"},
        {u"ak_", u"ak_", "detect.shape.prefixedChars"},
        {u"xx_abc", u"ak_", "detect.shape.plain"},  // a prefix that does not begin the value does not count
        {u"xx abc", u"ak_", "detect.shape.chars"},
        {u"abc", u"", "detect.shape.plain"},
    };
    for (const auto& c : cases) {
        // A missing prefix stays nullopt instead of becoming empty Units, so that both inputs are
        // exercised; the last case covers the empty one.
        std::optional<Units> prefix;
        if (c.prefix) prefix = Units(*c.prefix);
        EXPECT_EQ(Verdicts::shapeHeadline(Units(c.value), prefix), c.want) << c.want;
    }
}

TEST_F(VerdictTest, NotSecretAndRefused) {
    struct Case {
        NotSecretWhy why;
        std::string cls;
    };
    const std::vector<Case> cases{
        {NotSecretWhy::uuid, "identifier"},         {NotSecretWhy::dbUrlNoPassword, "config"},
        {NotSecretWhy::prose, "unknown"},           {NotSecretWhy::number, "identifier"},
        {NotSecretWhy::publicKey, "public"},        {NotSecretWhy::certificate, "public"},
        {NotSecretWhy::commitHash, "identifier"},   {NotSecretWhy::hash, "identifier"},
        {NotSecretWhy::modelName, "config"},        {NotSecretWhy::url, "config"},
        {NotSecretWhy::email, "config"},            {NotSecretWhy::path, "config"},
    };
    for (const auto& c : cases) {
        // The reason's name is the tail of both message keys, so renaming a reason also changes
        // which texts are looked up.
        const std::string reason(notSecretWhyName(c.why));
        SCOPED_TRACE(reason);
        const Verdict v = Verdicts::notSecret(c.why, Units(u"abcd"));
        EXPECT_EQ(v.kind, VerdictKind::notSecret);
        EXPECT_EQ(v.classification.cls, c.cls);
        EXPECT_EQ(v.classification.confidence, Confidence::likely);
        EXPECT_EQ(v.classification.ruleId, std::nullopt);
        EXPECT_EQ(v.headline, "detect.notSecret." + reason);
        EXPECT_EQ(v.smallPrint, S{"detect.notSecretSentence." + reason});
        EXPECT_EQ(v.length, 4u);
        EXPECT_EQ(v.notSecret, c.why);
    }
    // The reason alone picks the headline, so an empty value is accepted.
    EXPECT_EQ(Verdicts::notSecret(NotSecretWhy::commitHash, Units()).headline, "detect.notSecret.commitHash");

    for (const std::string reason : {"tooLarge", "binary", "strange"}) {
        SCOPED_TRACE(reason);
        const Verdict v = Verdicts::refused(reason, 99);
        // A reason other than tooLarge borrows the texts for binary, as "strange" does here, yet
        // the refused field below keeps the reason exactly as given.
        const std::string key = reason == "tooLarge" ? "tooLarge" : "binary";
        EXPECT_EQ(v.kind, VerdictKind::refused);
        EXPECT_EQ(v.classification.cls, "unknown");
        EXPECT_EQ(v.classification.confidence, Confidence::unknown);
        EXPECT_EQ(v.headline, "detect.refused." + key);
        EXPECT_EQ(v.smallPrint, S{"detect.refusedSentence." + key});
        EXPECT_EQ(v.length, 99u);
        EXPECT_EQ(v.refused, reason);
    }
}

// A known prefix with too little after it reports the length its rule asks for, here 40. Lengths
// count the prefix: 4 + 35 = 39 is still short and 4 + 36 = 40 is enough. At least 9 units must
// follow the prefix, so 8 give the same {0, true} as unrelated text. A rule without a length, or
// one absent from this table, has nothing to compare with and gives that result too.
TEST_F(VerdictTest, CutShort) {
    auto value = [](const std::u16string& prefix, std::size_t after) { return Units(prefix + std::u16string(after, u'a')); };
    struct Case {
        const char* what;
        Units value;
        Verdicts::CutShort want;
    };
    const std::vector<Case> cases{
        {"9 units after the prefix", value(u"ghp_", 9), {40, false}},
        {"35 units after the prefix", value(u"ghp_", 35), {40, false}},
        {"8 units are not enough", value(u"ghp_", 8), {0, true}},
        {"long enough", value(u"ghp_", 36), {0, true}},
        {"rule without len", value(u"npm_", 20), {0, true}},
        {"id missing from the table", value(u"gho_", 20), {0, true}},
        {"other text", value(u"xyz_", 20), {0, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(verdicts.cutShort(c.value), c.want) << c.what;
}

TEST_F(VerdictTest, PrintsNoValue) {
    const Verdict v = verdicts.secret(Units(u"ak_sekrit"), {match(token, Confidence::certain)}, {});
    const std::string shown = ::testing::PrintToString(v);
    EXPECT_EQ(shown.find("sekrit"), std::string::npos);
    // Finding the rule id shows that the verdict's fields were really printed, so the check above
    // does not pass merely because the output is empty.
    EXPECT_NE(shown.find("a.token"), std::string::npos);
}

}  // namespace
}  // namespace morvane::detect
