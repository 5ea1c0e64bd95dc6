#include "detect/RuleRegex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

// A pattern's literal runs let a text without them skip the matcher; the
// answer must stay the matcher's own for every kind of syntax that makes a
// literal optional, repeated, escaped or written in another form.
TEST(RuleRegex, CoversWholeAgreesWithTheMatcherAcrossLiteralSyntax) {
    struct Case {
        std::u16string pattern;
        std::u16string text;
        bool want;
    };
    const std::vector<Case> cases{
        {u"^[a-f0-9]{4}NRAL$", u"abcdNRAL", true},
        {u"^[a-f0-9]{4}NRAL$", u"abcdNRAX", false},
        {u"^[A-Za-z0-9]{3}[0-9]Q~[A-Za-z0-9]{4}$", u"abc1Q~wxyz", true},
        {u"^[A-Za-z0-9]{3}[0-9]Q~[A-Za-z0-9]{4}$", u"abc1Qxwxyz", false},
        {u"^sk_(?:live|test)_[0-9a-z]{4}$", u"sk_live_abcd", true},
        {u"^sk_(?:live|test)_[0-9a-z]{4}$", u"sk-live_abcd", false},
        {u"^ab?c$", u"ac", true},                 // a quantified unit is optional
        {u"^ab*c$", u"ac", true},
        {u"^ab{0}c$", u"ac", true},
        {u"^ab{0,2}?c$", u"ac", true},
        {u"^foo|bar$", u"bar", true},             // a top-level alternative
        {u"^(?:ab)+c$", u"ababc", true},
        {u"^(?:a|b)c$", u"bc", true},
        {u"^\\u0041B$", u"AB", true},             // escapes that spell a unit
        {u"^\\x41B$", u"AB", true},
        {u"^\\x{41}B$", u"AB", true},
        {u"^(a)\\1$", u"aa", true},
        {u"^\\p{L}{2}x$", u"abx", true},
        {u"^x\\.com$", u"x.com", true},
        {u"^x\\.com$", u"xycom", false},
        {u"^a\\d{2}b$", u"a12b", true},
        {u"^(?i)abc$", u"ABC", true},             // inline flags
        {u"^\\Qa.b\\E$", u"a.b", true},           // quoting
        {u"^\\Qa.b\\E$", u"axb", false},
        {u"^[]a]b$", u"]b", true},                // sets holding "]" and nested sets
        {u"^[^]a]b$", u"xb", true},
        {u"^[[a-z]&&[^q]]z$", u"az", true},
        {u"^(?=.*Q~).{6}$", u"abQ~cd", true},     // a lookahead is skipped as a group
        {u"^(?<name>ab)c$", u"abc", true},
        {u"^a c$", u"a c", true},
        {u"^abc$", u"abc\n", false},              // a match must span the value
    };
    for (const Case& c : cases) {
        std::string shown;  // the patterns are ASCII
        for (char16_t u : c.pattern) shown += static_cast<char>(u);
        const auto regex = RuleRegex::compile(c.pattern);
        ASSERT_TRUE(regex.has_value()) << shown;
        EXPECT_EQ(regex->coversWhole(c.text), c.want) << shown;
    }
}

}  // namespace
}  // namespace morvane::detect
