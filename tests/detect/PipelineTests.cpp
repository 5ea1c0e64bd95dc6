#include "detect/Pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KeyMaker.h"
#include "detect/StructureHit.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

// Test values are made up; failures print units by length only.

std::string pipelineRule(const std::string& id, const std::string& vendor, const std::string& match,
                 const std::string& extra = "") {
    std::string r = R"({"id": ")" + id + R"(", "vendor": ")" + vendor + R"(", "label": {"en": "L", "ko": "K"},)" +
                    R"( "kind": "token", "class": "secret", "match": )" + match;
    r += extra.empty() ? std::string(R"(, "names": {"canonical": "X_KEY"})") : ", " + extra;
    return r + "}";
}

std::shared_ptr<const RuleTable> sharedTable(const std::vector<std::string>& rules) {
    std::string s = R"({"schema": 1, "rules": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) s += (i ? "," : "") + rules[i];
    return std::make_shared<const RuleTable>(RuleTable::fromJSON(s + "]}"));
}

const std::string kTokRule = pipelineRule("tok.key", "Tok", R"({"prefix": ["tok_"], "regex": "^tok_[A-Za-z0-9]{20}$",
    "len": {"min": 24, "max": 24}})", R"("context": {"keywords": ["tok"]}, "names": {"canonical": "TOK_KEY"})");
const std::string kMarkerRule = pipelineRule("mk.token", "Mk", R"({"prefix": ["mk_"], "regex": "^mk_[A-Z0-9]{20}MK$"})",
                                     R"("verify": {"marker": "MK"}, "names": {"canonical": "MK_TOKEN"})");
const std::string kCutShortRule =
    pipelineRule("github.pat.classic", "GitHub", R"({"prefix": ["ghp_"], "regex": "^ghp_[A-Za-z0-9]{36}$",
    "len": {"min": 40, "max": 40}})");
const std::string kAccessKeyRule =
    pipelineRule("aws.access-key-id", "AWS", R"({"prefix": ["AKIA", "ASIA"], "regex": "^(?:AKIA|ASIA)[A-Z2-7]{16}$",
    "len": {"min": 20, "max": 20}})", R"("class": "identifier", "ceiling": "certain",
    "names": {"canonical": "AWS_ACCESS_KEY_ID"})");
const std::string kSecretKeyRule = pipelineRule("aws.secret-access-key", "AWS",
    R"({"regex": "^[A-Za-z0-9/+]{40}$", "len": {"min": 40, "max": 40}})",
    R"("context": {"keywords": ["aws"]}, "names": {"canonical": "AWS_SECRET_ACCESS_KEY"})");
const std::string kCsvRule = pipelineRule("aws.credentials-csv", "AWS", R"({"regex": "(?s)^.*$"})",
    R"("ceiling": "certain", "via": "structure", "names": {"canonical": "AWS_ACCESS_KEY_ID"})");
const std::string kAlphaRule = pipelineRule("multi.a", "A", R"({"regex": "^x$"})",
    R"("ceiling": "certain", "via": "structure", "context": {"keywords": ["alpha"]}, "names": {"canonical": "A"})");
const std::string kBetaRule = pipelineRule("multi.b", "B", R"({"regex": "^x$"})",
    R"("via": "structure", "context": {"keywords": ["beta"]}, "names": {"canonical": "B"})");

const Pipeline& pipeline() {
    static const Pipeline p(sharedTable({kTokRule, kMarkerRule, kCutShortRule, kAccessKeyRule, kSecretKeyRule, kCsvRule,
                                   kAlphaRule, kBetaRule}));
    return p;
}

const std::u16string kTok = u"tok_ABCDEFGHIJ0123456789";
const std::u16string kKeyId = u"AKIAIOSFODNN7EXAMPLE";
const std::u16string kSecretKey = u"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::vector<NormalizeOp> ops(const std::vector<NormalizeStep>& steps) {
    std::vector<NormalizeOp> out;
    for (const auto& s : steps) out.push_back(s.op);
    return out;
}

std::string ruleIdOf(const Candidate& c) { return pipeline().table().rules()[c.rule].id; }

TEST(Pipeline, ALongTextOverTheCallersWholeValueLimitIsRefusedUnread) {
    // Past 65,536 units the whole text is the value: a caller that keeps
    // none over its limit has it refused before it is read (a URL with a
    // password, whose value is the whole text, as well), the normalised
    // text kept for its shapes; at the limit it is read as before.
    struct Case {
        const char* what;
        std::u16string text;
        std::size_t limit;
        bool refused;
        PipelineFormat kept = PipelineFormat::single;
    };
    const auto url = [](std::size_t units) {
        std::u16string text = u"https://ann:hunter22@files.example.com/get?blob=";
        text.resize(units, u'Q');
        return text;
    };
    static const Pipeline withURLs(
        sharedTable({R"({"id": "url.credentials", "vendor": "URL", "label": {"en": "L", "ko": "K"},
        "kind": "connectionUrl", "class": "secret", "match": {"regex": "^https?://[^\\s:@/]*:[^\\s]+@[^\\s]+$"},
        "via": "url", "names": {"canonical": "URL"}})"}));
    const std::vector<Case> cases = {
        {"one byte over", std::u16string(262'145, u'a'), 262'144, true},
        {"at the limit", std::u16string(262'144, u'a'), 262'144, false},
        {"two-byte units over", std::u16string(131'073, u'\u00E9'), 262'144, true},
        {"two-byte units at", std::u16string(131'072, u'\u00E9'), 262'144, false},
        {"short enough to split", std::u16string(65'536, u'a'), 100, false},
        {"URL one byte over", url(262'145), 262'144, true},
        {"URL at the limit", url(262'144), 262'144, false, PipelineFormat::structured},
        {"URL short enough to split", url(65'536), 100, false, PipelineFormat::structured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PipelineResult r = withURLs.run(Units(c.text), kNoContext, Pipeline::EntryVerdicts::full, c.limit);
        if (c.refused) {
            EXPECT_EQ(r.format, PipelineFormat::refused);
            EXPECT_EQ(r.verdict.refused, "tooLarge");
            EXPECT_EQ(r.verdict.length, c.text.size());
            EXPECT_TRUE(r.findings.empty());
            EXPECT_TRUE(r.text == Units(c.text));
        } else {
            EXPECT_EQ(r.format, c.kept);
            ASSERT_EQ(r.findings.size(), 1u);
            EXPECT_EQ(r.findings.front()->value.size(), c.text.size());
        }
    }
}

TEST(Pipeline, BlankTextIsEmpty) {
    const PipelineResult r = pipeline().run(Units(u" \t\n \r\n  "), kNoContext);
    EXPECT_EQ(r.format, PipelineFormat::empty);
    EXPECT_EQ(r.verdict.headline, "detect.headline.empty");
    EXPECT_EQ(r.verdict.kind, VerdictKind::empty);
    EXPECT_TRUE(r.steps.empty());
    EXPECT_TRUE(r.findings.empty());
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(pipeline().run(Units(), kNoContext).format, PipelineFormat::empty);
}

TEST(Pipeline, SizeAndBinaryLimits) {
    const PipelineResult fits = pipeline().run(Units(std::u16string(1'048'576, u'a')), kNoContext);
    EXPECT_EQ(fits.format, PipelineFormat::single);

    const PipelineResult big = pipeline().run(Units(std::u16string(1'048'577, u'a')), kNoContext);
    EXPECT_EQ(big.format, PipelineFormat::refused);
    EXPECT_EQ(big.verdict.refused, "tooLarge");
    EXPECT_EQ(big.verdict.length, 1'048'577u);
    EXPECT_TRUE(big.findings.empty());
    EXPECT_TRUE(big.text.empty());

    // 524,289 two-byte characters are 1,048,578 bytes.
    const PipelineResult wide = pipeline().run(Units(std::u16string(524'289, u'\u00E9')), kNoContext);
    EXPECT_EQ(wide.format, PipelineFormat::refused);
    EXPECT_EQ(wide.verdict.refused, "tooLarge");
    EXPECT_EQ(wide.verdict.length, 524'289u);

    const std::u16string withNul = u"API_KEY=abc" + std::u16string(1, u'\0') + u"def";
    const PipelineResult binary = pipeline().run(Units(withNul), kNoContext);
    EXPECT_EQ(binary.format, PipelineFormat::refused);
    EXPECT_EQ(binary.verdict.refused, "binary");
    EXPECT_TRUE(binary.steps.empty());
}

TEST(Pipeline, SingleAssignmentRecordsTheNamingStep) {
    struct Case {
        const char* what;
        std::u16string text;
        std::vector<NormalizeOp> steps;
        std::u16string name;
    };
    const std::vector<Case> cases = {
        {"assignment", u"API_KEY=" + kTok, {NormalizeOp::assignment}, u"API_KEY"},
        {"export", u"export API_KEY=" + kTok, {NormalizeOp::exportLine}, u"API_KEY"},
        {"after the normalisation steps", u"  API_KEY=" + kTok + u"\r\n", {NormalizeOp::crlf, NormalizeOp::trim,
                                                                          NormalizeOp::assignment}, u"API_KEY"},
        {"a plain name whose value a rule knows", u"colour=" + kTok, {NormalizeOp::assignment}, u"colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PipelineResult r = pipeline().run(Units(c.text), kNoContext);
        EXPECT_EQ(r.format, PipelineFormat::single);
        EXPECT_EQ(ops(r.steps), c.steps);
        ASSERT_FALSE(r.steps.empty());
        EXPECT_EQ(r.steps.back().name, Units(c.name));
        ASSERT_EQ(r.findings.size(), 1u);
        EXPECT_EQ(r.findings[0]->name, Units(c.name));
        EXPECT_EQ(r.findings[0]->value, Units(kTok));
        EXPECT_EQ(r.findings[0]->line, std::nullopt);
        ASSERT_EQ(r.findings[0]->candidates.size(), 1u);
        EXPECT_EQ(ruleIdOf(r.findings[0]->candidates[0]), "tok.key");
        EXPECT_EQ(r.verdict, r.findings[0]->verdict);
    }
}

TEST(Pipeline, PlainNameAndUnknownValue) {
    // Written as an assignment, YAML or JSON, the line is read again as one
    // value and no naming step is recorded; other forms keep their name.
    struct Case {
        const char* what;
        std::u16string text;
        bool named;
    };
    const std::vector<Case> cases = {
        {"yaml", u"colour: dark blue sky", false},
        {"assignment", u"colour=dark", false},
        {"json", u"{\"colour\": \"abc def\"}", false},
        {"fish", u"set -x colour abcdef", true},
        {"powershell", u"$env:colour = \"abcdef\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Units text(c.text);
        const PipelineResult r = pipeline().run(text, kNoContext);
        EXPECT_EQ(r.format, PipelineFormat::single);
        ASSERT_EQ(r.findings.size(), 1u);
        EXPECT_TRUE(r.findings[0]->candidates.empty());
        if (c.named) {
            EXPECT_EQ(ops(r.steps), std::vector<NormalizeOp>{NormalizeOp::assignment});
            EXPECT_EQ(r.findings[0]->name, Units(u"colour"));
        } else {
            EXPECT_TRUE(r.steps.empty());
            EXPECT_EQ(r.findings[0]->name, std::nullopt);
            EXPECT_EQ(r.findings[0]->value, text);
        }
    }
}

TEST(Pipeline, TokenOfAProseSentence) {
    const PipelineResult r =
        pipeline().run(Units(u"please use \"" + kTok + u"\", for the build server."), kNoContext);
    EXPECT_EQ(r.format, PipelineFormat::single);
    EXPECT_EQ(ops(r.steps), std::vector<NormalizeOp>{NormalizeOp::label});
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0]->value, Units(kTok));
    EXPECT_EQ(r.findings[0]->name, std::nullopt);
    EXPECT_EQ(r.verdict.kind, VerdictKind::secret);

    // A name=value token lends its name to the finding.
    const PipelineResult named = pipeline().run(Units(u"set it with MY_TOK=" + kTok + u" then run"), kNoContext);
    ASSERT_EQ(named.findings.size(), 1u);
    EXPECT_EQ(named.findings[0]->value, Units(kTok));
    EXPECT_EQ(named.findings[0]->name, Units(u"MY_TOK"));
}

TEST(Pipeline, AnEqualsSignInsideATokenDoesNotCutIt) {
    // A padded token and one with an "=" of its own, each met inside a sentence.
    const Pipeline p(
        sharedTable({pipelineRule("pad.key", "Pad", R"({"prefix": ["pad_"], "regex": "^pad_[A-Za-z0-9]{18}==$"})"),
                     pipelineRule("eq.key", "Eq", R"({"prefix": ["eq-"], "regex": "^eq-[a-z0-9]{8}=[A-Z0-9]{8}$"})")}));
    const std::u16string padded = u"pad_ABCDEFGHIJ01234567==";
    const std::u16string inner = u"eq-abcd1234=WXYZ9876";
    struct Case {
        std::u16string text;
        std::u16string value;
        std::optional<std::u16string> name;
    };
    const std::vector<Case> cases = {
        {u"the key is " + padded + u" for now", padded, std::nullopt},
        {u"the key is " + inner + u" for now", inner, std::nullopt},
        // A name before the first "=" still lends itself to the value.
        {u"run with PAD_KEY=" + padded + u" please", padded, u"PAD_KEY"},
        {u"run with _k2=" + inner + u" please", inner, u"_k2"},
    };
    for (const Case& c : cases) {
        const PipelineResult r = p.run(Units(c.text), kNoContext);
        ASSERT_EQ(r.findings.size(), 1u);
        EXPECT_EQ(r.verdict.kind, VerdictKind::secret);
        EXPECT_EQ(r.findings[0]->value, Units(c.value));
        if (c.name) {
            EXPECT_EQ(r.findings[0]->name, Units(*c.name));
        } else {
            EXPECT_EQ(r.findings[0]->name, std::nullopt);
        }
    }

    // Where the split happens, and where it does not.
    EXPECT_EQ(Pipeline::tokenAssignment(Units(u"API_KEY=abc")), 7);
    EXPECT_EQ(Pipeline::tokenAssignment(Units(u"_x=y")), 2);
    for (const char16_t* whole : {u"abcd==", u"abcd=", u"=abcd", u"9key=abcd", u"a-b=abcd", u"key.x=abcd", u"k=="}) {
        EXPECT_EQ(Pipeline::tokenAssignment(Units(whole)), -1) << Units(whole).toPlainString();
    }
}

TEST(Pipeline, RepairFindsAValueThatNormalisingKept) {
    // A zero-width unit inside a word survives normalisation; the repair removes it.
    const std::u16string broken = kTok.substr(0, 10) + u"\u200B" + kTok.substr(10);
    const PipelineResult r = pipeline().run(Units(broken), kNoContext);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0]->value, Units(kTok));
    EXPECT_EQ(ops(r.steps), std::vector<NormalizeOp>{NormalizeOp::zeroWidth});
    EXPECT_EQ(r.verdict.kind, VerdictKind::secret);
}

TEST(Pipeline, VerdictsOfValuesNoRuleKnows) {
    struct Case {
        const char* what;
        std::u16string text;
        VerdictKind kind;
        std::string cls;
        std::string headline;
        std::vector<std::string> smallPrint;
    };
    const std::vector<Case> cases = {
        {"plain word outside a block", u"dark", VerdictKind::unknown, "unknown", "detect.headline.nChar",
         {"detect.evidence.toInbox"}},
        {"vendor marker missing", u"mk_abcdef", VerdictKind::unknown, "unknown", "detect.headline.nChar",
         {"detect.evidence.markerAbsent", "detect.evidence.toInbox"}},
        {"cut short", u"ghp_abcdefghijkl123", VerdictKind::unknown, "unknown", "detect.headline.nChar",
         {"detect.evidence.cutShort", "detect.evidence.toInbox"}},
        {"random hex", u"0123456789abcdef0123456789abcdef", VerdictKind::random, "random", "detect.headline.random",
         {}},
        {"uuid", u"123e4567-e89b-12d3-a456-426614174000", VerdictKind::identifier, "identifier",
         "detect.notSecret.uuid", {"detect.notSecretSentence.uuid"}},
        {"email", u"ann@example.org", VerdictKind::notSecret, "config", "detect.notSecret.email",
         {"detect.notSecretSentence.email"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PipelineResult r = pipeline().run(Units(c.text), kNoContext);
        EXPECT_EQ(r.format, PipelineFormat::single);
        ASSERT_EQ(r.findings.size(), 1u);
        const Verdict& v = r.findings[0]->verdict;
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.classification.cls, c.cls);
        EXPECT_EQ(v.headline, c.headline);
        EXPECT_EQ(v.smallPrint, c.smallPrint);
        EXPECT_EQ(v.length, c.text.size());
        EXPECT_EQ(v.classification.ruleId, std::nullopt);
        EXPECT_TRUE(r.findings[0]->candidates.empty());
    }
    const PipelineResult random = pipeline().run(Units(u"0123456789abcdef0123456789abcdef"), kNoContext);
    EXPECT_EQ(random.verdict.random, (RandomFacts{RandomEncoding::hex, 16}));
    const PipelineResult uuid = pipeline().run(Units(u"123e4567-e89b-12d3-a456-426614174000"), kNoContext);
    EXPECT_EQ(uuid.verdict.classification.confidence, Confidence::unknown);
}

TEST(Pipeline, BlockEntriesAndTheBlockVerdict) {
    const PipelineResult config = pipeline().run(Units(u"DEBUG=true\nMODE=dark\nPORT=8080"), kNoContext);
    EXPECT_EQ(config.format, PipelineFormat::block);
    EXPECT_EQ(config.blockFormat, BlockFormat::env);
    ASSERT_EQ(config.findings.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(config.findings[static_cast<std::size_t>(i)]->line, i + 1);
    EXPECT_EQ(config.findings[0]->name, Units(u"DEBUG"));
    EXPECT_EQ(config.findings[1]->verdict.kind, VerdictKind::config);  // a plain value inside a block
    EXPECT_EQ(config.findings[1]->verdict.classification.confidence, Confidence::likely);
    EXPECT_EQ(config.verdict.kind, VerdictKind::block);
    EXPECT_EQ(config.verdict.classification.cls, "config");
    EXPECT_EQ(config.verdict.headline, "detect.headline.block");
    EXPECT_EQ(config.verdict.length, 3u);
    EXPECT_EQ(config.verdict.block, (BlockFacts{3, BlockFormat::env, 3}));

    const PipelineResult secret = pipeline().run(Units(u"DEBUG=true\nTOKEN=" + kTok + u"\nPORT=8080"), kNoContext);
    ASSERT_EQ(secret.findings.size(), 3u);
    EXPECT_EQ(secret.findings[1]->name, Units(u"TOKEN"));
    EXPECT_EQ(secret.findings[1]->value, Units(kTok));
    EXPECT_EQ(secret.verdict.classification.cls, "secret");

    // An unknown value alone makes the block secret, as a random one does.
    const std::vector<FindingRef> none;
    EXPECT_EQ(Pipeline::blockVerdict(BlockFormat::yaml, 7, none).classification.cls, "config");
    auto unknown = std::make_shared<Finding>();
    unknown->verdict.kind = VerdictKind::unknown;
    const Verdict v = Pipeline::blockVerdict(BlockFormat::yaml, 7, {unknown});
    EXPECT_EQ(v.classification.cls, "secret");
    EXPECT_EQ(v.block, (BlockFacts{7, BlockFormat::yaml, 1}));
}

TEST(Pipeline, CredentialsCsvGivesAKeyPair) {
    const Units csv(u"Access key ID,Secret access key\n" + kKeyId + u"," + kSecretKey + u"\n");
    const PipelineResult r = pipeline().run(csv, kNoContext);
    EXPECT_EQ(r.format, PipelineFormat::structured);
    ASSERT_EQ(r.findings.size(), 2u);
    const Finding& id = *r.findings[0];
    const Finding& secret = *r.findings[1];
    EXPECT_EQ(id.name, Units(u"AWS_ACCESS_KEY_ID"));
    EXPECT_EQ(id.value, Units(kKeyId));
    EXPECT_EQ(id.pairFill, r.findings[1]);
    ASSERT_FALSE(id.candidates.empty());
    EXPECT_EQ(ruleIdOf(id.candidates[0]), "aws.access-key-id");
    // The reported verdict is the structure's own.
    EXPECT_EQ(id.verdict.classification.ruleId, "aws.credentials-csv");
    EXPECT_EQ(r.verdict, id.verdict);

    EXPECT_EQ(secret.name, Units(u"AWS_SECRET_ACCESS_KEY"));
    EXPECT_EQ(secret.value, Units(kSecretKey));
    ASSERT_EQ(secret.candidates.size(), 1u);
    EXPECT_EQ(ruleIdOf(secret.candidates[0]), "aws.secret-access-key");
    EXPECT_EQ(secret.candidates[0].confidence, Confidence::certain);
    EXPECT_EQ(secret.candidates[0].evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::structure)});
    EXPECT_TRUE(secret.facts.isEmpty());

    // Without the secret-key rule the pair stays unpaired.
    const Pipeline unpaired(sharedTable({kAccessKeyRule, kCsvRule}));
    const PipelineResult one = unpaired.run(csv, kNoContext);
    EXPECT_EQ(one.format, PipelineFormat::structured);
    ASSERT_EQ(one.findings.size(), 1u);
    EXPECT_EQ(one.findings[0]->pairFill, nullptr);
    EXPECT_EQ(one.findings[0]->name, Units(u"AWS_ACCESS_KEY_ID"));

    // Without the rule the structure names, the text is read as a block.
    const Pipeline unnamed(sharedTable({kAccessKeyRule, kSecretKeyRule}));
    EXPECT_NE(unnamed.run(csv, kNoContext).format, PipelineFormat::structured);
}

TEST(Pipeline, CertificateIsASingleNotSecret) {
    auto& maker = testing_keys::KeyMaker::shared();
    const auto cert = maker.make("pipeline-cert.pem",
                                 "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                                 "{dir}/pipeline-cert.key -subj /CN=t -days 2 -out {dir}/pipeline-cert.pem");
    if (!cert) GTEST_SKIP() << "openssl is not available";
    const PipelineResult r = pipeline().run(*cert, kNoContext);
    EXPECT_EQ(r.format, PipelineFormat::single);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0]->verdict.kind, VerdictKind::notSecret);
    EXPECT_EQ(r.findings[0]->verdict.notSecret, NotSecretWhy::certificate);
    EXPECT_EQ(r.verdict.notSecret, NotSecretWhy::certificate);
}

TEST(Pipeline, LongTextsAreJudgedBySignalsAlone) {
    // A known token inside is neither split out nor matched.
    std::u16string text;
    while (text.size() < 70'000) text += u"KEY=" + kTok + u";";
    const PipelineResult r = pipeline().run(Units(text), kNoContext);
    EXPECT_EQ(r.format, PipelineFormat::single);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_TRUE(r.findings[0]->candidates.empty());
    EXPECT_EQ(r.findings[0]->name, std::nullopt);
    EXPECT_EQ(r.findings[0]->verdict.kind, VerdictKind::unknown);
    EXPECT_EQ(r.findings[0]->verdict.smallPrint, std::vector<std::string>{"detect.evidence.toInbox"});
    EXPECT_EQ(r.findings[0]->value.size(), r.text.size());

    // At 65,536 units the text is still split.
    std::u16string fits = u"KEY=" + kTok + u"\n";
    fits += std::u16string(65'536 - fits.size() - 6, u'x') + u"\nA=b\n";
    fits.resize(65'536, u'c');
    const PipelineResult split = pipeline().run(Units(fits), kNoContext);
    EXPECT_EQ(split.format, PipelineFormat::block);
}

TEST(Pipeline, TokensCutAtStopUnits) {
    struct Case {
        std::u16string value;
        std::vector<std::u16string> tokens;
    };
    const std::vector<Case> cases = {
        {u"a(bcdefghij)k", {u"bcdefghij"}},
        {u"abcdefgh:.", {u"abcdefgh"}},
        {u"abcdefg. abcdefgh", {u"abcdefgh"}},
        {u"key=abcdefgh", {u"key=abcdefgh"}},  // "=" is no stop
        {u"aaaaaaaa bbbbbbbb\tcccccccc\ndddddddd\"eeeeeeee'ffffffff`gggggggg(hhhhhhhh)iiiiiiii<jjjjjjjj>"
         u"kkkkkkkk[llllllll]mmmmmmmm{nnnnnnnn}oooooooo,pppppppp;qqqqqqqq|rrrrrrrr",
         {u"aaaaaaaa", u"bbbbbbbb", u"cccccccc", u"dddddddd", u"eeeeeeee", u"ffffffff", u"gggggggg", u"hhhhhhhh",
          u"iiiiiiii", u"jjjjjjjj", u"kkkkkkkk", u"llllllll", u"mmmmmmmm", u"nnnnnnnn", u"oooooooo", u"pppppppp",
          u"qqqqqqqq", u"rrrrrrrr"}},
        {u"", {}},
        {u"short words only", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.size());
        std::vector<Units> expected;
        for (const auto& t : c.tokens) expected.emplace_back(t);
        EXPECT_EQ(Pipeline::tokens(Units(c.value)), expected);
    }
}

TEST(Pipeline, StructureCandidatesScoreAndOrder) {
    const Pipeline& p = pipeline();
    const auto a = *p.table().position("multi.a");
    const auto b = *p.table().position("multi.b");
    const StructureHit hit = StructureHit::secret({"multi.a", "no.such.rule", "multi.b"}, Units(u"x"));

    // Equal scores: all, in the hit's order, each possible.
    const auto even = p.structureCandidates(hit, kNoContext, std::nullopt, std::nullopt);
    ASSERT_EQ(even.size(), 2u);
    EXPECT_EQ(even[0].rule, a);
    EXPECT_EQ(even[1].rule, b);
    EXPECT_EQ(even[0].confidence, Confidence::possible);
    EXPECT_EQ(even[1].confidence, Confidence::possible);
    EXPECT_EQ(even[0].evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::structure)});

    // A clear winner keeps its ceiling, capped at likely.
    const auto alpha = p.structureCandidates(hit, kNoContext, Units(u"ALPHA_THING"), std::nullopt);
    ASSERT_EQ(alpha.size(), 1u);
    EXPECT_EQ(alpha[0].rule, a);
    EXPECT_EQ(alpha[0].confidence, Confidence::likely);
    EXPECT_EQ(alpha[0].contextHits, 1);
    ASSERT_EQ(alpha[0].evidence.size(), 2u);
    EXPECT_EQ(alpha[0].evidence[1].kind, Evidence::Kind::name);

    const auto beta = p.structureCandidates(hit, kNoContext, std::nullopt, Units(u"the beta one"));
    ASSERT_EQ(beta.size(), 1u);
    EXPECT_EQ(beta[0].rule, b);
    EXPECT_EQ(beta[0].confidence, Confidence::likely);

    // One rule alone keeps its uncapped ceiling.
    const auto alone = p.structureCandidates(StructureHit::secret({"multi.a"}, Units(u"x")), kNoContext,
                                             std::nullopt, std::nullopt);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].confidence, Confidence::certain);
    EXPECT_TRUE(p.structureCandidates(StructureHit::secret({"nope"}, Units(u"x")), kNoContext, std::nullopt,
                                      std::nullopt)
                    .empty());
}

TEST(Pipeline, LongLabelsScoreLikeTheirKeywords) {
    // Keywords side by side in a condensed label can form another keyword
    // ("ab_cd"); such a label must still score as the full one.
    const std::shared_ptr<const RuleTable> t = sharedTable({
        kSecretKeyRule,
        pipelineRule("split.ab", "S", R"({"regex": "^[A-Z]{16}$"})",
             R"("context": {"keywords": ["ab", "cd"]}, "names": {"canonical": "AB"})"),
        pipelineRule("joined.ab", "J", R"({"regex": "^[A-Z]{16}$"})",
             R"("context": {"keywords": ["ab_cd"]}, "names": {"canonical": "ABCD"})"),
    });
    const Pipeline p(t);
    const std::u16string filler(300, u'z');
    const std::vector<std::u16string> labels = {
        u"my aws thing " + filler,
        u"ab x cd " + filler,
        u"ab_cd and aws " + filler,
        filler + u" nothing here",
        u"AWS" + filler,  // no boundary after the keyword: still found
    };
    const std::vector<std::u16string> values = {kSecretKey, u"ABCDEFGHIJKLMNOP"};
    for (const auto& l : labels) {
        const Units label(l);
        const auto condensed = p.matcherLabel(label);
        for (const auto& v : values) {
            const auto full = p.matcher().candidates(Units(v), kNoContext, std::nullopt, label);
            const auto fast = p.matcher().candidates(Units(v), kNoContext, std::nullopt, condensed);
            ASSERT_EQ(full.size(), fast.size());
            for (std::size_t i = 0; i < full.size(); ++i) {
                EXPECT_EQ(full[i].rule, fast[i].rule);
                EXPECT_EQ(full[i].confidence, fast[i].confidence);
                EXPECT_EQ(full[i].score, fast[i].score);
                EXPECT_EQ(full[i].evidence, fast[i].evidence);
            }
        }
    }
    // A long sentence finds its gated token through the condensed label.
    const PipelineResult r = p.run(Units(u"the aws key is " + kSecretKey + u" " + filler), kNoContext);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0]->value, Units(kSecretKey));
    ASSERT_FALSE(r.findings[0]->candidates.empty());
    EXPECT_EQ(t->rules()[r.findings[0]->candidates[0].rule].id, "aws.secret-access-key");
}

TEST(Finding, CopyWipeAndLongChains) {
    auto second = std::make_shared<Finding>();
    second->value = Units(kSecretKey);
    auto first = std::make_shared<Finding>();
    first->value = Units(kKeyId);
    first->name = Units(u"AWS_ACCESS_KEY_ID");
    first->pairFill = second;

    const FindingRef copy = first->copy();
    EXPECT_NE(copy, first);
    EXPECT_EQ(copy->pairFill, second);  // the same companion object
    EXPECT_EQ(copy->value, first->value);

    // Printing shows lengths, never the value.
    const std::string printed = ::testing::PrintToString(*first);
    EXPECT_EQ(printed.find("AKIA"), std::string::npos);
    EXPECT_NE(printed.find("20 units"), std::string::npos);

    copy->wipe();
    EXPECT_TRUE(copy->value.empty());
    EXPECT_TRUE(second->value.empty());
    EXPECT_FALSE(first->value.empty());  // a copy owns its own value

    // Releasing a very long chain does not exhaust the stack.
    auto head = std::make_shared<Finding>();
    FindingRef tail = head;
    for (int i = 0; i < 200'000; ++i) {
        tail->pairFill = std::make_shared<Finding>();
        tail = tail->pairFill;
    }
    tail.reset();
    head->wipe();
    head.reset();
}

TEST(Finding, ResultWipeClearsEveryValue) {
    PipelineResult r =
        pipeline().run(Units(u"A=" + kTok + u"\nB=dark\nAccess key ID,Secret access key\n"), kNoContext);
    ASSERT_FALSE(r.findings.empty());
    std::vector<FindingRef> held = r.findings;
    PipelineResult csv = pipeline().run(
        Units(u"Access key ID,Secret access key\n" + kKeyId + u"," + kSecretKey), kNoContext);
    ASSERT_EQ(csv.findings.size(), 2u);
    const FindingRef pair = csv.findings[0];
    csv.findings.pop_back();  // only the pair link leads to the secret now
    r.wipe();
    csv.wipe();
    for (const auto& f : held) EXPECT_TRUE(f->value.empty());
    EXPECT_TRUE(r.text.empty());
    EXPECT_TRUE(pair->value.empty());
    ASSERT_NE(pair->pairFill, nullptr);
    EXPECT_TRUE(pair->pairFill->value.empty());
}

TEST(PipelineFormat, RawValues) {
    for (auto f : {PipelineFormat::empty, PipelineFormat::refused, PipelineFormat::single, PipelineFormat::block,
                   PipelineFormat::structured}) {
        EXPECT_EQ(pipelineFormatFromName(pipelineFormatName(f)), f);
    }
    EXPECT_EQ(pipelineFormatName(PipelineFormat::structured), "structured");
    EXPECT_EQ(pipelineFormatFromName("Single"), std::nullopt);
}

}  // namespace
}  // namespace morvane::detect
