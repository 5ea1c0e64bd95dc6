#include "model/SecretBytes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using morvane::SecretBytes;

namespace {

std::vector<std::uint8_t> bytesOf(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); });
}

}  // namespace

TEST(SecretBytes, CountsBytesAndCharacters) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::size_t count, characters;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{0xC3, 0xA9}, 2, 1},               // é
        {{0xF0, 0x9F, 0x94, 0x91}, 4, 1},   // a four-byte emoji
        {{0x80}, 1, 0},                     // a lone continuation byte
        {{'a', 'b', 0xC3, 0xA9}, 4, 3},
    };
    for (const auto& c : cases) {
        SecretBytes s{std::span<const std::uint8_t>(c.bytes)};
        EXPECT_EQ(s.count(), c.count);
        EXPECT_EQ(s.characterCount(), c.characters);
        EXPECT_EQ(bytesOf(s), c.bytes);
    }
    SecretBytes text{std::string_view("\xC3\xA9")};
    EXPECT_EQ(text.count(), 2u);
    EXPECT_EQ(text.characterCount(), 1u);
}

TEST(SecretBytes, EmptyBufferGivesEmptyViewAndWipeIsHarmless) {
    SecretBytes s{std::string_view("")};
    s.withBytes([](std::span<const std::uint8_t> v) { EXPECT_TRUE(v.empty()); });
    s.wipe();
    EXPECT_EQ(s.count(), 0u);
}

TEST(SecretBytes, WipeZeroesButKeepsCount) {
    SecretBytes s{std::string_view("hunter2")};
    s.wipe();
    EXPECT_EQ(s.count(), 7u);
    EXPECT_EQ(bytesOf(s), std::vector<std::uint8_t>(7, 0));
    EXPECT_EQ(bytesOf(s.copy()), std::vector<std::uint8_t>(7, 0));
}

TEST(SecretBytes, CopyIsIndependentButHandlesShare) {
    SecretBytes original{std::string_view("token")};
    SecretBytes independent = original.copy();
    independent.wipe();
    EXPECT_EQ(bytesOf(original), (std::vector<std::uint8_t>{'t', 'o', 'k', 'e', 'n'}));

    SecretBytes shared = original;  // a second handle, as a copied record holds
    shared.wipe();
    EXPECT_EQ(bytesOf(original), std::vector<std::uint8_t>(5, 0));
    EXPECT_TRUE(shared.sharesStorageWith(original));
}

TEST(SecretBytes, ErrorsInsideWithBytesPassThroughAndLeaveBytes) {
    SecretBytes s{std::string_view("abc")};
    EXPECT_THROW(s.withBytes([](std::span<const std::uint8_t>) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(bytesOf(s), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(SecretBytes, PrintsOnlyItsLength) {
    SecretBytes s{std::string_view("do-not-print")};
    EXPECT_EQ(testing::PrintToString(s), "SecretBytes(12 bytes)");
}
