#pragma once
// The seed of a randomised test: MORVANE_TEST_SEED when it is set, a fresh
// one otherwise. It is printed at once, so that a failing run, even one
// that ends in a crash, can be repeated with the same draw.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace morvane::testsupport {

inline unsigned testSeed(const char* test) {
    unsigned seed = 0;
    const char* text = std::getenv("MORVANE_TEST_SEED");
    if (text && *text) {
        seed = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    } else {
        seed = std::random_device{}();
    }
    std::printf("%s: seed %u (repeat with MORVANE_TEST_SEED=%u)\n", test, seed, seed);
    std::fflush(stdout);
    return seed;
}

inline std::string seedTrace(unsigned seed) { return "seed " + std::to_string(seed); }

}  // namespace morvane::testsupport
