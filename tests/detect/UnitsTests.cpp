#include "detect/Units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace morvane::detect {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(Units, WhiteSpaceSet) {
    const std::vector<char16_t> white{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005,
                                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
    for (char16_t u : white) EXPECT_TRUE(Units::isWhiteSpace(u)) << std::hex << int(u);
    const std::vector<char16_t> notWhite{0x08, 0x0E, 0x1F, 0x85, 0x200B, 0x180E, u'a', 0x2060, 0x1FFF, 0x200C};
    for (char16_t u : notWhite) EXPECT_FALSE(Units::isWhiteSpace(u)) << std::hex << int(u);
}

TEST(Units, Trimming) {
    EXPECT_TRUE(Units({0xA0, 0x3000, 0xFEFF}).trimmed().empty());
    // U+0085 is not white space, so it stays.
    EXPECT_EQ(Units({u'a', 0x85, u' '}).trimmed(), Units({u'a', 0x85}));
    EXPECT_EQ(Units(u"  a b \t").trimmingLeading(), Units(u"a b \t"));
    EXPECT_EQ(Units(u"  a b \t").trimmingTrailing(), Units(u"  a b"));
    EXPECT_EQ(Units(u"\n x \r\n").trimmed(), Units(u"x"));
    EXPECT_EQ(Units(u"").trimmed(), Units(u""));
}

TEST(Units, Slice) {
    const Units ten(u"0123456789");
    struct Case {
        std::ptrdiff_t from, to;
        const char16_t* want;
    };
    const Case cases[] = {
        {2, -6, u"23"},     {2, -11, u""},     {0, Units::npos, u"0123456789"}, {-3, Units::npos, u"789"},
        {-20, 2, u"01"},    {5, 100, u"56789"}, {7, 3, u""},                    {4, 4, u""},
        {-11, -10, u""},    {-10, -9, u"0"},    {12, Units::npos, u""},         {0, 0, u""},
    };
    for (const auto& c : cases) EXPECT_EQ(ten.slice(c.from, c.to), Units(c.want)) << c.from << ".." << c.to;
}

TEST(Units, Split) {
    using V = std::vector<Units>;
    EXPECT_EQ(Units(u"A\n\nB").split(u"\n"), (V{u"A", u"", u"B"}));
    EXPECT_EQ(Units(u"A\n").split(u"\n"), (V{u"A", u""}));
    EXPECT_EQ(Units(u"AB").split(u"\n"), (V{u"AB"}));
    EXPECT_EQ(Units(u"").split(u"\n"), (V{u""}));
    EXPECT_EQ(Units(u"a::b::").split(u"::"), (V{u"a", u"b", u""}));
    EXPECT_EQ(Units(u":::").split(u"::"), (V{u"", u":"}));
}

TEST(Units, IndexAndContains) {
    const Units hay(u"abcabc");
    EXPECT_EQ(hay.index(u"bc"), 1);
    EXPECT_EQ(hay.index(u"bc", 2), 4);
    EXPECT_EQ(hay.index(u"bc", 5), -1);
    EXPECT_EQ(hay.index(u"bc", -7), 1);        // start clamped to 0
    EXPECT_EQ(hay.index(u"", 3), 3);
    EXPECT_EQ(hay.index(u"", 99), 6);          // empty needle: clamped start
    EXPECT_EQ(hay.index(u"", -2), 0);
    EXPECT_EQ(hay.index(u"abcabcd"), -1);      // longer than the haystack
    EXPECT_EQ(Units(u"").index(u"a"), -1);
    EXPECT_TRUE(hay.contains(u"cab"));
    EXPECT_FALSE(hay.contains(u"cc"));
    EXPECT_TRUE(hay.hasPrefix(u"abc"));
    EXPECT_TRUE(hay.hasPrefix(u""));
    EXPECT_FALSE(hay.hasPrefix(u"abcabcabc"));
    EXPECT_TRUE(hay.hasSuffix(u"cabc"));
    EXPECT_FALSE(hay.hasSuffix(u"ab"));
    // Case-sensitive, unit by unit.
    EXPECT_EQ(hay.index(u"ABC"), -1);

    // Long texts are searched several units at a time: every position, the
    // very end, a first unit without the rest, a needle cut off by the end,
    // and units that differ only in their high byte.
    for (std::size_t at = 0; at < 40; ++at) {
        std::u16string text(40, u'.');
        text[at] = u'\u4E2D';
        if (at + 1 < text.size()) text[at + 1] = u'x';
        const Units t(text);
        EXPECT_TRUE(t.contains(u'\u4E2D')) << at;
        EXPECT_FALSE(t.contains(u'\u4E2E')) << at;
        EXPECT_FALSE(t.contains(u'\u002D')) << at;  // low byte of U+4E2D
        EXPECT_EQ(t.index(Units(u"\u4E2Dx")), at + 1 < text.size() ? static_cast<std::ptrdiff_t>(at) : -1) << at;
        EXPECT_EQ(t.index(Units(u"\u4E2Dy")), -1) << at;
        EXPECT_EQ(t.index(Units(u"\u4E2D"), static_cast<std::ptrdiff_t>(at) + 1), -1) << at;
        // A pair of units leading a longer needle, found where only the pair
        // or only its first unit would also fit.
        EXPECT_EQ(t.index(Units(u".\u4E2Dx")), at >= 1 && at + 1 < text.size() ? static_cast<std::ptrdiff_t>(at) - 1 : -1)
            << at;
        EXPECT_EQ(t.index(Units(u"x..")), at + 3 < text.size() ? static_cast<std::ptrdiff_t>(at) + 1 : -1) << at;
        EXPECT_EQ(t.index(Units(u"..x")), -1) << at;  // "x" follows the only non-"." unit
    }
}

TEST(Units, IndexAgreesWithAPlainSearch) {
    // Texts of two letters, so that a needle's first and last units are in
    // place at many spots where the rest is not; needles longer than the
    // eight places tried at once, every start, and matches up to the end.
    const auto text = [](std::size_t n, std::uint32_t bits) {
        std::u16string t(n, u'a');
        for (std::size_t i = 0; i < n; ++i)
            if ((bits >> (i % 13)) & 1u) t[i] = u'b';
        return t;
    };
    const std::vector<std::u16string> needles = {u"a", u"ab", u"bb", u"aba", u"abba", u"babab", u"aaaaaaaab",
                                                 u"abababababab", u"bbbbbbbbbbbbbbbbbb"};
    for (std::size_t n : {0u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 40u, 77u}) {
        for (std::uint32_t bits : {0x0u, 0x1u, 0x555u, 0xAAAu, 0x1FFFu, 0x13Bu}) {
            const std::u16string hay = text(n, bits);
            const Units t(hay);
            for (const std::u16string& needle : needles) {
                for (std::size_t from = 0; from <= n; ++from) {
                    const std::size_t plain = std::u16string_view(hay).find(needle, from);
                    const std::ptrdiff_t want = plain == std::u16string_view::npos ? -1 : static_cast<std::ptrdiff_t>(plain);
                    ASSERT_EQ(t.index(needle, static_cast<std::ptrdiff_t>(from)), want)
                        << "n " << n << " bits " << bits << " needle " << needle.size() << " from " << from;
                }
            }
        }
    }
}

TEST(Units, ScansOverBounds) {
    // Every length around the eight-unit blocks, every start and every place
    // of the one unit sought (or above the limit): a unit before the start
    // is never reported, and the end of the range is the answer for none.
    for (std::size_t n = 0; n <= 26; ++n) {
        for (std::size_t at = 0; at <= n; ++at) {  // at == n: not there
            std::u16string text(n, u'.');
            if (at < n) text[at] = u'\u00E9';
            const char16_t* const b = text.data();
            const char16_t* const e = b + n;
            for (std::size_t from = 0; from <= n; ++from) {
                const char16_t* const want = at >= from && at < n ? b + at : e;
                EXPECT_EQ(Units::find(b + from, e, u'\u00E9'), want) << n << " " << at << " " << from;
                EXPECT_EQ(Units::find(b + from, e, u'\u01E9'), e) << n << " " << at << " " << from;
                EXPECT_EQ(Units::anyAbove(b + from, e, 0xAC), want != e) << n << " " << at << " " << from;
                EXPECT_FALSE(Units::anyAbove(b + from, e, 0xE9)) << n << " " << at << " " << from;
            }
        }
    }
}

TEST(Units, CaseAndWords) {
    EXPECT_EQ(Units(u"Bearer ÀZ").lowercasedASCII(), Units(u"bearer Àz"));
    EXPECT_EQ(Units(u"aÿz").uppercasedASCII(), Units(u"AÿZ"));
    using V = std::vector<Units>;
    EXPECT_EQ(Units(u" A  B").words(), (V{u"", u"A", u"B"}));
    EXPECT_EQ(Units(u"A\t\u3000B ").words(), (V{u"A", u"B", u""}));
    EXPECT_EQ(Units(u"").words(), (V{u""}));
    EXPECT_EQ(Units(u"one").words(), (V{u"one"}));
}

TEST(Units, ReplaceAndJoin) {
    EXPECT_EQ(Units(u"a-b-c").replacingFirst(u"-", u"+="), Units(u"a+=b-c"));
    EXPECT_EQ(Units(u"abc").replacingFirst(u"x", u"y"), Units(u"abc"));
    EXPECT_EQ(Units::joined({u"a", u"", u"b"}, u", "), Units(u"a, , b"));
    EXPECT_EQ(Units::joined({}, u","), Units(u""));
}

TEST(Units, DescriptionShowsOnlyTheLength) {
    const Units secret(u"sk_live_abcdefghijkl");
    EXPECT_EQ(secret.description(), "[20 units]");
    std::ostringstream os;
    os << secret;
    EXPECT_EQ(os.str(), "[20 units]");
    EXPECT_EQ(testing::PrintToString(secret), "[20 units]");
}

TEST(Units, EqualityAndHash) {
    EXPECT_EQ(Units(u"ab"), Units({u'a', u'b'}));
    EXPECT_NE(Units(u"ab"), Units(u"ab "));
    std::unordered_set<Units> set{u"a", u"b", u"a"};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<Units>()(u"xyz"), std::hash<Units>()(Units(u"xyz")));
}

TEST(Units, WipeZeroesInPlace) {
    Units u(u"secret");
    u.wipe();
    EXPECT_EQ(u.size(), 6u);
    for (char16_t c : u) EXPECT_EQ(c, 0);
}

TEST(Units, StrictUTF8AcceptsWellFormedSequences) {
    struct Case {
        std::vector<std::uint8_t> in;
        Units want;
    };
    const Case cases[] = {
        {{}, u""},
        {bytes({'a', 'b'}), u"ab"},
        {bytes({0xC3, 0xA9}), u"\u00E9"},
        {bytes({0xC2, 0x80}), {0x80}},
        {bytes({0xE0, 0xA0, 0x80}), {0x0800}},
        {bytes({0xED, 0x9F, 0xBF}), {0xD7FF}},
        {bytes({0xEE, 0x80, 0x80}), {0xE000}},
        {bytes({0xEF, 0xBB, 0xBF, 'x'}), {0xFEFF, u'x'}},  // a BOM is kept here
        {bytes({0xF0, 0x9F, 0x98, 0x80}), {0xD83D, 0xDE00}},
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0xDBFF, 0xDFFF}},
        {bytes({0xEA, 0xB0, 0x80}), u"가"},
    };
    for (const auto& c : cases) {
        auto got = Units::fromUTF8(c.in);
        ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.in);
        EXPECT_EQ(*got, c.want) << testing::PrintToString(c.in);
    }
}

TEST(Units, StrictUTF8RefusesIllFormedSequences) {
    const std::vector<std::vector<std::uint8_t>> bad{
        bytes({0xC0}),                    // lone lead byte, and never valid
        bytes({0xC0, 0xAF}),              // overlong "/"
        bytes({0xC1, 0xBF}),              // overlong
        bytes({0xE0, 0x80, 0xAF}),        // overlong three-byte
        bytes({0xF0, 0x80, 0x80, 0xAF}),  // overlong four-byte
        bytes({0xED, 0xA0, 0x80}),        // encoded surrogate D800
        bytes({0xED, 0xBF, 0xBF}),        // encoded surrogate DFFF
        bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
        bytes({0xF5, 0x80, 0x80, 0x80}),
        bytes({0xFF}),
        bytes({0x80}),                    // stray continuation
        bytes({'a', 0xBF}),
        bytes({0xE2, 0x82}),              // truncated
        bytes({0xF0, 0x9F, 0x98}),        // truncated
        bytes({0xC3, 'a'}),               // lead without continuation
    };
    for (const auto& b : bad) EXPECT_FALSE(Units::fromUTF8(b).has_value()) << testing::PrintToString(b);
}

TEST(Units, ToSecretBytesReplacesLoneSurrogates) {
    const Units text({u'a', 0xD83D, 0xDE00, 0xD800, u'b', 0xDC00});
    const SecretBytes out = text.toSecretBytes();
    const std::vector<std::uint8_t> want = bytes({'a', 0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBD, 'b', 0xEF, 0xBF, 0xBD});
    out.withBytes([&](std::span<const std::uint8_t> got) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
    });
    // Round trip through the strict decoder.
    const Units k(u"키 and 😀");
    auto back = Units::fromSecret(k.toSecretBytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
}

TEST(Units, PlainStringConversion) {
    EXPECT_EQ(Units(u"façade").toPlainString(), "façade");
    EXPECT_EQ(Units::fromString("façade"), Units(u"façade"));
    EXPECT_EQ(Units::fromString("a\xC0z"), Units({u'a', 0xFFFD, u'z'}));
}

}  // namespace
}  // namespace morvane::detect
