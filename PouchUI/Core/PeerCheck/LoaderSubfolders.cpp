/*
 * Turns processor features into the ordered folder names a library search tries, and picks a
 * loader cache entry by the same ranking. CPUID and XCR0 bits become an X86Features, processorWith
 * turns that into the two name lists of a Processor, and the lookups work from those lists. The
 * results for the running processor sit in function-local statics, so the hardware is read on
 * first use and later calls return the same object.
 */
#include "PouchUI/Core/PeerCheck/LoaderSubfolders.h"

#include <sys/auxv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace morvane::LoaderSubfolders {

Processor processorWith(const X86Features& f, const std::string& platform) {
    Processor processor;
    // Each level also needs the ones below it, so v3 features without v2 add no level at all. The
    // order of these pushes is the ranking levelRank reports.
    const bool v4 = f.v2 && f.v3 && f.avx512f && f.avx512bw && f.avx512cd && f.avx512dq && f.avx512vl;
    if (v4) processor.levels.emplace_back("x86-64-v4");
    if (f.v2 && f.v3) processor.levels.emplace_back("x86-64-v3");
    if (f.v2) processor.levels.emplace_back("x86-64-v2");

    // The capability bits the loader keeps ("x86_64" always; "avx512_1" on
    // an Intel processor with AVX-512 but without the Xeon Phi's
    // extensions) and the platform, which an Intel processor's features
    // may rename.
    std::string named = platform;
    bool avx512_1 = false;
    if (f.intel) {
        const char* renamed = nullptr;
        if (f.avx512cd) {
            if (f.avx512er) {
                if (f.avx512pf) renamed = "xeon_phi";
            } else if (f.avx512bw && f.avx512dq && f.avx512vl) {
                avx512_1 = true;
            }
        }
        // A fallback for when xeon_phi was not chosen, and it can go together with avx512_1: an
        // Intel processor with CD, BW, DQ, VL and the haswell set, but no ER, gives x86_64,
        // avx512_1, haswell.
        if (renamed == nullptr && f.haswell) renamed = "haswell";
        if (renamed != nullptr) named = renamed;
    }
    processor.legacy.emplace_back("x86_64");
    if (avx512_1) processor.legacy.emplace_back("avx512_1");
    if (!named.empty()) processor.legacy.push_back(named);
    return processor;
}

namespace {

#if defined(__x86_64__)
X86Features featuresOfThisProcessor() {
    X86Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return f;
    const unsigned maxLeaf = a;
    char vendor[13] = {};
    // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX, in that order; the thirteenth
    // byte stays zero to end the string for strcmp.
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    f.intel = std::strcmp(vendor, "GenuineIntel") == 0;

    const auto bit = [](unsigned word, int n) { return ((word >> n) & 1u) != 0; };
    unsigned c1 = 0, d1 = 0;
    __get_cpuid(1, &a, &b, &c1, &d1);
    unsigned b7 = 0;
    if (maxLeaf >= 7) __get_cpuid_count(7, 0, &a, &b7, &c, &d);
    unsigned cx = 0;
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) != 0 && a >= 0x80000001u)
        __get_cpuid(0x80000001u, &a, &b, &cx, &d);

    // The state the kernel saves on a switch: AVX needs the SSE and AVX
    // registers', AVX-512 the mask and upper registers' too.
    std::uint64_t xcr0 = 0;
    // XGETBV faults unless OSXSAVE is set, so without that bit xcr0 stays zero and both state
    // flags below come out false.
    if (bit(c1, 27)) {
        std::uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    const bool avxState = (xcr0 & 0x6) == 0x6;
    const bool avx512State = avxState && (xcr0 & 0xe0) == 0xe0;

    const bool sse3 = bit(c1, 0), ssse3 = bit(c1, 9), fma = bit(c1, 12), cx16 = bit(c1, 13);
    const bool sse41 = bit(c1, 19), sse42 = bit(c1, 20), movbe = bit(c1, 22), popcnt = bit(c1, 23);
    const bool avx = bit(c1, 28) && avxState, f16c = bit(c1, 29);
    // Tying avx2 to avx carries the saved-state condition into f.haswell, which does not test avx
    // itself.
    const bool bmi1 = bit(b7, 3), avx2 = bit(b7, 5) && avx, bmi2 = bit(b7, 8);
    const bool lahf = bit(cx, 0), lzcnt = bit(cx, 5);

    f.v2 = sse3 && ssse3 && sse41 && sse42 && popcnt && cx16 && lahf;
    f.v3 = avx && avx2 && bmi1 && bmi2 && f16c && fma && lzcnt && movbe;
    f.avx512f = bit(b7, 16) && avx512State;
    f.avx512dq = bit(b7, 17) && avx512State;
    f.avx512pf = bit(b7, 26) && avx512State;
    f.avx512er = bit(b7, 27) && avx512State;
    f.avx512cd = bit(b7, 28) && avx512State;
    f.avx512bw = bit(b7, 30) && avx512State;
    f.avx512vl = bit(b7, 31) && avx512State;
    f.haswell = avx2 && fma && bmi1 && bmi2 && lzcnt && movbe && popcnt;
    return f;
}
#endif

}  // namespace

const Processor& thisProcessor() {
    static const Processor processor = [] {
#if defined(__x86_64__)
        const auto* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
        return processorWith(featuresOfThisProcessor(), platform != nullptr ? platform : "");
#else
        return Processor{};
#endif
    }();
    return processor;
}

std::vector<std::string> subfolders(const Processor& processor) {
    std::vector<std::string> out;
    for (const auto& level : processor.levels) out.push_back("glibc-hwcaps/" + level + "/");
#if defined(__x86_64__)
    // Every combination of the older names and "tls", written from the
    // last to the first, the one with all of them first and none last.
    std::vector<std::string> names = processor.legacy;
    names.emplace_back("tls");
    // Limits the result to 256 paths. processorWith yields at most three names, so with tls there
    // are four, giving sixteen paths.
    const std::size_t count = std::min<std::size_t>(names.size(), 8);
    // Bit n of mask selects names[n], and the highest bit is written first. With x86_64, haswell
    // and tls, mask runs from 7 (tls/haswell/x86_64/) through 5 (tls/x86_64/) and 3
    // (haswell/x86_64/) to 0, the empty path. A platform that is itself x86_64 makes some paths
    // repeat, and they are kept.
    for (std::size_t mask = (std::size_t{1} << count); mask-- > 0;) {
        std::string path;
        for (std::size_t n = count; n-- > 0;) {
            if ((mask >> n) & 1u) path += names[n] + "/";
        }
        out.push_back(std::move(path));
    }
#else
    out.emplace_back();
#endif
    return out;
}

const std::vector<std::string>& ofThisProcessor() {
    static const std::vector<std::string> folders = subfolders(thisProcessor());
    return folders;
}

int levelRank(const Processor& processor, const std::string& level) {
    const auto it = std::find(processor.levels.begin(), processor.levels.end(), level);
    return it == processor.levels.end() ? -1 : static_cast<int>(it - processor.levels.begin());
}

const ElfDynamic::CacheEntry* fromCache(std::span<const ElfDynamic::CacheEntry> entries, const std::string& name,
                                        const Processor& processor) {
    const ElfDynamic::CacheEntry* best = nullptr;
    int bestRank = 0;
    const ElfDynamic::CacheEntry* plain = nullptr;
    for (const auto& entry : entries) {
        if (entry.name != name) continue;
        if (entry.hwcaps.empty()) {
            if (plain == nullptr) plain = &entry;
            continue;
        }
        const int rank = levelRank(processor, entry.hwcaps);
        // The strict comparison keeps the earlier of two entries with equal rank. bestRank means
        // nothing until best is set, hence the null test.
        if (rank >= 0 && (best == nullptr || rank < bestRank)) {
            best = &entry;
            bestRank = rank;
        }
    }
    return best != nullptr ? best : plain;
}

}  // namespace morvane::LoaderSubfolders
