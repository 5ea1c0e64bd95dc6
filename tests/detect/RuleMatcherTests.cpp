#include "detect/RuleMatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "detect/Codecs.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

// A rule object: `match` is the match object, `extra` further members.
// Its canonical name is the id in capitals followed by "_KEY".
std::string matcherRule(const std::string& id, const std::string& match, const std::string& extra = "") {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string r = R"({"id": ")" + id + R"(", "vendor": ")" + id + R"( Inc", "label": {"en": "L", "ko": "K"},)" +
                    R"( "kind": "token", "class": "secret", "match": )" + match +
                    R"(, "names": {"canonical": ")" + upper + R"(_KEY"})";
    if (!extra.empty()) r += ", " + extra;
    return r + "}";
}

Matcher matcher(const std::vector<std::string>& rules) {
    std::string s = R"({"schema": 1, "rules": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) s += (i ? "," : "") + rules[i];
    return Matcher(std::make_shared<const RuleTable>(RuleTable::fromJSON(s + "]}")));
}

std::vector<std::size_t> rulesOf(const std::vector<Matched>& ms) {
    std::vector<std::size_t> out;
    for (const auto& m : ms) out.push_back(m.rule);
    return out;
}

const std::optional<Units> kNone;

// A value of `n` units "a".
// n units, "b" then "a"s: not one repeated unit, so no placeholder.
Units as(std::size_t n) {
    std::u16string s(n, u'a');
    if (n > 0) s[0] = u'b';
    return Units(s);
}

// "tok_" + body + its base62 CRC-32, as the crc32-base62-6 checksum expects.
Units checksummed(const std::u16string& prefix, const std::u16string& body) {
    const Units b(body);
    std::u16string v = prefix + body;
    const Units sum = Codecs::base62(Codecs::crc32(b), 6);
    v.append(sum.begin(), sum.end());
    return Units(v);
}

TEST(WordForm, MapsEveryUnitAndFramesWithUnderscores) {
    struct Case {
        std::u16string in, out;
    };
    const std::vector<Case> cases = {
        {u"AWS_SECRET-Key", u"_aws_secret_key_"},
        {u"", u"__"},
        {u"a  b", u"_a__b_"},            // runs are not collapsed
        {u"\u212Aey", u"_key_"},          // Kelvin sign
        {u"\u0130D", u"_i\u0307d_"},      // dotted capital I keeps both units
        {u"Ä9", u"__9_"},
    };
    for (const auto& c : cases) EXPECT_EQ(Matcher::wordForm(Units(c.in)), Units(c.out));
}

TEST(WordForm, LongestKeywordStartsAtAWordBoundaryAndMayEndInsideAWord) {
    const std::vector<Units> keys = {Units(u"key"), Units(u"api"), Units(u"secret"), Units(u"tok")};
    EXPECT_EQ(Matcher::longestKeyword(Matcher::wordForm(u"MY_API_KEY"), keys), Units(u"key"));
    EXPECT_EQ(Matcher::longestKeyword(Matcher::wordForm(u"SECRET_API"), keys), Units(u"secret"));
    EXPECT_EQ(Matcher::longestKeyword(Matcher::wordForm(u"monkey"), keys), std::nullopt);
    EXPECT_EQ(Matcher::longestKeyword(Matcher::wordForm(u"TOKENS"), keys), Units(u"tok"));
    EXPECT_EQ(Matcher::longestKeyword(Matcher::wordForm(u"x"), {}), std::nullopt);
}

TEST(RuleMatcher, ValuesUpTo2200UnitsAreMatchedNoLonger) {
    const Matcher m = matcher({matcherRule("a", R"({"regex": "^ba+$", "keywordGated": false})")});
    EXPECT_EQ(m.candidates(as(2200), kNoContext, kNone, kNone).size(), 1u);
    EXPECT_TRUE(m.candidates(as(2201), kNoContext, kNone, kNone).empty());
    EXPECT_TRUE(m.candidates(Units(), kNoContext, kNone, kNone).empty());
}

TEST(RuleMatcher, ConnectionURLRulesAreNoCandidates) {
    const Matcher m = matcher({
        // A repeated key takes its last value: this rule's kind is "connectionUrl".
        matcherRule("url", R"({"regex": "^[a-z]+://.+$", "keywordGated": false})", R"("kind": "connectionUrl")"),
        matcherRule("web", R"({"regex": "^[a-z]+://.+$", "keywordGated": false})"),
    });
    EXPECT_EQ(rulesOf(m.candidates(u"https://x", kNoContext, kNone, kNone)), std::vector<std::size_t>{1});
}

TEST(RuleMatcher, TheFirstMatchMustStartAtZeroAndSpanTheValue) {
    const Matcher m = matcher({
        matcherRule("unanchored", R"({"regex": "b+", "keywordGated": false})"),
        matcherRule("lazy", R"({"regex": "a+?", "keywordGated": false})"),
        matcherRule("len", R"({"regex": "^c+$", "len": {"min": 3, "max": 4}, "keywordGated": false})"),
    });
    EXPECT_EQ(rulesOf(m.candidates(u"bbb", kNoContext, kNone, kNone)), std::vector<std::size_t>{0});
    EXPECT_TRUE(m.candidates(u"abbb", kNoContext, kNone, kNone).empty());  // first match starts at 1
    EXPECT_TRUE(m.candidates(u"aaa", kNoContext, kNone, kNone).empty());   // first match is one unit
    EXPECT_TRUE(m.candidates(u"cc", kNoContext, kNone, kNone).empty());
    EXPECT_EQ(rulesOf(m.candidates(u"cccc", kNoContext, kNone, kNone)), std::vector<std::size_t>{2});
    EXPECT_TRUE(m.candidates(u"ccccc", kNoContext, kNone, kNone).empty());
}

TEST(RuleMatcher, LongTailRulesAreGatedOnANameLabelHostOrPair) {
    const std::string ctx = R"("context": {"keywords": ["acme"], "hosts": ["acme.io"], "deps": ["acme-sdk"], "apps": ["Acme"]}, )"
                            R"("pair": {"role": "secret", "with": "acme.id"})";
    const Matcher m = matcher({matcherRule("gated", R"({"regex": "^[a-z]{8}$"})", ctx)});
    const Units v = u"abcdefgh";
    EXPECT_TRUE(m.candidates(v, kNoContext, kNone, kNone).empty());

    DetectContext weak;
    weak.projectDeps = {"acme-sdk"};
    weak.sourceApp = "Acme";
    EXPECT_TRUE(m.candidates(v, weak, kNone, kNone).empty()) << "dependencies and apps do not open the gate";

    DetectContext host;
    host.sourceHost = "console.acme.io";
    DetectContext pair;
    pair.pendingPair = "acme.id";
    for (const auto& [context, name, label] :
         std::vector<std::tuple<DetectContext, std::optional<Units>, std::optional<Units>>>{
             {kNoContext, Units(u"ACME_TOKEN"), kNone},
             {kNoContext, Units(u"gated_key"), kNone},
             {kNoContext, kNone, Units(u"my acme token")},
             {host, kNone, kNone},
             {pair, kNone, kNone}}) {
        const auto found = m.candidates(v, context, name, label);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0].gated);
        // Gated, the match stands on context alone: one level above unknown.
        EXPECT_EQ(found[0].confidence, Confidence::possible);
    }
}

TEST(RuleMatcher, NotGatedWithKeywordGatedFalseOrThroughItsPrefix) {
    const Matcher m = matcher({
        matcherRule("free", R"({"regex": "^[a-z]{8}$", "keywordGated": false})"),
        matcherRule("prefixed", R"({"prefix": "zz", "regex": "^zz[0-9]{4}$", "keywordGated": true})"),
    });
    const auto free = m.candidates(u"abcdefgh", kNoContext, kNone, kNone);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_FALSE(free[0].gated);
    EXPECT_EQ(free[0].confidence, Confidence::likely);
    EXPECT_EQ(free[0].evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::format)});
    const auto prefixed = m.candidates(u"zz1234", kNoContext, kNone, kNone);
    ASSERT_EQ(prefixed.size(), 1u);
    EXPECT_FALSE(prefixed[0].gated);
}

TEST(RuleMatcher, ADistinctTopScoreWinsAloneAtMostLikely) {
    const Matcher m = matcher({
        matcherRule("one", R"({"prefix": "tok_", "regex": "^tok_[A-Za-z0-9]+$"})",
             R"("verify": {"checksum": "crc32-base62-6"}, "ceiling": "certain", "context": {"keywords": ["token"]})"),
        matcherRule("two", R"({"prefix": "tok_", "regex": "^tok_[A-Za-z0-9]+$"})", R"("ceiling": "certain")"),
    });
    const Units v = checksummed(u"tok_", u"Zq8Xw2Lm4Np6Rt0Vy3Bc5Df7Gh9Jk1");
    // Alone, the verified rule reaches certain.
    EXPECT_EQ(m.evaluate(0, v, kNoContext, kNone, kNone)->confidence, Confidence::certain);
    EXPECT_EQ(m.evaluate(1, v, kNoContext, kNone, kNone)->confidence, Confidence::likely);

    // "two_KEY" is rule two's own name once upper-cased (score 6); "one" scores 0.
    const auto won = m.candidates(v, kNoContext, Units(u"two_KEY"), kNone);
    ASSERT_EQ(won.size(), 1u);
    EXPECT_EQ(won[0].rule, 1u);
    EXPECT_EQ(won[0].score, 6);
    EXPECT_EQ(won[0].confidence, Confidence::likely);

    const auto verified = m.candidates(v, kNoContext, Units(u"ONE_KEY"), kNone);
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].rule, 0u);
    EXPECT_EQ(verified[0].confidence, Confidence::likely) << "a winner among several is capped at likely";
}

TEST(RuleMatcher, EqualScoresKeepAllInTableOrderEachPossible) {
    const Matcher m = matcher({
        matcherRule("b", R"({"regex": "^[a-z]{8}$", "keywordGated": false})", R"("context": {"keywords": ["shared"]})"),
        matcherRule("a", R"({"prefix": "ab", "regex": "^[a-z]{8}$"})", R"("context": {"keywords": ["shared"]})"),
    });
    for (const auto& name : {kNone, std::optional<Units>(Units(u"SHARED_X"))}) {
        const auto all = m.candidates(u"abcdefgh", kNoContext, name, kNone);
        ASSERT_EQ(rulesOf(all), (std::vector<std::size_t>{0, 1}));
        for (const auto& x : all) EXPECT_EQ(x.confidence, Confidence::possible);
    }
}

TEST(RuleMatcher, HardAndSoftChecksums) {
    const std::string match = R"({"prefix": "tok_", "regex": "^tok_[A-Za-z0-9]+$"})";
    const Matcher m = matcher({
        matcherRule(
            "hard", match,
            R"("verify": {"checksum": "crc32-base62-6"}, "ceiling": "certain", "context": {"hosts": ["acme.io"]})"),
        matcherRule("soft", match,
                    R"("verify": {"checksum": "crc32-base62-6", "checksumSoft": true}, "ceiling": "certain")"),
        matcherRule("unknown-scheme", match, R"("verify": {"checksum": "crc99"})"),
    });
    Units good = checksummed(u"tok_", u"Zq8Xw2Lm4Np6Rt0Vy3Bc5Df7Gh9Jk1");
    std::u16string badText(good.begin(), good.end());
    badText.back() = badText.back() == u'A' ? u'B' : u'A';
    const Units bad(badText);

    EXPECT_TRUE(m.checksumPasses(0, good));
    EXPECT_FALSE(m.checksumPasses(0, bad));
    EXPECT_FALSE(m.checksumPasses(0, u"tok_abcdef"));  // nothing before the six checksum units
    EXPECT_FALSE(m.checksumPasses(2, good));

    const auto hardGood = m.evaluate(0, good, kNoContext, kNone, kNone);
    EXPECT_EQ(hardGood->evidence, std::vector<Evidence>{Evidence::checksum(true)});
    EXPECT_EQ(hardGood->confidence, Confidence::certain);

    const auto hardBad = m.evaluate(0, bad, kNoContext, kNone, kNone);
    ASSERT_TRUE(hardBad) << "a failed hard checksum still matches";
    EXPECT_EQ(hardBad->evidence, std::vector<Evidence>{Evidence::checksum(false)});
    EXPECT_EQ(hardBad->confidence, Confidence::possible);
    DetectContext host;
    host.sourceHost = "acme.io";
    EXPECT_EQ(m.evaluate(0, bad, host, kNone, kNone)->confidence, Confidence::likely) << "context lifts one level";

    const auto softBad = m.evaluate(1, bad, kNoContext, kNone, kNone);
    EXPECT_EQ(softBad->evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::format)});
    EXPECT_EQ(softBad->confidence, Confidence::likely);
    EXPECT_EQ(m.evaluate(2, good, kNoContext, kNone, kNone)->evidence, std::vector<Evidence>{Evidence::checksum(false)});
}

TEST(RuleMatcher, HexChecksumComparesWithoutCase) {
    const Matcher m = matcher(
        {matcherRule("hex", R"({"prefix": "H-", "regex": "^H-.+$"})", R"("verify": {"checksum": "crc32-hex-8"})")});
    const Units body = u"payload-0123";
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(Codecs::crc32(body)));
    const Units upper = Units::fromString("H-payload-0123" + std::string(hex));
    EXPECT_TRUE(m.checksumPasses(0, upper));
    EXPECT_TRUE(m.checksumPasses(0, upper.lowercasedASCII().replacingFirst(u"h-", u"H-")));
    EXPECT_FALSE(m.checksumPasses(0, u"H-deadbeef"));
}

TEST(RuleMatcher, MarkersAndDecodersVerifyAndAFailingDecoderRemovesTheRule) {
    const Matcher m = matcher({
        matcherRule("marked", R"({"prefix": "mk-", "regex": "^mk-[A-Za-z0-9]+$"})",
                    R"("verify": {"marker": "ZZ"}, "ceiling": "certain")"),
        matcherRule("aws", R"({"prefix": ["AKIA", "ASIA"], "regex": "^A[KS]IA[A-Z2-7]{16}$"})",
                    R"("verify": {"decoder": "aws-account"}, "ceiling": "certain")"),
        matcherRule("jwt", R"({"prefix": "eyJ", "regex": "^eyJ.+$"})", R"("verify": {"decoder": "jwt"})"),
    });
    const auto marked = m.evaluate(0, u"mk-abcZZdef", kNoContext, kNone, kNone);
    EXPECT_EQ(marked->confidence, Confidence::certain);
    EXPECT_EQ(marked->evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::marker)});
    EXPECT_EQ(m.evaluate(0, u"mk-abcdef", kNoContext, kNone, kNone)->confidence, Confidence::likely);
    EXPECT_EQ(m.markersAbsent(u"mk-abcdef"), std::vector<std::string>{"marked Inc"});
    EXPECT_TRUE(m.markersAbsent(u"mk-ZZ").empty());
    EXPECT_TRUE(m.markersAbsent(u"xx-abcdef").empty());

    const auto aws = m.evaluate(1, u"AKIAQ3EGRT5VW2XZ7ABC", kNoContext, kNone, kNone);
    ASSERT_TRUE(aws);
    EXPECT_EQ(aws->evidence, std::vector<Evidence>{Evidence::plain(Evidence::Kind::decoded)});
    EXPECT_TRUE(aws->facts->awsAccount);
    EXPECT_EQ(aws->facts->temporary, false);
    EXPECT_EQ(aws->confidence, Confidence::certain);

    // Looks like a token but its parts are not JSON: the decoder says no.
    EXPECT_FALSE(m.evaluate(2, u"eyJhbGciOi.eyJzdWIi.sig", kNoContext, kNone, kNone));
    EXPECT_TRUE(m.candidates(u"eyJhbGciOi.eyJzdWIi.sig", kNoContext, kNone, kNone).empty());
}

TEST(RuleMatcher, AGatedMatchBesideAnUngatedOneNeedsACollision) {
    const std::string ctx = R"("context": {"keywords": ["thing"]})";
    const Matcher m = matcher({
        matcherRule("open", R"({"regex": "^[a-z]{8}$", "keywordGated": false})"),
        matcherRule("gated-alone", R"({"regex": "^[a-z]{8}$"})", ctx),
        matcherRule("gated-colliding", R"({"regex": "^[a-z]{8}$"})", ctx + R"(, "collides": {"with": ["open"]})"),
        matcherRule("gated-elsewhere", R"({"regex": "^[a-z]{8}$"})", ctx + R"(, "collides": {"with": ["nobody"]})"),
    });
    const auto found = m.candidates(u"abcdefgh", kNoContext, Units(u"THING"), kNone);
    // "open" scores 0 and the gated one 3.05: the survivor set is open + gated-colliding.
    EXPECT_EQ(rulesOf(found), std::vector<std::size_t>{2});
}

TEST(RuleMatcher, CollisionWinnersRemoveTheRulesTheyBeat) {
    const std::string match = R"({"regex": "^[a-z]{8}$", "keywordGated": false})";
    const Matcher m = matcher({
        matcherRule("general", match),
        matcherRule("special", match, R"("collides": {"with": ["general"], "wins": ["general"]})"),
        matcherRule("x", R"({"regex": "^[0-9]{8}$", "keywordGated": false})",
                    R"("collides": {"with": ["y"], "wins": ["y"]})"),
        matcherRule("y", R"({"regex": "^[0-9]{8}$", "keywordGated": false})",
                    R"("collides": {"with": ["x"], "wins": ["x"]})"),
        matcherRule("z", R"({"regex": "^[0-9]{8}$", "keywordGated": false})"),
    });
    EXPECT_EQ(rulesOf(m.candidates(u"abcdefgh", kNoContext, kNone, kNone)), std::vector<std::size_t>{1});
    // Two rules that beat each other both disappear.
    EXPECT_EQ(rulesOf(m.candidates(u"12345678", kNoContext, kNone, kNone)), std::vector<std::size_t>{4});
}

TEST(RuleMatcher, ContextScores) {
    const Matcher m = matcher({matcherRule(
        "acme",
        R"({"regex": "x"})",
        R"("context": {"keywords": ["Acme", "acmeco"], "hosts": ["acme.io"], "deps": ["acme-sdk", "other"], "apps": ["com.acme.App"]},)"
        R"( "pair": {"role": "secret", "with": "acme.id"})")});
    const auto score = [&](const DetectContext& c, std::optional<Units> name, std::optional<Units> label) {
        return m.contextScore(0, c, name, label);
    };
    // Canonical name, compared after upper-casing.
    auto s = score(kNoContext, Units(u"acme_key"), kNone);
    EXPECT_EQ(s.score, 6);
    EXPECT_TRUE(s.hit);
    EXPECT_EQ(s.evidence, std::vector<Evidence>{Evidence::name(Units(u"acme_key"))});
    // Longest keyword in the name: "acmeco" (6 units).
    s = score(kNoContext, Units(u"ACMECO_SECRET"), kNone);
    EXPECT_DOUBLE_EQ(s.score, 3.06);
    // A four-unit keyword: 3.04.
    EXPECT_DOUBLE_EQ(m.contextScore(0, kNoContext, Units(u"MY_ACME"), kNone).score, 3.04);
    // Label adds 2 + length / 100 and carries the keyword.
    s = score(kNoContext, kNone, Units(u"Acme token"));
    EXPECT_DOUBLE_EQ(s.score, 2.04);
    EXPECT_EQ(s.evidence, std::vector<Evidence>{Evidence::label(Units(u"acme"))});

    DetectContext c;
    c.sourceHost = "Console.ACME.io";
    c.pendingPair = "acme.id";
    c.projectDeps = {"left-pad", "other", "acme-sdk"};
    c.sourceApp = "com.acme.App";
    s = score(c, kNone, kNone);
    EXPECT_DOUBLE_EQ(s.score, 4 + 4 + 2 + 1);
    EXPECT_TRUE(s.hit);
    EXPECT_EQ(s.evidence, (std::vector<Evidence>{Evidence::host("Console.ACME.io"), Evidence::pair("acme.id"),
                                                 Evidence::deps("acme-sdk"), Evidence::app("com.acme.App")}));

    // Dependencies and apps add to the score but are no hit.
    DetectContext weak;
    weak.projectDeps = {"acme-sdk"};
    weak.sourceApp = "com.acme.App";
    s = score(weak, kNone, kNone);
    EXPECT_DOUBLE_EQ(s.score, 3);
    EXPECT_FALSE(s.hit);

    // A host ending in the rule host's letters without a dot does not count.
    DetectContext near;
    near.sourceHost = "notacme.io";
    near.sourceApp = "com.acme.app";  // apps compare exactly
    s = score(near, kNone, kNone);
    EXPECT_EQ(s.score, 0);
    EXPECT_TRUE(s.evidence.empty());
}

TEST(RuleMatcher, KeywordsAreFoundWhereverTheyBeginInANameOrLabel) {
    // Keywords of one, two and more units; the gated rule is evaluated only
    // when its context can hit, so a keyword missed there would lose a match.
    const Matcher m = matcher({matcherRule("acme", R"({"regex": "^[a-z]{8}$"})",
                                    R"("context": {"keywords": ["q", "ZX", "acme", "api_key", "Kelvin", "Ärger"]})")});
    const std::vector<Units>& keys = m.table().keywords()[0];
    const std::u16string longName = std::u16string(140, u'A') + u"_ACME";
    for (const std::u16string& text :
         {std::u16string(u"Q"), std::u16string(u"MY_Q"), std::u16string(u"QQ"), std::u16string(u"ZX_TOKEN"),
          std::u16string(u"XZX"), std::u16string(u"my zx"), std::u16string(u"ZXQ"), std::u16string(u"MYACME"),
          std::u16string(u"acme"), std::u16string(u"Api-Key"), std::u16string(u"API"), std::u16string(u"ac"),
          std::u16string(u"\u212Aelvin"), std::u16string(u"Ärger"), std::u16string(u"x ärger"),
          std::u16string(u"SERVICE_1_TOKEN"), std::u16string(u"_"), longName}) {
        SCOPED_TRACE(Units(text).toPlainString());
        const Units* inForm = Matcher::longestKeywordIn(Matcher::wordForm(Units(text)), keys);
        const double byName = inForm ? 3 + static_cast<double>(inForm->size()) / 100 : 0;
        const double byLabel = inForm ? 2 + static_cast<double>(inForm->size()) / 100 : 0;

        const ContextScore named = m.contextScore(0, kNoContext, Units(text), kNone);
        EXPECT_EQ(named.hit, inForm != nullptr);
        EXPECT_DOUBLE_EQ(named.score, byName);
        const ContextScore labelled = m.contextScore(0, kNoContext, kNone, Units(text));
        EXPECT_EQ(labelled.hit, inForm != nullptr);
        EXPECT_DOUBLE_EQ(labelled.score, byLabel);

        EXPECT_EQ(m.candidates(u"abcdefgh", kNoContext, Units(text), kNone).size(), inForm ? 1u : 0u);
        EXPECT_EQ(m.candidates(u"abcdefgh", kNoContext, kNone, Units(text)).size(), inForm ? 1u : 0u);
    }
}

TEST(RuleMatcher, KeywordsInNamesOfEveryLengthAndUnitAreFoundAsInTheWordForm) {
    // Names of units at the edges of the classes the word form maps
    // ("@" "[" "`" "{" "/" ":" beside A-Z a-z 0-9, "_", DEL), of lengths
    // across blocks of eight and past the names kept on the stack, each
    // scored against rules of one keyword: a hit exactly when "_" + the
    // keyword occurs in the name's word form.
    const std::vector<std::string> keywords{"a", "z", "0", "9", "az", "z0", "9a", "_a", "aza", "z09", "a_z", "za0a"};
    std::vector<std::string> rules;
    for (std::size_t i = 0; i < keywords.size(); ++i)
        rules.push_back(matcherRule("k" + std::to_string(i), R"({"regex": "^x$"})",
                             R"("context": {"keywords": [")" + keywords[i] + R"("]})"));
    const Matcher m = matcher(rules);
    const std::u16string alphabet = u"aAzZ09_-@[`{/:\x7F";
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    std::vector<std::u16string> names;
    for (std::size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 33, 125, 126, 127})
        for (int round = 0; round < 12; ++round) {
            std::u16string name;
            for (std::size_t i = 0; i < length; ++i) name += alphabet[next() % alphabet.size()];
            names.push_back(name);
        }
    names.push_back(u"AZ@[`{/:\x7F" u"09az");
    names.push_back(u"a\u00e9za0a_z09");  // not ASCII: the form is made another way
    for (const std::u16string& text : names) {
        const Units name(text);
        SCOPED_TRACE(name.toPlainString());
        const Units form = Matcher::wordForm(name);
        for (std::size_t r = 0; r < keywords.size(); ++r) {
            const ContextScore score = m.contextScore(r, kNoContext, name, kNone);
            const bool named = name.uppercasedASCII() == Units::fromString("K" + std::to_string(r) + "_KEY");
            const bool found = Matcher::longestKeyword(form, {Units::fromString(keywords[r])}).has_value();
            EXPECT_EQ(score.hit, named || found) << "keyword " << keywords[r];
            if (!named && found) {
                EXPECT_DOUBLE_EQ(score.score, 3 + static_cast<double>(keywords[r].size()) / 100);
            }
        }
    }
}

TEST(RuleMatcher, NamesAndHostsCompareAfterCaseMapping) {
    // Upper-casing "ß" gives two units: the name is not known by its length.
    const Matcher m =
        matcher({matcherRule("strasse", R"({"regex": "^[a-z]{8}$"})", R"("context": {"hosts": ["Acme.IO"]})")});
    EXPECT_EQ(m.contextScore(0, kNoContext, Units(u"straße_key"), kNone).score, 6);
    EXPECT_EQ(m.contextScore(0, kNoContext, Units(u"strasse_key"), kNone).score, 6);
    EXPECT_FALSE(m.contextScore(0, kNoContext, Units(u"strasse_kez"), kNone).hit);
    EXPECT_EQ(m.candidates(u"abcdefgh", kNoContext, Units(u"straße_key"), kNone).size(), 1u);

    for (const auto& [host, hit] : std::vector<std::pair<std::string, bool>>{
             {"acme.io", true}, {"API.ACME.IO", true}, {"notacme.io", false}, {"acme.io.evil", false}}) {
        DetectContext c;
        c.sourceHost = host;
        SCOPED_TRACE(host);
        EXPECT_EQ(m.contextScore(0, c, kNone, kNone).hit, hit);
        EXPECT_EQ(m.candidates(u"abcdefgh", c, kNone, kNone).size(), hit ? 1u : 0u);
    }
}

TEST(RuleMatcher, ModesTakeTheEarliestMarker) {
    const Matcher m = matcher({
        matcherRule("moded", R"({"prefix": "k_", "regex": "^k_.+$"})",
                    R"("mode": {"live": "_live_", "test": "_test_", "sandbox": ""})"),
        matcherRule("same", R"({"prefix": "s_", "regex": "^s_.+$"})", R"("mode": {"live": "_x", "test": "_x"})"),
        matcherRule("plain", R"({"prefix": "p_", "regex": "^p_.+$"})"),
    });
    EXPECT_EQ(m.modeOf(0, u"k_test_then_live_"), ModeId::test);
    EXPECT_EQ(m.modeOf(0, u"k_live_then_test_"), ModeId::live);
    EXPECT_EQ(m.modeOf(0, u"k_neither"), std::nullopt);
    EXPECT_EQ(m.modeOf(1, u"s_x"), ModeId::live) << "on a tie the first mode in order stays";
    EXPECT_EQ(m.modeOf(2, u"p_live_"), std::nullopt);
    EXPECT_EQ(m.candidates(u"k_test_abc", kNoContext, kNone, kNone)[0].mode, ModeId::test);

    // Overlapping markers: a longer one that begins before the first found
    // one and ends after it, one that begins at the same place, markers
    // around units outside ASCII.
    const Matcher o = matcher({
        matcherRule("overlap", R"({"prefix": "o", "regex": "^o.+$"})",
                    R"("mode": {"live": "cd", "test": "bcdef", "sandbox": "cde"})"),
    });
    const std::vector<std::pair<std::u16string, std::optional<ModeId>>> cases{
        {u"oabcdef", ModeId::test},      // test begins one unit before live, ends past it
        {u"oabcdeg", ModeId::live},      // test broken: live and sandbox tie, live stays
        {u"oxcde", ModeId::live},        // live and sandbox at one place
        {u"oxce", std::nullopt},
        {u"ocd", ModeId::live},          // the marker ends the value
        {u"obcdefcd", ModeId::test},
        {u"o\u00e9cd\U0001F600", ModeId::live},
        {u"o\xD800" u"bcdef", ModeId::test},  // after a lone surrogate
        {u"oc", std::nullopt},
        {u"o", std::nullopt},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(Units(value).toPlainString());
        EXPECT_EQ(o.modeOf(0, Units(value)), want);
    }
}

TEST(RuleMatcher, ContextLiftsAtMostOneLevelAndNeverAboveTheCeiling) {
    const std::string ctx = R"("context": {"hosts": ["acme.io"]})";
    const std::string match = R"({"regex": "^[a-z]{8}$", "keywordGated": false})";
    const Matcher m = matcher({
        matcherRule("possible", match, ctx + R"(, "ceiling": "possible")"),
        matcherRule("unknown", match, ctx + R"(, "ceiling": "unknown")"),
        matcherRule("likely", match, ctx),
    });
    DetectContext host;
    host.sourceHost = "acme.io";
    EXPECT_EQ(m.evaluate(0, u"abcdefgh", host, kNone, kNone)->confidence, Confidence::possible);
    EXPECT_EQ(m.evaluate(1, u"abcdefgh", host, kNone, kNone)->confidence, Confidence::unknown);
    EXPECT_EQ(m.evaluate(2, u"abcdefgh", host, kNone, kNone)->confidence, Confidence::likely);
    EXPECT_EQ(m.evaluate(2, u"abcdefgh", host, kNone, kNone)->contextHits, 1);
    // All three score 4: no single winner, and unknown stays unknown.
    const auto all = m.candidates(u"abcdefgh", host, kNone, kNone);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].confidence, Confidence::possible);
    EXPECT_EQ(all[1].confidence, Confidence::unknown);
    EXPECT_EQ(all[2].confidence, Confidence::possible);
}

TEST(RuleRegex, APathologicalPatternGivesUpInsteadOfHanging) {
    const auto slow = RuleRegex::compile(u"^(a+)+$");
    ASSERT_TRUE(slow);
    std::u16string text(2000, u'a');
    text += u'!';
    bool gaveUp = false;
    EXPECT_FALSE(slow->firstMatch(text, &gaveUp));  // runs out of steps: no match
    EXPECT_TRUE(gaveUp);
    EXPECT_TRUE(slow->coversWhole(std::u16string(30, u'a')));
}

TEST(RuleRegex, OnePatternServesMatchesOneAfterAnotherAndFromSeveralThreads) {
    const auto pattern = RuleRegex::compile(u"ghp_[A-Za-z0-9]{6}");
    ASSERT_TRUE(pattern);
    // The kept matcher must not carry anything from one text to the next.
    struct Case {
        std::u16string text;
        std::optional<RuleRegex::Span> span;
    };
    const std::vector<Case> cases = {
        {u"ghp_abc123", RuleRegex::Span{0, 10}},
        {u"nothing here", std::nullopt},
        {u"x ghp_ABCdef y", RuleRegex::Span{2, 10}},
        {u"ghp_short", std::nullopt},
        {u"", std::nullopt},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) EXPECT_EQ(pattern->firstMatch(c.text), c.span) << round;
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const Case& c = cases[static_cast<std::size_t>(i + t) % cases.size()];
                if (pattern->firstMatch(c.text) != c.span) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace morvane::detect
