/*
 * Checks a JSON value type that parses UTF-8 or UTF-16 text and writes it back in one canonical
 * form. Most tests send text through the parser, then compare the written text, the values read
 * out, or the exact message of the bad-json error. Strings are held as UTF-16 code units, which
 * decides member order, error positions and how lone surrogates are treated. Stored text counts as
 * canonical when parsing and rewriting it gives the same bytes, so number layout, escapes and
 * member order are pinned down exactly. The last tests cover helpers that read bounded strings,
 * whole numbers and allowed keys from parsed values.
 */
#include "PouchCore/Crypto/KJSON.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/CoreError.h"

namespace morvane {
namespace {

// Text that does not decode is recorded as a failure, and the test goes on with an empty string
// instead of reading an empty optional.
std::u16string u16(std::string_view ascii) {
    auto u = utf16FromUTF8(ascii);
    EXPECT_TRUE(u.has_value());
    return u.value_or(std::u16string());
}

std::string canonical(const KJSON& v) { return utf8StringFromUTF16(v.canonicalText()); }

// Parses UTF-8 text and writes it back canonically as UTF-8.
std::string roundTrip(std::string_view utf8) { return canonical(KJSON::parseUTF8(utf8)); }

// The message of the bad-json error that parsing `text` throws, or "" when it parses.
std::string parseError(std::u16string_view text) {
    try {
        KJSON::parse(text);
    } catch (const CoreError& e) {
        EXPECT_EQ(e.code(), "bad-json");
        return e.message();
    }
    return "";
}

// Copies the bits unchanged, so a test can name one exact double, including NaN patterns and the
// sign of zero.
double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// ---- number text ----

TEST(KJSONNumberText, PublishedSampleDoublesByBitPattern) {
    struct Case {
        std::uint64_t bits;
        const char* text;
    };
    // Several rows are runs of neighbouring doubles, where one step in the last bit must change
    // the text. For example 44b52d02c7e14af5, af6 and af7 give 9.999999999999997e+22, 1e+23 and
    // 1.0000000000000001e+23: just enough digits to tell each from its neighbours.
    const Case cases[] = {
        {0x0000000000000000, "0"},
        {0x8000000000000000, "0"},
        {0x0000000000000001, "5e-324"},
        {0x8000000000000001, "-5e-324"},
        {0x7fefffffffffffff, "1.7976931348623157e+308"},
        {0xffefffffffffffff, "-1.7976931348623157e+308"},
        {0x4340000000000000, "9007199254740992"},
        {0xc340000000000000, "-9007199254740992"},
        {0x4430000000000000, "295147905179352830000"},
        {0x7fffffffffffffff, "null"},  // NaN
        {0x7ff0000000000000, "null"},  // +infinity
        {0xfff0000000000000, "null"},  // -infinity
        {0x44b52d02c7e14af5, "9.999999999999997e+22"},
        {0x44b52d02c7e14af6, "1e+23"},
        {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
        {0x444b1ae4d6e2ef4e, "999999999999999700000"},
        {0x444b1ae4d6e2ef4f, "999999999999999900000"},
        {0x444b1ae4d6e2ef50, "1e+21"},
        {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
        {0x3eb0c6f7a0b5ed8d, "0.000001"},
        {0x41b3de4355555553, "333333333.3333332"},
        {0x41b3de4355555554, "333333333.33333325"},
        {0x41b3de4355555555, "333333333.3333333"},
        {0x41b3de4355555556, "333333333.3333334"},
        {0x41b3de4355555557, "333333333.33333343"},
        {0xbecbf647612f3696, "-0.0000033333333333333333"},
        {0x43143ff3c1cb0959, "1424953923781206.2"},
    };
    for (const Case& c : cases) {
        // The bits are printed in hex on failure so that the failing row can be found in the
        // table.
        EXPECT_EQ(kjsonNumberText(fromBits(c.bits)), c.text) << std::hex << c.bits;
    }
}

TEST(KJSONNumberText, LayoutBoundaries) {
    struct Case {
        double x;
        const char* text;
    };
    // Plain digits are used from 0.000001 up to just below 1e21, and an exponent outside that
    // range. So 1e20 is written out with its zeros while 1e21 becomes 1e+21, and 0.00001234 stays
    // plain while 1.234e-7 does not. A positive exponent carries a plus sign.
    const Case cases[] = {
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {1.5e20, "150000000000000000000"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {-0.0, "0"},
        {2.0, "2"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {1700000000000.0, "1700000000000"},
        {9007199254740991.0, "9007199254740991"},
        {1.2345e21, "1.2345e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {0.00001234, "0.00001234"},
        {1.234e-7, "1.234e-7"},
    };
    for (const Case& c : cases) EXPECT_EQ(kjsonNumberText(c.x), c.text) << c.x;
}

// Every finite double's text reads back as the same double (shortest digits
// are only useful if they round-trip).
TEST(KJSONNumberText, RoundTripsAcrossTheRange) {
    // The fixed seed makes each run test the same bit patterns. It must not be zero, because the
    // shifts and xors below would then yield zero for ever.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double x = fromBits(state);
        // Patterns with all exponent bits set are NaN or infinity. They are written as null, so
        // there would be no number to read back.
        if (!std::isfinite(x)) continue;
        const std::string text = kjsonNumberText(x);
        auto back = KJSON::parse(u16(text)).numberValue();
        ASSERT_TRUE(back.has_value()) << text;
        // Comparing bits is stricter than comparing doubles. Negative zero is the one exception:
        // it is written as 0 and so reads back as positive zero. The assertion is fatal, which
        // stops the loop at the first mismatch.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x)) << text;
    }
}

// ---- writing ----

TEST(KJSONWriter, SortsMembersAndIsStableOnReread) {
    const std::string text = roundTrip(R"({"b":1,"a":[true,null,"x"]})");
    EXPECT_EQ(text, R"({"a":[true,null,"x"],"b":1})");
    // Writing must be a fixed point: text that is already canonical comes back unchanged.
    EXPECT_EQ(roundTrip(text), text);
}

// The worked example of the canonicalization scheme: whitespace, number
// forms and escapes all collapse to the one written form.
TEST(KJSONWriter, CanonicalizesThePublishedExample) {
    const std::string input = R"({
  "numbers": [333333333.33333329, 1E30, 4.50,
              2e-3, 0.000000000000000000000000001],
  "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
  "literals": [null, true, false]
})";
    EXPECT_EQ(roundTrip(input),
              "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
              "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// The sort example of the canonicalization scheme: keys ordered by UTF-16
// code units, which puts U+1F600 (D83D DE00) before U+FB33 and U+FF01.
TEST(KJSONWriter, MemberOrderIsUTF16CodeUnitOrder) {
    const std::string input =
        "{\"\\u20ac\":\"Euro Sign\",\"\\r\":\"Carriage Return\",\"\\ufb33\":\"Hebrew Letter Dalet With Dagesh\","
        "\"1\":\"One\",\"\\ud83d\\ude00\":\"Emoji: Grinning Face\",\"\\u0080\":\"Control\","
        "\"\\u00f6\":\"Latin Small Letter O With Diaeresis\"}";
    const std::string expectedOrder[] = {"\r", "1", "\xc2\x80", "\xc3\xb6", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                         "\xef\xac\xb3"};
    const KJSON v = KJSON::parseUTF8(input);
    std::vector<std::string> order;
    // Walks the members directly, so the order is checked in the parsed object itself and not just
    // in the written text.
    for (const auto& entry : *v.objectValue()) order.push_back(utf8StringFromUTF16(entry.first));
    EXPECT_EQ(order, std::vector<std::string>(std::begin(expectedOrder), std::end(expectedOrder)));
    EXPECT_EQ(roundTrip(input),
              "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\","
              "\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\","
              "\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");

    // The keys are given in the reverse of the expected order. Sorting by UTF-8 bytes would fail
    // here: U+FF01 starts with EF and U+1F600 with F0, while in UTF-16 the emoji starts with D83D
    // and comes before FF01.
    const KJSON keys = KJSON::makeObject({{"\xef\xbc\x81", KJSON::integer(6)},  // U+FF01
                                          {"\xf0\x9f\x98\x80", KJSON::integer(5)},  // U+1F600
                                          {"\xc3\xa9", KJSON::integer(4)},  // U+00E9
                                          {"aa", KJSON::integer(3)},
                                          {"a", KJSON::integer(2)},
                                          {"B", KJSON::integer(1)}});
    EXPECT_EQ(canonical(keys), "{\"B\":1,\"a\":2,\"aa\":3,\"\xc3\xa9\":4,\"\xf0\x9f\x98\x80\":5,\"\xef\xbc\x81\":6}");
}

TEST(KJSONWriter, EscapesOnlyWhatMustBeEscaped) {
    struct Case {
        std::u16string units;
        std::u16string written;
    };
    // Quotes, backslashes, units below 0x20 and surrogates without a partner are escaped; 0x7F,
    // the slash and U+FFFF are not. Pairing goes from left to right: in D800 D800 DC00 the first
    // unit has no low surrogate after it and is escaped, while the other two form a pair and stay
    // as they are.
    const Case cases[] = {
        {std::u16string{0x0000, 0x001F, 0x007F, u'/', 0xD800}, std::u16string(u"\"\\u0000\\u001f") + char16_t(0x7F) + u"/\\ud800\""},
        {u"\"\\", u"\"\\\"\\\\\""},
        {std::u16string{0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x0B, 0x01}, u"\"\\b\\t\\n\\f\\r\\u000b\\u0001\""},
        {std::u16string{0xD83D, 0xDE00}, std::u16string{u'"', 0xD83D, 0xDE00, u'"'}},  // a proper pair
        {std::u16string{0xDC00, 0xD800}, u"\"\\udc00\\ud800\""},                     // reversed pair
        {std::u16string{0xD800, 0xD800, 0xDC00}, std::u16string(u"\"\\ud800") + char16_t(0xD800) + char16_t(0xDC00) + u"\""},
        {std::u16string{u'a', 0xDBFF}, u"\"a\\udbff\""},
        {u"\u00e9\uffff\u4e2d", u"\"\u00e9\uffff\u4e2d\""},
        {u"", u"\"\""},
    };
    for (const Case& c : cases) {
        std::u16string out;
        writeJSONString(c.units, out);
        EXPECT_EQ(out, c.written) << utf8StringFromUTF16(c.written);
        // What the writer produces reads back to the same code units.
        const KJSON back = KJSON::parse(out);
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(back.stringValue(), nullptr);
        EXPECT_EQ(*back.stringValue(), c.units);
    }
}

TEST(KJSONWriter, NonFiniteNumbersWriteAsNull) {
    // The parser accepts a number too large for a double and holds it as infinity, so the value
    // turns into null only when it is written.
    EXPECT_EQ(roundTrip("1e400"), "null");
    EXPECT_EQ(roundTrip("[-1e400]"), "[null]");
    EXPECT_EQ(canonical(KJSON::number(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(KJSONWriter, AppendsToExistingOutput) {
    std::u16string out = u"x";
    // serialize() adds to the string it is given, so a caller that wants just this value must pass
    // an empty one.
    KJSON::parse(u"[1,{}]").serialize(out);
    EXPECT_EQ(out, u"x[1,{}]");
}

// ---- canonical check ----

// The check the record readers make: parse, write back, compare bytes.
bool passesCanonicalCheck(std::string_view stored) {
    // Text that is not valid JSON or not valid UTF-8 throws from here instead of giving false, so
    // false means readable but not canonical.
    const KJSON v = KJSON::parseUTF8(stored);
    const std::vector<std::uint8_t> written = v.canonicalUTF8();
    return std::string(written.begin(), written.end()) == stored;
}

TEST(KJSONCanonical, OnlyTheOneFormPasses) {
    struct Case {
        const char* text;
        bool canonical;
    };
    // The rows marked false all parse; they fail only on the byte comparison. For example {"a":-0}
    // is rewritten as {"a":0}, and {"a":1,"a":1} as {"a":1}, so neither equals what was stored.
    const Case cases[] = {
        {R"({"a":1,"b":[2,"x"]})", true},
        {R"({"b":[2,"x"],"a":1})", false},  // member order
        {R"({"a":1, "b":[2,"x"]})", false},  // whitespace
        {R"({"a":2.0})", false},              // "2.0" for 2
        {R"({"a":1e0})", false},
        {R"({"a":"\u0061"})", false},         // an escaped letter
        {R"({"a":"\/"})", false},             // an escaped slash
        {R"({"a":1,"a":1})", false},          // a duplicate key, even with the same value
        {R"({"a":1,"a":2})", false},
        {R"({"a":1e400})", false},            // infinity writes as null
        {R"({"a":-0})", false},
        {R"({"a":0})", true},
        {"{\"a\":\"\\ud800\"}", true},        // a lone surrogate stays escaped
        {"{\"a\":\"\xf0\x9f\x98\x80\"}", true},
        {"{\"a\":\"\\ud83d\\ude00\"}", false},  // an escaped pair
    };
    for (const Case& c : cases) EXPECT_EQ(passesCanonicalCheck(c.text), c.canonical) << c.text;
}

TEST(KJSONCanonical, DuplicateKeyKeepsTheLaterValue) {
    const KJSON v = KJSON::parse(uR"({"a":1,"a":2})");
    ASSERT_NE(v.objectValue(), nullptr);
    // The repeated key replaces the first value and adds no second member, so the earlier 1 cannot
    // be seen after parsing.
    EXPECT_EQ(v.objectValue()->size(), 1u);
    EXPECT_EQ(v.member("a")->numberValue(), 2.0);
    EXPECT_EQ(canonical(v), R"({"a":2})");
}

// ---- parsing ----

TEST(KJSONParser, ErrorsNameWhatAndWhere) {
    struct Case {
        std::u16string text;
        const char* message;
    };
    // Positions count UTF-16 code units from 0, and a fault at the end of the text is given its
    // length, as with [1,2 at 4. Whitespace is skipped before a position is taken: in {"a":1
    // "b":2} the fault is at the quote, 7, not the space. A bad literal is placed at the first
    // unit that differs, so fals3 gives 4. Running out where a key or colon is due names the
    // missing item, so { alone reports a key, while [ alone reports an unexpected end.
    const Case cases[] = {
        {u"[1,2", "JSON: unexpected end at 4"},
        {u"[1 2]", "JSON: expected ',' or ']' at 3"},
        {uR"({"a" 1})", "JSON: expected ':' at 5"},
        {uR"({"a")", "JSON: expected ':' at 4"},
        {u"{,}", "JSON: expected a key at 1"},
        {uR"({"a":1,})", "JSON: expected a key at 7"},
        {uR"({"a":1 "b":2})", "JSON: expected ',' or '}' at 7"},
        {uR"({"a":1)", "JSON: unexpected end at 6"},
        {u"{", "JSON: expected a key at 1"},
        {u"{1:2}", "JSON: expected a key at 1"},
        {u"tru", "JSON: bad literal at 3"},
        {u"nul", "JSON: bad literal at 3"},
        {u"fals3", "JSON: bad literal at 4"},
        {u"trueX", "JSON: unexpected text after the JSON value at 4"},
        {u"01", "JSON: unexpected text after the JSON value at 1"},
        {u"1 2", "JSON: unexpected text after the JSON value at 2"},
        {u"-", "JSON: bad number at 1"},
        {u"-x", "JSON: bad number at 1"},
        {u"+1", "JSON: unexpected character at 0"},
        {u".5", "JSON: unexpected character at 0"},
        {u"1.", "JSON: bad number at 2"},
        {u"1.e5", "JSON: bad number at 2"},
        {u"1e", "JSON: bad number at 2"},
        {u"1e+", "JSON: bad number at 3"},
        {u"1E-x", "JSON: bad number at 3"},
        {u"[1,]", "JSON: unexpected character at 3"},
        {u"[1,", "JSON: unexpected end at 3"},
        {u"[", "JSON: unexpected end at 1"},
        {u"\"a", "JSON: unterminated string at 2"},
        {uR"("\x")", "JSON: bad escape at 3"},
        {uR"("\u12")", R"(JSON: bad \u escape at 5)"},
        {uR"("\u12)", R"(JSON: bad \u escape at 5)"},
        {u"\"\\", "JSON: unterminated escape at 2"},
        {u"\"a\nb\"", "JSON: control character in a string at 2"},
        {u"\"\t\"", "JSON: control character in a string at 1"},
        {u"", "JSON: unexpected end at 0"},
        {u"  \n", "JSON: unexpected end at 3"},
        {u"\u00a01", "JSON: unexpected character at 0"},  // no-break space is not whitespace
        {u"\ufeff{}", "JSON: unexpected character at 0"},
        {u"[nan]", "JSON: bad literal at 2"},
        {u"[Infinity]", "JSON: unexpected character at 1"},
        {u"'a'", "JSON: unexpected character at 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.message) << utf8StringFromUTF16(c.text);
}

TEST(KJSONParser, ReadsEveryCase) {
    const KJSON v = KJSON::parse(u" \t\r\n{\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00E9\\ud83d\\uDE00\","
                                 u"\"n\":-12.5e-1,\"t\":true,\"f\":false,\"z\":null,\"a\":[[],{}],\"u\":\"\\udc00\"} ");
    EXPECT_EQ(*v.member("s")->stringValue(),
              (std::u16string{u'a', u'"', u'\\', u'/', 0x08, 0x0C, 0x0A, 0x0D, 0x09, 0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(v.member("n")->numberValue(), -1.25);
    EXPECT_EQ(v.member("t")->boolValue(), true);
    EXPECT_EQ(v.member("f")->boolValue(), false);
    EXPECT_TRUE(v.member("z")->isNull());
    EXPECT_EQ(v.member("a")->arrayValue()->size(), 2u);
    EXPECT_EQ(*v.member("u")->stringValue(), std::u16string(1, char16_t(0xDC00)));
    // A missing key and a lookup on something that is not an object both give a null pointer, not
    // an exception.
    EXPECT_EQ(v.member("missing"), nullptr);
    EXPECT_EQ(v.member("s")->member("s"), nullptr);  // not an object
    // Non-ASCII code units in strings are taken as they stand.
    EXPECT_EQ(*KJSON::parse(u"\"\u00e9\U0001F600\"").stringValue(), u"\u00e9\U0001F600");
}

TEST(KJSONParser, NumbersAreCorrectlyRounded) {
    struct Case {
        const char* text;
        double value;
    };
    // Digits and exponent must be weighed together: 0.00001e309 has an exponent beyond the range
    // of a double but equals 1e304, and zero digits stay zero whatever the exponent.
    // 9007199254740993 lies halfway between two doubles and goes to the even one, ending in 992.
    // The two values near 2.47e-324 lie on either side of half the smallest denormal, so one
    // rounds up to it and the other down to 0.
    const Case cases[] = {
        {"0", 0.0},
        {"-0", -0.0},
        {"2.0", 2.0},
        {"1E2", 100.0},
        {"1e+2", 100.0},
        {"0.1", 0.1},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"2.4703282292062328e-324", 5e-324},
        {"2.4703282292062327e-324", 0.0},
        {"-1e-400", -0.0},
        {"0.0000000000000000000000000000000000000000000000000e99999999999999999999", 0.0},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"1.7976931348623159e308", std::numeric_limits<double>::infinity()},
        {"0.00001e309", 1e304},
        {"100000e-400", 0.0},
        {"1e-99999999999999999999999", 0.0},
    };
    for (const Case& c : cases) {
        auto x = KJSON::parseUTF8(c.text).numberValue();
        ASSERT_TRUE(x.has_value()) << c.text;
        // Compares bits because 0.0 == -0.0 holds for doubles and would hide a lost sign in the -0
        // and -1e-400 rows.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*x), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
    // A very long digit string still converts.
    std::string longOne = "0." + std::string(5000, '0') + "1e5001";
    EXPECT_EQ(KJSON::parseUTF8(longOne).numberValue(), 1.0);
}

// Wraps inner in depth pairs of brackets. The innermost content then starts at offset depth, which
// is where the positions in the depth test come from.
std::u16string nested(int depth, std::u16string_view inner) {
    return std::u16string(static_cast<std::size_t>(depth), u'[') + std::u16string(inner) +
           std::u16string(static_cast<std::size_t>(depth), u']');
}

TEST(KJSONParser, DepthLimit) {
    // Up to 512 levels are allowed, and a scalar counts as a level of its own. So 512 empty arrays
    // pass, 512 arrays around a 1 fail, and 511 around a 1 pass.
    EXPECT_EQ(parseError(nested(512, u"")), "");
    EXPECT_EQ(parseError(nested(513, u"")), "JSON: nested too deeply at 512");
    EXPECT_EQ(parseError(nested(512, u"1")), "JSON: nested too deeply at 512");
    EXPECT_EQ(parseError(nested(511, u"1")), "");
    EXPECT_EQ(parseError(nested(511, u"{}")), "");
    // The object is level 512 and its value 1 would be level 513. Counting 511 brackets and then
    // {"a": puts that value at offset 516.
    EXPECT_EQ(parseError(nested(511, uR"({"a":1})")), "JSON: nested too deeply at 516");
    // The position is the same as for 513 levels, so the parser stops at the limit however deep
    // the text goes on.
    EXPECT_EQ(parseError(nested(100000, u"")), "JSON: nested too deeply at 512");
    const KJSON deep = KJSON::parse(nested(512, u""));
    // The writer must also cope with the deepest value the parser lets through.
    EXPECT_EQ(deep.canonicalText(), nested(512, u""));
}

TEST(KJSONParser, FailedParseCarriesNoTextOfTheDocument) {
    try {
        KJSON::parse(u"{\"secretvalue\" 1}");
        FAIL() << "parsed";
    } catch (const CoreError& e) {
        // The message may say what was expected and where, but must not quote the input, since
        // errors can end up in places where the document itself should not.
        EXPECT_EQ(std::string(e.what()).find("secretvalue"), std::string::npos);
    }
}

// ---- UTF-8 ----

TEST(KJSONUTF8, StrictDecodingRefusesEveryIllFormedSequence) {
    // Overlong forms spell a code point in more bytes than it needs, as C0 80 does for U+0000, and
    // would give one text several encodings. ED A0 80 would decode to the surrogate D800, and F4
    // 90 80 80 to 110000, one past the last code point.
    const std::vector<std::vector<std::uint8_t>> refused = {
        {0xC0, 0x80},              // overlong NUL
        {0xC1, 0xBF},              // overlong
        {0xE0, 0x80, 0x80},        // overlong three-byte
        {0xE0, 0x9F, 0xBF},
        {0xED, 0xA0, 0x80},        // encoded surrogate
        {0xED, 0xBF, 0xBF},
        {0xF0, 0x8F, 0xBF, 0xBF},  // overlong four-byte
        {0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
        {0xF5, 0x80, 0x80, 0x80},
        {0xFF},
        {0x80},                    // stray continuation
        {0x41, 0xBF},
        {0xC3},                    // missing continuation
        {0xE2, 0x82},
        {0xF0, 0x9F, 0x98},
        {0xC3, 0x41},
        {0xE2, 0x28, 0xA1},
    };
    for (const auto& bytes : refused) {
        EXPECT_FALSE(utf16FromUTF8(bytes).has_value()) << testing::PrintToString(bytes);
        try {
            KJSON::parseUTF8(bytes);
            // Non-fatal, unlike FAIL(), so the remaining sequences are still tried after one is
            // wrongly accepted.
            ADD_FAILURE() << "parsed";
        } catch (const CoreError& e) {
            // Bad encoding has its own fixed message with no position, because decoding fails
            // before the parser proper starts.
            EXPECT_EQ(e, CoreError("bad-json", "the JSON is not valid UTF-8"));
        }
    }
}

TEST(KJSONUTF8, DecodesAndEncodesEveryLength) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::u16string units;
    };
    // The rows take the first and last code point of each encoded length: 7F, 80 and 7FF, 800 and
    // FFFF, 10000 and 10FFFF, plus D7FF and E000 on either side of the surrogates. The first
    // four-byte value, F0 90 80 80, becomes the pair D800 DC00.
    const Case cases[] = {
        {{0x00, 0x7F}, std::u16string{0x0000, 0x007F}},
        {{0xC2, 0x80, 0xDF, 0xBF}, std::u16string{0x0080, 0x07FF}},
        {{0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80, 0xEF, 0xBF, 0xBF}, std::u16string{0x0800, 0xD7FF, 0xE000, 0xFFFF}},
        {{0xF0, 0x90, 0x80, 0x80}, std::u16string{0xD800, 0xDC00}},
        {{0xF0, 0x9F, 0x98, 0x80}, std::u16string{0xD83D, 0xDE00}},
        {{0xF4, 0x8F, 0xBF, 0xBF}, std::u16string{0xDBFF, 0xDFFF}},
        {{0xEF, 0xBB, 0xBF, 0x7B, 0x7D}, std::u16string{0xFEFF, u'{', u'}'}},  // the mark is kept
        {{}, u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16FromUTF8(c.bytes), c.units);
        EXPECT_EQ(utf8FromUTF16(c.units), c.bytes);
    }
    // A lone surrogate becomes U+FFFD on the way out.
    EXPECT_EQ(utf8FromUTF16(std::u16string{u'a', 0xD800, u'b', 0xDC00}),
              (std::vector<std::uint8_t>{0x61, 0xEF, 0xBF, 0xBD, 0x62, 0xEF, 0xBF, 0xBD}));
    // A byte-order mark reaches the parser and is refused there.
    EXPECT_THROW(
        {
            try {
                KJSON::parseUTF8("\xEF\xBB\xBF{}");
            } catch (const CoreError& e) {
                EXPECT_EQ(e.message(), "JSON: unexpected character at 0");
                // Thrown again after the message check so that the surrounding EXPECT_THROW still
                // sees the exception; swallowing it here would fail the test.
                throw;
            }
        },
        CoreError);
}

// ---- values and helpers ----

TEST(KJSONValue, StructuralEquality) {
    // Numbers compare as doubles, not as bits or as written text. Two NaN values are therefore
    // unequal even though both are written as null.
    EXPECT_EQ(KJSON::number(0.0), KJSON::number(-0.0));
    EXPECT_NE(KJSON::number(std::nan("")), KJSON::number(std::nan("")));
    // Member order in the source text does not matter to equality, while the order of array
    // elements, checked next, does.
    EXPECT_EQ(KJSON::parse(uR"({"a":[1,{"b":null}],"c":"x"})"), KJSON::parse(uR"({"c":"x","a":[1,{"b":null}]})"));
    EXPECT_NE(KJSON::parse(u"[1,2]"), KJSON::parse(u"[2,1]"));
    EXPECT_NE(KJSON::parse(uR"({"a":1})"), KJSON::parse(uR"({"a":1,"b":1})"));
    EXPECT_NE(KJSON::parse(u"1"), KJSON::parse(u"true"));
    EXPECT_NE(KJSON::parse(u"\"1\""), KJSON::parse(u"1"));
    EXPECT_NE(KJSON::parse(u"null"), KJSON::parse(u"false"));
    // Keys are equal only when their code units are: no normalisation.
    EXPECT_NE(KJSON::parse(u"{\"\u00e9\":1}"), KJSON::parse(u"{\"e\u0301\":1}"));
}

TEST(KJSONValue, MakeObjectLaterPairWinsAndTextMustBeUTF8) {
    const KJSON v = KJSON::makeObject({{"k", KJSON::integer(1)}, {"k", KJSON::string("two")}, {"n", KJSON()}});
    EXPECT_EQ(canonical(v), R"({"k":"two","n":null})");
    // Building a key or a string from bad UTF-8 throws, but looking up such a key, as at the end
    // of this test, just finds nothing.
    EXPECT_THROW(KJSON::makeObject({{"\xC0\x80", KJSON()}}), CoreError);
    EXPECT_THROW(KJSON::string("\xED\xA0\x80"), CoreError);
    EXPECT_EQ(v.member("\xC0\x80"), nullptr);
}

TEST(KJSONHelpers, Integer) {
    struct Case {
        KJSON value;
        std::optional<std::int64_t> expected;
    };
    // The accepted range is plus or minus 9007199254740991, or 2^53 - 1. The next value, 2^53, is
    // whole but refused: 2^53 + 1 rounds to the same double, so it no longer stands for a single
    // integer. Negative zero counts as 0, and strings or booleans are not converted.
    const Case cases[] = {
        {KJSON::number(9007199254740991.0), 9007199254740991},
        {KJSON::number(-9007199254740991.0), -9007199254740991},
        {KJSON::number(9007199254740992.0), std::nullopt},
        {KJSON::number(-9007199254740992.0), std::nullopt},
        {KJSON::number(1.5), std::nullopt},
        {KJSON::number(std::numeric_limits<double>::infinity()), std::nullopt},
        {KJSON::number(std::nan("")), std::nullopt},
        {KJSON::number(-0.0), 0},
        {KJSON::integer(1700000000000), 1700000000000},
        {KJSON::string("1"), std::nullopt},
        {KJSON::boolean(true), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kjsonInteger(&c.value), c.expected) << canonical(c.value);
    // A null pointer gives no value, so the result of member() can be passed straight in without
    // checking that the key exists.
    EXPECT_EQ(kjsonInteger(nullptr), std::nullopt);
}

TEST(KJSONHelpers, ScalarCountsAndStringBounds) {
    // A surrogate pair counts as one and a lone surrogate also as one, so the reversed pair DC00
    // D800 counts as two.
    EXPECT_EQ(scalarCount(u"a\U0001F600"), 2u);
    EXPECT_EQ(scalarCount(std::u16string{0xD800, u'a'}), 2u);
    EXPECT_EQ(scalarCount(std::u16string{0xDC00, 0xD800}), 2u);
    EXPECT_EQ(scalarCount(u""), 0u);

    std::u16string emojis;
    // Gives 512 characters in 1024 code units, so the length check passes only if it counts
    // characters and not units.
    for (int i = 0; i < 512; ++i) emojis += u"\U0001F600";
    const KJSON emoji512 = KJSON::string(emojis);
    const KJSON obj = KJSON::object({{u"ok", emoji512},
                                     {u"long", KJSON::string(std::u16string(513, u'x'))},
                                     {u"empty", KJSON::string(u"")},
                                     {u"num", KJSON::integer(1)}});
    // The field must be a string of 1 to 512 characters: 512 emojis pass, while 513 letters, an
    // empty string, a number, a missing key and a value that is not an object all give nothing.
    EXPECT_TRUE(kjsonStringField("ok", obj).has_value());
    EXPECT_FALSE(kjsonStringField("long", obj).has_value());
    EXPECT_FALSE(kjsonStringField("empty", obj).has_value());
    EXPECT_FALSE(kjsonStringField("num", obj).has_value());
    EXPECT_FALSE(kjsonStringField("absent", obj).has_value());
    EXPECT_FALSE(kjsonStringField("ok", KJSON::array({})).has_value());

    // The limits are inclusive and set by the caller, so an empty string is accepted once the
    // minimum is 0. The same 512 emojis are refused when the maximum is 511.
    EXPECT_EQ(kjsonBoundedString(obj.member("empty"), 0, 0), u"");
    EXPECT_FALSE(kjsonBoundedString(obj.member("ok"), 1, 511).has_value());
    EXPECT_FALSE(kjsonBoundedString(nullptr, 0, 10).has_value());
}

TEST(KJSONHelpers, OnlyKeysAndOneOf) {
    const KJSON obj = KJSON::parse(uR"({"v":1,"alg":"p256"})");
    // The list is an upper limit, not a set of required keys: "extra" may be absent. An empty
    // object passes even with an empty list, but an array fails because it is not an object.
    EXPECT_TRUE(kjsonHasOnlyKeys(obj, {"v", "alg", "extra"}));
    EXPECT_FALSE(kjsonHasOnlyKeys(obj, {"v"}));
    EXPECT_TRUE(kjsonHasOnlyKeys(KJSON::parse(u"{}"), {}));
    EXPECT_FALSE(kjsonHasOnlyKeys(KJSON::parse(u"[]"), {"v"}));

    // Returns the matching text as UTF-16. The comparison is case-sensitive, and the number 1 does
    // not match the string "1".
    EXPECT_EQ(kjsonStringOneOf(obj.member("alg"), {"x25519", "p256"}), u"p256");
    EXPECT_FALSE(kjsonStringOneOf(obj.member("alg"), {"P256"}).has_value());
    EXPECT_FALSE(kjsonStringOneOf(obj.member("v"), {"1"}).has_value());
    EXPECT_FALSE(kjsonStringOneOf(nullptr, {"p256"}).has_value());
}

}  // namespace
}  // namespace morvane
