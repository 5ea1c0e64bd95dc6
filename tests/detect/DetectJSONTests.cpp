#include "detect/DetectJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace morvane::detect {
namespace {

std::optional<JSONValue> parse(std::u16string_view text) {
    return JSONValue::parse(Units(text));
}

std::vector<Units> keys(const JSONObject& o) {
    std::vector<Units> out;
    for (const auto& e : o.entries()) out.push_back(e.key);
    return out;
}

TEST(DetectJSON, RefusesMalformedText) {
    const std::vector<std::u16string> bad{
        u"", u"   ", u"True", u"nul", u"nulll", u"tru", u"\fnull", u"\u00A0null", u"null\u00A0",
        u"01", u"+1", u".5", u"1.", u"1e", u"1e+", u"-", u"-a", u"--1", u"0x10", u"1 2", u"NaN", u"Infinity",
        u"\"abc", u"\"a\\x\"", u"\"a\\u12\"", u"\"a\\u12G4\"", u"\"tab\there\"", u"\"a\\", u"'a'",
        u"[", u"[1,]", u"[1 2]", u"[,1]", u"]", u"{", u"{\"a\"}", u"{\"a\" 1}", u"{\"a\":1,}", u"{a:1}",
        u"{\"a\":1 \"b\":2}", u"{,}", u"[1]x", u"{} {}", u"\"a\"\"b\"",
    };
    for (const auto& t : bad) EXPECT_FALSE(parse(t).has_value()) << std::string(t.begin(), t.end());
}

TEST(DetectJSON, ReadsScalars) {
    EXPECT_EQ(parse(u"  true ")->boolean(), true);
    EXPECT_EQ(parse(u"\tfalse\n")->boolean(), false);
    EXPECT_TRUE(parse(u"\r\nnull ")->isNull());

    struct Case {
        std::u16string text;
        double want;
    };
    const std::vector<Case> numbers{
        {u"0", 0}, {u"-0", -0.0}, {u"1.5e+10", 1.5e10}, {u"2E-3", 2e-3}, {u"-12.25", -12.25},
        {u"1e400", HUGE_VAL}, {u"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    for (const auto& c : numbers) {
        auto v = parse(c.text);
        ASSERT_TRUE(v && v->isNumber()) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(*v->number(), c.want);
    }
    EXPECT_TRUE(std::signbit(*parse(u"-0")->number()));
}

TEST(DetectJSON, ReadsStringEscapes) {
    auto v = parse(u"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00C9\\u00e9z\"");
    ASSERT_TRUE(v && v->string());
    EXPECT_EQ(*v->string(), Units({u'a', u'"', u'\\', u'/', 0x08, 0x0C, 0x0A, 0x0D, 0x09, 0xC9, 0xE9, u'z'}));

    // A surrogate pair written as two escapes gives the two units; a lone
    // half is copied as it is.
    EXPECT_EQ(*parse(u"\"\\uD83D\\uDE00\"")->string(), Units({0xD83D, 0xDE00}));
    EXPECT_EQ(*parse(u"\"\\uDC00x\"")->string(), Units({0xDC00, u'x'}));
    // Units above ASCII pass through unchanged.
    EXPECT_EQ(*parse(u"\"키\u2028\"")->string(), Units(u"키\u2028"));
    EXPECT_EQ(*parse(u"\"\"")->string(), Units(u""));
}

TEST(DetectJSON, ReadsContainers) {
    auto v = parse(u"{ \"a\" : [1, \"x\", {\"b\": null}], \"c\": {} , \"d\":[] }");
    ASSERT_TRUE(v && v->isObject());
    const JSONValue* a = (*v)["a"];
    ASSERT_TRUE(a && a->array());
    ASSERT_EQ(a->array()->size(), 3u);
    EXPECT_EQ((*a->array())[0].number(), 1.0);
    EXPECT_EQ(*(*a->array())[1].string(), Units(u"x"));
    EXPECT_TRUE((*(*a->array())[2]["b"]).isNull());
    EXPECT_EQ((*v)["c"]->object()->size(), 0u);
    EXPECT_TRUE((*v)["d"]->array()->empty());
    EXPECT_EQ((*v)["missing"], nullptr);
    EXPECT_EQ((*a)["a"], nullptr);  // not an object
}

TEST(DetectJSON, MemberOrderFollowsECMAScript) {
    auto v = parse(u"{\"b\":1,\"10\":2,\"a\":3,\"2\":4,\"b\":5}");
    ASSERT_TRUE(v && v->object());
    const JSONObject& o = *v->object();
    EXPECT_EQ(keys(o), (std::vector<Units>{u"2", u"10", u"b", u"a"}));
    EXPECT_EQ((*o["b"]).number(), 5.0);  // last value, first place

    // Not array indexes: they keep their order of appearance after the indexes.
    auto w = parse(u"{\"01\":0,\"4294967295\":0,\"x\":0,\"-1\":0,\"4294967294\":0,\"0\":0,\"12345678901\":0}");
    ASSERT_TRUE(w && w->object());
    EXPECT_EQ(keys(*w->object()),
              (std::vector<Units>{u"0", u"4294967294", u"01", u"4294967295", u"x", u"-1", u"12345678901"}));
}

TEST(DetectJSON, ArrayIndexKeys) {
    for (const char16_t* k : {u"0", u"7", u"10", u"4294967294", u"999999999"})
        EXPECT_TRUE(JSONObject::isArrayIndex(k)) << Units(k);
    for (const char16_t* k : {u"", u"00", u"01", u"4294967295", u"9999999999", u"-1", u"1.0", u" 1", u"１"})
        EXPECT_FALSE(JSONObject::isArrayIndex(k)) << Units(k);
}

TEST(DetectJSON, LookupByKeyComparesUnits) {
    auto v = parse(u"{\"키\":1,\"K\":2}");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["키"]->number(), 1.0);  // UTF-8 key converted to UTF-16
    EXPECT_EQ((*v)[Units(u"K")]->number(), 2.0);
    EXPECT_EQ((*v)["k"], nullptr);
}

std::u16string nested(int levels) {
    return std::u16string(static_cast<std::size_t>(levels), u'[') + u"1" +
           std::u16string(static_cast<std::size_t>(levels), u']');
}

TEST(DetectJSON, DepthLimit) {
    // 512 arrays around a number: the number sits at depth 512.
    EXPECT_TRUE(parse(nested(512)).has_value());
    EXPECT_FALSE(parse(nested(513)).has_value());
    // Objects count the same way.
    std::u16string obj;
    for (int i = 0; i < 512; ++i) obj += u"{\"k\":";
    obj += u"0";
    obj += std::u16string(512, u'}');
    EXPECT_TRUE(parse(obj).has_value());
    EXPECT_FALSE(parse(u"[" + obj + u"]").has_value());
    // Very deep input is refused without exhausting the stack.
    EXPECT_FALSE(parse(std::u16string(200000, u'[')).has_value());
}

TEST(DetectJSON, PrintingShowsNoContent) {
    auto v = parse(u"{\"token\":\"sk_live_secret\",\"n\":[1,2]}");
    ASSERT_TRUE(v);
    EXPECT_EQ(testing::PrintToString(*(*v)["token"]), "string[14 units]");
    EXPECT_EQ(testing::PrintToString(*(*v)["n"]), "array[2 items]");
    EXPECT_EQ(testing::PrintToString(*v), "object[2 members]");
    EXPECT_EQ(*v, *parse(u"{ \"token\" : \"sk_live_secret\", \"n\" : [1, 2] }"));
    EXPECT_FALSE(*v == *parse(u"{\"n\":[1,2],\"token\":\"sk_live_secret\"}"));  // order matters
}

TEST(DetectJSON, ReaderStepsAdvanceThePosition) {
    const Units text(u"\"ab\" tail");
    JSONReader r(text);
    ASSERT_FALSE(r.atEnd());
    auto v = r.value(0);
    ASSERT_TRUE(v && v->string());
    EXPECT_EQ(r.position(), 4u);
    r.skipWhitespace();
    EXPECT_EQ(r.position(), 5u);
}

TEST(DetectJSON, LargeObjectWithManyKeys) {
    // Duplicate handling stays linear enough for a big pasted block.
    std::u16string text = u"{";
    for (int i = 0; i < 20000; ++i) {
        if (i) text += u",";
        const std::string k = "k" + std::to_string(i % 15000);
        text += u"\"" + std::u16string(k.begin(), k.end()) + u"\":" + (i < 15000 ? u"0" : u"1");
    }
    text += u"}";
    auto v = parse(text);
    ASSERT_TRUE(v && v->object());
    EXPECT_EQ(v->object()->size(), 15000u);
    EXPECT_EQ(v->object()->entries()[0].value.number(), 1.0);
    EXPECT_EQ(v->object()->entries()[14999].value.number(), 0.0);
}

}  // namespace
}  // namespace morvane::detect
