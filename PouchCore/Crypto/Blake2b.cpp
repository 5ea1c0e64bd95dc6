/*
 * Computes BLAKE2b digests, plain or keyed, in one call or fed piece by piece. The class gathers
 * input in a 128-byte buffer and hands full blocks to compressBlocks, which calls one of up to
 * three interchangeable kernels through a function pointer chosen on first use and shared by the
 * whole process. A kernel advances the chaining value and the byte counter in place, so calls on
 * one state must follow the order of the message. The last block is held back until finish,
 * because it alone is compressed with the final flag; after that the state refuses further use.
 */
#include "PouchCore/Crypto/Blake2b.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "model/SecretBytes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvane {
namespace {

// Serves twice: the constructor starts the chaining value from these words, and each compression
// loads them again into the lower half of the working vector.
constexpr std::uint64_t kIV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The ten message permutations; rounds 10 and 11 reuse the first two.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must stay within 1 to 63, since n = 0 would shift by 64, which is undefined. The callers here
// pass 32, 24, 16 and 63.
inline std::uint64_t rotr(std::uint64_t x, unsigned n) noexcept { return (x >> n) | (x << (64 - n)); }

// Goes through memcpy because block pointers may come straight from the caller's input with no
// alignment. The message words are little-endian by definition, hence the swap on big-endian
// machines.
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The mixing step on four words. Both additions feed the xor and rotate that follow, so the eight
// statements cannot be reordered. The arguments are evaluated several times and must be free of
// side effects.
#define MORVANE_B2B_G(a, b, c, d, x, y) \
    do {                                \
        a = a + b + (x);                \
        d = rotr(d ^ a, 32);            \
        c = c + d;                      \
        b = rotr(b ^ c, 24);            \
        a = a + b + (y);                \
        d = rotr(d ^ a, 16);            \
        c = c + d;                      \
        b = rotr(b ^ c, 63);            \
    } while (0)

// One round with the permutation fixed at compile time, so every message
// index is a constant and the whole compression unrolls.
template <int R>
inline void round(std::uint64_t (&v)[16], const std::uint64_t (&m)[16]) noexcept {
    constexpr const std::uint8_t* s = kSigma[R];
    // Four column mixes, each touching its own four words, so their order among themselves does
    // not matter. With R = 1 the first one takes m[14] and m[10].
    MORVANE_B2B_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    MORVANE_B2B_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    MORVANE_B2B_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    MORVANE_B2B_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    // The diagonal mixes read what all four columns produced, so they must come after them. The
    // first one pairs v0, v5, v10 and v15.
    MORVANE_B2B_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    MORVANE_B2B_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    MORVANE_B2B_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    MORVANE_B2B_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

#undef MORVANE_B2B_G

// The comma fold runs the rounds strictly from left to right, 0 to 11 for the sequence passed
// below. Each round works on the output of the one before it.
template <std::size_t... R>
inline void allRounds(std::uint64_t (&v)[16], const std::uint64_t (&m)[16], std::index_sequence<R...>) noexcept {
    (round<static_cast<int>(R)>(v, m), ...);
}

// Compresses `count` consecutive blocks, advancing the 128-bit counter by a
// whole block before each; `lastBytes` (when not zero) is the counter step of
// a single final block instead.
void compressPortable(std::uint64_t h[8], std::uint64_t t[2], const std::uint8_t* blocks, std::size_t count,
                      std::size_t lastBytes, bool last) noexcept {
    std::uint64_t m[16];
    std::uint64_t v[16];
    for (std::size_t b = 0; b < count; ++b, blocks += Blake2b::kBlockBytes) {
        // The flag `last` selects the step, not the value of lastBytes: hashing an empty message
        // without a key gives a final block with a step of 0. As the same step and flag apply to
        // every block in the loop, a call with `last` set must pass a count of 1.
        const std::uint64_t step = last ? lastBytes : Blake2b::kBlockBytes;
        t[0] += step;
        // Unsigned wrap-around shows up as a sum smaller than the step, and the carry then goes
        // into the high word. For example, a low word of 2^64 - 128 plus 128 becomes 0, which is
        // below 128.
        if (t[0] < step) ++t[1];
        for (int i = 0; i < 16; ++i) m[i] = load64(blocks + 8 * i);
        for (int i = 0; i < 8; ++i) {
            v[i] = h[i];
            v[i + 8] = kIV[i];
        }
        // The counter goes in after the step was added, so the first full block of a message is
        // mixed with 128, not 0. This makes equal blocks at different positions compress
        // differently.
        v[12] ^= t[0];
        v[13] ^= t[1];
        if (last) v[14] = ~v[14];
        allRounds(v, m, std::make_index_sequence<12>{});
        // Folding both halves of the working vector into the old h keeps the previous chaining
        // value as an input, so h must not be overwritten before this point.
        for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
    }
    // The message words and the working vector may hold key material.
    secureZero(m, sizeof m);
    secureZero(v, sizeof v);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_B2B_X86 1

// The vector kernels keep the working vector as four rows of four words
// (a = v0..v3, b = v4..v7, c = v8..v11, d = v12..v15): the column step works
// lane by lane. For the diagonal step b, c and d must sit one, two and three
// lanes ahead of a; b is left in place and a, c and d are rotated instead
// (a back by one, c and d on by one and two), because b is the last word a
// half-round finishes and the first the next one needs, while a, c and d
// are ready early enough for their rotations to overlap. Lane i then works
// on diagonal (i + 3) mod 4, so the diagonal message words are picked in
// that order.

// Message words of one round for the vector kernels, in the order the four
// lanes consume them: column step first additions, column step second
// additions, diagonal step first, diagonal step second.
constexpr int diagonalOfLane(int lane) { return (lane + 3) % 4; }

struct RoundIndex {
    std::uint64_t w[4][4];
};

// Built at compile time from kSigma so that the vector kernels cannot drift from the portable one.
constexpr std::array<RoundIndex, 12> makeRoundIndex() {
    std::array<RoundIndex, 12> out{};
    for (int r = 0; r < 12; ++r)
        for (int lane = 0; lane < 4; ++lane) {
            out[r].w[0][lane] = kSigma[r][2 * lane];
            out[r].w[1][lane] = kSigma[r][2 * lane + 1];
            // Entries 8 to 15 of a permutation belong to the diagonal step, two for each diagonal.
            // Lane 0 works on diagonal 3, so in round 0 it takes entries 14 and 15, and in round 1
            // the entries at those places are 5 and 3.
            out[r].w[2][lane] = kSigma[r][8 + 2 * diagonalOfLane(lane)];
            out[r].w[3][lane] = kSigma[r][8 + 2 * diagonalOfLane(lane) + 1];
        }
    return out;
}

constexpr std::array<RoundIndex, 12> kRoundIndex = makeRoundIndex();

// The same, as permute indices over the 16 message words in two 512-bit
// registers: the low half picks the first additions, the high half the
// second, for the column step and the diagonal step.
struct alignas(64) PermuteIndex {
    // The load in the AVX-512 kernel requires 64-byte alignment. The struct's alignment covers
    // this member, and its 64 bytes put `diagonal` on the next such boundary.
    std::uint64_t column[8];
    std::uint64_t diagonal[8];
};

constexpr std::array<PermuteIndex, 12> makePermuteIndex() {
    std::array<PermuteIndex, 12> out{};
    for (int r = 0; r < 12; ++r)
        for (int lane = 0; lane < 4; ++lane) {
            // The permute reads the low four bits of an index: 0 to 7 select from the first
            // register and 8 to 15 from the second. With the block loaded as words 0 to 7 and 8 to
            // 15, a message word number is therefore already the right index.
            out[r].column[lane] = kRoundIndex[r].w[0][lane];
            out[r].column[lane + 4] = kRoundIndex[r].w[1][lane];
            out[r].diagonal[lane] = kRoundIndex[r].w[2][lane];
            out[r].diagonal[lane + 4] = kRoundIndex[r].w[3][lane];
        }
    return out;
}

alignas(64) constexpr std::array<PermuteIndex, 12> kPermute512 = makePermuteIndex();

#define MORVANE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The set intrinsic takes its highest lane first, so the indices are listed backwards to put ix[0]
// in lane 0.
MORVANE_AVX2_INLINE __m256i pickAvx2(const std::uint64_t* m, const std::uint64_t (&ix)[4]) {
    return _mm256_set_epi64x(static_cast<long long>(m[ix[3]]), static_cast<long long>(m[ix[2]]),
                             static_cast<long long>(m[ix[1]]), static_cast<long long>(m[ix[0]]));
}

// Does half of the mixing step for four lanes at once. `first` selects the rotations by 32 and 24,
// otherwise 16 and 63, so each column or diagonal step needs a call with true and then one with
// false.
MORVANE_AVX2_INLINE void gHalfAvx2(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i m, bool first) {
    // Rotations by whole bytes are done as byte shuffles. To rotate right by 24 bits, byte 0 of
    // each word takes byte 3, byte 1 takes byte 4, and so on; the 16-bit table below starts at
    // byte 2 in the same way.
    const __m256i r24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                         11, 12, 13, 14, 15, 8, 9, 10);
    const __m256i r16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                         10, 11, 12, 13, 14, 15, 8, 9);
    a = _mm256_add_epi64(_mm256_add_epi64(a, m), b);
    d = _mm256_xor_si256(d, a);
    // Rotating a 64-bit word by 32 only swaps its two halves, which a 32-bit shuffle does without
    // a table.
    d = first ? _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1)) : _mm256_shuffle_epi8(d, r16);
    c = _mm256_add_epi64(c, d);
    b = _mm256_xor_si256(b, c);
    // A right rotation by 63 equals a left rotation by 1: b + b shifts left by one, and b >> 63
    // brings the top bit back in at the bottom.
    b = first ? _mm256_shuffle_epi8(b, r24) : _mm256_xor_si256(_mm256_srli_epi64(b, 63), _mm256_add_epi64(b, b));
}

// Must give the same h and t as compressPortable for the same arguments. It may run only on a
// processor with AVX2, which the selection code checks before handing out its address.
__attribute__((target("avx2"))) void compressAvx2(std::uint64_t h[8], std::uint64_t t[2], const std::uint8_t* blocks,
                                                  std::size_t count, std::size_t lastBytes, bool last) noexcept {
    __m256i row1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
    __m256i row2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4));
    const __m256i iv0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIV));
    const __m256i iv1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIV + 4));
    alignas(32) std::uint64_t m[16];
    for (std::size_t n = 0; n < count; ++n, blocks += Blake2b::kBlockBytes) {
        const std::uint64_t step = last ? lastBytes : Blake2b::kBlockBytes;
        t[0] += step;
        if (t[0] < step) ++t[1];
        // A plain copy is enough here, as x86 is little-endian and the words already have the
        // right byte order.
        std::memcpy(m, blocks, sizeof m);
        __m256i a = row1, b = row2, c = iv0;
        // The lanes are v12 to v15 from low to high, so t[0], t[1] and the final mask land on v12,
        // v13 and v14. Xor with -1 inverts v14, as the portable kernel does with ~.
        __m256i d = _mm256_xor_si256(
            iv1, _mm256_set_epi64x(0, last ? -1 : 0, static_cast<long long>(t[1]), static_cast<long long>(t[0])));
        for (int r = 0; r < 12; ++r) {
            const auto& ix = kRoundIndex[r].w;
            gHalfAvx2(a, b, c, d, pickAvx2(m, ix[0]), true);
            gHalfAvx2(a, b, c, d, pickAvx2(m, ix[1]), false);
            // Lines up the diagonals. Lane 0 then holds v3, v4, v9 and v14, which is the last
            // diagonal mix of the portable round.
            a = _mm256_permute4x64_epi64(a, _MM_SHUFFLE(2, 1, 0, 3));
            c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(0, 3, 2, 1));
            d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(1, 0, 3, 2));
            gHalfAvx2(a, b, c, d, pickAvx2(m, ix[2]), true);
            gHalfAvx2(a, b, c, d, pickAvx2(m, ix[3]), false);
            // Undoes the rotation, so that the next round, or the folding after the last one,
            // finds the rows in column order again. The turn of d by two lanes is its own inverse.
            a = _mm256_permute4x64_epi64(a, _MM_SHUFFLE(0, 3, 2, 1));
            c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(2, 1, 0, 3));
            d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(1, 0, 3, 2));
        }
        // The chaining value stays in registers between blocks and reaches h only after the loop,
        // unlike the counter, which is updated in memory for each block.
        row1 = _mm256_xor_si256(row1, _mm256_xor_si256(a, c));
        row2 = _mm256_xor_si256(row2, _mm256_xor_si256(b, d));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), row1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4), row2);
    secureZero(m, sizeof m);
}

#undef MORVANE_AVX2_INLINE

#define MORVANE_AVX512_INLINE __attribute__((target("avx512f,avx512vl"), always_inline)) inline

// The same half step as gHalfAvx2, with the same meaning of `first`. The rotate instruction on
// 256-bit registers is what makes AVX-512VL necessary besides AVX-512F.
MORVANE_AVX512_INLINE void gHalfAvx512(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i m, bool first) {
    a = _mm256_add_epi64(_mm256_add_epi64(a, m), b);
    d = first ? _mm256_ror_epi64(_mm256_xor_si256(d, a), 32) : _mm256_ror_epi64(_mm256_xor_si256(d, a), 16);
    c = _mm256_add_epi64(c, d);
    b = first ? _mm256_ror_epi64(_mm256_xor_si256(b, c), 24) : _mm256_ror_epi64(_mm256_xor_si256(b, c), 63);
}

// Follows compressAvx2 step by step but picks the message words with two-register permutes instead
// of single loads, so it needs no copy of the block in memory.
__attribute__((target("avx512f,avx512vl"))) void compressAvx512(std::uint64_t h[8], std::uint64_t t[2],
                                                                const std::uint8_t* blocks, std::size_t count,
                                                                std::size_t lastBytes, bool last) noexcept {
    __m256i row1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
    __m256i row2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4));
    const __m256i iv0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIV));
    const __m256i iv1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kIV + 4));
    for (std::size_t n = 0; n < count; ++n, blocks += Blake2b::kBlockBytes) {
        const std::uint64_t step = last ? lastBytes : Blake2b::kBlockBytes;
        t[0] += step;
        if (t[0] < step) ++t[1];
        const __m512i mlo = _mm512_loadu_si512(blocks);
        const __m512i mhi = _mm512_loadu_si512(blocks + 64);
        __m256i a = row1, b = row2, c = iv0;
        __m256i d = _mm256_xor_si256(
            iv1, _mm256_set_epi64x(0, last ? -1 : 0, static_cast<long long>(t[1]), static_cast<long long>(t[0])));
        for (int r = 0; r < 12; ++r) {
            const __m512i col = _mm512_permutex2var_epi64(mlo, _mm512_load_si512(kPermute512[r].column), mhi);
            const __m512i dia = _mm512_permutex2var_epi64(mlo, _mm512_load_si512(kPermute512[r].diagonal), mhi);
            // The low half of a permuted register holds the first additions and the high half the
            // second, which is why half 0 goes with true and half 1 with false.
            gHalfAvx512(a, b, c, d, _mm512_maskz_extracti64x4_epi64(0xff, col, 0), true);
            gHalfAvx512(a, b, c, d, _mm512_maskz_extracti64x4_epi64(0xff, col, 1), false);
            a = _mm256_permute4x64_epi64(a, _MM_SHUFFLE(2, 1, 0, 3));
            c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(0, 3, 2, 1));
            d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(1, 0, 3, 2));
            gHalfAvx512(a, b, c, d, _mm512_maskz_extracti64x4_epi64(0xff, dia, 0), true);
            gHalfAvx512(a, b, c, d, _mm512_maskz_extracti64x4_epi64(0xff, dia, 1), false);
            a = _mm256_permute4x64_epi64(a, _MM_SHUFFLE(0, 3, 2, 1));
            c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(2, 1, 0, 3));
            d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(1, 0, 3, 2));
        }
        row1 = _mm256_xor_si256(row1, _mm256_xor_si256(a, c));
        row2 = _mm256_xor_si256(row2, _mm256_xor_si256(b, d));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), row1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4), row2);
}

#undef MORVANE_AVX512_INLINE

#endif  // x86-64

using CompressFn = void (*)(std::uint64_t*, std::uint64_t*, const std::uint8_t*, std::size_t, std::size_t,
                            bool) noexcept;

// Tries the kernels from the widest instruction set down. The AVX-512 kernel needs both features,
// so a processor with only AVX-512F falls through to the AVX2 test.
CompressFn bestKernel() noexcept {
#ifdef MORVANE_B2B_X86
    __builtin_cpu_init();  // the answer may be needed before static constructors have run
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return compressAvx512;
    if (__builtin_cpu_supports("avx2")) return compressAvx2;
#endif
    return compressPortable;
}

// Null means no kernel was chosen yet. The initializer is a constant, so the variable is valid
// even for hashes computed during static initialization.
std::atomic<CompressFn> activeKernel{nullptr};

void compressBlocks(std::uint64_t h[8], std::uint64_t t[2], const std::uint8_t* blocks, std::size_t count,
                    std::size_t lastBytes, bool last) noexcept {
    // Relaxed order suffices: the pointer leads to code and publishes no other data. Threads that
    // arrive here together on first use each work out the same choice.
    CompressFn f = activeKernel.load(std::memory_order_relaxed);
    if (f == nullptr) {
        f = bestKernel();
        activeKernel.store(f, std::memory_order_relaxed);
    }
    f(h, t, blocks, count, lastBytes, last);
}

}  // namespace

namespace blake2b_detail {

// Starts with portable, which works everywhere, and leaves out `best`, as that is a way of
// choosing and not a kernel.
std::vector<Blake2bKernel> availableKernels() {
    std::vector<Blake2bKernel> k{Blake2bKernel::portable};
#ifdef MORVANE_B2B_X86
    if (__builtin_cpu_supports("avx2")) k.push_back(Blake2bKernel::avx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) k.push_back(Blake2bKernel::avx512);
#endif
    return k;
}

// Takes effect for the whole process, including hashes already under way, whose next block uses
// the new kernel. A kernel the processor lacks silently becomes the portable one, so callers
// should pick from availableKernels().
void useKernel(Blake2bKernel kernel) noexcept {
    CompressFn f = compressPortable;
#ifdef MORVANE_B2B_X86
    if (kernel == Blake2bKernel::avx2 && __builtin_cpu_supports("avx2")) f = compressAvx2;
    if (kernel == Blake2bKernel::avx512 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
        f = compressAvx512;
#endif
    if (kernel == Blake2bKernel::best) f = bestKernel();
    activeKernel.store(f, std::memory_order_relaxed);
}

}  // namespace blake2b_detail

Blake2b::Blake2b(std::size_t digestLength, std::span<const std::uint8_t> key) {
    if (digestLength < 1 || digestLength > kMaxDigestBytes)
        throw std::invalid_argument("BLAKE2b digest length must be 1 to 64 bytes");
    if (key.size() > kMaxKeyBytes) throw std::invalid_argument("BLAKE2b key must be at most 64 bytes");
    digestLength_ = digestLength;
    // The lengths are folded into the first word, so digests of different lengths are unrelated
    // rather than prefixes of each other. A 32-byte digest with a 32-byte key gives the value
    // 0x01012020.
    for (int i = 0; i < 8; ++i) h_[i] = kIV[i];
    // Parameter block: digest length, key length, fan-out 1, depth 1.
    h_[0] ^= 0x01010000ULL ^ (static_cast<std::uint64_t>(key.size()) << 8) ^ digestLength;
    if (!key.empty()) {
        // The key, zero-padded to a whole block, is the first block.
        std::memcpy(buffer_.data(), key.data(), key.size());
        // The buffer counts as full but is not compressed yet. If no message follows, the key
        // block is itself the last block and finish() must flag it as such.
        bufferUsed_ = kBlockBytes;
    }
}

Blake2b::~Blake2b() { wipe(); }

// Leaves finished_ and digestLength_ alone, so a finished state still rejects further calls and
// still reports its length.
void Blake2b::wipe() noexcept {
    secureZero(h_.data(), sizeof h_);
    secureZero(buffer_.data(), buffer_.size());
    bufferUsed_ = 0;
}

void Blake2b::update(std::span<const std::uint8_t> bytes) {
    if (finished_) throw std::logic_error("BLAKE2b state used after finish");
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // An empty span may carry a null pointer, which must not reach memcpy.
    if (n == 0) return;
    // A full buffer is compressed only once more input arrives, so the last
    // block always goes through finish() with the final-block flag.
    const std::size_t room = kBlockBytes - bufferUsed_;
    if (n > room) {
        std::memcpy(buffer_.data() + bufferUsed_, p, room);
        p += room;
        n -= room;
        compressBlocks(h_.data(), t_.data(), buffer_.data(), 1, 0, false);
        bufferUsed_ = 0;
        // Whole blocks straight from the input, keeping at least one byte back.
        const std::size_t whole = (n - 1) / kBlockBytes;
        if (whole > 0) {
            compressBlocks(h_.data(), t_.data(), p, whole, 0, false);
            p += whole * kBlockBytes;
            n -= whole * kBlockBytes;
        }
    }
    std::memcpy(buffer_.data() + bufferUsed_, p, n);
    bufferUsed_ += n;
}

// Shifts make the byte order independent of the machine: 0x01020304 is hashed as 04 03 02 01.
void Blake2b::updateLE32(std::uint32_t value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    update(std::span<const std::uint8_t>(b, 4));
}

void Blake2b::finish(std::span<std::uint8_t> out) {
    if (finished_) throw std::logic_error("BLAKE2b state used after finish");
    // Both checks come before any change, so after a wrong output size the state is intact and
    // finish can be called again.
    if (out.size() != digestLength_) throw std::invalid_argument("BLAKE2b output size differs from the digest length");
    // The padding must be zero because older input may still lie behind bufferUsed_. The counter
    // gets only bufferUsed_, so padding is never counted as message.
    std::memset(buffer_.data() + bufferUsed_, 0, kBlockBytes - bufferUsed_);
    compressBlocks(h_.data(), t_.data(), buffer_.data(), 1, bufferUsed_, true);
    std::uint8_t full[kMaxDigestBytes];
    for (int i = 0; i < 8; ++i) store64(full + 8 * i, h_[i]);
    std::memcpy(out.data(), full, digestLength_);
    secureZero(full, sizeof full);
    finished_ = true;
    wipe();
}

std::vector<std::uint8_t> Blake2b::finish() {
    std::vector<std::uint8_t> out(digestLength_);
    finish(std::span<std::uint8_t>(out));
    return out;
}

// The output is written only after all input was absorbed, so `out` may overlap `bytes` or `key`.
// Its size sets the digest length, and an empty or oversized span makes the constructor throw.
void Blake2b::hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> bytes,
                   std::span<const std::uint8_t> key) {
    Blake2b b(out.size(), key);
    b.update(bytes);
    b.finish(out);
}

std::vector<std::uint8_t> Blake2b::hash(std::span<const std::uint8_t> bytes, std::size_t digestLength,
                                        std::span<const std::uint8_t> key) {
    Blake2b b(digestLength, key);
    b.update(bytes);
    return b.finish();
}

}  // namespace morvane
