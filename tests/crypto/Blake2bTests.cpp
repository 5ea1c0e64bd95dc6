/*
 * Compares Blake2b with fixed digests and with itself, once for each compression kernel the
 * processor offers. forEachKernel switches a choice that lies outside the hash objects, and the
 * test bodies create their hashes after the switch. pattern and keyOf supply repeatable input, and
 * hexEncode makes digests comparable with the table. The last two tests run on whichever kernel is
 * selected and cover the little-endian helper and the refusals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/Blake2b.h"
#include "model/Hex.h"

using morvane::Blake2b;
using morvane::hexEncode;
namespace blake2bKernels = morvane::blake2b_detail;

namespace {

// Byte i is (start + i) % mod. With 256, the third 128-byte block would equal the first; with 251
// they differ, so a block used twice or out of place changes the digest. The keyed answers need
// the plain count up to 255, hence the parameter.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned start = 0, unsigned mod = 251) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((start + i) % mod);
    return v;
}

// Keys count up from 0xa0, so the longest legal key, 64 bytes, ends at 0xdf.
std::vector<std::uint8_t> keyOf(std::size_t n) {
    std::vector<std::uint8_t> k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>((0xa0 + i) % 256);
    return k;
}

const char* kernelName(blake2bKernels::Blake2bKernel k) {
    switch (k) {
        case blake2bKernels::Blake2bKernel::portable:
            return "portable";
        case blake2bKernels::Blake2bKernel::avx2:
            return "avx2";
        case blake2bKernels::Blake2bKernel::avx512:
            return "avx512";
        case blake2bKernels::Blake2bKernel::best:
            // There is no default label, so a compiler that checks enum switches can report a
            // kernel that has no name here.
            break;
    }
    return "best";
}

// Runs the body once per compression kernel this processor has, and puts
// the best kernel back afterwards.
template <class Fn>
void forEachKernel(Fn&& body) {
    for (auto k : blake2bKernels::availableKernels()) {
        blake2bKernels::useKernel(k);
        // The trace lasts until the end of this pass, so a failure inside body names the kernel it
        // happened on.
        SCOPED_TRACE(kernelName(k));
        body();
    }
    blake2bKernels::useKernel(blake2bKernels::Blake2bKernel::best);
}

}  // namespace

// RFC 7693 and the BLAKE2 keyed answers, plus lengths around the block size
// (127, 128 compressed once as the final block, 129) and short digests.
TEST(Blake2b, KnownDigests) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        std::vector<std::uint8_t> key;
        // Digest length in bytes; hex holds twice as many digits, 40 for the 20-byte case.
        std::size_t digest;
        const char* hex;
    };
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    const std::vector<std::uint8_t> kat = pattern(64, 0, 256);
    const Case cases[] = {
        {"abc",
         abc,
         {},
         64,
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1"
         "925ab92386edd4009923"},
        {"empty",
         {},
         {},
         64,
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448"
         "b755d56f701afe9be2ce"},
        {"keyed empty",
         {},
         kat,
         64,
         "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2ff4233499391"
         "653df7aefcbc13fc51568"},
        {"keyed 255", pattern(255, 0, 256), kat, 64,
         "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e92484be1c1e73ba10906d5d1853db6a4106e0a7bf9800d3"
         "73d6dee2d46d62ef2a461"},
        {"127",
         pattern(127),
         {},
         64,
         "b6292669ccd38d5f01caae96ba272c76a879a45743afa0725d83b9ebb26665b731f1848c52f11972b6644f554c064fa90780dbbbf3a8"
         "9d4fc31f67df3e5857ef"},
        {"128",
         pattern(128),
         {},
         64,
         "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f10"
         "a039806c5dcc0da3d115"},
        {"129",
         pattern(129),
         {},
         64,
         "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e11449ac1a57207898bc57d76a1bcf35"
         "66292c20c683a5c4648f"},
        {"256 to 32", pattern(256), {}, 32, "582f782226018ec33076bd8d1c42413530ac7e1126260ffc0f306ba3befc3f24"},
        {"1000 to 20", pattern(1000), {}, 20, "fc9a2426db78846a07219bc181a52bae9a62eacc"},
        {"128 keyed 64", pattern(128), keyOf(64), 64,
         "01811e617b84d82ec1620314c0bd6816da1aa2fc0ef3557b0f210cf875345efbaa127b0b36ef3aaaf9743fc7c1c02e6a663a73c99b7b"
         "375ee481c7336cec3653"},
        {"129 keyed 1 to 48", pattern(129), keyOf(1), 48,
         "73a36dcfac5a600dfc26b06e188b435a6d9086a85863911c6cc68dcc208da3bda4926c64f615c8bf653cb71b5995742c"},
        {"empty to 1", {}, {}, 1, "2e"},
    };
    forEachKernel([&] {
        for (const auto& c : cases) {
            // This form takes the digest length as an argument and returns a vector; the span form
            // below takes the length from the size of out. Both are held to the table, not just to
            // each other.
            EXPECT_EQ(hexEncode(Blake2b::hash(c.input, c.digest, c.key)), c.hex) << c.name;
            std::vector<std::uint8_t> out(c.digest);
            Blake2b::hash(out, c.input, c.key);
            EXPECT_EQ(hexEncode(out), c.hex) << c.name << " (span form)";
        }
    });
}

// Feeding the input in pieces of any size gives the one-shot digest, for
// lengths that end before, on and after block boundaries, keyed or not.
TEST(Blake2b, StreamingMatchesOneShotAcrossChunkBoundaries) {
    const std::size_t lengths[] = {0, 1, 127, 128, 129, 255, 256, 257, 1000};
    const std::size_t chunks[] = {1, 3, 64, 127, 128, 129, 200};
    forEachKernel([&] {
        for (std::size_t keyLen : {std::size_t{0}, std::size_t{17}, std::size_t{64}}) {
            const auto key = keyOf(keyLen);
            for (std::size_t n : lengths) {
                const auto input = pattern(n, 7);
                // The expected digest comes from the same kernel, so this test shows that pieces
                // and one shot agree; KnownDigests ties the one-shot form to fixed answers.
                const auto expected = Blake2b::hash(input, 64, key);
                for (std::size_t chunk : chunks) {
                    Blake2b b(64, key);
                    // Length 129 with chunk 128 makes calls of 128 bytes and 1 byte. BLAKE2b flags
                    // its last block as final, so a full buffer has to wait until more input or
                    // finish shows which kind it is. Length 0 makes no update call at all.
                    for (std::size_t i = 0; i < n; i += chunk)
                        b.update(std::span<const std::uint8_t>(input).subspan(i, std::min(chunk, n - i)));
                    EXPECT_EQ(b.finish(), expected) << "length " << n << " chunk " << chunk << " key " << keyLen;
                }
            }
        }
    });
}

TEST(Blake2b, UpdateLE32AddsLittleEndianBytes) {
    Blake2b a(32);
    // 0x04030201 goes in lowest byte first, as 1, 2, 3, 4; the 9 shows that later input follows
    // directly.
    a.updateLE32(0x04030201u);
    a.update(std::vector<std::uint8_t>{9});
    EXPECT_EQ(a.finish(), Blake2b::hash(std::vector<std::uint8_t>{1, 2, 3, 4, 9}, 32));
}

TEST(Blake2b, RefusesBadLengthsAndUseAfterFinish) {
    // A digest has 1 to 64 bytes and a key at most 64; the fourth check pairs the smallest digest
    // with the largest key.
    EXPECT_THROW(Blake2b(0), std::invalid_argument);
    EXPECT_THROW(Blake2b(65), std::invalid_argument);
    EXPECT_THROW(Blake2b(64, keyOf(65)), std::invalid_argument);
    EXPECT_NO_THROW(Blake2b(1, keyOf(64)));

    Blake2b b(16);
    std::vector<std::uint8_t> wrong(15);
    // The refusal of a 15-byte span must leave the hash unfinished, because the next line still
    // expects its 16 bytes.
    EXPECT_THROW(b.finish(wrong), std::invalid_argument);
    EXPECT_EQ(b.finish().size(), 16u);
    // std::invalid_argument derives from std::logic_error, so these two checks would accept that
    // type as well.
    EXPECT_THROW(b.update(pattern(3)), std::logic_error);
    EXPECT_THROW(b.finish(), std::logic_error);
}
