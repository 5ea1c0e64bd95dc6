#pragma once
// An allocator that overwrites every block with zeros before it lets go of
// it. Containers that may hold a candidate secret (Units, decoded bytes) use
// it, so growth, copies and destruction leave nothing behind.
//
// A detection makes and drops thousands of small blocks at once (a name and
// a value for every line of a block, a finding for each). Small blocks come
// from a reserve of the process's own, kept out of core files, and once wiped
// they wait on lists of the thread that let go of them for the next block of
// their size; a detection then does not go through the heap for each of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane::detect {

class WipedBlocks {
public:
    // Blocks are kept in size classes of kGrain bytes up to kLargest bytes;
    // larger ones come from the heap and go back to it.
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kLargest = 1024;

    // A block of at least `bytes` bytes, aligned for any object (uninitialised).
    static void* take(std::size_t bytes);
    // `block` came from take(bytes) and has been wiped.
    static void give(void* block, std::size_t bytes) noexcept;
    // Whether the block is one of the reserve's (for tests).
    static bool isKept(const void* block) noexcept;
};

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(WipedBlocks::take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        WipedBlocks::give(p, n * sizeof(T));
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes that may hold secret material (decoded base64, base32, key blobs).
using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace morvane::detect
