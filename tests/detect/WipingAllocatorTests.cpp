#include "detect/WipingAllocator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detect/Detector.h"
#include "detect/Units.h"

namespace morvane::detect {
namespace {

using Alloc = WipingAllocator<std::uint8_t>;

// The reserve's own ways, whatever the allocator uses in this build, so that
// its lists, chains and kept pages are tested under the sanitizers too.
struct KeptAlloc {
    static std::uint8_t* allocate(std::size_t n) { return static_cast<std::uint8_t*>(WipedBlocks::takeKept(n)); }
    static void deallocate(std::uint8_t* p, std::size_t n) noexcept {
        secureZero(p, n);
        WipedBlocks::giveKept(p, n);
    }
};

struct Way {
    const char* name;
    std::function<std::uint8_t*(std::size_t)> allocate;
    std::function<void(std::uint8_t*, std::size_t)> deallocate;
};

// A block of each size holds what was written into it, across the small
// classes, the larger ones, whole pages and every boundary between them,
// both through the allocator and through the reserve itself.
TEST(WipedBlocks, BlocksOfEverySizeHoldTheirBytes) {
    std::vector<std::size_t> sizes{0,    1,    15,   16,   17,   31,   32,    1023,  1024,  1025,      1280,
                                   1281, 1536, 2047, 2048, 2049, 4096, 40000, 65535, 65536, 65537, 300 * 1024};
    for (std::size_t n = 3; n < WipedBlocks::kHuge; n += 509) sizes.push_back(n);
    const std::vector<Way> ways{
        {"allocator", [](std::size_t n) { return Alloc().allocate(n); },
         [](std::uint8_t* p, std::size_t n) { Alloc().deallocate(p, n); }},
        {"reserve", KeptAlloc::allocate, KeptAlloc::deallocate},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::vector<std::pair<std::uint8_t*, std::size_t>> live;
        for (std::size_t n : sizes) {
            std::uint8_t* p = way.allocate(n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
            for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(n + i);
            live.emplace_back(p, n);
        }
        // Written one after the other, none overlaps another.
        for (auto [p, n] : live) {
            std::size_t i = 0;
            while (i < n && p[i] == static_cast<std::uint8_t>(n + i)) ++i;
            ASSERT_EQ(i, n) << "a block of " << n << " bytes changed";
        }
        for (auto [p, n] : live) way.deallocate(p, n);
    }
}

TEST(WipedBlocks, BlocksComeBackFromTheThreadsLists) {
    struct Case {
        std::size_t given, sameClass, nextClass;
    };
    // A small class is 16 bytes wide; above 1 KiB there are four classes to
    // each doubling (2,561 to 3,072 bytes is one).
    for (const Case c : {Case{40, 33, 65}, Case{3000, 2561, 3073}, Case{60000, 57345, 40000}}) {
        SCOPED_TRACE(c.given);
        std::uint8_t* a = KeptAlloc::allocate(c.given);
        EXPECT_TRUE(WipedBlocks::isKept(a));
        KeptAlloc::deallocate(a, c.given);
        // Any size of the same class gets the block just let go of.
        std::uint8_t* b = KeptAlloc::allocate(c.sameClass);
        EXPECT_EQ(b, a);
        // Another class gets another block.
        std::uint8_t* other = KeptAlloc::allocate(c.nextClass);
        EXPECT_NE(other, a);
        KeptAlloc::deallocate(b, c.sameClass);
        KeptAlloc::deallocate(other, c.nextClass);
    }
    // Blocks of 64 KiB and more are pages of their own, not the reserve's.
    std::uint8_t* big = KeptAlloc::allocate(WipedBlocks::kHuge);
    EXPECT_FALSE(WipedBlocks::isKept(big));
    KeptAlloc::deallocate(big, WipedBlocks::kHuge);
}

// A block may be let go of on another thread than took it, and the lists
// of a thread that ended serve the threads after it.
TEST(WipedBlocks, BlocksOutliveTheThreadsThatTookThem) {
    std::vector<std::uint8_t*> made;
    std::thread maker([&] {
        for (int i = 0; i < 100; ++i) {
            std::uint8_t* p = KeptAlloc::allocate(200);
            std::memset(p, 0xA5, 200);
            made.push_back(p);
        }
        // Some go back on this thread and are left on its lists as it ends.
        for (int i = 0; i < 50; ++i) {
            KeptAlloc::deallocate(made.back(), 200);
            made.pop_back();
        }
    });
    maker.join();
    for (std::uint8_t* p : made) {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0xA5);
        KeptAlloc::deallocate(p, 200);
    }
    // Drained of its own blocks of that class, a thread takes over the
    // ended thread's.
    std::thread taker([&] {
        std::vector<std::uint8_t*> taken;
        for (int i = 0; i < 400; ++i) {
            taken.push_back(KeptAlloc::allocate(200));
            std::memset(taken.back(), 0x5A, 200);
        }
        for (std::uint8_t* p : taken) {
            for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0x5A);
            KeptAlloc::deallocate(p, 200);
        }
    });
    taker.join();
}

// Every one of `n` bytes (n > 0) is `b`.
bool allBytesAre(const std::uint8_t* p, std::size_t n, std::uint8_t b) {
    return p[0] == b && std::memcmp(p, p + 1, n - 1) == 0;
}

std::size_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// One thread takes blocks and hands them to another that lets go of them,
// for a while (MORVANE_HANDOFF_SECONDS, 2 by default): the blocks the second
// thread lets go of serve the first, so the reserve is cut no further once
// both run, the process grows no larger and every block is the reserve's.
TEST(WipedBlocks, BlocksLetGoOfOnOneThreadServeAnother) {
    double seconds = 2;
    if (const char* s = std::getenv("MORVANE_HANDOFF_SECONDS")) seconds = std::max(0.5, std::atof(s));
    static constexpr std::array<std::size_t, 10> kSizes{24, 40, 100, 200, 520, 1000, 1500, 3000, 9000, 30000};
    // 45,384 bytes each time round the sizes: 200 MiB in all.
    static constexpr std::size_t kAtLeast = 46'000;
    struct Slot {
        std::uint8_t* block;
        std::size_t size;
        std::uint8_t fill;
    };
    // A ring for one writer and one reader, made before the threads start.
    static constexpr std::size_t kRing = 256;
    std::vector<Slot> ring(kRing);
    std::atomic<std::size_t> written{0}, read{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> notKept{0}, notWiped{0}, changed{0}, handed{0};

    const std::size_t cutBefore = WipedBlocks::reserveCut();
    std::thread producer([&] {
        std::size_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t w = written.load(std::memory_order_relaxed);
            if (w - read.load(std::memory_order_acquire) == kRing) {
                std::this_thread::yield();
                continue;
            }
            const std::size_t size = kSizes[n % kSizes.size()];
            std::uint8_t* p = KeptAlloc::allocate(size);
            if (!WipedBlocks::isKept(p)) {
                notKept.fetch_add(1, std::memory_order_relaxed);
            } else if (!allBytesAre(p + 16, size - 16, 0)) {
                // Past the list's own link, a block comes back as it was wiped.
                notWiped.fetch_add(1, std::memory_order_relaxed);
            }
            const auto fill = static_cast<std::uint8_t>(n % 255 + 1);
            std::memset(p, fill, size);
            ring[w % kRing] = Slot{p, size, fill};
            written.store(w + 1, std::memory_order_release);
            ++n;
        }
    });
    std::thread consumer([&] {
        for (;;) {
            const std::size_t r = read.load(std::memory_order_relaxed);
            if (r == written.load(std::memory_order_acquire)) {
                if (stop.load(std::memory_order_acquire) && r == written.load(std::memory_order_acquire)) break;
                std::this_thread::yield();
                continue;
            }
            const Slot s = ring[r % kRing];
            if (!allBytesAre(s.block, s.size, s.fill)) changed.fetch_add(1, std::memory_order_relaxed);
            KeptAlloc::deallocate(s.block, s.size);
            read.store(r + 1, std::memory_order_release);
            handed.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // However slow the machine, the blocks handed over add up to more than
    // the whole reserve a few times over.
    const auto start = std::chrono::steady_clock::now();
    const auto passed = [&](double share) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return (elapsed >= seconds * share && handed.load() >= kAtLeast * share) || elapsed > seconds + 120;
    };
    while (!passed(0.25)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t residentSettled = residentBytes();
    const std::size_t cutSettled = WipedBlocks::reserveCut();
    while (!passed(1)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t cutAfter = WipedBlocks::reserveCut();
    const std::size_t residentAfter = residentBytes();
    stop.store(true, std::memory_order_release);
    producer.join();
    consumer.join();

    EXPECT_GE(handed.load(), kAtLeast);
    EXPECT_EQ(notKept.load(), 0u) << "blocks from the heap once the reserve ran out";
    EXPECT_EQ(notWiped.load(), 0u);
    EXPECT_EQ(changed.load(), 0u) << "a block handed out twice";
    // All the blocks ever live at once: the ring's, and what each thread
    // holds on its lists (two chains of about 16 KiB, or two blocks, a
    // class) and the chunk it cuts from.
    constexpr std::size_t kBound = kRing * 30000 + kSizes.size() * 3 * 32 * 1024 + 2 * 64 * 1024;
    EXPECT_LE(cutAfter - cutBefore, kBound);
    EXPECT_LE(cutAfter - cutSettled, std::size_t{1} << 20);
    EXPECT_LE(residentAfter, residentSettled + (std::size_t{8} << 20));
}

// A whole text's pages are kept for the next text; they come back wiped.
TEST(WipedBlocks, PagesOfLargeBlocksAreKeptWiped) {
    // Earlier tests in this process leave kept mappings behind, which the
    // next large block may take instead of this test's own: hold them all
    // (a kept mapping serves sizes up to four times smaller than itself,
    // and at most 4 MiB are kept) so that only this test's mapping is kept.
    std::vector<std::pair<std::uint8_t*, std::size_t>> held;
    for (std::size_t size : {WipedBlocks::kHuge, WipedBlocks::kHuge * 4, WipedBlocks::kHuge * 16})
        for (int i = 0; i < 64; ++i) held.emplace_back(KeptAlloc::allocate(size), size);
    const std::size_t n = 200 * 1024;
    std::uint8_t* p = KeptAlloc::allocate(n);
    std::memset(p, 0xFF, n);
    KeptAlloc::deallocate(p, n);
    std::uint8_t* q = KeptAlloc::allocate(n - 100);
    EXPECT_EQ(q, p);
    for (std::size_t i = 0; i < n - 100; ++i) ASSERT_EQ(q[i], 0) << i;
    KeptAlloc::deallocate(q, n - 100);
    for (const auto& [block, size] : held) KeptAlloc::deallocate(block, size);
}

// The pages of a text of 1 MiB (2 MiB of units) are kept for the next one
// whatever texts came before: after the blocks of a few texts of 200 KB,
// which fit no such text, were let go of, its second reading maps nothing.
TEST(WipedBlocks, PagesOfAWholeTextAreKeptAfterTextsOfOtherSizes) {
    constexpr std::size_t kKiB = 1024;
    const std::size_t earlier[] = {176, 400, 400, 400, 400, 128, 256, 512};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<std::uint8_t*, std::size_t>> live;
        for (std::size_t size : earlier) live.emplace_back(KeptAlloc::allocate(size * kKiB), size * kKiB);
        for (const auto& [block, size] : live) KeptAlloc::deallocate(block, size);

        const std::size_t text = 2048 * kKiB;
        KeptAlloc::deallocate(KeptAlloc::allocate(text), text);
        const std::size_t mapped = WipedBlocks::pagesMapped();
        std::uint8_t* again = KeptAlloc::allocate(text);
        EXPECT_EQ(WipedBlocks::pagesMapped(), mapped) << "round " << round;
        KeptAlloc::deallocate(again, text);
    }
}

// Pages prepared ahead of need serve the first block that fits: it maps
// nothing and finds zeros. Preparing again while they are kept maps nothing,
// and nothing is prepared for a block under kHuge. (A length that no block
// of the other tests fits, so that the pages here are this test's own.)
TEST(WipedBlocks, PreparedPagesServeTheFirstBlockThatFits) {
    const std::size_t n = 3 * 1024 * 1024 + 100 * 1024 + 5;
    const std::size_t before = WipedBlocks::pagesMapped();
    WipedBlocks::prepareKept(n);
    EXPECT_EQ(WipedBlocks::pagesMapped(), before + 1);
    WipedBlocks::prepareKept(n);
    WipedBlocks::prepareKept(WipedBlocks::kHuge - 1);
    EXPECT_EQ(WipedBlocks::pagesMapped(), before + 1);

    std::uint8_t* p = KeptAlloc::allocate(n);
    EXPECT_EQ(WipedBlocks::pagesMapped(), before + 1);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0xA5, n);
    KeptAlloc::deallocate(p, n);
}

// The bundled rules' load reads its whole file into large blocks once; the
// pages those kept are let go of when it ends, with any kept before it, so
// that an agent that loaded its rules and reads nothing holds none of them.
TEST(WipedBlocks, TheRulesLoadLeavesNoKeptPages) {
    const std::size_t n = 200 * 1024;
    KeptAlloc::deallocate(KeptAlloc::allocate(n), n);
    const Detector detector = Detector::bundled([] { return dateFromSeconds(1.7e9); });
    const std::size_t mapped = WipedBlocks::pagesMapped();
    std::uint8_t* fresh = KeptAlloc::allocate(n);
    EXPECT_EQ(WipedBlocks::pagesMapped(), mapped + 1) << "a kept mapping outlived the load";
    KeptAlloc::deallocate(fresh, n);
}

// Units grow and shrink across every kind of block and keep their units.
TEST(WipedBlocks, UnitsGrowingAcrossTheSizes) {
    Units::Storage s;
    for (std::size_t i = 0; i < 70'000; ++i) {
        s.push_back(static_cast<char16_t>(i * 7));
        if (i == 10 || i == 600 || i == 40'000) {
            Units copy(Units::Storage(s.begin(), s.end()));
            ASSERT_EQ(copy.size(), i + 1);
            for (std::size_t k = 0; k <= i; ++k) ASSERT_EQ(copy[k], static_cast<char16_t>(k * 7));
        }
    }
    for (std::size_t k = 0; k < s.size(); ++k) ASSERT_EQ(s[k], static_cast<char16_t>(k * 7));
    s.resize(5);
    s.shrink_to_fit();
    EXPECT_EQ(s[4], static_cast<char16_t>(28));
}

// With the address sanitizer, a detector buffer is a heap block it watches:
// writing one unit past a full Units, or reading one after it was let go of,
// stops the process with the sanitizer's report.
TEST(WipedBlocksDeathTest, TheSanitizerSeesEveryUnitsBuffer) {
    if (WipedBlocks::kKeeps) GTEST_SKIP() << "the address sanitizer is off in this build";
    struct Case {
        const char* what;
        std::function<void()> fault;
        const char* report;
    };
    const std::vector<Case> cases{
        {"one unit past a full buffer",
         [] {
             Units::Storage full(40, u'k');
             full.shrink_to_fit();
             Units u(std::move(full));
             const_cast<char16_t*>(u.data())[u.size()] = u'!';
         },
         "AddressSanitizer: heap-buffer-overflow"},
        {"a buffer let go of",
         [] {
             auto u = std::make_unique<Units>(u"a value of forty units, give or take it");
             const char16_t* stale = u->data();
             u.reset();
             volatile char16_t first = stale[0];
             (void)first;
         },
         "AddressSanitizer: heap-use-after-free"},
        {"a large buffer's end",
         [] {
             Units u(Units::Storage(5000, u'v'));
             volatile char16_t past = u.data()[u.size() + 8];
             (void)past;
         },
         "AddressSanitizer: heap-buffer-overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.fault(), c.report);
    }
}

}  // namespace
}  // namespace morvane::detect
