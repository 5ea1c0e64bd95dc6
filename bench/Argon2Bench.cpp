// Argon2id at the pouch preset and BLAKE2b on 1 MiB inputs, each timed
// against a reference library in the same run and printed as a ratio:
//   Argon2id: our time / reference time (4 lanes on 4 threads), lower is better
//   Argon2id, one lane: our time / libsodium's crypto_pwhash (its optimised
//             kernel, one lane only) at the same memory and passes, lower is
//             better
//   BLAKE2b:  our throughput / libsodium's, higher is better
// Build in Release for meaningful figures.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "PouchCore/Crypto/Argon2.h"
#include "PouchCore/Crypto/Blake2b.h"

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

void BM_Argon2id_Morvane(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ourArgon2());
}

void BM_Argon2id_Reference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(referenceArgon2());
}

void BM_Argon2id1_Morvane(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ourSingleLane());
}

void BM_Argon2id1_Sodium(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sodiumSingleLane());
}

void BM_Blake2b_Morvane(benchmark::State& state) {
    const auto& in = blakeInput();
    std::uint8_t out[64];
    for (auto _ : state) {
        morvane::Blake2b::hash(std::span<std::uint8_t>(out, sizeof out), in);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
}

void BM_Blake2b_Sodium(benchmark::State& state) {
    const auto& in = blakeInput();
    std::uint8_t out[64];
    for (auto _ : state) {
        crypto_generichash(out, sizeof out, in.data(), in.size(), nullptr, 0);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
}

// The multi-threaded hashes are measured by wall time. Each benchmark runs
// three times; the ratios use the best repetition of each, which is the one
// least disturbed by other work on the machine.
BENCHMARK(BM_Argon2id_Morvane)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_Argon2id_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_Argon2id1_Morvane)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_Argon2id1_Sodium)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_Blake2b_Morvane)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_Blake2b_Sodium)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3);

// Keeps the best time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
            const double perIteration = r.real_accumulated_time / static_cast<double>(r.iterations);
            auto [it, fresh] = seconds.emplace(r.run_name.function_name, perIteration);
            if (!fresh) it->second = std::min(it->second, perIteration);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium could not start\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);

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

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& s = reporter.seconds;
    auto has = [&](const char* n) { return s.count(n) > 0 && s[n] > 0; };
    if (has("BM_Argon2id_Morvane") && has("BM_Argon2id_Reference"))
        std::printf("Argon2id time ratio (ours / reference, 4 threads, best of 3): %.3f  (target <= 1.0, aim 0.8)\n",
                    s["BM_Argon2id_Morvane"] / s["BM_Argon2id_Reference"]);
    if (has("BM_Argon2id1_Morvane") && has("BM_Argon2id1_Sodium"))
        std::printf("Argon2id one-lane time ratio (ours / crypto_pwhash, best of 3): %.3f  (aim <= 1.0)\n",
                    s["BM_Argon2id1_Morvane"] / s["BM_Argon2id1_Sodium"]);
    if (has("BM_Blake2b_Morvane") && has("BM_Blake2b_Sodium"))
        std::printf("BLAKE2b throughput ratio (ours / libsodium, 1 MiB, best of 3): %.3f  (target >= 0.8)\n",
                    s["BM_Blake2b_Sodium"] / s["BM_Blake2b_Morvane"]);
    return 0;
}
