#include "model/KeptMappings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {
namespace {

constexpr std::size_t kKiB = 1024;

// Bookkeeping only: the mappings are addresses in a local array, never read.
std::array<std::uint8_t, 64> places{};
PageMapping at(std::size_t i, std::size_t length) { return PageMapping{&places[i], length}; }

// Hands a mapping out (fresh) and back; what keep() lets go of is collected.
struct Owner {
    KeptMappings mappings{4096 * kKiB};
    std::vector<std::size_t> unmapped;  // places, in the order let go of

    void useAndRelease(PageMapping m) {
        mappings.add(m);
        const PageMapping released = mappings.release(m.bytes, m.length);
        mappings.keep(released, [&](const PageMapping& gone) {
            unmapped.push_back(static_cast<std::size_t>(gone.bytes - places.data()));
        });
    }
};

// Buffers of one size after many of other sizes: the room the others took
// is given up, oldest first and no more than needed, so the new size is
// kept and served again without fresh pages.
TEST(KeptMappings, TheLatestReleasedAreKeptWhenTheRoomIsFull) {
    Owner o;
    // 2,816 KiB of mappings that fit no 2 MiB buffer (a 2 MiB buffer takes
    // a kept mapping of 2 to 8 MiB only).
    const std::size_t sizes[] = {256, 512, 512, 512, 512, 128, 384};
    for (std::size_t i = 0; i < std::size(sizes); ++i) o.useAndRelease(at(i, sizes[i] * kKiB));
    EXPECT_TRUE(o.unmapped.empty());

    o.useAndRelease(at(20, 2048 * kKiB));
    // 2,816 + 2,048 is 768 KiB over the limit: the first two released go,
    // which leaves the kept ones exactly at the limit.
    EXPECT_EQ(o.unmapped, (std::vector<std::size_t>{0, 1}));
    const auto again = o.mappings.reuse(2048 * kKiB);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes, &places[20]);
    // Those let go of are never handed out again (the 256 KiB one would fit
    // best); the rest still are.
    const auto small = o.mappings.reuse(200 * kKiB);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->bytes, &places[6]);
}

// A mapping larger than the limit on its own is let go of at once, and the
// kept ones stay.
TEST(KeptMappings, AMappingOverTheLimitIsNotKept) {
    Owner o;
    o.useAndRelease(at(0, 1024 * kKiB));
    o.useAndRelease(at(1, 4100 * kKiB));
    EXPECT_EQ(o.unmapped, (std::vector<std::size_t>{1}));
    EXPECT_TRUE(o.mappings.reuse(1024 * kKiB).has_value());
    EXPECT_FALSE(o.mappings.reuse(4100 * kKiB).has_value());
}

// Whether a kept mapping fits is told without taking it, by the rule reuse()
// takes by: at least the length asked and at most four times it.
TEST(KeptMappings, HoldsFitTellsWhatReuseWouldFind) {
    struct Case {
        std::size_t length;
        bool fits;
    };
    const Case cases[] = {{63 * kKiB, false},  {64 * kKiB, true},    {256 * kKiB, true},  {257 * kKiB, false},
                          {511 * kKiB, false}, {512 * kKiB, true},   {2048 * kKiB, true}, {2049 * kKiB, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Owner o;
        o.useAndRelease(at(0, 256 * kKiB));
        o.useAndRelease(at(1, 2048 * kKiB));
        EXPECT_EQ(o.mappings.holdsFit(c.length), c.fits);
        EXPECT_EQ(o.mappings.holdsFit(c.length), c.fits);  // nothing was taken
        EXPECT_EQ(o.mappings.reuse(c.length).has_value(), c.fits);
    }
}

}  // namespace
}  // namespace morvane
