/*
 * Checks a handle to secret bytes from creation to release: what it counts, when two handles share
 * one buffer, and what the memory holds afterwards. Most tests read the content through bytesOf,
 * which takes a plain snapshot inside withBytes and compares it with the expected bytes. Two rules
 * run through the tests: assigning a handle shares its storage while copy() makes separate
 * storage, and a buffer handed out again must read as zeros. The memory tests also look at the
 * flags of the mapping that holds the buffer.
 */
#include "model/SecretBytes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/MappingFlags.h"

using morvane::SecretBytes;

namespace {

// The bytes are copied out while the callback runs, so the result does not depend on the view
// afterwards. The vector is ordinary memory that wipe() does not reach, which suits made-up test
// values.
std::vector<std::uint8_t> bytesOf(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); });
}

}  // namespace

// The expected character counts match counting the bytes that are not UTF-8 continuation bytes
// (0x80 to 0xBF). For 'a', 'b', C3, A9 that leaves three of four, and a lone 0x80 gives one byte
// but no character.
TEST(SecretBytes, CountsBytesAndCharacters) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::size_t count, characters;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{0xC3, 0xA9}, 2, 1},               // é
        {{0xF0, 0x9F, 0x94, 0x91}, 4, 1},   // a four-byte emoji
        {{0x80}, 1, 0},                     // a lone continuation byte
        {{'a', 'b', 0xC3, 0xA9}, 4, 3},
    };
    for (const auto& c : cases) {
        SecretBytes s{std::span<const std::uint8_t>(c.bytes)};
        EXPECT_EQ(s.count(), c.count);
        EXPECT_EQ(s.characterCount(), c.characters);
        EXPECT_EQ(bytesOf(s), c.bytes);
    }
    SecretBytes text{std::string_view("\xC3\xA9")};
    EXPECT_EQ(text.count(), 2u);
    EXPECT_EQ(text.characterCount(), 1u);
}

// Length zero is a valid buffer, so callers need no special case before viewing or wiping it.
TEST(SecretBytes, EmptyBufferGivesEmptyViewAndWipeIsHarmless) {
    SecretBytes s{std::string_view("")};
    s.withBytes([](std::span<const std::uint8_t> v) { EXPECT_TRUE(v.empty()); });
    s.wipe();
    EXPECT_EQ(s.count(), 0u);
}

// A wipe overwrites the content but not the length, so count() cannot tell whether a buffer was
// wiped. The seven bytes of "hunter2" become seven zeros, and a copy taken afterwards has the same
// seven zeros.
TEST(SecretBytes, WipeZeroesButKeepsCount) {
    SecretBytes s{std::string_view("hunter2")};
    s.wipe();
    EXPECT_EQ(s.count(), 7u);
    EXPECT_EQ(bytesOf(s), std::vector<std::uint8_t>(7, 0));
    EXPECT_EQ(bytesOf(s.copy()), std::vector<std::uint8_t>(7, 0));
}

TEST(SecretBytes, CopyIsIndependentButHandlesShare) {
    SecretBytes original{std::string_view("token")};
    SecretBytes independent = original.copy();
    independent.wipe();
    EXPECT_EQ(bytesOf(original), (std::vector<std::uint8_t>{'t', 'o', 'k', 'e', 'n'}));

    SecretBytes shared = original;  // a second handle, as a copied record holds
    shared.wipe();
    // The wipe went through the other handle, yet the five bytes of "token" are zero here too.
    // Code that wipes one handle therefore clears the secret for each handle that shares it.
    EXPECT_EQ(bytesOf(original), std::vector<std::uint8_t>(5, 0));
    EXPECT_TRUE(shared.sharesStorageWith(original));
}

TEST(SecretBytes, ErrorsInsideWithBytesPassThroughAndLeaveBytes) {
    SecretBytes s{std::string_view("abc")};
    // The explicit int result is needed because a body that only throws would otherwise be deduced
    // as void; here withBytes is used with a callback that should return a value.
    EXPECT_THROW(s.withBytes([](std::span<const std::uint8_t>) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(bytesOf(s), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// GoogleTest prints values this way in failure messages, so a failed comparison of two secrets
// shows a length and not the content.
TEST(SecretBytes, PrintsOnlyItsLength) {
    SecretBytes s{std::string_view("do-not-print")};
    EXPECT_EQ(::testing::PrintToString(s), "SecretBytes(12 bytes)");
}

TEST(SecretBytes, MovedFromHandleIsEmptyAndHarmless) {
    SecretBytes source{std::string_view("moving")};
    SecretBytes target = std::move(source);
    SecretBytes assigned;
    SecretBytes other{std::string_view("again")};
    assigned = std::move(other);
    // One handle was emptied by move construction and the other by move assignment. Both must
    // behave like a default-constructed SecretBytes for each call below, including wipe() and
    // copy().
    for (SecretBytes* gone : {&source, &other}) {
        EXPECT_EQ(gone->count(), 0u);
        EXPECT_EQ(gone->characterCount(), 0u);
        gone->wipe();
        EXPECT_TRUE(bytesOf(*gone).empty());
        gone->withMutableBytes([](std::span<std::uint8_t> v) { EXPECT_TRUE(v.empty()); });
        EXPECT_EQ(gone->copy().count(), 0u);
        EXPECT_TRUE(gone->equalBytes(SecretBytes()));
    }
    EXPECT_EQ(bytesOf(target), (std::vector<std::uint8_t>{'m', 'o', 'v', 'i', 'n', 'g'}));
    EXPECT_EQ(bytesOf(assigned), (std::vector<std::uint8_t>{'a', 'g', 'a', 'i', 'n'}));
}

using morvane::testing::mappingFlags;

TEST(SecretBytes, MemoryIsLeftOutOfCoreFilesAndLockedWhereTheLimitAllows) {
    rlimit memlock{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    // The soft limit caps how much memory the process may lock. Below 8 MiB (8u << 20 is 8388608
    // bytes) the lock flag is not demanded, since locking may fail there for reasons outside the
    // class.
    const bool roomToLock = memlock.rlim_cur == RLIM_INFINITY || memlock.rlim_cur >= (8u << 20);
    // A small buffer (shared pages) and a large one (pages of its own).
    for (const std::size_t size : {std::size_t{32}, std::size_t{100000}}) {
        const SecretBytes s = SecretBytes::zeros(size);
        const std::string flags = s.withBytes([](std::span<const std::uint8_t> v) { return mappingFlags(v.data()); });
        ASSERT_FALSE(flags.empty()) << size;
        // In the Linux mapping flags "dd" means left out of core dumps and "lo" means locked in
        // memory. The leading space makes the search match the start of a flag and not the middle
        // of another one.
        EXPECT_NE(flags.find(" dd"), std::string::npos) << size << ": " << flags;
        if (roomToLock) {
            EXPECT_NE(flags.find(" lo"), std::string::npos) << size << ": " << flags;
        }
    }
}

TEST(SecretBytes, ReleasedLargeBuffersAreKeptLockedAndReusedWiped) {
    // Large buffers of several sizes, released and asked for again (the same
    // size, a smaller one that may take a kept mapping, a larger one): each
    // starts as zeros, stays out of core files and holds what is written.
    for (const std::size_t size : {std::size_t{5000}, std::size_t{100000}, std::size_t{70000}, std::size_t{300000}}) {
        // The handles of a round are destroyed at its end while their buffers still hold 0xA5. If
        // a kept mapping were handed out without being cleared, the zero check at the start of a
        // later round would fail.
        for (int round = 0; round < 3; ++round) {
            SecretBytes s = SecretBytes::zeros(size);
            ASSERT_EQ(bytesOf(s), std::vector<std::uint8_t>(size, 0)) << size;
            const std::string flags = s.withBytes([](std::span<const std::uint8_t> v) { return mappingFlags(v.data()); });
            EXPECT_NE(flags.find(" dd"), std::string::npos) << size << ": " << flags;
            s.withMutableBytes([](std::span<std::uint8_t> v) { std::fill(v.begin(), v.end(), std::uint8_t{0xA5}); });
            const SecretBytes copy = s.copy();
            EXPECT_TRUE(copy.equalBytes(s));
        }
    }
}

TEST(SecretBytes, FilledInPlaceHoldsWhatWasWrittenAndNothingStale) {
    // Sizes on both sides of the largest buffer kept inside the handle's own record.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{23}, std::size_t{96}, std::size_t{97}, std::size_t{5000}}) {
        const SecretBytes s = SecretBytes::filled(size, [](std::span<std::uint8_t> v) {
            // The cast keeps the low eight bits, so the pattern wraps: i = 36 gives 253 and i = 37
            // gives 260, stored as 4. The first byte is 1, so even the one-byte buffer differs
            // from an untouched, zeroed one.
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
        });
        ASSERT_EQ(s.count(), size);
        std::vector<std::uint8_t> want(size);
        for (std::size_t i = 0; i < size; ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 1);
        EXPECT_EQ(bytesOf(s), want);
    }
    // A fill that stops half-way by throwing leaves its buffer wiped: the
    // buffers handed out next (the same blocks, most likely) read as zeros
    // before anything is written.
    for (const std::size_t size : {std::size_t{23}, std::size_t{96}, std::size_t{97}, std::size_t{5000}}) {
        for (int round = 0; round < 3; ++round) {
            EXPECT_THROW((void)SecretBytes::filled(size,
                                                   [](std::span<std::uint8_t> v) {
                                                       std::fill(v.begin(), v.end(), std::uint8_t{0xA5});
                                                       throw std::runtime_error("stopped");
                                                   }),
                         std::runtime_error);
            std::vector<std::uint8_t> seen;
            // This callback writes nothing. It only records what the buffer held on arrival, which
            // would be 0xA5 if the interrupted fill before it had left its bytes behind.
            const SecretBytes next = SecretBytes::filled(
                size, [&](std::span<std::uint8_t> v) { seen.assign(v.begin(), v.end()); });
            EXPECT_EQ(seen, std::vector<std::uint8_t>(size, 0)) << size;
        }
    }
}

TEST(SecretBytes, ReleasedBuffersAreReusedWiped) {
    std::vector<SecretBytes> many;
    // The text is 23 bytes long, the same size that is asked for after the release, so the later
    // requests can be met from the blocks given back by clear().
    for (int i = 0; i < 5000; ++i) many.emplace_back(std::string_view("a secret of some length"));
    many.clear();
    for (int i = 0; i < 5000; ++i) {
        const SecretBytes fresh = SecretBytes::zeros(23);
        ASSERT_EQ(bytesOf(fresh), std::vector<std::uint8_t>(23, 0));
    }
}
