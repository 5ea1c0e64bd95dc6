// Hex digits both ways: every byte value survives a round trip in either
// case, readers take upper-case digits only when asked to, and an odd
// length or any stray character gives nothing rather than a partial result.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Hex.h"

using namespace morvane;

namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

TEST(Hex, EveryByteRoundTripsInBothCases) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (const HexCase letters : {HexCase::lower, HexCase::upper}) {
        const std::string text = hexEncode(all, letters);
        ASSERT_EQ(text.size(), 512u);
        EXPECT_EQ(text.substr(0, 6), "000102");
        EXPECT_EQ(text.substr(506), letters == HexCase::lower ? "fdfeff" : "FDFEFF");
        EXPECT_EQ(hexDecode(text, letters), all);
        EXPECT_EQ(hexDecode(text), all);
    }
    std::string appended = "sha256 ";
    appendHex(appended, Bytes{0x0f, 0xa5});
    EXPECT_EQ(appended, "sha256 0fa5");
}

TEST(Hex, DecodeTakesOnlyEvenRunsOfTheAllowedDigits) {
    struct Case {
        const char* text;
        std::optional<HexCase> letters;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", std::nullopt, Bytes{}},
        {"000fa5ff", HexCase::lower, Bytes{0x00, 0x0f, 0xa5, 0xff}},
        {"000FA5FF", std::nullopt, Bytes{0x00, 0x0f, 0xa5, 0xff}},
        {"aBcD", std::nullopt, Bytes{0xab, 0xcd}},
        {"AB", HexCase::lower, std::nullopt},
        {"ab", HexCase::upper, std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"0G", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {" 0", std::nullopt, std::nullopt},
        {"0/", std::nullopt, std::nullopt},   // one below '0'
        {"0:", std::nullopt, std::nullopt},   // one above '9'
        {"0`", std::nullopt, std::nullopt},   // one below 'a'
        {"0@", std::nullopt, std::nullopt},   // one below 'A'
        {"\xC3\xA9", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexDecode(c.text, c.letters), c.bytes);
    }
    EXPECT_EQ(hexDigitValue(U'\uFF10'), -1);  // a full-width digit is not one
    EXPECT_EQ(hexDigitValue(u'F'), 15);
}

TEST(Hex, UUIDTextIsEightFourFourFourTwelve) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
    EXPECT_EQ(uuidText(b, HexCase::lower), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(uuidText(b, HexCase::upper), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}
