// Argon2id at the pouch preset and BLAKE2b on 1 MiB inputs, each timed in
// turn with a reference library (ours, theirs, ours, theirs, ...) and
// printed as the median of the pairs' ratios with their spread:
//   Argon2id: our time / reference time (4 lanes on 4 threads), lower is better
//   Argon2id, one lane: our time / libsodium's crypto_pwhash (its optimised
//             kernel, one lane only) at the same memory and passes, lower is
//             better
//   BLAKE2b:  libsodium's time / ours, that is our throughput / libsodium's,
//             higher is better
// Usage: bench_argon2 [pairs, default 5]. Build in Release for meaningful
// figures.

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "PouchCore/Crypto/Argon2.h"
#include "PouchCore/Crypto/Blake2b.h"
#include "bench/Alternate.h"

namespace {

using morvane::Argon2Params;
using morvane::Argon2Type;

constexpr std::size_t kTagBytes = 32;
constexpr std::size_t kBlakeInput = std::size_t{1} << 20;

const std::vector<std::uint8_t>& password() {
    static const std::vector<std::uint8_t> p = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'};
    return p;
}

const std::vector<std::uint8_t>& salt() {
    static const std::vector<std::uint8_t> s(16, 0x5c);
    return s;
}

const std::vector<std::uint8_t>& blakeInput() {
    static const std::vector<std::uint8_t> in = [] {
        std::vector<std::uint8_t> v(kBlakeInput);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
        return v;
    }();
    return in;
}

std::vector<std::uint8_t> ourArgon2() {
    const morvane::SecretBytes tag =
        morvane::argon2Hash(password(), salt(), Argon2Params::pouch, {}, {}, kTagBytes, Argon2Type::id);
    return tag.withBytes([](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); });
}

std::vector<std::uint8_t> referenceArgon2() {
    const auto& p = Argon2Params::pouch;
    std::vector<std::uint8_t> out(kTagBytes);
    std::vector<std::uint8_t> pwd = password(), s = salt();
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = s.data();
    ctx.saltlen = static_cast<std::uint32_t>(s.size());
    ctx.t_cost = static_cast<std::uint32_t>(p.iterations);
    ctx.m_cost = static_cast<std::uint32_t>(p.memoryKiB);
    ctx.lanes = static_cast<std::uint32_t>(p.parallelism);
    ctx.threads = static_cast<std::uint32_t>(p.parallelism);
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        std::fprintf(stderr, "reference Argon2 failed: %s\n", argon2_error_message(rc));
        std::exit(2);
    }
    return out;
}

// The pouch preset's memory and passes on one lane, the only lane count
// libsodium offers.
constexpr Argon2Params kSingleLane{Argon2Params::pouch.memoryKiB, Argon2Params::pouch.iterations, 1};

std::vector<std::uint8_t> ourSingleLane() {
    const morvane::SecretBytes tag =
        morvane::argon2Hash(password(), salt(), kSingleLane, {}, {}, kTagBytes, Argon2Type::id);
    return tag.withBytes([](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); });
}

std::vector<std::uint8_t> sodiumSingleLane() {
    static_assert(crypto_pwhash_SALTBYTES == 16);
    std::vector<std::uint8_t> out(kTagBytes);
    const auto& pwd = password();
    const int rc = crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(pwd.data()), pwd.size(),
                                 salt().data(), static_cast<unsigned long long>(kSingleLane.iterations),
                                 static_cast<std::size_t>(kSingleLane.memoryKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) {
        std::fprintf(stderr, "crypto_pwhash failed (out of memory?)\n");
        std::exit(2);
    }
    return out;
}

// Keeps a result from being optimised away.
volatile std::uint8_t sink = 0;
void keep(const std::vector<std::uint8_t>& tag) { sink = tag.empty() ? 0 : tag[0]; }

// BLAKE2b of the 1 MiB input, this many times a timed call.
constexpr int kBlakeCalls = 64;

void ourBlake2b() {
    std::uint8_t out[64];
    for (int i = 0; i < kBlakeCalls; ++i) morvane::Blake2b::hash(std::span<std::uint8_t>(out, sizeof out), blakeInput());
    sink = out[0];
}

void sodiumBlake2b() {
    std::uint8_t out[64];
    for (int i = 0; i < kBlakeCalls; ++i)
        crypto_generichash(out, sizeof out, blakeInput().data(), blakeInput().size(), nullptr, 0);
    sink = out[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium could not start\n");
        return 2;
    }
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    const bool sameTag = ourArgon2() == referenceArgon2();
    const bool sameDigest = [] {
        std::uint8_t a[64], b[64];
        morvane::Blake2b::hash(std::span<std::uint8_t>(a, sizeof a), blakeInput());
        crypto_generichash(b, sizeof b, blakeInput().data(), blakeInput().size(), nullptr, 0);
        return std::equal(a, a + 64, b);
    }();
    const bool sameSingleLane = ourSingleLane() == sodiumSingleLane();
    std::printf("Argon2id tags identical (262144 KiB, 3 passes, 4 lanes): %s\n", sameTag ? "yes" : "NO");
    std::printf("Argon2id tags identical with crypto_pwhash (262144 KiB, 3 passes, 1 lane): %s\n",
                sameSingleLane ? "yes" : "NO");
    std::printf("BLAKE2b digests identical (1 MiB): %s\n", sameDigest ? "yes" : "NO");
    if (!sameTag || !sameSingleLane || !sameDigest) return 1;

    using morvane::bench::alternate;
    using morvane::bench::printAlternated;
    const auto argon = alternate(pairs, [] { keep(ourArgon2()); }, [] { keep(referenceArgon2()); });
    printAlternated("Argon2id, 262144 KiB, 3 passes, 4 lanes on 4 threads (target <= 1.0, aim 0.8)", "ours",
                    "reference", argon, 1000, "ms");
    const auto lane = alternate(pairs, [] { keep(ourSingleLane()); }, [] { keep(sodiumSingleLane()); });
    printAlternated("Argon2id, one lane (aim <= 1.0)", "ours", "crypto_pwhash", lane, 1000, "ms");
    const auto blake = alternate(pairs * 4, sodiumBlake2b, ourBlake2b);
    printAlternated("BLAKE2b, 64 x 1 MiB, libsodium's time / ours = our throughput / its (target >= 0.8)",
                    "libsodium", "ours", blake, 1000, "ms");
    return 0;
}
