// The built-in matcher for simple anchored patterns must give the regular-
// expression engine's own answer to "does the first match span the whole
// text", for every pattern it accepts: checked on a table of tricky
// patterns and texts, and on every shipped rule's example and near miss
// and many variations of them. Patterns outside its subset are declined and
// stay with the engine.

#include "detect/AnchoredPattern.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "detect/DetectJSON.h"
#include "detect/RuleRegex.h"
#include "detect/RuleTable.h"

namespace morvane::detect {
namespace {

std::string shown(std::u16string_view pattern) {
    std::string out;  // the patterns are ASCII
    for (char16_t u : pattern) out += u < 0x80 ? static_cast<char>(u) : '?';
    return out;
}

// The engine's answer, by its first match.
bool engineCoversWhole(const RuleRegex& regex, std::u16string_view text) {
    const auto span = regex.firstMatch(text);
    return span && span->start == 0 && span->length == text.size();
}

// A rule's pattern as the table compiles it: a final "$" anchors at the very end.
std::u16string tablePattern(const std::string& regex) {
    const Units units = Units::fromString(regex);
    std::u16string p(units.begin(), units.end());
    if (!p.empty() && p.back() == u'$' && !(p.size() >= 2 && p[p.size() - 2] == u'\\')) {
        p.pop_back();
        p += u"\\z";
    }
    return p;
}

TEST(AnchoredPattern, AgreesWithTheEngineOnTrickyPatternsAndTexts) {
    struct Case {
        std::u16string pattern;
        std::u16string text;
        bool want;
    };
    const std::vector<Case> cases{
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_live_abcd", true},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_test_abcdef", true},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_test_abcdefg", false},  // one over the count
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_test_abc", false},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_lest_abcd", false},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_live_abcd\n", false},  // "\z" takes no line feed
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_live_ab\u00e9d", false},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_live_ab\U0001F600", false},  // a surrogate pair
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"", false},
        // Overlapping sets with ranges of counts: only some splits fit.
        {u"^[A-Za-z0-9_-]{3,5}\\.[A-Za-z0-9_-]{2}\\.[A-Za-z0-9_-]{2,3}\\z", u"ab-de.fg.hij", true},
        {u"^[A-Za-z0-9_-]{3,5}\\.[A-Za-z0-9_-]{2}\\.[A-Za-z0-9_-]{2,3}\\z", u"ab.de.fg.hi", false},
        {u"^[a-f0-9]{4}-us[0-9]{1,2}\\z", u"abcd-us12", true},
        {u"^[a-f0-9]{4}-us[0-9]{1,2}\\z", u"abcd-us123", false},
        {u"^[A-Za-z0-9]{3}[0-9]Q~[A-Za-z0-9_~.-]{2,3}\\z", u"ab11Q~~.", true},  // the first set takes a digit
        {u"^sk-ant-api03-[A-Za-z0-9_-]{4}AA\\z", u"sk-ant-api03-AAAAAA", true},  // the set could take the last AA
        {u"^sk-ant-api03-[A-Za-z0-9_-]{4}AA\\z", u"sk-ant-api03-AAAAA", false},
        {u"^[A-Za-z0-9+/]{2,8}={0,2}_[a-z]{2}\\z", u"ab+/==_xy", true},
        {u"^[A-Za-z0-9+/]{2,8}={0,2}_[a-z]{2}\\z", u"ab+/===_xy", false},
        // Optional groups, group alternatives of different lengths, nesting.
        {u"^glcbt-(?:[0-9a-fA-F]{1,5}_)?[A-Za-z0-9_-]{3,6}\\z", u"glcbt-abc_def", true},  // both readings fit
        {u"^glcbt-(?:[0-9a-fA-F]{1,5}_)?[A-Za-z0-9_-]{3,6}\\z", u"glcbt-abcdef_x", false},
        {u"^dapi[a-f0-9]{4}(?:-[0-9]{1,2})?\\z", u"dapiabcd-12", true},
        {u"^dapi[a-f0-9]{4}(?:-[0-9]{1,2})?\\z", u"dapiabcd-", false},
        {u"^(?:ab|a)(?:bc|c)\\z", u"abc", true},
        {u"^(?:a(?:x|yz)|b)+?c\\z", u"ac", false},  // declined below; here only to see that it parses not
        {u"^(?:ab){2,3}c\\z", u"ababc", true},
        {u"^(?:ab){2,3}c\\z", u"abababababc", false},
        {u"^(?:ab){2,3}c\\z", u"abc", false},
        {u"^(?:)x\\z", u"x", true},
        {u"^(?:a|)x\\z", u"x", true},
        {u"^a*\\z", u"", true},
        {u"^a+b?\\z", u"aaab", true},
        {u"^a{0}b\\z", u"b", true},
        {u"^a{2,}\\z", u"a", false},
        {u"^a{2,}\\z", u"aaaaaaa", true},
        // Too many ways through to spell out: the groups are walked as a tree.
        {u"^(?:a|b|c)(?:d|e|f)(?:g|h|i)[a-z]{1,3}\\z", u"beiab", true},
        {u"^(?:a|b|c)(?:d|e|f)(?:g|h|i)[a-z]{1,3}\\z", u"bexab", false},
        {u"^(?:a|b|c)(?:d|e|f)(?:g|h|i)[a-z]{1,3}\\z", u"beiabcd", false},
        {u"^(?:[a-c]|x)(?:[a-c]{1,2}|y)(?:[b-d]{0,2}|z)(?:q|r)?d\\z", u"abbd", true},
        {u"^(?:[a-c]|x)(?:[a-c]{1,2}|y)(?:[b-d]{0,2}|z)(?:q|r)?d\\z", u"xyzqd", true},
        {u"^(?:[a-c]|x)(?:[a-c]{1,2}|y)(?:[b-d]{0,2}|z)(?:q|r)?d\\z", u"xyzqdd", false},
        {u"^(?:a|b|c)(?:d|e|f)(?:g|h|i)(?:xy){0,3}[a-z]{70,80}\\z", u"adg" + std::u16string(75, u'x'), true},
        {u"^(?:a|b|c)(?:d|e|f)(?:g|h|i)(?:xy){0,3}[a-z]{70,80}\\z", u"adg" + std::u16string(90, u'x'), false},
        {u"^[a-z]{1,40}[a-f]{30,40}x\\z", std::u16string(50, u'a') + u"x", true},  // flags past 64 units
        {u"^[a-z]{1,40}[a-f]{30,40}x\\z", std::u16string(81, u'a') + u"x", false},
        // Literal punctuation, escaped or plain, inside and outside sets.
        {u"^access_token\\$(?:production|sandbox)\\$[0-9a-z]{2}\\z", u"access_token$sandbox$a1", true},
        {u"^FlyV1 fm[12][ar]?_[A-Za-z0-9+/=,_-]{2,4}\\z", u"FlyV1 fm1a_+/=,", true},
        {u"^FlyV1 fm[12][ar]?_[A-Za-z0-9+/=,_-]{2,4}\\z", u"FlyV1 fm1_x", false},
        {u"^[-a]{2}\\z", u"-a", true},
        {u"^[a-]{2}\\z", u"a-", true},
        {u"^[\\]\\-]{2}\\z", u"]-", true},
        {u"^[+-/]\\z", u",", true},  // a range between punctuation
        {u"^x\\.y\\z", u"x.y", true},
        {u"^x\\.y\\z", u"xzy", false},
        {u"^a\\\\\\z", u"a\\", true},  // an escaped backslash before the anchor
        {u"^#a'b\"c\\z", u"#a'b\"c", true},
        // A literal run at the front, read as a run: texts that end inside
        // it, stop right after it or differ in it by a unit outside ASCII.
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_li", false},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_live_", false},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk_l\u00efve_abcd", false},
        {u"^sk_(?:live|test)_[0-9A-Za-z]{4,6}\\z", u"sk\xD800live_abcd", false},  // a lone surrogate
        {u"^abc\\z", u"abc", true},
        {u"^abc\\z", u"ab", false},
        {u"^abc\\z", u"abcd", false},
        {u"^ab?c\\z", u"ac", true},  // the run ends before a counted unit
        {u"^ab?c\\z", u"abbc", false},
        {u"^a[b]c[de]\\z", u"abce", true},  // a set of one unit is a literal
        {u"^a[b]c[de]\\z", u"abcf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.pattern));
        const auto regex = RuleRegex::compile(c.pattern);
        ASSERT_TRUE(regex.has_value());
        const auto anchored = AnchoredPattern::parse(c.pattern);
        if (c.pattern.find(u"+?") != std::u16string::npos) {
            EXPECT_FALSE(anchored);
            continue;
        }
        ASSERT_TRUE(anchored.has_value());
        EXPECT_EQ(engineCoversWhole(*regex, c.text), c.want);
        EXPECT_EQ(anchored->matchesWhole(c.text), c.want);
        EXPECT_EQ(regex->coversWhole(c.text), c.want);
    }
}

TEST(AnchoredPattern, DeclinesWhatItDoesNotReproduceUnitForUnit) {
    for (const char16_t* pattern : {
             u"ab\\z",                      // not anchored at the start
             u"^ab$",                       // "$" also accepts a final line feed
             u"^ab",                        // not anchored at the end
             u"^ab\\\\z",                   // an escaped backslash, then "z"
             u"^(?:AKIA)(?![A-Z]{4}EXAMPLE\\z)[A-Z]{16}\\z",  // a lookahead
             u"^(?i:abc)\\z", u"(?s)^a.*\\z",  // inline flags
             u"^a.b\\z",                    // "." has no line terminators
             u"^\\d{4}\\z", u"^\\w+\\z", u"^\\s\\z", u"^\\x41\\z", u"^\\u0041\\z", u"^\\p{L}\\z",
             u"^[^a]\\z", u"^[[a-z]&&[^q]]\\z", u"^[]a]\\z", u"^[a-z-9]\\z", u"^[a b]\\z", u"^[:alpha:]\\z",
             u"^(a)\\1\\z",                 // a capturing group and a back reference
             u"^a+?\\z", u"^a*+\\z", u"^a{2}?\\z",  // lazy and possessive counts
             u"^(?:a+)+\\z",                // a repeated group of varying length
             u"^(?:ab|a){2}\\z",
             u"^(?:a){17}\\z",
             u"^a{3,2}\\z", u"^a{,2}\\z", u"^a|\\z", u"^a|b\\z", u"^a)\\z", u"^(?:a\\z",
         }) {
        EXPECT_FALSE(AnchoredPattern::parse(pattern)) << shown(pattern);
    }
}

// Every variation of a text that a rule's matching could turn on: each unit
// dropped, doubled or replaced by a unit from a small alphabet of likely
// neighbours, the text cut short or run on.
std::vector<std::u16string> variations(const std::u16string& text) {
    static constexpr std::u16string_view kUnits = u"a0_-.=/\n\u00e9";
    std::vector<std::u16string> out{text, text + text, text.substr(0, text.size() / 2)};
    for (char16_t u : kUnits) {
        out.push_back(text + u);
        out.push_back(std::u16string(1, u) + text);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::u16string dropped = text;
        dropped.erase(i, 1);
        out.push_back(std::move(dropped));
        std::u16string doubled = text;
        doubled.insert(i, 1, text[i]);
        out.push_back(std::move(doubled));
        for (char16_t u : kUnits) {
            if (u == text[i]) continue;
            std::u16string replaced = text;
            replaced[i] = u;
            out.push_back(std::move(replaced));
        }
    }
    return out;
}

TEST(AnchoredPattern, AgreesWithTheEngineOnEveryShippedRuleAndItsVariations) {
    const RuleTable table = RuleTable::load(std::string(MORVANE_SOURCE_DIR) + "/detect/Resources/rules.json");
    const auto fixture = Units::fromUTF8(
        [] {
            std::FILE* f = std::fopen((std::string(MORVANE_SOURCE_DIR) + "/tests/detect/fixtures/shipped-rules.json").c_str(), "rb");
            std::string s;
            if (!f) return s;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
            std::fclose(f);
            return s;
        }());
    ASSERT_TRUE(fixture);
    // The examples and near misses of each rule, as plain texts.
    std::vector<std::pair<std::string, std::u16string>> texts;
    {
        const auto json = JSONValue::parse(*fixture);
        ASSERT_TRUE(json && json->isArray());
        for (const JSONValue& item : *json->array()) {
            const std::string id = item["id"]->string()->toPlainString();
            for (const char* field : {"example", "nearMiss"}) {
                const Units& u = *item[field]->string();
                texts.emplace_back(id, std::u16string(u.begin(), u.end()));
            }
        }
    }

    std::size_t parsed = 0;
    std::size_t compared = 0;
    for (std::size_t r = 0; r < table.count(); ++r) {
        const Rule& rule = table.rules()[r];
        const std::u16string pattern = tablePattern(rule.match.regex);
        const auto anchored = AnchoredPattern::parse(pattern);
        // Every anchored rule without lookarounds, flags or classes is answered without the engine.
        const bool plain = pattern.starts_with(u"^") && pattern.find(u"(?!") == std::u16string::npos &&
                           pattern.find(u"(?i") == std::u16string::npos && pattern.find(u"\\s") == std::u16string::npos &&
                           pattern.find(u"(?s)") == std::u16string::npos;
        EXPECT_EQ(anchored.has_value(), plain) << rule.id;
        if (!anchored) continue;
        ++parsed;
        const RuleRegex& regex = table.regexes()[r];
        for (const auto& [id, text] : texts) {
            if (id != rule.id) continue;
            for (const std::u16string& v : variations(text)) {
                ++compared;
                const bool engine = engineCoversWhole(regex, v);
                if (anchored->matchesWhole(v) != engine || regex.coversWhole(v) != engine) {
                    ADD_FAILURE() << rule.id << ": a variation of " << v.size() << " units, engine says " << engine;
                }
            }
        }
    }
    EXPECT_GT(parsed, 120u);
    EXPECT_GT(compared, 10'000u);
}

}  // namespace
}  // namespace morvane::detect
