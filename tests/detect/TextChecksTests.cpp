#include "detect/TextChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

TEST(TextChecks, StatsCounts) {
    const CharStats s = TextChecks::stats(u"Ab1 \n=x_+");
    EXPECT_EQ(s.count, 9u);
    EXPECT_EQ(s.digits, 1u);
    EXPECT_EQ(s.capitals, 1u);
    EXPECT_EQ(s.smalls, 2u);
    EXPECT_EQ(s.blanks, 2u);
    EXPECT_EQ(s.lineFeeds, 1u);
    EXPECT_EQ(s.equals, 1u);
    EXPECT_TRUE(s.plusOrSlash);
    EXPECT_TRUE(s.dashOrUnderscore);
    EXPECT_FALSE(s.alnum);
    EXPECT_EQ(TextChecks::stats(u""), CharStats{});
}

TEST(TextChecks, StatsAlphabetFlags) {
    struct Case {
        const char16_t* text;
        bool hexLower, hexUpper, alnum, base64, base64url, base32;
    };
    const std::vector<Case> cases{
        {u"", false, false, false, false, false, false},
        {u"0123abcdef", true, false, true, true, true, false},
        {u"0123ABCDEF", false, true, true, true, true, false},
        {u"ABCXYZ234567", false, false, true, true, true, true},
        {u"ABC8", false, true, true, true, true, false},
        {u"aZ09", false, false, true, true, true, false},
        {u"ab+/cd==", false, false, false, true, false, false},
        {u"ab==", false, false, false, true, false, false},
        {u"ab===", false, false, false, false, false, false},   // three "="
        {u"ab=c", false, false, false, false, false, false},     // data after padding
        {u"ab=+", false, false, false, false, false, false},
        {u"a=b=", false, false, false, false, false, false},
        {u"ab-_cd", false, false, false, false, true, false},
        {u"ab cd", false, false, false, false, false, false},
        {u"é", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const CharStats s = TextChecks::stats(c.text);
        EXPECT_EQ(s.hexLower, c.hexLower) << Units(c.text);
        EXPECT_EQ(s.hexUpper, c.hexUpper) << Units(c.text);
        EXPECT_EQ(s.alnum, c.alnum) << Units(c.text);
        EXPECT_EQ(s.base64, c.base64) << Units(c.text);
        EXPECT_EQ(s.base64url, c.base64url) << Units(c.text);
        EXPECT_EQ(s.base32, c.base32) << Units(c.text);
    }
}

TEST(TextChecks, StatsOfLongTextsAgreeWithTheirUnits) {
    // Texts of many units, some past the 1,023 counted in one go, come out
    // as their units counted one by one say.
    const std::u16string longA(1100, u'a');
    const std::vector<std::u16string> texts{
        u"0123456789abcdef", u"0123456789ABCDEF", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", u"abcdefghijklmnopqrstuvwxyz",
        u"ABCDEFGH+/abcdefg=", u"ABCDEFG=", u"ABCDEFGH========", u"ABCDEF==", u"ABCDEFGHIJKLMNO=P", u"ABC=DEFGHIJKLMNO",
        u"abc=====defghijk", u"abcdefgh-_ijklmnop", u"abcdefgh ijk\tlmn\nopq\r", u"\x09\x0A\x0B\x0C\x0D\x20\x08\x0E",
        u"abcdefg\u00e9hijklmno", u"abcdefgh\u8000ijklmno", u"abcdefgh\uFFFFijklmnop", u"\u0130\u212A\u0660abcdefgh",
        u"@:/[`{~\u007F" u"0123456789", longA + u"==", longA + u"\n" + longA};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(Units(text).toPlainString());
        CharStats want;
        want.count = text.size();
        bool hexLower = true, hexUpper = true, alnum = true, base64url = true, base32 = true, base64 = true;
        bool padded = false;
        for (char16_t u : text) {
            const CharStats one = TextChecks::stats(Units(std::u16string(1, u)));
            want.digits += one.digits;
            want.capitals += one.capitals;
            want.smalls += one.smalls;
            want.blanks += one.blanks;
            want.lineFeeds += one.lineFeeds;
            want.equals += one.equals;
            want.plusOrSlash = want.plusOrSlash || one.plusOrSlash;
            want.dashOrUnderscore = want.dashOrUnderscore || one.dashOrUnderscore;
            hexLower = hexLower && one.hexLower;
            hexUpper = hexUpper && one.hexUpper;
            alnum = alnum && one.alnum;
            base64url = base64url && one.base64url;
            base32 = base32 && one.base32;
            if (u == u'=') {
                padded = true;
            } else {
                base64 = base64 && one.base64 && !padded;
            }
        }
        want.hexLower = hexLower;
        want.hexUpper = hexUpper;
        want.alnum = alnum;
        want.base64url = base64url;
        want.base32 = base32;
        want.base64 = base64 && want.equals <= 2;
        EXPECT_EQ(TextChecks::stats(Units(text)), want);
    }
}

// The counts and flags of stats, unit by unit with plain tests.
CharStats plainStats(const std::u16string& text) {
    CharStats s;
    s.count = text.size();
    bool hexLower = true, hexUpper = true, alnum = true, base64url = true, base32 = true, alphabet64 = true;
    for (const char16_t u : text) {
        const bool digit = u >= u'0' && u <= u'9';
        const bool capital = u >= u'A' && u <= u'Z';
        const bool small = u >= u'a' && u <= u'z';
        s.digits += digit;
        s.capitals += capital;
        s.smalls += small;
        s.blanks += (u >= 0x09 && u <= 0x0D) || u == 0x20;
        s.lineFeeds += u == 0x0A;
        s.equals += u == u'=';
        s.plusOrSlash = s.plusOrSlash || u == u'+' || u == u'/';
        s.dashOrUnderscore = s.dashOrUnderscore || u == u'-' || u == u'_';
        hexLower = hexLower && (digit || (u >= u'a' && u <= u'f'));
        hexUpper = hexUpper && (digit || (u >= u'A' && u <= u'F'));
        alnum = alnum && (digit || capital || small);
        base64url = base64url && (digit || capital || small || u == u'-' || u == u'_');
        base32 = base32 && (capital || (u >= u'2' && u <= u'7'));
        alphabet64 = alphabet64 && (digit || capital || small || u == u'+' || u == u'/' || u == u'=');
    }
    const bool some = !text.empty();
    s.hexLower = some && hexLower;
    s.hexUpper = some && hexUpper;
    s.alnum = some && alnum;
    s.base64url = some && base64url;
    s.base32 = some && base32;
    // Padding only at the end: no "=" before the last unit that is none.
    const std::size_t body = text.find_last_not_of(u'=');
    const bool padEnd = body == std::u16string::npos || text.find(u'=') > body;
    s.base64 = some && alphabet64 && padEnd && s.equals <= 2;
    return s;
}

TEST(TextChecks, StatsAgreeWithPlainTestsAtEveryLengthAndPlace) {
    // Texts counted sixteen units at a time and unit by unit, of every
    // length around the blocks and the partial last block, with an odd unit
    // put first, in the middle and last: units above U+007F that narrow to
    // letters' bytes or saturate, NUL, surrogates, padding in the wrong
    // place.
    const std::vector<std::u16string> bodies{
        u"0123456789abcdef", u"0123456789ABCDEF", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
        u"aB3dE5gH7jK9mN1pQ+sT/vW", u"ab-cd_ef-gh_ij-kl", u"text with\tblanks\nand\rlines ",
    };
    const std::vector<char16_t> odd{u'=',    u'+',    u'\0',   u'\n',   u'\x7F', u'\x80', u'\xC1', u'\xE1',
                                    u'\xFF', 0x0100, 0x0141, 0x0161, 0x7FFF, 0x8000, 0xD83D, 0xDE00,
                                    0xFFFD, 0xFFFF, u'@',   u'2'};
    for (const auto& body : bodies) {
        for (std::size_t length = 0; length <= 50; ++length) {
            std::u16string text;
            while (text.size() < length) text += body;
            text.resize(length);
            EXPECT_EQ(TextChecks::stats(Units(text)), plainStats(text)) << Units(text);
            if (length == 0) continue;
            for (const char16_t u : odd) {
                for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                    std::u16string changed = text;
                    changed[at] = u;
                    EXPECT_EQ(TextChecks::stats(Units(changed)), plainStats(changed))
                        << "length " << length << " at " << at << " unit " << static_cast<unsigned>(u);
                }
            }
            // Padding of one, two and three "=" at the end.
            for (const std::u16string pad : {u"=", u"==", u"==="}) {
                const std::u16string padded = text + pad;
                EXPECT_EQ(TextChecks::stats(Units(padded)), plainStats(padded)) << Units(padded);
            }
        }
    }
    // Long texts: counts past 255 blocks of sixteen and past 1,023 units.
    for (const std::size_t length : {std::size_t{4079}, std::size_t{4080}, std::size_t{4081}, std::size_t{8200}}) {
        std::u16string text;
        while (text.size() < length) text += u"Ab3+ \n=_";
        text.resize(length);
        EXPECT_EQ(TextChecks::stats(Units(text)), plainStats(text)) << length;
        const std::u16string hex(length, u'e');
        EXPECT_EQ(TextChecks::stats(Units(hex)), plainStats(hex)) << length;
    }
}

TEST(TextChecks, Alphabet) {
    struct Case {
        const char16_t* text;
        Alphabet want;
    };
    const std::vector<Case> cases{
        {u"0123", Alphabet::digits},   {u"0a1b", Alphabet::hexLower},  {u"0A1B", Alphabet::hexUpper},
        {u"0aB", Alphabet::alnum},     {u"a-b_c", Alphabet::base64url}, {u"a+b/c=", Alphabet::base64},
        {u"", Alphabet::other},        {u"a b", Alphabet::other},       {u"a-b+c", Alphabet::other},
    };
    for (const auto& c : cases) EXPECT_EQ(TextChecks::alphabet(c.text), c.want) << Units(c.text);
}

Units repeated(char16_t u, std::size_t n) {
    return Units(Units::Storage(n, u));
}

TEST(TextChecks, IsBinary) {
    EXPECT_FALSE(TextChecks::isBinary(u""));
    EXPECT_TRUE(TextChecks::isBinary(Units({u'a', u'b', 0, u'c'})));
    EXPECT_FALSE(TextChecks::isBinary(u"line\tone\r\nline\ftwo"));

    // 410 control units among 8,192 is binary (5.005 %); 409 is not.
    for (auto [controls, want] : {std::pair<std::size_t, bool>{410, true}, {409, false}}) {
        Units text = repeated(u'a', 8192);
        for (std::size_t i = 0; i < controls; ++i) text.a[i * 19] = 0x0B;  // VT counts
        EXPECT_EQ(TextChecks::isBinary(text), want) << controls;
    }
    // Units of every kind in blocks of eight: a NUL anywhere is binary, and
    // the allowed controls (TAB, LF, FF, CR) never count.
    for (std::size_t at : {0u, 7u, 8u, 100u, 8191u}) {
        Units text = repeated(u'a', 8192);
        text.a[at] = 0;
        EXPECT_TRUE(TextChecks::isBinary(text)) << at;
    }
    {
        Units text = repeated(u'a', 8192);
        for (std::size_t i = 0; i < text.size(); i += 2) text.a[i] = u"\t\n\f\r"[(i / 2) % 4];
        EXPECT_FALSE(TextChecks::isBinary(text));
    }
    // U+FFFD counts too.
    {
        Units text = repeated(u'a', 100);
        for (std::size_t i = 0; i < 6; ++i) text.a[i] = 0xFFFD;
        EXPECT_TRUE(TextChecks::isBinary(text));
    }
    // Past the first 8,192 units nothing is looked at, not even a NUL.
    {
        Units text = repeated(u'a', 8192);
        Units tail = repeated(0x01, 4000);
        text.a.insert(text.a.end(), tail.begin(), tail.end());
        text.a.push_back(0);
        EXPECT_FALSE(TextChecks::isBinary(text));
    }
}

TEST(TextChecks, Utf8Count) {
    struct Case {
        Units text;
        std::size_t want;
    };
    const std::vector<Case> cases{
        {u"", 0},
        {u"abc", 3},
        {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, 1 + 2 + 2 + 3 + 3},
        {u"😀", 4},                    // a surrogate pair
        {{0xD83D, 0xDE00, u'a'}, 5},
        {{0xDC00}, 3},                 // lone low surrogate
        {{0xD800}, 3},                 // lone high surrogate at the end
        {{0xD800, 0x00E9}, 3 + 2},     // lone high surrogate before another unit
    };
    // Long runs of ASCII are counted in blocks: a wider unit at every place
    // of a text longer than the largest block.
    for (std::size_t at = 0; at < 70; ++at) {
        Units text = repeated(u'a', 70);
        text.a[at] = 0x00E9;
        EXPECT_EQ(TextChecks::utf8Count(text), 71u) << at;
    }
    for (const auto& c : cases) EXPECT_EQ(TextChecks::utf8Count(c.text), c.want) << c.text;
}

TEST(TextChecks, IsIdentifier) {
    for (const char16_t* ok : {u"_", u"a", u"API_KEY", u"_x9", u"Z_0"}) EXPECT_TRUE(TextChecks::isIdentifier(ok)) << Units(ok);
    for (const char16_t* bad : {u"", u"9a", u"a-b", u"a b", u"é", u"a.b"})
        EXPECT_FALSE(TextChecks::isIdentifier(bad)) << Units(bad);
    EXPECT_TRUE(TextChecks::isIdentifier(repeated(u'a', 128)));
    EXPECT_FALSE(TextChecks::isIdentifier(repeated(u'a', 129)));
}

}  // namespace
}  // namespace morvane::detect
