#include "detect/Codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Codecs, Crc32) {
    EXPECT_EQ(Codecs::crc32(Units(u"abc")), 0x352441C2u);
    EXPECT_EQ(Codecs::crc32(Units(u"")), 0u);
    EXPECT_EQ(Codecs::crc32(Units(u"123456789")), 0xCBF43926u);  // the standard check value
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Codecs::crc32(std::span<const std::uint8_t>(abc)), 0x352441C2u);
    // Only the low byte of each unit counts.
    EXPECT_EQ(Codecs::crc32(Units({0x0161, 0x0162, 0x0163})), 0x352441C2u);
}

TEST(Codecs, Base62) {
    struct Case {
        std::uint32_t n;
        std::size_t width;
        const char16_t* want;
    };
    const Case cases[] = {
        {0, 6, u"000000"}, {0, 0, u""},       {61, 1, u"z"},           {62, 0, u"10"},
        {0xFFFFFFFFu, 6, u"4gfFC3"},          {0x352441C2u, 6, u"0yKviM"}, {0xFFFFFFFFu, 3, u"4gfFC3"},
        {35, 3, u"00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(Codecs::base62(c.n, c.width), Units(c.want)) << c.n << "/" << c.width;
}

TEST(Codecs, Base64DecodesBothAlphabets) {
    struct Case {
        const char16_t* in;
        std::string want;
    };
    const std::vector<Case> cases{
        {u"Zm9vYmFy", "foobar"},
        {u"Zm9vYg==", "foob"},
        {u"Zm9vYg", "foob"},          // without padding
        {u"Zm9vYg=", "foob"},
        {u"Zg", "f"},
        {u"Z", ""},                   // one unit: no whole byte
        {u"", ""},
        {u"-_-_", "\xfb\xff\xbf"},    // URL-safe
        {u"+/+/", "\xfb\xff\xbf"},    // standard
        {u"+_-/", "\xfb\xff\xbf"},    // mixed
    };
    for (const auto& c : cases) {
        auto got = Codecs::base64Decode(c.in, 1000);
        ASSERT_TRUE(got.has_value()) << Units(c.in);
        EXPECT_EQ(text(*got), c.want) << Units(c.in);
    }
}

TEST(Codecs, Base64Refusals) {
    for (const char16_t* bad : {u"Zm9v===", u"Zm=9v", u"Zm 9v", u"Zm9v\n", u"Zm9\u00E9", u"Zm9v.", u"Zm*v"})
        EXPECT_FALSE(Codecs::base64Decode(bad, 1000).has_value()) << Units(bad);
    // Padding alone is no data: empty bytes.
    EXPECT_EQ(Codecs::base64Decode(u"==", 10)->size(), 0u);
    EXPECT_EQ(Codecs::base64Decode(u"=", 10)->size(), 0u);
    // The byte limit applies to floor(6n / 8) before decoding.
    EXPECT_TRUE(Codecs::base64Decode(u"Zm9vYmFy", 6).has_value());
    EXPECT_FALSE(Codecs::base64Decode(u"Zm9vYmFy", 5).has_value());
    EXPECT_FALSE(Codecs::base64Decode(u"Zm9vYmF", 4).has_value());  // 7 units -> 5 bytes
}

TEST(Codecs, Base32) {
    auto got = Codecs::base32Decode(u"MZXW6YTBOI");
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), "foobar");
    EXPECT_EQ(Codecs::base32Decode(u"")->size(), 0u);
    EXPECT_EQ(Codecs::base32Decode(u"MZ")->size(), 1u);  // 10 bits: one byte, two bits dropped
    for (const char16_t* bad : {u"MZXW6YTBOI======", u"mzxw6ytboi", u"MZXW0", u"MZXW1", u"MZXW8", u"MZ XW"})
        EXPECT_FALSE(Codecs::base32Decode(bad).has_value()) << Units(bad);
}

TEST(Codecs, Utf8Units) {
    const std::uint8_t withBom[] = {0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 'a'};
    auto u = Codecs::utf8Units(withBom);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, Units({0xFEFF, u'a'}));  // only one leading BOM goes
    const std::uint8_t bad[] = {'a', 0xED, 0xA0, 0x80};
    EXPECT_FALSE(Codecs::utf8Units(bad).has_value());
    EXPECT_EQ(*Codecs::utf8Units({}), Units(u""));
}

}  // namespace
}  // namespace morvane::detect
