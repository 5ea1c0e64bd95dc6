#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PouchCore/Crypto/Argon2.h"
#include "PouchCore/Crypto/Blake2b.h"
#include "model/CoreError.h"
#include "model/JSONValue.h"

using morvane::argon2Hash;
using morvane::Argon2Params;
using morvane::Argon2Type;
using morvane::argon2VariableHash;
using morvane::Blake2b;
using morvane::CoreError;
using morvane::SecretBytes;
namespace detail = morvane::argon2_detail;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes bytesOf(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> v) { return Bytes(v.begin(), v.end()); });
}

// The kernels this machine can run: the portable one always, the vector one
// where the processor has it.
std::vector<bool> kernels() {
    std::vector<bool> k{true};
    if (detail::vectorKernelAvailable()) k.push_back(false);
    return k;
}

// Restores the automatic kernel choice when a test ends.
struct KernelGuard {
    explicit KernelGuard(bool portable) : previous(detail::usePortableKernel(portable)) {}
    ~KernelGuard() { detail::usePortableKernel(previous); }
    bool previous;
};

// The reference library's Argon2 of the same inputs.
Bytes referenceHash(const Bytes& pwd, const Bytes& salt, const Bytes& secret, const Bytes& ad, std::uint32_t m,
                    std::uint32_t t, std::uint32_t p, std::size_t tagLength, Argon2Type type) {
    Bytes out(tagLength);
    Bytes pw = pwd, sa = salt, se = secret, a = ad;  // the library takes non-const pointers
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pw.empty() ? nullptr : pw.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pw.size());
    ctx.salt = sa.data();
    ctx.saltlen = static_cast<std::uint32_t>(sa.size());
    ctx.secret = se.empty() ? nullptr : se.data();
    ctx.secretlen = static_cast<std::uint32_t>(se.size());
    ctx.ad = a.empty() ? nullptr : a.data();
    ctx.adlen = static_cast<std::uint32_t>(a.size());
    ctx.t_cost = t;
    ctx.m_cost = m;
    ctx.lanes = p;
    ctx.threads = p;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, static_cast<argon2_type>(type));
    if (rc != ARGON2_OK) ADD_FAILURE() << "reference Argon2 failed: " << argon2_error_message(rc);
    return out;
}

}  // namespace

// RFC 9106 section 5 test vectors (version 0x13, with secret and associated
// data), on every kernel this machine has.
TEST(Argon2, Rfc9106Vectors) {
    const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    const Argon2Params params{32, 3, 4};
    struct Case {
        Argon2Type type;
        const char* name;
        const char* tag;
    };
    const Case cases[] = {
        {Argon2Type::d, "Argon2d", "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
        {Argon2Type::i, "Argon2i", "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
        {Argon2Type::id, "Argon2id", "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
    };
    for (bool portable : kernels()) {
        KernelGuard guard(portable);
        for (const auto& c : cases) {
            const SecretBytes tag = argon2Hash(password, salt, params, secret, ad, 32, c.type);
            EXPECT_TRUE(bytesOf(tag) == fromHex(c.tag)) << c.name << (portable ? " portable" : " vector");
        }
    }
}

// Our hash against the reference library on random small parameters: lane
// counts from 1 to 6, memory that is and is not a multiple of 4p, one to
// four passes, tags shorter and longer than 64 bytes, optional K and X.
TEST(Argon2, MatchesReferenceLibraryOnRandomParameters) {
    std::mt19937 rng(20261212);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(0, 255));
        return b;
    };
    struct Fixed {
        std::uint32_t m, t, p;
    };
    // Hand-picked shapes first: m' rounding (33 with 4 lanes uses 32 blocks
    // while H0 still holds 33), the 8 KiB-per-lane minimum, and a run long
    // enough that data-independent segments need a second address block,
    // and more lanes than this machine has threads, so workers take several.
    std::vector<Fixed> shapes = {{33, 1, 4},   {32, 2, 4},  {8, 1, 1},   {48, 1, 6},
                                 {1100, 2, 2}, {600, 1, 1}, {330, 2, 40}};
    for (int i = 0; i < 30; ++i) {
        const auto p = static_cast<std::uint32_t>(pick(1, 6));
        shapes.push_back({static_cast<std::uint32_t>(8 * p + pick(0, 120)), static_cast<std::uint32_t>(pick(1, 4)), p});
    }
    const Argon2Type types[] = {Argon2Type::d, Argon2Type::i, Argon2Type::id};
    for (bool portable : kernels()) {
        KernelGuard guard(portable);
        for (std::size_t n = 0; n < shapes.size(); ++n) {
            const auto& s = shapes[n];
            const Argon2Type type = types[n % 3];
            const std::size_t tagLength = static_cast<std::size_t>(n % 4 == 0 ? pick(65, 140) : pick(4, 64));
            const Bytes pwd = randomBytes(static_cast<std::size_t>(pick(0, 40)));
            const Bytes salt = randomBytes(static_cast<std::size_t>(pick(8, 32)));
            const Bytes secret = randomBytes(n % 2 ? static_cast<std::size_t>(pick(1, 16)) : 0);
            const Bytes ad = randomBytes(n % 3 ? static_cast<std::size_t>(pick(1, 16)) : 0);
            const Bytes expected = referenceHash(pwd, salt, secret, ad, s.m, s.t, s.p, tagLength, type);
            const SecretBytes tag = argon2Hash(pwd, salt, Argon2Params{s.m, s.t, s.p}, secret, ad,
                                               static_cast<std::int64_t>(tagLength), type);
            EXPECT_TRUE(bytesOf(tag) == expected)
                << "m=" << s.m << " t=" << s.t << " p=" << s.p << " T=" << tagLength
                << " type=" << static_cast<int>(type) << (portable ? " portable" : " vector");
        }
    }
}

// One lane runs strictly in order on the calling thread; with four lanes
// on threads the result must not depend on their timing.
TEST(Argon2, ParallelLanesGiveStableResults) {
    const Bytes pwd = {'p', 'a', 's', 's'}, salt(16, 0x5a);
    const Argon2Params four{256, 2, 4};
    const Bytes first = bytesOf(argon2Hash(pwd, salt, four, {}, {}, 32, Argon2Type::id));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(bytesOf(argon2Hash(pwd, salt, four, {}, {}, 32, Argon2Type::id)) == first) << "run " << i;
    EXPECT_TRUE(first == referenceHash(pwd, salt, {}, {}, 256, 2, 4, 32, Argon2Type::id));
    const Argon2Params one{256, 2, 1};
    EXPECT_TRUE(bytesOf(argon2Hash(pwd, salt, one, {}, {}, 32, Argon2Type::id)) ==
                referenceHash(pwd, salt, {}, {}, 256, 2, 1, 32, Argon2Type::id));
}

// The checks run in a fixed order; the first failing one is reported.
TEST(Argon2, ParameterChecksInOrder) {
    struct Case {
        const char* name;
        Argon2Params params;
        std::int64_t tag;
        std::size_t salt;
        const char* message;  // nullptr: accepted
    };
    const std::int64_t two32 = std::int64_t{1} << 32;
    const Case cases[] = {
        {"no lanes, no passes", {0, 0, 0}, 3, 7, "Argon2 needs 1 to 2^24-1 lanes"},
        {"negative lanes", {64, 1, -1}, 32, 16, "Argon2 needs 1 to 2^24-1 lanes"},
        {"2^24 lanes", {64, 1, 1 << 24}, 32, 16, "Argon2 needs 1 to 2^24-1 lanes"},
        {"no passes before memory", {1, 0, 1}, 3, 7, "Argon2 needs at least one pass"},
        {"7 KiB per lane", {28, 1, 4}, 3, 7, "Argon2 needs at least 8 KiB per lane"},
        {"7 KiB, one lane", {7, 1, 1}, 32, 16, "Argon2 needs at least 8 KiB per lane"},
        {"tag before salt", {32, 1, 4}, 3, 7, "Argon2's tag is at least 4 bytes"},
        {"short salt", {32, 1, 4}, 4, 7, "Argon2's salt is at least 8 bytes"},
        {"8 KiB per lane, 1 pass", {32, 1, 4}, 4, 8, nullptr},
        {"memory of 2^32 KiB", {two32, 1, 1}, 32, 16, "Argon2's memory must be below 2^32 KiB"},
        {"2^32 passes", {8, two32, 1}, 32, 16, "Argon2 needs fewer than 2^32 passes"},
        {"tag of 2^32", {8, 1, 1}, two32, 16, "Argon2's tag must be shorter than 2^32 bytes"},
    };
    for (const auto& c : cases) {
        const Bytes salt(c.salt, 0x11);
        try {
            const SecretBytes tag = argon2Hash({}, salt, c.params, {}, {}, c.tag, Argon2Type::id);
            EXPECT_EQ(c.message, nullptr) << c.name << ": accepted";
            EXPECT_EQ(tag.count(), static_cast<std::size_t>(c.tag)) << c.name;
        } catch (const CoreError& e) {
            EXPECT_EQ(e.code(), "bad-input") << c.name;
            EXPECT_EQ(e.message(), c.message ? c.message : "(accepted)") << c.name;
        }
    }
}

// Memory the system will not give is a clear error, not a crash. Only where
// the kernel refuses impossible mappings outright (no unconditional
// overcommit), so the test never starts filling 4 TiB.
TEST(Argon2, MemoryThatCannotBeHadIsReported) {
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = -1;
    overcommit >> mode;
    if (mode != 0 && mode != 2) GTEST_SKIP() << "overcommit mode " << mode << " would map the memory";
    const Bytes salt(16, 0x22);
    try {
        (void)argon2Hash({}, salt, Argon2Params{(std::int64_t{1} << 32) - 1, 1, 1}, {}, {}, 32, Argon2Type::id);
        ADD_FAILURE() << "a 4 TiB hash was accepted";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.code(), "bad-input");
        EXPECT_EQ(e.message(), "Argon2 could not get the memory it needs");
    }
}

// H' of length T: one BLAKE2b of LE32(T) || X up to 64 bytes; beyond that
// the 32-byte halves of a chain of 64-byte hashes and a shorter last one.
TEST(Argon2, VariableHashLengths) {
    const Bytes x = {1, 2, 3};
    auto withLength = [&](std::uint32_t t) {
        Bytes in = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t >> 16),
                    static_cast<std::uint8_t>(t >> 24)};
        in.insert(in.end(), x.begin(), x.end());
        return in;
    };
    EXPECT_TRUE(bytesOf(argon2VariableHash(x, 32)) == Blake2b::hash(withLength(32), 32));
    EXPECT_TRUE(bytesOf(argon2VariableHash(x, 64)) == Blake2b::hash(withLength(64), 64));

    const Bytes v1 = Blake2b::hash(withLength(65), 64);
    Bytes expected65(v1.begin(), v1.begin() + 32);
    const Bytes last = Blake2b::hash(v1, 33);
    expected65.insert(expected65.end(), last.begin(), last.end());
    EXPECT_TRUE(bytesOf(argon2VariableHash(x, 65)) == expected65);

    // 130 bytes: r = 3, so V1, V2, V3 give 32 bytes each and V4 the last 34.
    const Bytes w1 = Blake2b::hash(withLength(130), 64);
    const Bytes w2 = Blake2b::hash(w1, 64);
    const Bytes w3 = Blake2b::hash(w2, 64);
    const Bytes w4 = Blake2b::hash(w3, 34);
    Bytes expected130;
    for (const Bytes* w : {&w1, &w2, &w3}) expected130.insert(expected130.end(), w->begin(), w->begin() + 32);
    expected130.insert(expected130.end(), w4.begin(), w4.end());
    EXPECT_TRUE(bytesOf(argon2VariableHash(x, 130)) == expected130);

    EXPECT_THROW(argon2VariableHash(x, 0), std::invalid_argument);
}

TEST(Argon2, ParamsPresetsAndJSON) {
    EXPECT_EQ(Argon2Params::pouch, (Argon2Params{262144, 3, 4}));
    EXPECT_EQ(Argon2Params::floor, (Argon2Params{65536, 3, 4}));
    EXPECT_EQ(Argon2Params::testing, (Argon2Params{64, 1, 1}));

    const auto parsed = morvane::JSONValue::parse(R"({"iterations":3,"memoryKiB":262144,"parallelism":4})");
    EXPECT_EQ(Argon2Params::fromJSON(parsed), Argon2Params::pouch);
    EXPECT_EQ(Argon2Params::pouch.toJSON().write(), R"({"iterations":3,"memoryKiB":262144,"parallelism":4})");
    EXPECT_EQ(std::hash<Argon2Params>{}(Argon2Params::pouch), std::hash<Argon2Params>{}(Argon2Params{262144, 3, 4}));

    for (const char* bad :
         {R"({"iterations":3,"memoryKiB":262144})", R"({"iterations":3,"memoryKiB":262144,"parallelism":null})",
          R"({"iterations":"3","memoryKiB":262144,"parallelism":4})",
          R"({"iterations":3.5,"memoryKiB":262144,"parallelism":4})", "[]"}) {
        EXPECT_THROW(Argon2Params::fromJSON(morvane::JSONValue::parse(bad)), morvane::JSONError) << bad;
    }
}

// The testing preset is what previews and unit tests use: it must run and
// agree with the reference.
TEST(Argon2, TestingPresetMatchesReference) {
    const Bytes pwd = {'h', 'u', 'n', 't', 'e', 'r', '2'}, salt(16, 0x33);
    const SecretBytes tag = argon2Hash(pwd, salt, Argon2Params::testing, {}, {}, 32, Argon2Type::id);
    EXPECT_TRUE(bytesOf(tag) == referenceHash(pwd, salt, {}, {}, 64, 1, 1, 32, Argon2Type::id));
}
