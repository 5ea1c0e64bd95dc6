#include "detect/WipingAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "detect/Units.h"

namespace morvane::detect {
namespace {

using Alloc = WipingAllocator<std::uint8_t>;

// A block of each size holds what was written into it, across the size
// classes, the largest kept class, the heap's sizes and whole pages.
TEST(WipedBlocks, BlocksOfEverySizeHoldTheirBytes) {
    const std::vector<std::size_t> sizes{0,    1,    15,   16,   17,    31,    32,         1023,
                                         1024, 1025, 4096, 65535, 65536, 65537, 300 * 1024};
    std::vector<std::pair<std::uint8_t*, std::size_t>> live;
    Alloc alloc;
    for (std::size_t n : sizes) {
        std::uint8_t* p = alloc.allocate(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(n + i);
        live.emplace_back(p, n);
    }
    // Written one after the other, none overlaps another.
    for (auto [p, n] : live) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], static_cast<std::uint8_t>(n + i)) << n << " at " << i;
    }
    for (auto [p, n] : live) alloc.deallocate(p, n);
}

TEST(WipedBlocks, SmallBlocksComeBackFromTheThreadsLists) {
    Alloc alloc;
    std::uint8_t* a = alloc.allocate(40);
    EXPECT_TRUE(WipedBlocks::isKept(a));
    alloc.deallocate(a, 40);
    // Any size of the same class gets the block just let go of.
    std::uint8_t* b = alloc.allocate(33);
    EXPECT_EQ(b, a);
    // Another class gets another block.
    std::uint8_t* c = alloc.allocate(64 + 1);
    EXPECT_NE(c, a);
    alloc.deallocate(b, 33);
    alloc.deallocate(c, 65);
    // Blocks over the largest class are the heap's.
    std::uint8_t* big = alloc.allocate(WipedBlocks::kLargest + 1);
    EXPECT_FALSE(WipedBlocks::isKept(big));
    alloc.deallocate(big, WipedBlocks::kLargest + 1);
}

// A block may be let go of on another thread than took it, and the lists
// of a thread that ended serve the threads after it.
TEST(WipedBlocks, BlocksOutliveTheThreadsThatTookThem) {
    Alloc alloc;
    std::vector<std::uint8_t*> made;
    std::thread maker([&] {
        for (int i = 0; i < 100; ++i) {
            std::uint8_t* p = alloc.allocate(200);
            std::memset(p, 0xA5, 200);
            made.push_back(p);
        }
        // Some go back on this thread and are left on its lists as it ends.
        for (int i = 0; i < 50; ++i) {
            alloc.deallocate(made.back(), 200);
            made.pop_back();
        }
    });
    maker.join();
    for (std::uint8_t* p : made) {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0xA5);
        alloc.deallocate(p, 200);
    }
    // Drained of its own blocks of that class, a thread takes over the
    // ended thread's.
    std::thread taker([&] {
        std::vector<std::uint8_t*> taken;
        for (int i = 0; i < 400; ++i) {
            taken.push_back(alloc.allocate(200));
            std::memset(taken.back(), 0x5A, 200);
        }
        for (std::uint8_t* p : taken) {
            for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0x5A);
            alloc.deallocate(p, 200);
        }
    });
    taker.join();
}

// A whole text's pages are kept for the next text; they come back wiped.
TEST(WipedBlocks, PagesOfLargeBlocksAreKeptWiped) {
    Alloc alloc;
    const std::size_t n = 200 * 1024;
    std::uint8_t* p = alloc.allocate(n);
    std::memset(p, 0xFF, n);
    alloc.deallocate(p, n);
    std::uint8_t* q = alloc.allocate(n - 100);
    EXPECT_EQ(q, p);
    for (std::size_t i = 0; i < n - 100; ++i) ASSERT_EQ(q[i], 0) << i;
    alloc.deallocate(q, n - 100);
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

}  // namespace
}  // namespace morvane::detect
