/*
 * Pins the text form of base32Encode: RFC 4648 strings in lower case with no = signs, then bit
 * patterns and output lengths.
 */
#include <gtest/gtest.h>

#include "PouchCore/Crypto/KBase32.h"
#include "PrimitivesTestSupport.h"

namespace morvane {
namespace {

TEST(Base32Test, Rfc4648VectorsInLowerCaseWithoutPadding) {
    struct Case {
        const char* input;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "my"},
        {"fo", "mzxq"},
        {"foo", "mzxw6"},
        {"foob", "mzxw6yq"},
        {"fooba", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base32Encode(testing_support::bytesOf(c.input)), c.encoded) << c.input;
    }
}

TEST(Base32Test, EveryBitReachesTheText) {
    using testing_support::hex;
    EXPECT_EQ(base32Encode(hex("00")), "aa");
    // ff splits into 11111 and 111, which is filled with zeros to 11100, so the values 31 and 28
    // give 7 and 4.
    EXPECT_EQ(base32Encode(hex("ff")), "74");
    EXPECT_EQ(base32Encode(hex("ffffffffff")), "77777777");
    // Forty bits make eight groups with no fill; the lowest bit lands in the last group as value
    // 1, b.
    EXPECT_EQ(base32Encode(hex("0000000001")), "aaaaaaab");
    EXPECT_EQ(base32Encode(hex("8000000000")), "qaaaaaaa");
    // ceil(8n / 5) characters for every length.
    for (std::size_t n = 0; n <= 40; ++n) {
        EXPECT_EQ(base32Encode(std::vector<std::uint8_t>(n, 0x5a)).size(), (8 * n + 4) / 5) << n;
    }
}

}  // namespace
}  // namespace morvane
