#pragma once
// An allocator that overwrites every block with zeros before it lets go of
// it. Containers that may hold a candidate secret (Units, decoded bytes) use
// it, so growth, copies and destruction leave nothing behind.
//
// A detection makes and drops thousands of small blocks at once (a name and
// a value for every line of a block, a finding for each). Blocks under
// kHuge bytes come from a reserve of the process's own, kept out of core
// files, and once wiped they wait on lists for the next block of their size;
// a detection then does not go through the heap for each of them. Each
// thread keeps a few blocks of every size on lists of its own and passes the
// rest on to lists all threads share, so that blocks let go of on one thread
// serve another that takes them. Blocks of kHuge bytes and more get pages of
// their own, also kept out of core files.
//
// With the address sanitizer every block is the heap's instead (and is still
// wiped when let go of): blocks cut back to back and handed out again at once
// would hide overflows and reads of freed blocks from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "model/SecretBytes.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_WIPED_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(MORVANE_WIPED_ASAN)
#define MORVANE_WIPED_ASAN 1
#endif

namespace morvane::detect {

class WipedBlocks {
public:
    // Blocks up to kLargestSmall bytes are kept in size classes kGrain bytes
    // apart; from there up to kHuge bytes, in four classes to each doubling.
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kLargestSmall = 1024;
    static constexpr std::size_t kHuge = std::size_t{64} << 10;

    // Whether take() and give() use the reserve and the kept pages in this
    // build: not with the address sanitizer.
#if defined(MORVANE_WIPED_ASAN)
    static constexpr bool kKeeps = false;
#else
    static constexpr bool kKeeps = true;
#endif

    // A block of at least `bytes` bytes, aligned for any object (uninitialised).
    static void* take(std::size_t bytes);
    // `block` came from take(bytes) and has been wiped.
    static void give(void* block, std::size_t bytes) noexcept;

    // Maps and faults in, ahead of need, the pages of a block of `bytes`
    // bytes (kHuge or more) and keeps them for the next block that fits, so
    // that the first block that large does not wait on a fault for each of
    // its pages. Nothing when a kept mapping fits already, or the pages
    // can't be had.
    static void prepare(std::size_t bytes) noexcept;

    // The reserve's and the kept pages' own ways, whatever take() and give()
    // use in this build (for tests). A block from takeKept() goes back
    // through giveKept().
    static void* takeKept(std::size_t bytes);
    static void giveKept(void* block, std::size_t bytes) noexcept;
    static void prepareKept(std::size_t bytes) noexcept;
    // Whether the block is one of the reserve's (for tests).
    static bool isKept(const void* block) noexcept;
    // Bytes of the reserve cut into blocks so far (for tests).
    static std::size_t reserveCut() noexcept;
    // Unmaps the pages kept for blocks of kHuge bytes and more: after a
    // one-off run of large blocks (the rule table's load reads its whole
    // file), so that they are not held while nothing reads.
    static void letGoOfKeptPages() noexcept;
    // Fresh mappings made so far for blocks of kHuge bytes and more, kept
    // pages reused not counted (for tests).
    static std::size_t pagesMapped() noexcept;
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
