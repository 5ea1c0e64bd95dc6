#pragma once
// Two sides timed in turn (A B A B ...), so that a change in the machine's
// speed while the bench runs reaches both alike: each side's median with
// its fastest and slowest run, and the ratio A / B taken pair by pair, its
// median with the lowest and highest pair. A wide spread says the machine
// was busy.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace morvane::bench {

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

struct Alternated {
    std::vector<double> a;       // seconds of each run of A
    std::vector<double> b;       // seconds of each run of B
    std::vector<double> ratios;  // A / B of each pair
};

// Runs a() then b(), `rounds` times, timing each call on the steady clock.
template <class A, class B>
Alternated alternate(int rounds, A&& a, B&& b) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto& run) {
        const auto start = Clock::now();
        run();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    Alternated out;
    for (int i = 0; i < rounds; ++i) {
        out.a.push_back(timed(a));
        out.b.push_back(timed(b));
        out.ratios.push_back(out.a.back() / out.b.back());
    }
    return out;
}

// "NAME: A 1.234 s (1.200-1.300), B 1.100 s (1.050-1.200), A/B 1.12 (1.05-1.20), 5 pairs";
// times are multiplied by `scale` and printed with `unit`.
inline void printAlternated(const std::string& name, const std::string& aName, const std::string& bName,
                            const Alternated& r, double scale = 1.0, const char* unit = "s") {
    const Spread a = spreadOf(r.a), b = spreadOf(r.b), q = spreadOf(r.ratios);
    std::printf("%s: %s %.3f %s (%.3f-%.3f), %s %.3f %s (%.3f-%.3f), ratio %.3f (%.3f-%.3f), median of %zu "
                "alternated pairs\n",
                name.c_str(), aName.c_str(), a.median * scale, unit, a.low * scale, a.high * scale, bName.c_str(),
                b.median * scale, unit, b.low * scale, b.high * scale, q.median, q.low, q.high, r.ratios.size());
}

}  // namespace morvane::bench
