/*
 * These tests build small rule documents as JSON text, load them through RuleTable and check both
 * the decoded rules and the indexes derived from them. Two helpers assemble the JSON, and two more
 * run a load that is expected to throw and hand the caught error back for inspection. Later tests
 * pin the order of prefix hits, partly by comparing the table's lookup with a plain walk of its
 * sorted list. The last group finds the rules file on disk through an environment variable, so its
 * fixture saves and restores that process-wide state around each test.
 */
#include "detect/RuleTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace morvane::detect {
namespace {

// A rule object with every required key; `extra` is spliced in as further
// members and `match` replaces the match object.
std::string ruleJSON(const std::string& id, const std::string& extra = "",
                     const std::string& match = R"({"regex": "^x+$"})") {
    // The names object is closed here but the rule itself stays open, so `extra` can still add
    // members before the final brace. A key given in `extra` may repeat one written here, such as
    // "vendor" or "kind"; the tests that do so expect the later value to count.
    std::string r = R"({"id": ")" + id + R"(", "vendor": "V", "label": {"en": "L", "ko": "K"}, "kind": "token",)" +
                    R"( "class": "secret", "match": )" + match + R"(, "names": {"canonical": "X_KEY"})";
    if (!extra.empty()) r += ", " + extra;
    return r + "}";
}

// `schema` is pasted in unquoted, so "2" becomes the JSON number 2. An empty `rules` gives an
// empty array.
std::string doc(const std::vector<std::string>& rules, const std::string& schema = "1") {
    std::string s = R"({"schema": )" + schema + R"(, "rules": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) s += (i ? "," : "") + rules[i];
    return s + "]}";
}

// Returns a copy of the caught error so the caller can inspect it after the handler ends.
// ADD_FAILURE does not stop the function, so a load that succeeds still needs some LoadError to
// return, and missing() fills that place. An exception of another type leaves the helper and fails
// the calling test.
RuleTable::LoadError loadError(const std::string& json) {
    try {
        (void)RuleTable::fromJSON(json);
    } catch (const RuleTable::LoadError& e) {
        return e;
    }
    ADD_FAILURE() << "no LoadError";
    return RuleTable::LoadError::missing();
}

// Handlers are tried in order, so DecodeError stands before the general one. Both unexpected
// outcomes record a failure and return nullopt, which is why callers assert on the result before
// they dereference it.
std::optional<RuleTable::DecodeError> decodeError(const std::string& json) {
    try {
        (void)RuleTable::fromJSON(json);
    } catch (const RuleTable::DecodeError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "loaded";
    return std::nullopt;
}

// One rule fills the optional keys as well as the required ones. It also carries "unknownKey", so
// a successful load shows that a key the decoder does not know is passed over instead of refused.
TEST(RuleTable, DecodesEveryKeyOfARule) {
    const std::string full = R"({
      "id": "acme.key", "vendor": "Acme", "product": "Cloud", "label": {"en": "Acme {mode} key", "ko": "Acme {mode} 키"},
      "kind": "webhookSecret", "class": "public",
      "match": {"prefix": ["ak_live_", "ak_test_"], "regex": "^ak_.*$", "len": {"min": 10, "max": 20}, "keywordGated": false},
      "verify": {"checksum": "crc32-hex-8", "checksumSoft": true, "marker": "M", "decoder": "jwt"},
      "mode": {"live": "_live_", "test": "_test_", "sandbox": "_sb_"},
      "context": {"hosts": ["acme.io"], "keywords": ["Acme"], "deps": ["acme-sdk"], "apps": ["com.acme.app"]},
      "collides": {"with": ["other"], "wins": ["other"]},
      "ceiling": "certain",
      "names": {"canonical": "ACME_KEY", "aliases": ["ACME_TOKEN"], "sdkReads": ["ACME_API_KEY"]},
      "pair": {"role": "secret", "with": "acme.id"},
      "lifecycle": {"status": "legacy", "verb": "replaced"},
      "family": {"en": "Acme key", "ko": "Acme 키"},
      "via": "token",
      "unknownKey": [1, 2, 3]
    })";
    const RuleTable t = RuleTable::fromJSON(doc({full}));
    // This must be fatal: the lines below index the first rule, which would be out of range in an
    // empty table. The ASSERT_TRUE checks further down guard optional parts before they are
    // dereferenced in the same way.
    ASSERT_EQ(t.count(), 1u);
    const Rule& r = t.rules()[0];
    EXPECT_EQ(r.id, "acme.key");
    EXPECT_EQ(r.product, "Cloud");
    EXPECT_EQ(r.label, LocalizedText("Acme {mode} key", "Acme {mode} 키"));
    EXPECT_EQ(r.cls, "public");
    EXPECT_EQ(r.match.prefix, (std::vector<std::string>{"ak_live_", "ak_test_"}));
    ASSERT_TRUE(r.match.len);
    EXPECT_EQ(r.match.len->min, 10);
    EXPECT_EQ(r.match.len->max, 20);
    EXPECT_EQ(r.match.keywordGated, false);
    ASSERT_TRUE(r.verify);
    EXPECT_EQ(r.verify->checksum, "crc32-hex-8");
    EXPECT_EQ(r.verify->checksumSoft, true);
    EXPECT_EQ(r.verify->marker, "M");
    EXPECT_EQ(r.verify->decoder, "jwt");
    ASSERT_TRUE(r.mode);
    EXPECT_EQ(r.mode->marker(ModeId::sandbox), "_sb_");
    ASSERT_TRUE(r.context);
    EXPECT_EQ(r.context->apps, std::vector<std::string>{"com.acme.app"});
    ASSERT_TRUE(r.collides);
    EXPECT_EQ(r.collides->wins, std::vector<std::string>{"other"});
    EXPECT_EQ(r.ceiling, Confidence::certain);
    EXPECT_EQ(r.names.sdkReads, std::vector<std::string>{"ACME_API_KEY"});
    ASSERT_TRUE(r.pair);
    EXPECT_EQ(r.pair->with, "acme.id");
    ASSERT_TRUE(r.lifecycle);
    EXPECT_EQ(r.lifecycle->verb, "replaced");
    EXPECT_EQ(r.family, LocalizedText("Acme key", "Acme 키"));
    EXPECT_EQ(r.via, "token");
    // Keywords are kept lower-cased; names as written.
    EXPECT_EQ(t.keywords()[0], std::vector<Units>{Units(u"acme")});
    // A rule's names form one flat list: the canonical name, then the aliases, then the sdkReads.
    EXPECT_EQ(t.nameUnits()[0], (std::vector<Units>{Units(u"ACME_KEY"), Units(u"ACME_TOKEN"), Units(u"ACME_API_KEY")}));
}

// An absent key and an explicit null must decode alike for optional keys. For required keys they
// differ: the path test below expects keyNotFound for a missing one and valueNotFound for a null
// one.
TEST(RuleTable, OptionalKeysMayBeMissingOrNull) {
    const RuleTable a = RuleTable::fromJSON(doc({ruleJSON("a")}));
    const Rule& r = a.rules()[0];
    EXPECT_FALSE(r.product || r.verify || r.mode || r.context || r.collides || r.ceiling || r.pair || r.lifecycle ||
                 r.family || r.via || r.match.len || r.match.keywordGated);
    EXPECT_TRUE(r.match.prefix.empty());

    const RuleTable b = RuleTable::fromJSON(doc({ruleJSON(
        "b", R"("product": null, "verify": null, "mode": null, "context": null, "collides": null, "ceiling": null,)"
             R"( "pair": null, "lifecycle": null, "family": null, "via": null)",
        R"({"regex": "^x$", "prefix": null, "len": null, "keywordGated": null})")}));
    // A null prefix decodes to an empty list, so the rule has no prefix to be indexed by and its
    // index 0 shows up in longTail().
    EXPECT_EQ(b.rules()[0].match.prefix, std::vector<std::string>{});
    EXPECT_FALSE(b.rules()[0].verify);
    EXPECT_EQ(b.longTail(), std::vector<std::size_t>{0});

    // An empty rules array is a valid table that recognises nothing.
    EXPECT_EQ(RuleTable::fromJSON(doc({})).count(), 0u);
}

TEST(RuleTable, AnotherSchemaIsRefusedWithItsNumber) {
    // The values are text because they are spliced into the JSON; std::stoll turns the same text
    // back into the number the error should carry.
    for (const char* schema : {"2", "0", "-1"}) {
        const auto e = loadError(doc({ruleJSON("a")}, schema));
        EXPECT_EQ(e.kind(), RuleTable::LoadError::Kind::badSchema) << schema;
        EXPECT_EQ(e.schema(), std::stoll(schema));
    }
    // Valid or not, the rules of another schema are not looked at.
    EXPECT_EQ(loadError(doc({R"({"id": 5})"}, "2")).schema(), 2);
}

// Two of the three patterns are invalid, an unclosed group and a reversed range, so the expected
// id proves that the earlier one in document order is reported.
TEST(RuleTable, APatternThatDoesNotCompileNamesTheFirstSuchRule) {
    const auto e = loadError(doc({ruleJSON("ok"), ruleJSON("broken.one", "", R"({"regex": "^(ab$"})"),
                                  ruleJSON("broken.two", "", R"({"regex": "[z-a]"})")}));
    EXPECT_EQ(e.kind(), RuleTable::LoadError::Kind::badRegex);
    EXPECT_EQ(e.ruleId(), "broken.one");
    EXPECT_NE(std::string(e.what()).find("broken.one"), std::string::npos);
}

// The schema number here is the supported 1, so the kind alone does not tell this case from a
// wrong number. The rule id does: it names "b", while "a" with a known decoder passes.
TEST(RuleTable, AnUnknownDecoderIsABadSchema) {
    const auto e = loadError(doc({ruleJSON("a", R"("verify": {"decoder": "jwt"})"),
                                  ruleJSON("b", R"("verify": {"decoder": "no-such-decoder"})")}));
    EXPECT_EQ(e.kind(), RuleTable::LoadError::Kind::badSchema);
    EXPECT_EQ(e.schema(), 1);
    EXPECT_EQ(e.ruleId(), "b");
}

// Paths join keys with dots and put array positions in brackets, and a missing key is itself the
// last part of its path. A failure at the document root has an empty path. Optional objects have
// required members of their own: "collides" needs "with", and "lifecycle" needs "status".
TEST(RuleTable, MissingRequiredKeysAndWrongTypesFailWithTheirPath) {
    using K = RuleTable::DecodeError::Kind;
    struct Case {
        std::string json;
        K kind;
        std::string path;
    };
    // A valid rule placed ahead of a bad one, so the expected path must say rules[1] and not
    // rules[0].
    const std::string r = ruleJSON("a");
    // The kinds separate near misses: schema "1" is a typeMismatch because it is a string, while
    // 1.5 is a number that is not whole and counts as dataCorrupted. The rule holding only a
    // vendor lacks several required keys, yet "id" is the one expected, so the order in which keys
    // are decoded is part of the result.
    const std::vector<Case> cases = {
        {"not json", K::notJSON, ""},
        {"\xff\xfe{}", K::notJSON, ""},
        {"[]", K::typeMismatch, ""},
        {R"({"rules": []})", K::keyNotFound, "schema"},
        {R"({"schema": "1", "rules": []})", K::typeMismatch, "schema"},
        {R"({"schema": 1.5, "rules": []})", K::dataCorrupted, "schema"},
        {R"({"schema": 1})", K::keyNotFound, "rules"},
        {R"({"schema": 1, "rules": null})", K::valueNotFound, "rules"},
        {R"({"schema": 1, "rules": {}})", K::typeMismatch, "rules"},
        {doc({R"({"vendor": "V"})"}), K::keyNotFound, "rules[0].id"},
        {doc({r, R"({"id": "b", "vendor": "V", "label": {"en": "L"}, "kind": "t", "class": "c", "match": {"regex": "x"}, "names": {"canonical": "N"}})"}),
         K::keyNotFound, "rules[1].label.ko"},
        {doc({R"({"id": "b", "vendor": "V", "label": {"en": "L", "ko": "K"}, "kind": "t", "class": "c", "match": {"regex": "x"}})"}),
         K::keyNotFound, "rules[0].names"},
        {doc({R"({"id": "b", "vendor": "V", "label": {"en": "L", "ko": "K"}, "kind": "t", "class": "c", "match": {"regex": "x"}, "names": {}})"}),
         K::keyNotFound, "rules[0].names.canonical"},
        {doc({R"({"id": "b", "vendor": null, "label": {"en": "L", "ko": "K"}, "kind": "t", "class": "c", "match": {"regex": "x"}, "names": {"canonical": "N"}})"}),
         K::valueNotFound, "rules[0].vendor"},
        {doc({ruleJSON("a", "", R"({"prefix": "p"})")}), K::keyNotFound, "rules[0].match.regex"},
        {doc({ruleJSON("a", "", R"({"regex": "x", "prefix": 7})")}), K::typeMismatch, "rules[0].match.prefix"},
        {doc({ruleJSON("a", "", R"({"regex": "x", "prefix": ["p", 7]})")}), K::typeMismatch, "rules[0].match.prefix[1]"},
        {doc({ruleJSON("a", "", R"({"regex": "x", "len": {"min": "1", "max": 2}})")}), K::typeMismatch, "rules[0].match.len.min"},
        {doc({ruleJSON("a", "", R"({"regex": "x", "len": {"min": 1}})")}), K::keyNotFound, "rules[0].match.len.max"},
        {doc({ruleJSON("a", "", R"({"regex": "x", "keywordGated": "yes"})")}), K::typeMismatch, "rules[0].match.keywordGated"},
        {doc({ruleJSON("a", R"("context": {"hosts": "acme.io"})")}), K::typeMismatch, "rules[0].context.hosts"},
        {doc({ruleJSON("a", R"("collides": {"wins": ["b"]})")}), K::keyNotFound, "rules[0].collides.with"},
        {doc({ruleJSON("a", R"("verify": {"checksumSoft": 1})")}), K::typeMismatch, "rules[0].verify.checksumSoft"},
        {doc({ruleJSON("a", R"("ceiling": 3)")}), K::typeMismatch, "rules[0].ceiling"},
        {doc({ruleJSON("a", R"("via": ["token"])")}), K::typeMismatch, "rules[0].via"},
        {doc({ruleJSON("a", R"("family": {"en": "F", "ko": 2})")}), K::typeMismatch, "rules[0].family.ko"},
        {doc({ruleJSON("a", R"("lifecycle": {"verb": "v"})")}), K::keyNotFound, "rules[0].lifecycle.status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto e = decodeError(c.json);
        // Being fatal, this ends the whole table at the first case that yields no DecodeError; the
        // trace above says which JSON it was.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), c.kind);
        EXPECT_EQ(e->path(), c.path);
    }
}

// The match is exact and case-sensitive: "Certain" and the empty string are refused just like an
// unrelated word. The four accepted words must also come back unchanged from confidenceName.
TEST(RuleTable, ACeilingOutsideTheFourWordsIsDataCorrupted) {
    for (const char* word : {"sure", "Certain", ""}) {
        const auto e = decodeError(doc({ruleJSON("a", std::string(R"("ceiling": ")") + word + "\"")}));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), RuleTable::DecodeError::Kind::dataCorrupted);
        EXPECT_EQ(e->description(), "confidence");
    }
    for (const char* word : {"unknown", "possible", "likely", "certain"}) {
        const RuleTable t = RuleTable::fromJSON(doc({ruleJSON("a", std::string(R"("ceiling": ")") + word + "\"")}));
        EXPECT_EQ(confidenceName(*t.rules()[0].ceiling), word);
    }
}

TEST(RuleTable, AFinalDollarAnchorsAtTheVeryEnd) {
    // Inside the raw string, JSON decoding turns `\\$` into `\$`, so the second pattern ends in a
    // literal dollar sign. Its last character looks like an anchor but must not be handled as one,
    // hence "ab$" matches and "ab" does not.
    const RuleTable t = RuleTable::fromJSON(doc({ruleJSON("a", "", R"({"regex": "^ab$"})"),
                                                 ruleJSON("b", "", R"({"regex": "^ab\\$"})"),
                                                 ruleJSON("c", "", R"({"regex": "^ab"})")}));
    EXPECT_TRUE(t.regexes()[0].coversWhole(u"ab"));
    // firstMatch is used on purpose: coversWhole would refuse the leftover line feed by itself and
    // so prove nothing about the anchor.
    EXPECT_FALSE(t.regexes()[0].firstMatch(u"ab\n"));  // "$" alone would accept the line feed
    EXPECT_TRUE(t.regexes()[1].coversWhole(u"ab$"));
    EXPECT_FALSE(t.regexes()[1].coversWhole(u"ab"));
    EXPECT_FALSE(t.regexes()[2].coversWhole(u"abc"));  // a match must span the value
}

TEST(RuleTable, PrefixesOneStringOrListAndTheIndexes) {
    const RuleTable t = RuleTable::fromJSON(doc({
        ruleJSON("r0", "", R"({"regex": "x", "prefix": "ab"})"),
        ruleJSON("r1", "", R"({"regex": "x", "prefix": ["abc"]})"),
        ruleJSON("r2", "", R"({"regex": "x", "prefix": ["zz", "ab"]})"),
        ruleJSON("r3", "", R"({"regex": "x", "prefix": []})"),
        ruleJSON("r4", R"("via": "structure")", R"({"regex": "x", "prefix": "abcd"})"),
        ruleJSON("r5", R"("via": "url", "kind": "connectionUrl")"),
        ruleJSON("r6", R"("kind": "connectionUrl")"),
        ruleJSON("r7", R"("via": "Token")"),
    }));
    // Longer prefixes come first, and equal lengths keep rule order, then the order within the
    // rule: "abc" of r1, "ab" of r0, then "zz" and "ab" of r2. The "abcd" of r4 is left out
    // because that rule has a "via" of "structure".
    const std::vector<std::pair<Units, std::size_t>> expected = {
        {Units(u"abc"), 1}, {Units(u"ab"), 0}, {Units(u"zz"), 2}, {Units(u"ab"), 2}};
    EXPECT_EQ(t.prefixed(), expected);
    EXPECT_EQ(t.prefixUnits()[2], (std::vector<Units>{Units(u"zz"), Units(u"ab")}));
    // r3 and r6 have neither a prefix nor a "via". r5 and r7 have no prefix either, but their
    // "via" keeps them out. urlRules() goes by kind instead, so r5 and r6 are both in it, with or
    // without a "via".
    EXPECT_EQ(t.longTail(), (std::vector<std::size_t>{3, 6}));
    EXPECT_EQ(t.urlRules(), (std::vector<std::size_t>{5, 6}));

    // Walking the sorted list, "abc" gives 1, the first "ab" gives 0, "zz" does not fit and the
    // second "ab" gives 2.
    EXPECT_EQ(t.prefixCandidates(u"abcdef"), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_EQ(t.prefixCandidates(u"ab"), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(t.prefixCandidates(u"a"), std::vector<std::size_t>{});
    EXPECT_EQ(t.prefixCandidates(u"abcd-structure-rules-are-not-indexed"), (std::vector<std::size_t>{1, 0, 2}));

    EXPECT_EQ(t.longestPrefix(2, u"abz"), Units(u"ab"));
    // The prefix "abc" is longer than the value, so it cannot begin it. The result is nullopt, as
    // it is below for a rule with no prefixes at all.
    EXPECT_EQ(t.longestPrefix(1, u"ab"), std::nullopt);
    EXPECT_EQ(t.longestPrefix(3, u"abc"), std::nullopt);
}

// The table's lookup is checked against a simple reference walk, so a faster index may replace the
// walk only if it keeps the same rules in the same order.
TEST(RuleTable, PrefixCandidatesComeAsAWalkOfTheWholeListGivesThem) {
    // Prefixes sharing first and second units, one-unit and empty prefixes,
    // a rule with several prefixes that begin the same value, a non-ASCII one.
    const RuleTable t = RuleTable::fromJSON(doc({
        ruleJSON("r0", "", R"({"regex": "x", "prefix": ["sk_live_", "sk_"]})"),
        ruleJSON("r1", "", R"({"regex": "x", "prefix": ["sk-", "s"]})"),
        ruleJSON("r2", "", R"({"regex": "x", "prefix": ["sq0", "sk_test_"]})"),
        ruleJSON("r3", "", R"({"regex": "x", "prefix": ["s", "sk_live_x"]})"),
        ruleJSON("r4", "", R"({"regex": "x", "prefix": ""})"),
        ruleJSON("r5", "", R"({"regex": "x", "prefix": ["ab", "a", "abc"]})"),
        ruleJSON("r6", "", R"({"regex": "x", "prefix": ["ét", "sk"]})"),
        ruleJSON("r7", "", R"({"regex": "x", "prefix": ["sé", "s😀", "sé1"]})"),
    }));
    // What a walk of prefixed() in order gives: each rule at its first
    // prefix that begins the value.
    const auto walked = [&](const Units& value) {
        std::vector<std::size_t> out;
        for (const auto& [prefix, rule] : t.prefixed()) {
            // The size test has to come first: std::equal gets no end for the value and would read
            // past it when the prefix is longer.
            const bool begins = value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
            // A rule is listed once, at its earliest hit. Since the list runs from long to short,
            // that hit is also the rule's longest matching prefix.
            if (begins && std::find(out.begin(), out.end(), rule) == out.end()) out.push_back(rule);
        }
        return out;
    };
    // The values probe the edges of an index keyed on leading units: the empty value, which only
    // the empty prefix of r4 begins, one-unit values, the end of the ASCII range, and lone
    // surrogates. "s" followed by 0xD83D holds just the first half of the emoji in r7's prefix, so
    // that prefix must not match.
    for (const char16_t* v : {u"sk_live_x1", u"sk_live_", u"sk_test_1", u"sk-1", u"sk", u"s", u"sq0z", u"sq", u"abcd",
                              u"ab", u"a", u"b", u"", u"été", u"é", u"Sk_live_x", u"sé1", u"sé", u"s\U0001F600x",
                              u"s\xD83D", u"\xDE00sk_", u"s\x7F", u"\x7Fsk"}) {
        const Units value(v);
        SCOPED_TRACE(value.toPlainString());
        EXPECT_EQ(t.prefixCandidates(value), walked(value));
        // Each rule comes with the length of its longest prefix that begins
        // the value.
        std::vector<std::size_t> rules;
        // The callback reports a length in UTF-16 units, not characters. Collecting the rules here
        // also checks that this route visits them in the same order, each once.
        t.forEachPrefixHit(value, [&](std::size_t rule, std::size_t units) {
            rules.push_back(rule);
            EXPECT_EQ(std::optional<std::size_t>(units), t.longestPrefixUnits(rule, value)) << "rule " << rule;
        });
        EXPECT_EQ(rules, walked(value));
    }
    // A fixed answer, so that the test does not rest on the walk alone: "sk_live_x" gives 3,
    // "sk_live_" gives 0, "sk" gives 6, "s" gives 1 and the empty prefix gives 4. The shorter
    // "sk_" of r0 and "s" of r3 add nothing, as both rules are already listed.
    EXPECT_EQ(t.prefixCandidates(u"sk_live_x1"), (std::vector<std::size_t>{3, 0, 6, 1, 4}));
}

TEST(RuleTable, LongestPrefixTakesTheFirstOfEquallyLongOnesAndEmptyBeginsEverything) {
    const RuleTable t = RuleTable::fromJSON(doc({
        ruleJSON("a", "", R"({"regex": "x", "prefix": ["x", "xy", "xz", "xy"]})"),
        ruleJSON("b", "", R"({"regex": "x", "prefix": [""]})"),
    }));
    EXPECT_EQ(t.longestPrefix(0, u"xyz"), Units(u"xy"));
    // An empty prefix that matches yields an empty Units, which is different from the nullopt of a
    // rule where nothing matches.
    EXPECT_EQ(t.longestPrefix(1, u"anything"), Units());
    EXPECT_EQ(t.prefixCandidates(u"q"), std::vector<std::size_t>{1});
}

TEST(RuleTable, DuplicateIdsKeepBothRulesAndTheLaterWins) {
    // The two rules sharing an id carry different vendors, so the lookup by id can be seen to pick
    // the later one. Positions are not merged: the id maps to index 2, while the rule at index 0
    // stays in the table and in ruleIds().
    const RuleTable t = RuleTable::fromJSON(
        doc({ruleJSON("same", R"("vendor": "First")"), ruleJSON("other"), ruleJSON("same", R"("vendor": "Second")")}));
    EXPECT_EQ(t.count(), 3u);
    EXPECT_EQ(t.byId().at("same"), 2u);
    ASSERT_NE(t.rule("same"), nullptr);
    EXPECT_EQ(t.rule("same")->vendor, "Second");
    EXPECT_EQ(t.rule("none"), nullptr);
    EXPECT_EQ(t.ruleIds(), (std::vector<std::string>{"same", "other", "same"}));
    EXPECT_EQ(t.vendors(), (std::vector<std::string>{"First", "V", "Second"}));
}

// "ÄRGER" has a letter outside ASCII, so lower-casing only A to Z would leave its first letter
// unchanged and fail here.
TEST(RuleTable, KeywordsAreLowerCasedWithFullCaseMapping) {
    const RuleTable t = RuleTable::fromJSON(doc({ruleJSON("a", R"("context": {"keywords": ["API", "Token", "ÄRGER"]})")}));
    EXPECT_EQ(t.keywords()[0], (std::vector<Units>{Units(u"api"), Units(u"token"), Units(u"ärger")}));
}

// Gives each test an empty temporary folder of its own and puts the environment variable back
// afterwards, so a changed value does not leak into later tests of the same process.
class ResourceLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/morvane-rules-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once a test calls setenv.
        if (const char* old = std::getenv("PACKAGE_RESOURCE_BUNDLE_PATH")) saved_ = old;
    }
    void TearDown() override {
        // A variable that was not set before is removed again; setting it to an empty string would
        // leave a different state.
        if (saved_)
            setenv("PACKAGE_RESOURCE_BUNDLE_PATH", saved_->c_str(), 1);
        else
            unsetenv("PACKAGE_RESOURCE_BUNDLE_PATH");
        std::filesystem::remove_all(root_);
    }
    // The parent folders are created first, since std::ofstream does not make them. The stream is
    // a temporary, so the file is flushed and closed by the end of the statement and can be read
    // right away.
    void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::filesystem::path root_;
    // Empty when the variable was not set, which is distinct from set to an empty string.
    std::optional<std::string> saved_;
};

TEST_F(ResourceLookup, TheEnvironmentFolderComesFirstResourcesBeforeTheBundleRoot) {
    const auto bundle = root_ / "MorvanePouch_PouchDetect.bundle";
    write(bundle / "rules.json", doc({ruleJSON("plain")}));
    // The variable names the folder that contains the bundle, not the bundle itself.
    setenv("PACKAGE_RESOURCE_BUNDLE_PATH", root_.c_str(), 1);
    EXPECT_EQ(RuleTable::resourceURL(), bundle / "rules.json");

    // The file at the bundle root is still there, so this shows precedence and not just a second
    // place to look. It also shows that resourceURL() searches again on each call, as the answer
    // changes within one process.
    write(bundle / "Resources" / "rules.json", doc({ruleJSON("from.resources")}));
    EXPECT_EQ(RuleTable::resourceURL(), bundle / "Resources" / "rules.json");
    EXPECT_EQ(RuleTable::bundled().ruleIds(), std::vector<std::string>{"from.resources"});
}

TEST_F(ResourceLookup, ABadResourceFailsTheWayTheLoaderDoes) {
    // The rules array is empty, so the schema number 7 is the only thing that can be refused. The
    // error must reach the caller of bundled() with its kind and number intact.
    write(root_ / "MorvanePouch_PouchDetect.bundle" / "rules.json", doc({}, "7"));
    setenv("PACKAGE_RESOURCE_BUNDLE_PATH", root_.c_str(), 1);
    try {
        (void)RuleTable::bundled();
        FAIL() << "loaded";
    } catch (const RuleTable::LoadError& e) {
        EXPECT_EQ(e.kind(), RuleTable::LoadError::Kind::badSchema);
        EXPECT_EQ(e.schema(), 7);
    }
    // A file that does not exist is reported as a filesystem error, not as a LoadError.
    EXPECT_THROW((void)RuleTable::load(root_ / "absent.json"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace morvane::detect
