/*
 * Tests the JSON value type by itself: its parser, its writer, typed access, equality, hashing and
 * key order. Most tests parse a text and compare the written result, because the writer has one
 * fixed form with sorted keys and no spaces. Integers and doubles are kept apart inside but
 * compare by numeric value. Malformed text, wrong kinds and numbers that JSON cannot express all
 * end in a JSONError.
 */
#include "model/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using morvane::JSONError;
using morvane::JSONValue;

namespace {

// Returns the text unchanged only if it is already in the writer's own form: sorted keys, no
// spaces and numbers as the writer prints them.
std::string roundTrip(const std::string& text) { return JSONValue::parse(text).write(); }

}  // namespace

TEST(JSONValue, WritesCompactSortedAndUnescapedSlashes) {
    // Keys are added out of order on purpose; the output has them sorted.
    JSONValue v = JSONValue::object();
    v.set("zeta", 1);
    v.set("alpha", JSONValue::Array{JSONValue(true), JSONValue(), JSONValue("a/b\"c\\")});
    v.set("mid", JSONValue::object());
    EXPECT_EQ(v.write(), R"({"alpha":[true,null,"a/b\"c\\"],"mid":{},"zeta":1})");
}

TEST(JSONValue, NumbersTable) {
    struct Case {
        std::string in;
        std::string out;
        bool integer;
    };
    // A number counts as an integer when its text has no point or exponent and it fits in 64 bits,
    // so "42.0" is a double though it is written as "42". Doubles from 1e15 up no longer print as
    // bare digits: 999999999999999.0 does, while 1e15 becomes "1e+15". One past the largest int64
    // falls back to a double and is written with ".0".
    const std::vector<Case> cases = {
        {"42", "42", true},
        {"42.0", "42", false},
        {"-0", "0", true},
        {"-0.0", "0", false},
        {"0.1", "0.1", false},
        {"2.5", "2.5", false},
        {"1e15", "1e+15", false},
        {"1000000000000000.0", "1e+15", false},
        {"999999999999999.0", "999999999999999", false},
        {"1234567890123456.5", "1234567890123456.5", false},
        {"9007199254740993", "9007199254740993", true},  // above 2^53, kept exact
        {"9223372036854775807", "9223372036854775807", true},
        {"-9223372036854775808", "-9223372036854775808", true},
        {"9223372036854775808", "9223372036854775808.0", false},  // past int64: double
        {"1E2", "100", false},
        {"-1.5e-3", "-0.0015", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const JSONValue v = JSONValue::parse(c.in);
        EXPECT_TRUE(v.isNumber());
        EXPECT_EQ(v.isInteger(), c.integer);
        EXPECT_EQ(v.write(), c.out);
        // Whatever is written reads back as an equal number.
        EXPECT_EQ(JSONValue::parse(v.write()), v);
    }
    // A large integral double keeps its floating form, so it does not read back as an integer.
    EXPECT_EQ(JSONValue(1234567890123456.0).write(), "1234567890123456.0");
}

TEST(JSONValue, AsInt64AcceptsWholeNumbersOnly) {
    EXPECT_EQ(JSONValue::parse("7").asInt64(), 7);
    EXPECT_EQ(JSONValue::parse("7.0").asInt64(), 7);
    EXPECT_EQ(JSONValue::parse("-7e0").asInt64(), -7);
    // 1e19 is whole but lies beyond the int64 limit of about 9.22e18, so it is refused rather than
    // cut down. Text that looks like a number is not converted either.
    for (const char* bad : {"7.5", "1e19", "-1e19", "\"7\"", "true", "null", "[7]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(JSONValue::parse(bad).asInt64("id"), JSONError);
    }
    // The name passed in must turn up in the message, so that a caller can tell which field was
    // wrong.
    try {
        JSONValue::parse("\"7\"").asInt64("WireRequest.id");
        FAIL();
    } catch (const JSONError& e) {
        EXPECT_NE(std::string(e.what()).find("WireRequest.id"), std::string::npos);
    }
}

TEST(JSONValue, NonFiniteNumbersCannotBeWritten) {
    // One infinite element makes the whole array unwritable; it is not replaced by null.
    JSONValue::Array a{JSONValue(1), JSONValue(std::numeric_limits<double>::infinity())};
    EXPECT_THROW(JSONValue(a).write(), JSONError);
    EXPECT_THROW(JSONValue(std::nan("")).write(), JSONError);
}

TEST(JSONValue, StringsEscapeAndRoundTrip) {
    const std::string s = std::string("line\nbreak\ttab\x01 \xE2\x80\xA8 /tmp/x \xF0\x9F\x98\x80 \xED\x95\x9C");
    const std::string w = JSONValue(s).write();
    EXPECT_EQ(w, "\"line\\nbreak\\ttab\\u0001 \\u2028 /tmp/x \xF0\x9F\x98\x80 \xED\x95\x9C\"");
    // A newline inside the string is written as a backslash and an n, so the text stays on one
    // line.
    EXPECT_EQ(w.find('\n'), std::string::npos);
    EXPECT_EQ(JSONValue::parse(w).asString(), s);
    // Escapes of every kind read to the right text; pairs combine.
    EXPECT_EQ(JSONValue::parse(R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000")").asString(),
              std::string("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 15));
    // A string that is not UTF-8 cannot be written.
    EXPECT_THROW(JSONValue(std::string("\xFF")).write(), JSONError);
}

TEST(JSONValue, StrictReaderRefusesMalformedText) {
    // Covers literals, number syntax, commas, duplicate keys, escapes, surrogates and broken
    // UTF-8. "1e400" has valid syntax but is too large for a double. The last entry passes its
    // length of 5, since the string would otherwise end at the zero byte and never test it.
    const std::vector<std::string> bad = {
        "",
        "   ",
        "nul",
        "truex",
        "1 2",
        "{} x",
        "01",
        "-01",
        "+1",
        "1.",
        ".5",
        "1e",
        "-",
        "1e400",
        "NaN",
        "Infinity",
        "[1,]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":1,\"a\":2}",
        "'x'",
        "\"abc",
        "\"a\nb\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\uD800\"",
        "\"\\uD800x\"",
        "\"\\uD800\\u0041\"",
        "\"\\uDC00\"",
        "\"\xC0\xAF\"",          // overlong
        "\"\xED\xA0\x80\"",      // encoded surrogate
        "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
        "\"\xE2\x82\"",          // truncated
        "\"\x80\"",
        std::string("\"a\0b\"", 5),
    };
    for (const auto& text : bad) {
        // Prints the text in readable form, because several entries hold raw or invalid bytes.
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_THROW(JSONValue::parse(text), JSONError);
    }
}

TEST(JSONValue, ErrorsNamePosition) {
    try {
        JSONValue::parse("{\"a\": tru}");
        FAIL();
    } catch (const JSONError& e) {
        // Offsets count from zero and point at the start of the bad word: in {"a": tru} the t is
        // the seventh character.
        EXPECT_NE(std::string(e.what()).find("offset 6"), std::string::npos) << e.what();
    }
}

TEST(JSONValue, DepthIsBounded) {
    // nested(2) gives "[[]]": balanced text, so that only the depth can be the reason for a
    // refusal.
    const auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
    // 512 levels are the last depth accepted, and 513 the first refused.
    EXPECT_NO_THROW(JSONValue::parse(nested(512)));
    EXPECT_THROW(JSONValue::parse(nested(513)), JSONError);
    // Far deeper input fails cleanly rather than exhausting the stack.
    EXPECT_THROW(JSONValue::parse(std::string(100000, '[')), JSONError);
    EXPECT_THROW(JSONValue::parse(std::string(100000, '{')), JSONError);
}

TEST(JSONValue, SurroundingWhitespaceIsAllowed) {
    EXPECT_EQ(JSONValue::parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n"), JSONValue::parse("{\"a\":[1,2]}"));
}

TEST(JSONValue, FindByKey) {
    const JSONValue o = JSONValue::parse(R"({"a":null,"b":1})");
    // Stops the test on a null pointer, which the next line would otherwise dereference. A key
    // holding null is found; a missing key gives a null pointer.
    ASSERT_NE(o.find("a"), nullptr);
    EXPECT_TRUE(o.find("a")->isNull());
    EXPECT_EQ(o.find("c"), nullptr);
    // Looking up a key in something that is not an object finds nothing and does not throw, unlike
    // the typed reads.
    for (const char* notObject : {"\"s\"", "[1]", "null", "3"}) EXPECT_EQ(JSONValue::parse(notObject).find("a"), nullptr);
}

TEST(JSONValue, EqualityAndHash) {
    const JSONValue a = JSONValue::parse(R"({"x":1,"y":[true,"s"],"z":{"q":null}})");
    // The same content with its keys in another order and x as 1.0 instead of 1. Both must be
    // equal, and therefore must hash alike.
    const JSONValue b = JSONValue::parse(R"({"z":{"q":null},"y":[true,"s"],"x":1.0})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(JSONValue(0), JSONValue(-0.0));
    // Zero and negative zero have different bits as doubles, so hashing the raw bits would break
    // the rule that equal values share a hash.
    EXPECT_EQ(JSONValue(0).hash(), JSONValue(-0.0).hash());
    // As in ordinary floating point, NaN is not equal even to itself.
    EXPECT_FALSE(JSONValue(std::nan("")) == JSONValue(std::nan("")));
    // Kinds are never converted for a comparison: 1 is not true, "1" is not 1, and null is not
    // false. In arrays the order counts.
    EXPECT_FALSE(JSONValue(1) == JSONValue(true));
    EXPECT_FALSE(JSONValue("1") == JSONValue(1));
    EXPECT_FALSE(JSONValue() == JSONValue(false));
    EXPECT_FALSE(JSONValue::parse("[1,2]") == JSONValue::parse("[2,1]"));
    // An integer above 2^53 is not equal to the nearest double.
    EXPECT_FALSE(JSONValue(std::int64_t{9007199254740993}) == JSONValue(9007199254740992.0));
}

TEST(JSONValue, KeysSortByUtf16Units) {
    // U+FF61 (EF BD A1) sorts after U+1F600 (F0 9F 98 80) in UTF-16 order, though
    // its UTF-8 bytes sort first.
    JSONValue v = JSONValue::object();
    // In UTF-16 the emoji starts with the surrogate D83D, which is below FF61, while in UTF-8 its
    // first byte F0 is above EF.
    v.set("\xEF\xBD\xA1", 1);
    v.set("\xF0\x9F\x98\x80", 2);
    v.set("a", 3);
    v.set("B", 4);
    EXPECT_EQ(v.write(), "{\"B\":4,\"a\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\xA1\":1}");
    morvane::Utf16KeyLess less;
    // A key sorts before any longer key that it begins. Equal keys give false both ways, as a
    // strict ordering for a sorted container requires.
    EXPECT_TRUE(less(std::string("ab"), std::string("abc")));
    EXPECT_FALSE(less(std::string("abc"), std::string("abc")));
}

TEST(JSONValue, TypedReadsRefuseOtherKinds) {
    const JSONValue s("x");
    EXPECT_THROW(s.asBool(), JSONError);
    EXPECT_THROW(s.asDouble(), JSONError);
    EXPECT_THROW(s.asArray(), JSONError);
    EXPECT_THROW(s.asObject(), JSONError);
    EXPECT_THROW(JSONValue(1).asString(), JSONError);
    // Not const, because set changes the value. Setting a key on a number throws instead of
    // turning the number into an object.
    JSONValue notObject(1);
    EXPECT_THROW(notObject.set("a", 1), JSONError);
}

TEST(JSONValue, RoundTripsNested) {
    // Already in the writer's form, with keys sorted at both levels, so the result can be compared
    // with the input itself.
    const std::string text = R"({"args":{"ids":["a","b"],"n":-12,"x":0.5},"id":7,"op":"copy","v":1})";
    EXPECT_EQ(roundTrip(text), text);
}
