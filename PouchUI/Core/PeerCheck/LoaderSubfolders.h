#pragma once
// The subfolders the dynamic loader tries under every folder it searches,
// before the folder itself, on this processor: first the glibc-hwcaps
// levels the processor supports, best first (glibc-hwcaps/x86-64-v4, -v3,
// -v2), then the older capability folders made of "tls", the capability
// names and the platform, in every combination, the most specific first
// (tls/x86_64/x86_64, tls/x86_64, ..., x86_64). The loader of this
// processor's C library (2.36) tries them in this order, as
// `LD_DEBUG=libs` shows.
//
// The levels and names come from the processor (CPUID and the state the
// kernel saves), as the loader takes them; the lists are pure functions of
// those facts, so they are tested on any processor. Only x86-64 is
// modelled; elsewhere the folder itself is the only one tried.

#include <span>
#include <string>
#include <vector>

#include "PouchUI/Core/PeerCheck/ElfDynamic.h"

namespace morvane::LoaderSubfolders {

// What the loader asks of the processor on x86-64.
struct X86Features {
    bool intel = false;
    // SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, CMPXCHG16B, LAHF/SAHF in 64-bit
    // mode.
    bool v2 = false;
    // AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE, with the AVX state
    // saved by the kernel (OSXSAVE and XCR0).
    bool v3 = false;
    // AVX512F, BW, CD, DQ, VL, with the AVX-512 state saved.
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512cd = false;
    bool avx512dq = false;
    bool avx512vl = false;
    bool avx512er = false;
    bool avx512pf = false;
    // AVX2, FMA, BMI1, BMI2, LZCNT, MOVBE and POPCNT usable: what makes an
    // Intel processor's platform "haswell".
    bool haswell = false;
};

struct Processor {
    // The glibc-hwcaps subfolder names it supports, best first.
    std::vector<std::string> levels;
    // The older capability names in the loader's order: the capability
    // bits' names by bit, then the platform ("tls" is added by
    // `subfolders`).
    std::vector<std::string> legacy;
    friend bool operator==(const Processor&, const Processor&) = default;
};

// The processor with these features, whose kernel names its platform
// `platform` (AT_PLATFORM).
Processor processorWith(const X86Features& features, const std::string& platform);

// This processor, looked at once.
const Processor& thisProcessor();

// The subfolders to try, in order, each with its trailing slash, the
// folder itself ("") last.
std::vector<std::string> subfolders(const Processor& processor);

// Those of this processor, worked out once.
const std::vector<std::string>& ofThisProcessor();

// The rank of a glibc-hwcaps subfolder name among the levels this
// processor supports (0 is the best); none (-1) for a level it does not
// support.
int levelRank(const Processor& processor, const std::string& level);

// The entry of the loader's cache the loader takes for `name` on
// `processor`: the copy in the best glibc-hwcaps subfolder it supports,
// else the first entry for any processor; none when there is neither.
const ElfDynamic::CacheEntry* fromCache(std::span<const ElfDynamic::CacheEntry> entries, const std::string& name,
                                        const Processor& processor);

}  // namespace morvane::LoaderSubfolders
