/*
 * Pins how raw text is cleaned before it is matched, and how each change is recorded. Running the
 * normaliser yields the text and an ordered list of steps, and both are compared, so a change that
 * goes unreported fails as much as a wrong text. Further tests call the zero-width, quote and
 * scheme stages directly for their edge cases. The last covers repairs, which are returned as
 * separate candidate texts, each with the one step that led to it.
 */
#include "detect/Normaliser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

using Steps = std::vector<NormalizeStep>;

// Builds an expected step. Only the zero-width, line-ending and joining steps carry a count in
// these tests; the others leave it unset, which is not the same as a count of 0.
NormalizeStep st(NormalizeOp op, std::optional<long> count = std::nullopt) {
    return NormalizeStep{op, std::nullopt, count};
}

constexpr char16_t ZWSP = 0x200B;
constexpr char16_t BOM = 0xFEFF;

TEST(Normaliser, OpRawValues) {
    // The raw text matches the enumerator's name except for exportLine, whose text "export" is a
    // C++ keyword and could not be an enumerator.
    const std::vector<std::pair<NormalizeOp, std::string_view>> all{
        {NormalizeOp::bom, "bom"},         {NormalizeOp::zeroWidth, "zeroWidth"},
        {NormalizeOp::crlf, "crlf"},       {NormalizeOp::trim, "trim"},
        {NormalizeOp::quotes, "quotes"},   {NormalizeOp::bearer, "bearer"},
        {NormalizeOp::exportLine, "export"}, {NormalizeOp::assignment, "assignment"},
        {NormalizeOp::label, "label"},     {NormalizeOp::joined, "joined"},
    };
    for (const auto& [op, raw] : all) {
        EXPECT_EQ(rawValue(op), raw);
        EXPECT_EQ(normalizeOpFromRaw(raw), op);
    }
    // The lookup is case-sensitive.
    EXPECT_FALSE(normalizeOpFromRaw("Export").has_value());
}

TEST(Normaliser, RunExamples) {
    struct Case {
        const char* what;
        Units in;
        Units want;
        Steps steps;
    };
    // The order of the expected steps is part of each case. The bom step takes a single mark, so a
    // second one falls to the zero-width step with count 1. CR LF counts as one change, and a lone
    // CR as another. Blanks inside the quotes go as part of the quotes step: "  ' tok '  " lists
    // trim once, though blanks are cut twice. Quotes come off before the scheme, so a quoted
    // "Bearer abc" loses both. A scheme needs a space right after it and exactly one word as its
    // value; otherwise the text stays as it is.
    const std::vector<Case> cases{
        {"plain value untouched", u"ghp_abc", u"ghp_abc", {}},
        {"two BOMs: bom then zeroWidth", {BOM, BOM, u'x'}, u"x", {st(NormalizeOp::bom), st(NormalizeOp::zeroWidth, 1)}},
        {"CR LF and lone CR", u"A\r\nB\rC", u"A\nB\nC", {st(NormalizeOp::crlf, 2)}},
        {"multi-line is not unquoted", u"\"A\r\nB\"", u"\"A\nB\"", {st(NormalizeOp::crlf, 1)}},
        {"zero-width around a token goes, inside stays",
         {ZWSP, u't', u'o', ZWSP, u'k', ZWSP},
         {u't', u'o', ZWSP, u'k'},
         {st(NormalizeOp::zeroWidth, 2)}},
        {"trim then quotes, inner trimmed again", u"  ' tok '  ", u"tok", {st(NormalizeOp::trim), st(NormalizeOp::quotes)}},
        {"inner double quote: not unquoted", u"\"a\"b\"", u"\"a\"b\"", {}},
        {"curly quotes", u"\u201Cabc\u201D", u"abc", {st(NormalizeOp::quotes)}},
        {"guillemets", u"\u00ABabc\u00BB", u"abc", {st(NormalizeOp::quotes)}},
        {"backticks", u"`abc`", u"abc", {st(NormalizeOp::quotes)}},
        {"only two quotes gives empty", u"''", u"", {st(NormalizeOp::quotes)}},
        {"header with scheme", u"Authorization: Bearer abc.def", u"abc.def", {st(NormalizeOp::bearer)}},
        {"header without scheme left", u"Authorization: abc.def", u"Authorization: abc.def", {}},
        {"scheme with two words left", u"Bearer abc def", u"Bearer abc def", {}},
        {"scheme, space, tab", u"token \tabc", u"abc", {st(NormalizeOp::bearer)}},
        {"scheme then tab only", u"token\tabc", u"token\tabc", {}},
        {"bot scheme, any case", u"BOT xyz", u"xyz", {st(NormalizeOp::bearer)}},
        {"quoted header", u"\"Bearer abc\"", u"abc", {st(NormalizeOp::quotes), st(NormalizeOp::bearer)}},
        {"trim counts NBSP", {0xA0, u'x', 0x3000}, u"x", {st(NormalizeOp::trim)}},
        {"empty", u"", u"", {}},
        // Texts longer than the blocks the scans read at once.
        {"CR deep in a long text", Units(std::u16string(40, u'a') + u"\r\n" + std::u16string(30, u'b')),
         Units(std::u16string(40, u'a') + u"\n" + std::u16string(30, u'b')), {st(NormalizeOp::crlf, 1)}},
        {"zero-width at a boundary deep in a long text",
         Units(std::u16string(40, u'a') + u" \u200B" + std::u16string(30, u'b')),
         Units(std::u16string(40, u'a') + u" " + std::u16string(30, u'b')), {st(NormalizeOp::zeroWidth, 1)}},
        {"Latin-1 letter kept, soft hyphen at the end removed", Units(std::u16string(40, u'a') + u"\u00E9\u00AD"),
         Units(std::u16string(40, u'a') + u"\u00E9"), {st(NormalizeOp::zeroWidth, 1)}},
        {"long text trimmed", Units(u" \t" + std::u16string(50, u'x') + u" \n"), Units(std::u16string(50, u'x')),
         {st(NormalizeOp::trim)}},
        {"BOM, then a long line with a line feed at the end", Units(u"\uFEFF" + std::u16string(40, u'y') + u"\n"),
         Units(std::u16string(40, u'y')), {st(NormalizeOp::bom), st(NormalizeOp::trim)}},
        {"only blanks", u" \n\t ", u"", {st(NormalizeOp::trim)}},
    };
    for (const auto& c : cases) {
        const auto r = Normalize::run(c.in);
        EXPECT_EQ(r.text, c.want) << c.what;
        // An empty list is a check too: text that comes back unchanged must report no step.
        EXPECT_EQ(r.steps, c.steps) << c.what;
    }
}

TEST(Normaliser, StripZeroWidthAtBoundaries) {
    struct Case {
        Units in;
        Units want;
        long removed;
    };
    // A run of zero-width units is judged as a whole, by what stands at its two ends. After the
    // tab, 0x2060 touches only 0xAD and b, yet it goes because the run's other end meets the tab.
    // Between two letters the run stays, since such units can be a real part of a word. The start
    // and end of the text count as boundaries.
    const std::vector<Case> cases{
        {{u'a', 0x200C, u'b'}, {u'a', 0x200C, u'b'}, 0},                  // inside a word
        {{u'a', ZWSP, 0x200D, u'b'}, {u'a', ZWSP, 0x200D, u'b'}, 0},      // a run inside a word
        {{u'a', ZWSP, u' ', u'b'}, {u'a', u' ', u'b'}, 1},                // next to a space
        {{u'a', u'\t', 0xAD, 0x2060, u'b'}, {u'a', u'\t', u'b'}, 2},      // run after a tab
        {{ZWSP, ZWSP}, u"", 2},                                           // nothing else at all
        {{0xFEFF, u'x', 0xFEFF}, u"x", 2},
        {{u'x', 0xA0, ZWSP, u'y'}, {u'x', 0xA0, ZWSP, u'y'}, 0},          // NBSP is not a boundary here
    };
    for (const auto& c : cases) {
        auto [out, removed] = Normalize::stripZeroWidth(c.in);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(removed, c.removed);
    }
}

TEST(Normaliser, UnquoteAndStripScheme) {
    // One mark cannot be both the opening and the closing quote.
    EXPECT_FALSE(Normalize::unquote(u"\"").has_value());
    EXPECT_FALSE(Normalize::unquote(u"'abc\"").has_value());
    EXPECT_EQ(Normalize::unquote(u"'a\"b'"), Units(u"a\"b"));
    // The first pair that encloses wins; one that does not fit gives way.
    EXPECT_EQ(Normalize::unquote(u"\"'a'\""), Units(u"'a'"));
    // The closing mark may not also occur inside, so the apostrophe blocks straight single quotes.
    // The curly pair below closes with a different character, so the same text is unquoted there.
    EXPECT_FALSE(Normalize::unquote(u"'it's'").has_value());
    EXPECT_EQ(Normalize::unquote(u"\u2018it's\u2019"), Units(u"it's"));
    EXPECT_FALSE(Normalize::unquote(u"\u201Ca\u201Db\u201D").has_value());

    // The header name matches in any case, and the blank after the colon is optional.
    EXPECT_EQ(Normalize::stripScheme(u"authorization:Bearer x"), Units(u"x"));
    EXPECT_EQ(Normalize::stripScheme(u"AUTHORIZATION:\t token  y "), Units(u"y"));
    EXPECT_FALSE(Normalize::stripScheme(u"Authorization:").has_value());
    // A scheme with no value after it gives none, not an empty text.
    EXPECT_FALSE(Normalize::stripScheme(u"Bearer ").has_value());
    EXPECT_FALSE(Normalize::stripScheme(u"Bearerx abc").has_value());
    // "Basic" is not among the schemes that are stripped.
    EXPECT_FALSE(Normalize::stripScheme(u"Basic abc").has_value());
}

TEST(Normaliser, Repairs) {
    // 19 units with three spaces: joined to 16.
    {
        // Joining is offered only if at least 16 units remain: 19 less 3 spaces is exactly 16,
        // while the 18 units of the next text would leave 15.
        auto r = Normalize::repairs(u"abcd efgh ijkl mnop");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].text, Units(u"abcdefghijklmnop"));
        EXPECT_EQ(r[0].step, st(NormalizeOp::joined, 3));
    }
    // Would shrink to 15 units: no repair.
    EXPECT_TRUE(Normalize::repairs(u"abcd efgh ijkl mno").empty());
    // Nothing to repair.
    EXPECT_TRUE(Normalize::repairs(u"abcdefghijklmnopqrstuvwxyz").empty());
    // Zero-width removed anywhere, then blanks removed from that text.
    {
        // The 21 units lose two zero-width units in the first repair, leaving 19. The second
        // starts from that result and drops the space and the line feed, leaving 17. Its count is
        // 2 and not 4, because it covers only its own removals.
        const Units in{u'a', ZWSP, u'b', u' ', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k',
                       u'l', u'm', u'n', u'o', u'p', u'\n', u'q', 0x2060};
        auto r = Normalize::repairs(in);
        // Stops the test here on a wrong size, since the lines below index into the list.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].step, st(NormalizeOp::zeroWidth, 2));
        EXPECT_EQ(r[0].text, Units(u"ab cdefghijklmnop\nq"));
        EXPECT_EQ(r[1].step, st(NormalizeOp::joined, 2));
        EXPECT_EQ(r[1].text, Units(u"abcdefghijklmnopq"));
    }
    // One blank or one zero-width unit anywhere in a longer value is found.
    for (std::size_t at : {0u, 7u, 8u, 20u, 33u}) {
        // The positions cover the first and last unit and both sides of the eighth. Repairs do not
        // trim first, so a blank at either end counts as one to join. A vertical tab is a blank
        // too.
        std::u16string blank(34, u'x');
        blank[at] = u'\v';
        auto joined = Normalize::repairs(Units(blank));
        ASSERT_EQ(joined.size(), 1u) << at;
        EXPECT_EQ(joined[0].text, Units(std::u16string(33, u'x'))) << at;
        EXPECT_EQ(joined[0].step, st(NormalizeOp::joined, 1)) << at;
        std::u16string hidden(34, u'x');
        // A soft hyphen between two letters is removed here, although the boundary-only stripping
        // in the normal run would keep it.
        hidden[at] = 0x00AD;
        auto stripped = Normalize::repairs(Units(hidden));
        ASSERT_EQ(stripped.size(), 1u) << at;
        EXPECT_EQ(stripped[0].step, st(NormalizeOp::zeroWidth, 1)) << at;
    }
    // Only zero-width: one repair, even for a short value.
    {
        // The minimum of 16 units holds only for joining. There is no blank in this text, so no
        // second repair follows.
        auto r = Normalize::repairs({u'a', ZWSP, u'b'});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].text, Units(u"ab"));
        EXPECT_EQ(r[0].step, st(NormalizeOp::zeroWidth, 1));
    }
}

}  // namespace
}  // namespace morvane::detect
