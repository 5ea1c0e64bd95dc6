// The whole-text scans read eight units at a time where the processor
// allows it. Their answers must not depend on where a blank, a line feed or
// a unit above U+007F falls relative to those blocks, so each is checked
// against a plain unit-by-unit reading of texts that put such units at every
// offset and at random.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detect/Detection.h"
#include "detect/Signals.h"
#include "detect/TextChecks.h"
#include "detect/Units.h"

namespace morvane::detect {
namespace {

bool proseByUnits(const std::u16string& t) {
    std::size_t words = 0;
    std::size_t letters = 0;
    bool blankBefore = true;
    for (char16_t u : t) {
        const bool blank = (u >= 0x09 && u <= 0x0D) || u == 0x20;
        if (blankBefore && !blank) ++words;
        if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u > 0x7F) ++letters;
        blankBefore = blank;
    }
    return !t.empty() && words >= 3 && letters * 2 > t.size();
}

std::size_t utf8ByUnits(const std::u16string& t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char16_t u = t[i];
        if (u < 0x80) {
            n += 1;
        } else if (u < 0x800) {
            n += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            n += 4;
            ++i;
        } else {
            n += 3;
        }
    }
    return n;
}

std::int64_t linesByUnits(const std::u16string& t) {
    std::int64_t n = 1;
    for (char16_t u : t) n += u == u'\n';
    return n;
}

std::vector<std::uint8_t> bytesOf(const Units& u) {
    return u.toSecretBytes().withBytes(
        [](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); });
}

std::vector<std::uint8_t> plainBytesOf(const Units& u) {
    const std::string s = u.toPlainString();
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

void expectSameAsByUnits(const std::u16string& t) {
    const Units u(t);
    EXPECT_EQ(Signals::isProse(u), proseByUnits(t));
    EXPECT_EQ(TextChecks::utf8Count(u), utf8ByUnits(t));
    EXPECT_EQ(Proposals::lineCount(u), linesByUnits(t));
    EXPECT_EQ(bytesOf(u), plainBytesOf(u));
    // The characters counted while writing are those the bytes hold.
    std::size_t characters = 0;
    const SecretBytes written = u.toSecretBytes(characters);
    EXPECT_EQ(characters, written.characterCount());
}

TEST(WideScans, OneOddUnitAtEveryOffsetOfTheBlocks) {
    // Units that change an answer: blanks of both kinds, a line feed, a
    // letter, units of two and three UTF-8 bytes, a surrogate pair, a lone
    // surrogate, and units from U+8000 up (negative as signed 16 bits).
    const std::vector<std::u16string> odd = {u" ",      u"\t",     u"\r",     u"\x0B",   u"\n",      u"x",
                                             u"\u00E9", u"\u0800", u"\u4E2D", u"\U0001F600", u"\xD800", u"\uFFFD",
                                             u"\u8000", u"\u00A0", u"\x7F",   u"\x08",   u"\x0E",    u"`",
                                             u"{",      u"@",      u"[",      u"Z",      u"0"};
    for (const std::u16string& base : {std::u16string(40, u'a'), std::u16string(40, u' '), std::u16string(40, u'7')}) {
        for (const std::u16string& o : odd) {
            for (std::size_t at = 0; at + o.size() <= base.size(); ++at) {
                std::u16string t = base;
                t.replace(at, o.size(), o);
                SCOPED_TRACE(::testing::Message() << "offset " << at << ", unit " << static_cast<int>(o[0]));
                expectSameAsByUnits(t);
                expectSameAsByUnits(t.substr(0, at + o.size()));  // the odd unit last
            }
        }
    }
}

TEST(WideScans, SecretBytesOfLongTextsWithOneWideUnitAnywhere) {
    // Long texts are looked at many blocks at a time: one unit outside
    // ASCII at any offset, first or last, still takes the careful path.
    for (const std::size_t n : {63u, 64u, 65u, 72u, 129u, 200u}) {
        for (const std::u16string& odd : {std::u16string(u"\u00E9"), std::u16string(u"\U0001F600"),
                                          std::u16string(u"\xDC00"), std::u16string(u"\x80")}) {
            for (std::size_t at = 0; at + odd.size() <= n; ++at) {
                std::u16string t(n, u'k');
                t.replace(at, odd.size(), odd);
                SCOPED_TRACE(::testing::Message() << "length " << n << ", offset " << at);
                const Units u(t);
                std::size_t characters = 0;
                const SecretBytes written = u.toSecretBytes(characters);
                EXPECT_EQ(bytesOf(u), plainBytesOf(u));
                EXPECT_EQ(characters, n - odd.size() + 1);
                EXPECT_EQ(written.count(), utf8ByUnits(t));
            }
        }
    }
}

TEST(WideScans, RandomMixesOfWordsBlanksAndWideUnits) {
    const std::u16string alphabet = u"ab  \t\n\r.=_-09Z\u00E9\u3000\u4E2D\uFEFF\u8001";
    std::uint64_t s = 0x2545F4914F6CDD1Dull;
    const auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (int round = 0; round < 400; ++round) {
        std::u16string t;
        const std::size_t n = next() % 70;
        for (std::size_t i = 0; i < n; ++i) {
            if (next() % 23 == 0) {
                t += u"\U0001F511";  // a surrogate pair
            } else {
                t += alphabet[next() % alphabet.size()];
            }
        }
        SCOPED_TRACE(::testing::Message() << "round " << round);
        expectSameAsByUnits(t);
    }
}

TEST(WideScans, DecodingAsciiRunsOfEveryLengthKeepsStrictness) {
    // ASCII runs are widened in blocks; what follows a run, at any offset,
    // is still decoded strictly.
    const std::vector<std::string> after = {"", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x94\x91", "\x80", "\xC3",
                                            "\xE4\xB8", "\xC0\xAF", "\xED\xA0\x80", "\xFF"};
    for (std::size_t run = 0; run < 40; ++run) {
        for (const std::string& tail : after) {
            const std::string bytes = std::string(run, 'q') + tail + "z";
            SCOPED_TRACE(::testing::Message() << "run " << run << ", tail bytes " << tail.size());
            const std::optional<Units> strict = Units::fromUTF8(bytes);
            const Units lenient = Units::fromString(bytes);
            const bool wellFormed = lenient.toPlainString() == bytes && !lenient.contains(char16_t{0xFFFD});
            ASSERT_EQ(strict.has_value(), wellFormed);
            if (strict) {
                EXPECT_EQ(*strict, lenient);
            }
        }
    }
}

TEST(WideScans, EmptyAndShortTexts) {
    for (const std::u16string& t : {std::u16string(), std::u16string(u"a"), std::u16string(u"a b c"),
                                    std::u16string(u"one two three"), std::u16string(u"\u00E9\u00E9\u00E9 a b")}) {
        expectSameAsByUnits(t);
    }
}

}  // namespace
}  // namespace morvane::detect
