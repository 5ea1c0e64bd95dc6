/*
 * Computes an Argon2 tag in three stages. argon2Hash checks the parameters, digests them with the
 * inputs into H0, and expands H0 through argon2VariableHash into the first two blocks of each
 * lane. fillMemory then walks the passes and slices, and fillSegment derives each further block
 * from the one before it and a reference block picked by referenceIndex. Workers share the block
 * memory without locks: they meet at a barrier after each slice, and a block in another lane is
 * used only from slices already finished. Last, the final blocks of the lanes are XORed and hashed
 * into the tag. A scalar and an AVX2 form of the compression must give identical blocks.
 */
#include "PouchCore/Crypto/Argon2.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "PouchCore/Crypto/Blake2b.h"
#include "model/CoreError.h"
#include "model/JSONCodec.h"
#include "model/ThreadName.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the AVX2 kernel and the processor check in vectorFill; on other architectures vectorFill
// returns null and pickFill falls back to fillScalar.
#define MORVANE_ARGON2_X86 1
#endif

namespace morvane {

// ---- Parameters --------------------------------------------------------

JSONValue Argon2Params::toJSON() const {
    // The key names must stay the same as those fromJSON reads, or stored parameters no longer
    // load.
    return JSONObjectWriter()
        .set("memoryKiB", memoryKiB)
        .set("iterations", iterations)
        .set("parallelism", parallelism)
        .build();
}

// Makes no range check of its own; argon2Hash applies the limits through checkParams when the
// values are used.
Argon2Params Argon2Params::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "Argon2Params");
    Argon2Params p;
    p.memoryKiB = r.integer("memoryKiB");
    p.iterations = r.integer("iterations");
    p.parallelism = r.integer("parallelism");
    return p;
}

namespace {

// Hashed into H0, so another value here would change every tag.
constexpr std::uint32_t kVersion = 0x13;
constexpr std::size_t kBlockBytes = 1024;
constexpr std::size_t kBlockWords = kBlockBytes / 8;
// argon2Hash writes this same 4 as a literal when it sizes segments and lanes, so the two must
// agree.
constexpr std::size_t kSyncPoints = 4;  // slices per pass
constexpr std::size_t kAddressesPerBlock = kBlockWords;
// 16777215. This bound is checked before checkParams computes 8 * parallelism, which keeps that
// product far from overflow.
constexpr std::int64_t kMaxLanes = (std::int64_t{1} << 24) - 1;
constexpr std::int64_t kLimit32 = std::int64_t{1} << 32;

// 128 words, exactly 1024 bytes with no padding, which BlockMemory's size calculation relies on.
// The alignment also satisfies the aligned 32-byte loads and stores in fillAvx2.
struct alignas(64) Block {
    std::uint64_t v[kBlockWords];
};

// memcpy allows any alignment of p. The byte order is fixed to little-endian so that tags match
// across machines: bytes 0, 1, 0, 0, 0, 0, 0, 0 load as 256.
inline std::uint64_t loadLE64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void storeLE64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Shifts give the same bytes on any host, with no endian branch: 258 is stored as 2, 1, 0, 0.
inline void storeLE32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void blockFromBytes(Block& b, const std::uint8_t* bytes) noexcept {
    for (std::size_t i = 0; i < kBlockWords; ++i) b.v[i] = loadLE64(bytes + 8 * i);
}

void blockToBytes(std::uint8_t* bytes, const Block& b) noexcept {
    for (std::size_t i = 0; i < kBlockWords; ++i) storeLE64(bytes + 8 * i, b.v[i]);
}

// ---- The compression G -------------------------------------------------
//
// Every form has the same contract: `state` holds the previous block on
// entry; on return it holds the new block G(previous, ref), which is also
// written to `next` (XORed into next's old content when withXor). `tmp` is
// scratch. `ref` may equal `next`.

using FillFn = void (*)(Block* state, const Block* ref, Block* next, bool withXor, Block* tmp);

// Addition mixed with a product of the low 32-bit halves, all modulo 2^64. For x = 3 and y = 5 it
// gives 3 + 5 + 2 * 15 = 38. The casts drop the high halves before multiplying, matching what
// _mm256_mul_epu32 does in the AVX2 form.
inline std::uint64_t fBlaMka(std::uint64_t x, std::uint64_t y) noexcept {
    const std::uint64_t lo = static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) * static_cast<std::uint32_t>(y);
    return x + y + 2 * lo;
}

// n must be 1 to 63, since n = 0 would shift by 64, which is undefined. The callers here pass 32,
// 24, 16 and 63.
inline std::uint64_t rotr64(std::uint64_t x, unsigned n) noexcept { return (x >> n) | (x << (64 - n)); }

inline void gbScalar(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) noexcept {
    a = fBlaMka(a, b);
    d = rotr64(d ^ a, 32);
    c = fBlaMka(c, d);
    b = rotr64(b ^ c, 24);
    a = fBlaMka(a, b);
    d = rotr64(d ^ a, 16);
    c = fBlaMka(c, d);
    b = rotr64(b ^ c, 63);
}

// P over sixteen words picked from the block by their indices.
inline void permuteScalar(std::uint64_t* w, const std::size_t (&ix)[16]) noexcept {
    std::uint64_t v[16];
    for (int i = 0; i < 16; ++i) v[i] = w[ix[i]];
    // The first four calls mix the columns of v seen as a 4 by 4 matrix, the next four its
    // diagonals. The second group needs the results of the first, so the groups cannot be swapped.
    gbScalar(v[0], v[4], v[8], v[12]);
    gbScalar(v[1], v[5], v[9], v[13]);
    gbScalar(v[2], v[6], v[10], v[14]);
    gbScalar(v[3], v[7], v[11], v[15]);
    gbScalar(v[0], v[5], v[10], v[15]);
    gbScalar(v[1], v[6], v[11], v[12]);
    gbScalar(v[2], v[7], v[8], v[13]);
    gbScalar(v[3], v[4], v[9], v[14]);
    for (int i = 0; i < 16; ++i) w[ix[i]] = v[i];
}

// Computes R = previous XOR ref, runs P over the rows and then the columns of R, and XORs the
// result with R. With withXor the old content of next goes into tmp, so it joins the final XOR
// without passing through P.
void fillScalar(Block* state, const Block* ref, Block* next, bool withXor, Block* tmp) {
    std::uint64_t* s = state->v;
    // Reads all of ref and the old next before the last loop writes next, which is what allows ref
    // and next to be the same block.
    for (std::size_t i = 0; i < kBlockWords; ++i) {
        s[i] ^= ref->v[i];
        tmp->v[i] = withXor ? s[i] ^ next->v[i] : s[i];
    }
    // Rows: sixteen consecutive words each.
    for (std::size_t r = 0; r < 8; ++r) {
        std::size_t ix[16];
        for (std::size_t k = 0; k < 16; ++k) ix[k] = 16 * r + k;
        permuteScalar(s, ix);
    }
    // Columns: words 2c and 2c+1 of every row.
    for (std::size_t c = 0; c < 8; ++c) {
        std::size_t ix[16];
        for (std::size_t r = 0; r < 8; ++r) {
            // For c = 1 the indices are 2, 3, 18, 19, and so on up to 114, 115: two neighbouring
            // words from each of the eight rows.
            ix[2 * r] = 16 * r + 2 * c;
            ix[2 * r + 1] = 16 * r + 2 * c + 1;
        }
        permuteScalar(s, ix);
    }
    for (std::size_t i = 0; i < kBlockWords; ++i) {
        s[i] ^= tmp->v[i];
        next->v[i] = s[i];
    }
}

#ifdef MORVANE_ARGON2_X86

// Enables AVX2 for single functions, so the rest of the file still builds for and runs on
// processors without it. The helpers can be inlined only into functions that have the same target,
// such as fillAvx2.
#define MORVANE_AVX2 __attribute__((target("avx2"), always_inline)) inline

MORVANE_AVX2 __m256i fBlaMkaAvx2(__m256i x, __m256i y) {
    // Multiplies the low 32 bits of each 64-bit lane, so no masking is needed; z is added to
    // itself for the factor of 2.
    const __m256i z = _mm256_mul_epu32(x, y);
    return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(z, z));
}

// Swapping the two 32-bit halves of a 64-bit word is a rotation by 32.
MORVANE_AVX2 __m256i rotr32Avx2(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

MORVANE_AVX2 __m256i rotr24Avx2(__m256i x) {
    // A rotation right by 24 bits moves bytes by three places, so result byte 0 comes from source
    // byte 3. The shuffle works within 128-bit halves, which is why the pattern is given twice.
    const __m256i r24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                         11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, r24);
}

MORVANE_AVX2 __m256i rotr16Avx2(__m256i x) {
    const __m256i r16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                         10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, r16);
}

MORVANE_AVX2 __m256i rotr63Avx2(__m256i x) {
    // Rotating right by 63 equals rotating left by 1: x + x shifts left and leaves bit 0 clear,
    // and the shift by 63 puts the old top bit there.
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

MORVANE_AVX2 void gbAvx2(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = fBlaMkaAvx2(a, b);
    d = rotr32Avx2(_mm256_xor_si256(d, a));
    c = fBlaMkaAvx2(c, d);
    b = rotr24Avx2(_mm256_xor_si256(b, c));
    a = fBlaMkaAvx2(a, b);
    d = rotr16Avx2(_mm256_xor_si256(d, a));
    c = fBlaMkaAvx2(c, d);
    b = rotr63Avx2(_mm256_xor_si256(b, c));
}

// P over v0..v15 held as a = v0..v3, b = v4..v7, c = v8..v11, d = v12..v15:
// the column step lane by lane, then the diagonal step after rotating b, c
// and d by one, two and three lanes.
MORVANE_AVX2 void roundAvx2(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    gbAvx2(a, b, c, d);
    // After these three permutes b is v5, v6, v7, v4, c is v10, v11, v8, v9 and d is v15, v12,
    // v13, v14. Lane 0 then mixes v0, v5, v10, v15, the same diagonal as in permuteScalar.
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    gbAvx2(a, b, c, d);
    // Rotates back by the opposite amounts, so the words return to their own places before the
    // caller stores them.
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

#undef MORVANE_AVX2

// Must be called only after a check that the processor has AVX2, as vectorFill does. It follows
// the same steps as fillScalar on 32 registers of four words, and must give the same bits.
__attribute__((target("avx2"))) void fillAvx2(Block* state, const Block* ref, Block* next, bool withXor, Block* tmp) {
    auto* s = reinterpret_cast<__m256i*>(state->v);
    const auto* rf = reinterpret_cast<const __m256i*>(ref->v);
    auto* nx = reinterpret_cast<__m256i*>(next->v);
    auto* t = reinterpret_cast<__m256i*>(tmp->v);
    if (withXor) {
        for (int i = 0; i < 32; ++i) {
            const __m256i x = _mm256_xor_si256(_mm256_load_si256(s + i), _mm256_load_si256(rf + i));
            _mm256_store_si256(s + i, x);
            _mm256_store_si256(t + i, _mm256_xor_si256(x, _mm256_load_si256(nx + i)));
        }
    } else {
        for (int i = 0; i < 32; ++i) {
            const __m256i x = _mm256_xor_si256(_mm256_load_si256(s + i), _mm256_load_si256(rf + i));
            _mm256_store_si256(s + i, x);
            _mm256_store_si256(t + i, x);
        }
    }
    // Rows: row j is words 16j ... 16j+15, four registers.
    for (int j = 0; j < 8; ++j) {
        __m256i a = _mm256_load_si256(s + 4 * j);
        __m256i b = _mm256_load_si256(s + 4 * j + 1);
        __m256i c = _mm256_load_si256(s + 4 * j + 2);
        __m256i d = _mm256_load_si256(s + 4 * j + 3);
        roundAvx2(a, b, c, d);
        _mm256_store_si256(s + 4 * j, a);
        _mm256_store_si256(s + 4 * j + 1, b);
        _mm256_store_si256(s + 4 * j + 2, c);
        _mm256_store_si256(s + 4 * j + 3, d);
    }
    // Columns 2k and 2k+1 share register k of every row: the low halves
    // belong to column 2k, the high halves to column 2k+1.
    for (int k = 0; k < 4; ++k) {
        const __m256i r0 = _mm256_load_si256(s + k), r1 = _mm256_load_si256(s + 4 + k);
        const __m256i r2 = _mm256_load_si256(s + 8 + k), r3 = _mm256_load_si256(s + 12 + k);
        const __m256i r4 = _mm256_load_si256(s + 16 + k), r5 = _mm256_load_si256(s + 20 + k);
        const __m256i r6 = _mm256_load_si256(s + 24 + k), r7 = _mm256_load_si256(s + 28 + k);
        // 0x20 joins the low halves of two rows and 0x31 the high halves. For k = 0, a0 becomes
        // words 0, 1, 16, 17, the first four inputs of column 0, and a1 becomes words 2, 3, 18, 19
        // of column 1.
        __m256i a0 = _mm256_permute2x128_si256(r0, r1, 0x20), a1 = _mm256_permute2x128_si256(r0, r1, 0x31);
        __m256i b0 = _mm256_permute2x128_si256(r2, r3, 0x20), b1 = _mm256_permute2x128_si256(r2, r3, 0x31);
        __m256i c0 = _mm256_permute2x128_si256(r4, r5, 0x20), c1 = _mm256_permute2x128_si256(r4, r5, 0x31);
        __m256i d0 = _mm256_permute2x128_si256(r6, r7, 0x20), d1 = _mm256_permute2x128_si256(r6, r7, 0x31);
        roundAvx2(a0, b0, c0, d0);
        roundAvx2(a1, b1, c1, d1);
        // The same two selectors undo the regrouping: the low halves of a0 and a1 form row 0
        // again, and the high halves form row 1.
        _mm256_store_si256(s + k, _mm256_permute2x128_si256(a0, a1, 0x20));
        _mm256_store_si256(s + 4 + k, _mm256_permute2x128_si256(a0, a1, 0x31));
        _mm256_store_si256(s + 8 + k, _mm256_permute2x128_si256(b0, b1, 0x20));
        _mm256_store_si256(s + 12 + k, _mm256_permute2x128_si256(b0, b1, 0x31));
        _mm256_store_si256(s + 16 + k, _mm256_permute2x128_si256(c0, c1, 0x20));
        _mm256_store_si256(s + 20 + k, _mm256_permute2x128_si256(c0, c1, 0x31));
        _mm256_store_si256(s + 24 + k, _mm256_permute2x128_si256(d0, d1, 0x20));
        _mm256_store_si256(s + 28 + k, _mm256_permute2x128_si256(d0, d1, 0x31));
    }
    for (int i = 0; i < 32; ++i) {
        const __m256i x = _mm256_xor_si256(_mm256_load_si256(s + i), _mm256_load_si256(t + i));
        _mm256_store_si256(s + i, x);
        _mm256_store_si256(nx + i, x);
    }
}

#endif  // MORVANE_ARGON2_X86

// Process-wide switch set through usePortableKernel. A hash reads it once, in pickFill, so a
// change during a hash affects only later ones.
std::atomic<bool> forcePortable{false};

FillFn vectorFill() noexcept {
#ifdef MORVANE_ARGON2_X86
    // Fills in the processor data that __builtin_cpu_supports reads; it is required if this could
    // run before static constructors have.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return fillAvx2;
#endif
    return nullptr;
}

FillFn pickFill() noexcept {
    if (forcePortable.load(std::memory_order_relaxed)) return fillScalar;
    if (FillFn f = vectorFill()) return f;
    return fillScalar;
}

// ---- Memory --------------------------------------------------------------

// One zero-filled mapping of whole blocks; zeroed with a fill the optimiser
// cannot remove and unmapped when it goes.
class BlockMemory {
public:
    explicit BlockMemory(std::size_t blocks) : bytes_(blocks * kBlockBytes) {
        // An anonymous mapping starts as zeros and is page-aligned, which covers the 64-byte
        // alignment of Block.
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw CoreError("bad-input", "Argon2 could not get the memory it needs");
#ifdef MADV_HUGEPAGE
        // Large pages spare the table walks of the random reference reads.
        if (bytes_ >= (std::size_t{2} << 20)) (void)::madvise(p, bytes_, MADV_HUGEPAGE);
#endif
        blocks_ = static_cast<Block*>(p);
    }
    ~BlockMemory() {
        secureZero(blocks_, bytes_);
        ::munmap(blocks_, bytes_);
    }
    // A copy would wipe and unmap the same mapping a second time.
    BlockMemory(const BlockMemory&) = delete;
    BlockMemory& operator=(const BlockMemory&) = delete;

    Block* data() const noexcept { return blocks_; }

private:
    std::size_t bytes_;
    Block* blocks_ = nullptr;
};

// ---- Filling -------------------------------------------------------------

// Read-only context shared by the lanes of one hash.
struct FillContext {
    Block* memory;
    std::uint64_t lanes;          // p
    std::uint64_t laneLength;     // q
    std::uint64_t segmentLength;  // q / 4
    std::uint64_t memoryBlocks;   // m'
    std::uint64_t passes;         // t
    std::uint32_t type;           // y
    FillFn fill;
};

// The segment's scratch: 5 KiB, zero-filled when taken, wiped when released.
struct SegmentScratch {
    Block state;    // the running previous block
    Block tmp;      // the working copy inside G
    Block input;    // address generator input
    Block address;  // current address block
    Block zero;     // zero block for address generation
    SegmentScratch() { std::memset(static_cast<void*>(this), 0, sizeof *this); }
    ~SegmentScratch() { secureZero(static_cast<void*>(this), sizeof *this); }
    SegmentScratch(const SegmentScratch&) = delete;
    SegmentScratch& operator=(const SegmentScratch&) = delete;
};

// Makes the next 128 pseudo-random words by applying G twice with a zero first operand. The
// counter in word 6 is raised first, so a segment's first address block uses 1.
void nextAddresses(const FillContext& ctx, SegmentScratch& s) noexcept {
    s.input.v[6] += 1;
    std::memset(&s.zero, 0, sizeof s.zero);
    ctx.fill(&s.zero, &s.input, &s.address, false, &s.tmp);
    // The fill left its output in zero, because it serves as the state operand; without this reset
    // the second call would not start from a zero block.
    std::memset(&s.zero, 0, sizeof s.zero);
    ctx.fill(&s.zero, &s.address, &s.address, false, &s.tmp);
    std::memset(&s.zero, 0, sizeof s.zero);
}

// Position of the reference block inside its lane (RFC 9106, 3.4.1.2).
inline std::uint64_t referenceIndex(const FillContext& ctx, std::uint64_t pass, std::uint64_t slice,
                                    std::uint64_t index, std::uint32_t j1, bool sameLane) noexcept {
    // Number of blocks that may be referenced. The current segment counts only in its own lane,
    // and the block just before the current one is left out, because it is already the other input
    // of G. In pass 0 slice 0 the index starts at 2, so area is at least 1.
    std::uint64_t area;
    if (pass == 0) {
        if (slice == 0) {
            area = index - 1;
        } else if (sameLane) {
            area = slice * ctx.segmentLength + index - 1;
        } else {
            area = slice * ctx.segmentLength - (index == 0 ? 1 : 0);
        }
    } else {
        if (sameLane) {
            area = ctx.laneLength - ctx.segmentLength + index - 1;
        } else {
            area = ctx.laneLength - ctx.segmentLength - (index == 0 ? 1 : 0);
        }
    }
    // Squaring favours recent blocks. With area = 7, j1 = 0 gives position 6, the newest, while j1
    // = 2^31 gives x = 2^30, then 7 * 2^30 >> 32 = 1, and so position 5. Both area and x stay
    // below 2^32, so the product fits in 64 bits.
    std::uint64_t x = static_cast<std::uint64_t>(j1) * j1 >> 32;
    x = area - 1 - ((area * x) >> 32);
    // In later passes the oldest usable block is the one just after the current slice, and the
    // window wraps round the lane. With segments of 8 and lanes of 32, slice 1 starts at 16, so
    // position 22 becomes 38 % 32 = 6.
    const std::uint64_t start = (pass != 0 && slice != kSyncPoints - 1) ? (slice + 1) * ctx.segmentLength : 0;
    return (start + x) % ctx.laneLength;
}

// Fills one slice of one lane, writing only to that segment. The blocks of earlier slices must be
// complete in all lanes before it runs.
void fillSegment(const FillContext& ctx, std::uint64_t pass, std::uint64_t lane, std::uint64_t slice) noexcept {
    SegmentScratch s;
    // Type i takes its reference positions from generated addresses throughout; type id does so
    // only in the first two slices of pass 0 and then uses block content, as type d does from the
    // start.
    const bool dataIndependent = ctx.type == 1 || (ctx.type == 2 && pass == 0 && slice < kSyncPoints / 2);
    std::uint64_t start = 0;
    if (dataIndependent) {
        s.input.v[0] = pass;
        s.input.v[1] = lane;
        s.input.v[2] = slice;
        s.input.v[3] = ctx.memoryBlocks;
        s.input.v[4] = ctx.passes;
        s.input.v[5] = ctx.type;
    }
    if (pass == 0 && slice == 0) {
        // Blocks 0 and 1 were already derived from H0. Because the loop then starts at 2 and skips
        // the refill at i = 0, the first address block has to be made here.
        start = 2;
        if (dataIndependent) nextAddresses(ctx, s);
    }
    const std::uint64_t laneStart = lane * ctx.laneLength;
    std::uint64_t curr = laneStart + slice * ctx.segmentLength + start;
    // The first block of a lane is recomputed only in later passes, and its predecessor is then
    // the last block of the same lane.
    const std::uint64_t prev = (curr - laneStart == 0) ? laneStart + ctx.laneLength - 1 : curr - 1;
    std::memcpy(&s.state, &ctx.memory[prev], sizeof(Block));
    // From the second pass on, new blocks are XORed into the old ones instead of replacing them.
    const bool withXor = pass != 0;

    for (std::uint64_t i = start; i < ctx.segmentLength; ++i, ++curr) {
        std::uint64_t pseudo;
        if (dataIndependent) {
            if (i % kAddressesPerBlock == 0) nextAddresses(ctx, s);
            pseudo = s.address.v[i % kAddressesPerBlock];
        } else {
            // The state holds the block just written, since each fill leaves its result there, so
            // it need not be read back from memory.
            pseudo = s.state.v[0];  // first word of the previous block
        }
        std::uint64_t refLane = (pseudo >> 32) % ctx.lanes;
        // During the first slice the other lanes have no finished slice to refer to, so the
        // reference stays in this lane.
        if (pass == 0 && slice == 0) refLane = lane;
        const std::uint64_t refIndex =
            referenceIndex(ctx, pass, slice, i, static_cast<std::uint32_t>(pseudo), refLane == lane);
        const Block* ref = &ctx.memory[refLane * ctx.laneLength + refIndex];
        ctx.fill(&s.state, ref, &ctx.memory[curr], withXor, &s.tmp);
    }
}

// Runs every pass and slice: one lane per work item, the slice end as the
// only synchronisation point.
void fillMemory(const FillContext& ctx) {
    const std::uint64_t lanes = ctx.lanes;
    if (lanes == 1) {
        for (std::uint64_t r = 0; r < ctx.passes; ++r)
            for (std::uint64_t sl = 0; sl < kSyncPoints; ++sl) fillSegment(ctx, r, 0, sl);
        return;
    }
    // hardware_concurrency may return 0 when the count is unknown, and the barrier needs at least
    // one worker.
    const std::uint64_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = static_cast<std::size_t>(std::min(lanes, hw));

    std::atomic<std::uint64_t> nextLane{0};
    // Runs once per slice, after the last worker arrives and before any is released, so all see
    // the counter at 0 in the next slice. The barrier supplies the ordering, which is why relaxed
    // access is enough.
    auto sliceDone = [&nextLane]() noexcept { nextLane.store(0, std::memory_order_relaxed); };
    std::barrier sync(static_cast<std::ptrdiff_t>(workers), sliceDone);

    auto work = [&]() noexcept {
        for (std::uint64_t r = 0; r < ctx.passes; ++r) {
            for (std::uint64_t sl = 0; sl < kSyncPoints; ++sl) {
                // fetch_add hands each lane to one worker. With 4 lanes and 2 workers, values 0 to
                // 3 are work and the next two values end the loops.
                for (std::uint64_t l; (l = nextLane.fetch_add(1, std::memory_order_relaxed)) < lanes;)
                    fillSegment(ctx, r, l, sl);
                sync.arrive_and_wait();
            }
        }
    };

    // The threads use locals of this function by reference, so they have to be joined before it
    // returns.
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    std::size_t started = 0;
    try {
        for (; started < workers - 1; ++started) {
            threads.emplace_back([&work] {
                nameThisThread("mv-argon2");
                work();
            });
        }
    } catch (const std::system_error&) {
        // Fewer threads than planned: the ones that run take the other lanes.
    }
    // The barrier was sized for all planned workers. Each thread that did not start is taken out
    // of this and later phases, or the others would wait forever. This thread has not arrived yet,
    // so the drops alone cannot complete a phase.
    for (std::size_t missing = started; missing < workers - 1; ++missing) sync.arrive_and_drop();
    work();
    for (auto& t : threads) t.join();
}

// The order matters: the lane count is bounded before it is multiplied by 8. The tests are done on
// signed values, so negative numbers are refused before argon2Hash casts them to unsigned types.
void checkParams(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, const Argon2Params& params,
                 std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associatedData,
                 std::int64_t tagLength) {
    if (params.parallelism < 1 || params.parallelism > kMaxLanes)
        throw CoreError("bad-input", "Argon2 needs 1 to 2^24-1 lanes");
    if (params.iterations < 1) throw CoreError("bad-input", "Argon2 needs at least one pass");
    if (params.memoryKiB < 8 * params.parallelism) throw CoreError("bad-input", "Argon2 needs at least 8 KiB per lane");
    if (tagLength < 4) throw CoreError("bad-input", "Argon2's tag is at least 4 bytes");
    if (salt.size() < 8) throw CoreError("bad-input", "Argon2's salt is at least 8 bytes");
    // Argon2 writes these in 32 bits.
    if (params.memoryKiB >= kLimit32) throw CoreError("bad-input", "Argon2's memory must be below 2^32 KiB");
    if (params.iterations >= kLimit32) throw CoreError("bad-input", "Argon2 needs fewer than 2^32 passes");
    if (tagLength >= kLimit32) throw CoreError("bad-input", "Argon2's tag must be shorter than 2^32 bytes");
    const auto tooLong = [](std::size_t n) { return static_cast<std::uint64_t>(n) >= std::uint64_t{1} << 32; };
    if (tooLong(password.size()) || tooLong(salt.size()) || tooLong(secret.size()) || tooLong(associatedData.size()))
        throw CoreError("bad-input", "Argon2's inputs must be shorter than 2^32 bytes");
}

}  // namespace

namespace argon2_detail {
bool vectorKernelAvailable() noexcept { return vectorFill() != nullptr; }
bool usePortableKernel(bool portable) noexcept { return forcePortable.exchange(portable); }
}  // namespace argon2_detail

// ---- H' ------------------------------------------------------------------

void argon2VariableHash(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    // The requested length is hashed ahead of the input, so a shorter output is not simply the
    // start of a longer one.
    const std::size_t t = out.size();
    if (t == 0 || static_cast<std::uint64_t>(t) >= std::uint64_t{1} << 32)
        throw std::invalid_argument("Argon2's variable hash length must be 1 to 2^32-1 bytes");
    if (t <= Blake2b::kMaxDigestBytes) {
        Blake2b b(t);
        b.updateLE32(static_cast<std::uint32_t>(t));
        b.update(input);
        b.finish(out);
        return;
    }
    // Number of 32-byte pieces before the last one, which is 33 to 64 bytes long. For t = 1024, r
    // = 32 - 2 = 30, giving 960 bytes and a last piece of 64; for t = 100, r = 2, giving 64 bytes
    // and a last piece of 36.
    const std::size_t r = (t + 31) / 32 - 2;
    std::uint8_t v[Blake2b::kMaxDigestBytes];
    {
        Blake2b b(Blake2b::kMaxDigestBytes);
        b.updateLE32(static_cast<std::uint32_t>(t));
        b.update(input);
        b.finish(std::span<std::uint8_t>(v, sizeof v));
    }
    std::uint8_t* o = out.data();
    // Only half of each 64-byte digest is output, while the whole digest is the input of the next
    // one.
    std::memcpy(o, v, 32);
    o += 32;
    for (std::size_t i = 2; i <= r; ++i) {
        std::uint8_t w[Blake2b::kMaxDigestBytes];
        Blake2b::hash(std::span<std::uint8_t>(w, sizeof w), std::span<const std::uint8_t>(v, sizeof v));
        std::memcpy(v, w, sizeof v);
        secureZero(w, sizeof w);
        std::memcpy(o, v, 32);
        o += 32;
    }
    // The last digest is made at exactly the remaining length rather than cut from a longer one;
    // Blake2b takes its length as a parameter, so the bytes would differ.
    Blake2b::hash(std::span<std::uint8_t>(o, t - 32 * r), std::span<const std::uint8_t>(v, sizeof v));
    secureZero(v, sizeof v);
}

SecretBytes argon2VariableHash(std::span<const std::uint8_t> input, std::size_t length) {
    // The hash is written straight into the SecretBytes, so no plain temporary buffer has to be
    // wiped.
    SecretBytes out = SecretBytes::zeros(length);
    out.withMutableBytes([&](std::span<std::uint8_t> o) { argon2VariableHash(input, o); });
    return out;
}

// ---- Argon2 --------------------------------------------------------------

SecretBytes argon2Hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       const Argon2Params& params, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> associatedData, std::int64_t tagLength, Argon2Type type) {
    checkParams(password, salt, params, secret, associatedData, tagLength);
    const auto y = static_cast<std::uint32_t>(type);
    // An enum class value can hold any number of its underlying type, so a cast from outside may
    // bring in one that is not d, i or id.
    if (y > 2) throw CoreError("bad-input", "Argon2's type is d, i or id");

    const auto p = static_cast<std::uint64_t>(params.parallelism);
    const auto m = static_cast<std::uint64_t>(params.memoryKiB);
    // Integer division rounds the memory down to a multiple of 4p blocks. For m = 100 and p = 3
    // the segment is 8 blocks, the lane 32 and the total 96. The check for 8 KiB per lane makes
    // each segment at least 2 blocks long.
    const std::uint64_t segmentLength = m / (4 * p);
    const std::uint64_t laneLength = 4 * segmentLength;
    const std::uint64_t memoryBlocks = laneLength * p;
    const auto t32 = static_cast<std::uint32_t>(tagLength);

    // H0 over the parameters and inputs; m here is the requested memory.
    std::uint8_t h0[Blake2b::kMaxDigestBytes + 8];
    {
        Blake2b b(Blake2b::kMaxDigestBytes);
        // The order and width of these fields are part of the algorithm. Each input is preceded by
        // its length, so moving a byte from the password to the salt changes the digest.
        b.updateLE32(static_cast<std::uint32_t>(p));
        b.updateLE32(t32);
        b.updateLE32(static_cast<std::uint32_t>(m));
        b.updateLE32(static_cast<std::uint32_t>(params.iterations));
        b.updateLE32(kVersion);
        b.updateLE32(y);
        b.updateLE32(static_cast<std::uint32_t>(password.size()));
        b.update(password);
        b.updateLE32(static_cast<std::uint32_t>(salt.size()));
        b.update(salt);
        b.updateLE32(static_cast<std::uint32_t>(secret.size()));
        b.update(secret);
        b.updateLE32(static_cast<std::uint32_t>(associatedData.size()));
        b.update(associatedData);
        b.finish(std::span<std::uint8_t>(h0, Blake2b::kMaxDigestBytes));
    }

    SecretBytes tag;
    try {
        // Scoped to the try block, so the memory is wiped and unmapped before the catch below runs
        // as well as on the normal path.
        BlockMemory memory(static_cast<std::size_t>(memoryBlocks));
        Block* blocks = memory.data();

        // The first two blocks of every lane.
        {
            std::uint8_t bytes[kBlockBytes];
            for (std::uint64_t l = 0; l < p; ++l) {
                for (std::uint32_t k = 0; k < 2; ++k) {
                    // Each first block differs only in these two numbers: the block number k, then
                    // the lane l, written over the tail of h0.
                    storeLE32(h0 + 64, k);
                    storeLE32(h0 + 68, static_cast<std::uint32_t>(l));
                    argon2VariableHash(std::span<const std::uint8_t>(h0, sizeof h0),
                                       std::span<std::uint8_t>(bytes, sizeof bytes));
                    blockFromBytes(blocks[l * laneLength + k], bytes);
                }
            }
            secureZero(bytes, sizeof bytes);
        }

        const FillContext ctx{
            blocks, p,         laneLength, segmentLength, memoryBlocks, static_cast<std::uint64_t>(params.iterations),
            y,      pickFill()};
        fillMemory(ctx);

        // C = XOR of the last block of every lane; the tag is H'(C).
        Block c;
        // Starts from lane 0, so the loop begins at lane 1 and does nothing when there is a single
        // lane.
        std::memcpy(&c, &blocks[laneLength - 1], sizeof c);
        for (std::uint64_t l = 1; l < p; ++l) {
            const Block& last = blocks[l * laneLength + laneLength - 1];
            for (std::size_t i = 0; i < kBlockWords; ++i) c.v[i] ^= last.v[i];
        }
        std::uint8_t cBytes[kBlockBytes];
        blockToBytes(cBytes, c);
        secureZero(&c, sizeof c);
        // cBytes is a plain array with no destructor to wipe it, and the tag follows directly from
        // it, so it is cleared on both the failing and the normal path.
        try {
            tag = argon2VariableHash(std::span<const std::uint8_t>(cBytes, sizeof cBytes),
                                     static_cast<std::size_t>(tagLength));
        } catch (...) {
            secureZero(cBytes, sizeof cBytes);
            throw;
        }
        secureZero(cBytes, sizeof cBytes);
    } catch (...) {
        // Every initial block can be derived from H0, so it is wiped on failure too before the
        // exception goes on to the caller.
        secureZero(h0, sizeof h0);
        throw;
    }
    secureZero(h0, sizeof h0);
    return tag;
}

}  // namespace morvane
