/*
 * Checks the padding that rounds a record up to a fixed size. bucketSize picks the block size,
 * padRecord writes a 4-byte big-endian length, the plaintext and a zero fill, and unpadRecord
 * reverses this after its checks. The tests follow that path, from the size table through the
 * layout to blocks built by hand with faults in them. Round trips and refusals are run on byte
 * vectors and on SecretBytes, which have to behave alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchCore/Crypto/KSizeBucket.h"
#include "PrimitivesTestSupport.h"

namespace morvane {
namespace {

using testing_support::revealed;
using testing_support::throwsCoreError;
using Bytes = std::vector<std::uint8_t>;

TEST(BucketTest, BucketSizeTable) {
    struct Case {
        std::size_t n, minimum, bucket;
    };
    // The length prefix counts: 508 + 4 fills 512, while 509 + 4 = 513 moves on to 2048. The
    // minimum need not be a bucket itself, so 100 bytes with minimum 600 skip 512 and take 2048.
    // The top bucket, 716800, holds at most 716796 bytes of plaintext.
    const Case cases[] = {
        {0, 0, 512},          {508, 0, 512},          {509, 0, 2048},         {0, 2048, 2048},
        {2044, 2048, 2048},   {2045, 2048, 8192},     {100, 600, 2048},       {8188, 0, 8192},
        {8189, 0, 32768},     {32764, 0, 32768},      {131068, 0, 131072},    {131069, 0, 524288},
        {524284, 0, 524288},  {524285, 0, 716800},    {716796, 0, 716800},    {0, 716800, 716800},
    };
    for (const auto& c : cases) EXPECT_EQ(bucketSize(c.n, c.minimum), c.bucket) << c.n << " min " << c.minimum;
}

TEST(BucketTest, TooLargeNamesThePlaintextLength) {
    EXPECT_TRUE(throwsCoreError([] { bucketSize(716797, 0); }, "too-large",
                                "716797 bytes do not fit one record; split them"));
    // SIZE_MAX + 4 wraps round to 3, so a limit check that added the prefix first would let this
    // length through.
    EXPECT_TRUE(throwsCoreError([] { bucketSize(SIZE_MAX, 0); }, "too-large",
                                std::to_string(SIZE_MAX) + " bytes do not fit one record; split them"));
    // Here the minimum is over the top bucket, yet the message still names the 10 bytes of
    // plaintext.
    EXPECT_TRUE(throwsCoreError([] { bucketSize(10, 716801); }, "too-large",
                                "10 bytes do not fit one record; split them"));
    EXPECT_TRUE(throwsCoreError([] { padRecord(Bytes(716797, 1), 0); }, "too-large",
                                "716797 bytes do not fit one record; split them"));
}

TEST(BucketTest, PadLayoutAndRoundTrip) {
    const Bytes plain = testing_support::bytesOf("hello");
    const Bytes block = padRecord(plain, 0);
    ASSERT_EQ(block.size(), 512u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 9), testing_support::hex("0000000568656c6c6f"));
    EXPECT_TRUE(std::all_of(block.begin() + 9, block.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(unpadRecord(block), plain);

    // With minimum 2048 the first three lengths share one bucket, so unpadding has to go by the
    // stored length, not by the block size.
    for (const std::size_t n : {std::size_t{0}, std::size_t{508}, std::size_t{509}, kMaxRecordPlaintext}) {
        const Bytes text(n, 0x3c);
        EXPECT_EQ(unpadRecord(padRecord(text, 2048)), text) << n;
    }

    // The secret forms keep the bytes in SecretBytes and agree with the plain ones.
    const SecretBytes secret{std::string_view("a pouch key, say")};
    const SecretBytes padded = padRecord(secret, 2048);
    EXPECT_TRUE(padded.equalBytes(testing_support::secretOf(padRecord(revealed(secret), 2048))));
    EXPECT_TRUE(unpadRecord(padded).equalBytes(secret));
}

TEST(BucketTest, UnpadChecksInOrder) {
    // Writes a big-endian length over a zeroed block without checking that it fits, which the
    // faulty cases rely on. The size must be at least 4.
    auto block = [](std::size_t size, std::uint32_t declared) {
        Bytes b(size, 0);
        b[0] = static_cast<std::uint8_t>(declared >> 24);
        b[1] = static_cast<std::uint8_t>(declared >> 16);
        b[2] = static_cast<std::uint8_t>(declared >> 8);
        b[3] = static_cast<std::uint8_t>(declared);
        return b;
    };
    Bytes dirtyFill = block(512, 10);
    dirtyFill[511] = 1;
    Bytes dirtyRightAfter = block(2048, 10);
    // The prefix takes 4 bytes and the text 10, so the fill starts at index 14.
    dirtyRightAfter[14] = 0x80;
    Bytes notBucketAndTooLong = block(600, 0xffffffff);  // size is checked first
    // 509 + 4 is one byte more than the block holds.
    Bytes tooLongAndDirty = block(512, 509);
    tooLongAndDirty[100] = 1;                             // length is checked before the fill
    Bytes fullBlock = block(512, 508);
    std::fill(fullBlock.begin() + 4, fullBlock.end(), 0x41);

    struct Case {
        const char* name;
        Bytes block;
        const char* error;  // nullptr: accepted
    };
    // A length of 2^32 - 1 would wrap to 3 if 4 were added in 32 bits, so that row tests the
    // arithmetic as well as the limit.
    const Case cases[] = {
        {"600 bytes", block(600, 0), "padded block of 600 bytes is not a bucket"},
        {"empty", Bytes{}, "padded block of 0 bytes is not a bucket"},
        {"bucket plus one", block(2049, 0), "padded block of 2049 bytes is not a bucket"},
        {"size before length", notBucketAndTooLong, "padded block of 600 bytes is not a bucket"},
        {"L = 509 in 512", block(512, 509), "padded length is larger than its block"},
        {"L = 2^32 - 1", block(512, 0xffffffff), "padded length is larger than its block"},
        {"length before fill", tooLongAndDirty, "padded length is larger than its block"},
        {"non-zero last byte", dirtyFill, "padding is not zero"},
        {"non-zero first fill byte", dirtyRightAfter, "padding is not zero"},
        {"L = 508 without fill", fullBlock, nullptr},
        {"L = 0", block(716800, 0), nullptr},
    };
    for (const auto& c : cases) {
        if (c.error == nullptr) {
            EXPECT_NO_THROW(unpadRecord(c.block)) << c.name;
        } else {
            EXPECT_TRUE(throwsCoreError([&] { unpadRecord(c.block); }, "bad-envelope", c.error)) << c.name;
            EXPECT_TRUE(throwsCoreError([&] { unpadRecord(testing_support::secretOf(c.block)); }, "bad-envelope",
                                        c.error))
                << c.name << " (secret form)";
        }
    }
    // Not throwing is too little for a block without fill; the 508 bytes must also come back
    // whole.
    EXPECT_EQ(unpadRecord(fullBlock), Bytes(508, 0x41));
}

}  // namespace
}  // namespace morvane
