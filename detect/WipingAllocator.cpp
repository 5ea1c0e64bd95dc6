#include "detect/WipingAllocator.h"

#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <vector>

#include "model/KeptMappings.h"

#if defined(MORVANE_WIPED_ASAN)
#include <sanitizer/asan_interface.h>
// A block on a list and the part of a chunk not cut yet read as freed to the
// address sanitizer; a block taken is readable for the bytes asked only.
#define WIPED_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define WIPED_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define WIPED_POISON(p, n) ((void)(p), (void)(n))
#define WIPED_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace morvane::detect {

namespace {

constexpr std::size_t kSmallClasses = WipedBlocks::kLargestSmall / WipedBlocks::kGrain;
constexpr unsigned kSmallLog = std::bit_width(WipedBlocks::kLargestSmall) - 1;
constexpr unsigned kHugeLog = std::bit_width(WipedBlocks::kHuge) - 1;
constexpr std::size_t kClasses = kSmallClasses + 4 * (kHugeLog - kSmallLog);
static_assert(std::has_single_bit(WipedBlocks::kLargestSmall) && std::has_single_bit(WipedBlocks::kHuge));

// Address space set aside once (pages are only used as blocks are cut), and
// the pieces each thread cuts its small blocks from.
constexpr std::size_t kReserveBytes = std::size_t{64} << 20;
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

// The class of a block of 1 to kHuge - 1 bytes.
std::size_t classOf(std::size_t bytes) noexcept {
    if (bytes <= WipedBlocks::kLargestSmall) return (bytes - 1) / WipedBlocks::kGrain;
    const std::size_t b = bytes - 1;
    const unsigned log = static_cast<unsigned>(std::bit_width(b)) - 1;  // 2^log <= b < 2^(log+1)
    return kSmallClasses + 4 * (log - kSmallLog) + ((b >> (log - 2)) - 4);
}

constexpr std::size_t sizeOfClassAt(std::size_t cls) noexcept {
    if (cls < kSmallClasses) return (cls + 1) * WipedBlocks::kGrain;
    const std::size_t k = cls - kSmallClasses;
    return (k % 4 + 5) << (kSmallLog + k / 4 - 2);
}

// A thread passes the blocks of a class on to the shared lists in chains of
// about kChainBytes, and keeps two chains' worth at most: a thread that only
// lets go of blocks holds little, and one that takes and lets go of them by
// turns rarely goes to the shared lists.
constexpr std::size_t kChainBytes = std::size_t{16} << 10;

constexpr auto kSizes = [] {
    std::array<std::uint32_t, kClasses> sizes{};
    for (std::size_t c = 0; c < kClasses; ++c) sizes[c] = static_cast<std::uint32_t>(sizeOfClassAt(c));
    return sizes;
}();
constexpr auto kChainLengths = [] {
    std::array<std::uint32_t, kClasses> lengths{};
    for (std::size_t c = 0; c < kClasses; ++c)
        lengths[c] = static_cast<std::uint32_t>(std::max<std::size_t>(1, kChainBytes / sizeOfClassAt(c)));
    return lengths;
}();
static_assert(kSizes[kSmallClasses - 1] == WipedBlocks::kLargestSmall && kSizes[kClasses - 1] == WipedBlocks::kHuge);

// A block on a list: the next block of its chain, and in the first block of
// a chain on the shared lists, the next chain. The smallest block holds both.
struct Link {
    Link* next;
    Link* nextChain;
};
static_assert(sizeof(Link) <= WipedBlocks::kGrain);

// A field of a block on a list, read or written with the sanitizer's mark
// lifted for that field alone.
Link* linkAt(Link* l, Link* Link::*field) noexcept {
    Link** at = &(l->*field);
    WIPED_UNPOISON(at, sizeof *at);
    Link* value = *at;
    WIPED_POISON(at, sizeof *at);
    return value;
}
void setLinkAt(Link* l, Link* Link::*field, Link* value) noexcept {
    Link** at = &(l->*field);
    WIPED_UNPOISON(at, sizeof *at);
    *at = value;
    WIPED_POISON(at, sizeof *at);
}
Link* nextOf(Link* l) noexcept { return linkAt(l, &Link::next); }
void setNext(Link* l, Link* next) noexcept { setLinkAt(l, &Link::next, next); }

// The reserve: one mapping, never given back (blocks may be let go of at
// exit), cut into blocks as threads need them, and the lists all threads
// share. When it cannot be mapped or is used up, blocks come from the heap.
class Reserve {
public:
    static Reserve& shared() {
        static Reserve* reserve = new Reserve();
        return *reserve;
    }

    bool owns(const void* p) const noexcept {
        const auto* b = static_cast<const std::uint8_t*>(p);
        return base_ != nullptr && b >= base_ && b < base_ + kReserveBytes;
    }

    // `bytes` (a multiple of kGrain) not cut before, or null when the reserve
    // is used up.
    std::uint8_t* cut(std::size_t bytes) noexcept {
        if (base_ == nullptr || used_.load(std::memory_order_relaxed) >= kReserveBytes) return nullptr;
        const std::size_t at = used_.fetch_add(bytes, std::memory_order_relaxed);
        if (at + bytes > kReserveBytes) return nullptr;
        std::uint8_t* c = base_ + at;
        WIPED_POISON(c, bytes);
        return c;
    }

    std::size_t used() const noexcept {
        return base_ == nullptr ? 0 : std::min(used_.load(std::memory_order_relaxed), kReserveBytes);
    }

    // A chain of wiped blocks of a class, ended by a null link, for any thread.
    void share(std::size_t cls, Link* chain) noexcept {
        std::lock_guard lock(mutex_);
        setLinkAt(chain, &Link::nextChain, chains_[cls]);
        chains_[cls] = chain;
        haveChains_[cls].store(true, std::memory_order_relaxed);
    }

    // One chain of a class, or null. The lock is only taken while there are
    // some: a thread that finds its own list empty asks here each time.
    Link* takeChain(std::size_t cls) noexcept {
        if (!haveChains_[cls].load(std::memory_order_relaxed)) return nullptr;
        std::lock_guard lock(mutex_);
        Link* chain = chains_[cls];
        if (chain == nullptr) return nullptr;
        chains_[cls] = linkAt(chain, &Link::nextChain);
        haveChains_[cls].store(chains_[cls] != nullptr, std::memory_order_relaxed);
        return chain;
    }

private:
    Reserve() {
        void* p = ::mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (p == MAP_FAILED) return;
        // Blocks hold candidate secrets: none of them goes into a core file.
        (void)::madvise(p, kReserveBytes, MADV_DONTDUMP);
        base_ = static_cast<std::uint8_t*>(p);
    }

    std::uint8_t* base_ = nullptr;
    std::atomic<std::size_t> used_{0};
    std::mutex mutex_;
    std::array<Link*, kClasses> chains_{};
    std::array<std::atomic<bool>, kClasses> haveChains_{};
};

// Blocks of kHuge bytes and more (whole texts and their copies) get pages of
// their own. The latest let go of (wiped, kHugeKeptBytes at most) are kept
// for the next block that fits, so that reading one text after another,
// whatever sizes came before, neither faults in fresh pages each time nor
// makes the heap give its top back to the system and take it again.
constexpr std::size_t kHugeKeptBytes = std::size_t{4} << 20;

class HugeBlocks {
public:
    static HugeBlocks& shared() {
        static HugeBlocks* blocks = new HugeBlocks();
        return *blocks;
    }

    void* take(std::size_t bytes) {
        const std::size_t length = roundToPages(bytes);
        {
            std::lock_guard lock(mutex_);
            if (const auto kept = mappings_.reuse(length)) {
                WIPED_UNPOISON(kept->bytes, bytes);
                return kept->bytes;
            }
        }
        void* p = mapPages(length);
        if (!p) throw std::bad_alloc();
        try {
            std::lock_guard lock(mutex_);
            mappings_.add(PageMapping{static_cast<std::uint8_t*>(p), length});
        } catch (...) {
            ::munmap(p, length);
            throw;
        }
        return p;
    }

    // `block` came from take() and has been wiped as far as it was asked for.
    void give(void* block, std::size_t bytes) noexcept {
        std::lock_guard lock(mutex_);
        const PageMapping m = mappings_.release(static_cast<std::uint8_t*>(block), roundToPages(bytes));
        // Its user wiped what it asked for and could write nothing past
        // that, so the whole mapping holds zeros again.
        WIPED_POISON(m.bytes, m.length);
        mappings_.keep(m, unmap);
    }

    // Pages for a block of `bytes` bytes, faulted in now and kept (fresh
    // pages hold zeros, as a wiped block does), unless a kept mapping fits
    // such a block already. Best effort: nothing is kept when the pages can't
    // be had.
    void prepare(std::size_t bytes) noexcept {
        if (bytes < WipedBlocks::kHuge) return;
        const std::size_t length = roundToPages(bytes);
        {
            std::lock_guard lock(mutex_);
            if (mappings_.holdsFit(length)) return;
        }
        void* p = mapPages(length);
        if (!p) return;
        // One call faults every page in; each is then written once all the
        // same, as under a hypervisor that maps guest pages into its own
        // tables only when they are first reached, the first write to each
        // page would still cost about as much as a fault.
        (void)::madvise(p, length, MADV_POPULATE_WRITE);
        for (std::size_t at = 0; at < length; at += roundToPages(1)) static_cast<volatile std::uint8_t*>(p)[at] = 0;
        WIPED_POISON(p, length);
        std::lock_guard lock(mutex_);
        mappings_.keep(PageMapping{static_cast<std::uint8_t*>(p), length}, unmap);
    }

    std::size_t mapped() const noexcept { return mapped_.load(std::memory_order_relaxed); }

    void dropKept() noexcept {
        std::lock_guard lock(mutex_);
        mappings_.dropKept(unmap);
    }

private:
    // Fresh pages, left out of core dumps and counted; null when none can
    // be had.
    void* mapPages(std::size_t length) noexcept {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        mapped_.fetch_add(1, std::memory_order_relaxed);
        (void)::madvise(p, length, MADV_DONTDUMP);
        return p;
    }

    // Gives a kept mapping back to the system. The sanitizer's marks would
    // outlive the pages and fall on the next mapping placed there.
    static void unmap(const PageMapping& gone) noexcept {
        WIPED_UNPOISON(gone.bytes, gone.length);
        ::munmap(gone.bytes, gone.length);
    }

    static std::size_t roundToPages(std::size_t n) {
        static const std::size_t page = [] {
            const long p = ::sysconf(_SC_PAGESIZE);
            return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
        }();
        return (n + page - 1) / page * page;
    }

    std::mutex mutex_;
    KeptMappings mappings_{kHugeKeptBytes};
    std::atomic<std::size_t> mapped_{0};
};


// A thread's lists, and the chunk it cuts small blocks from.
struct Lists {
    std::array<Link*, kClasses> heads{};
    std::array<std::uint32_t, kClasses> counts{};
    std::uint8_t* chunk = nullptr;  // where the next small block is cut
    std::size_t left = 0;           // bytes of the chunk not cut yet

    ~Lists();
};

// Set once the thread's lists are gone: a block let go of by a later
// destructor of the same thread goes to the shared lists. A plain flag has
// no destructor, so it outlives the lists.
thread_local bool listsGone = false;
thread_local Lists lists;

Lists::~Lists() {
    // The rest of the chunk stays cut off: it is left poisoned and unused.
    for (std::size_t cls = 0; cls < kClasses; ++cls) {
        if (heads[cls] != nullptr) Reserve::shared().share(cls, heads[cls]);
    }
    listsGone = true;
}

// Passes a chain's worth of a class on to the shared lists: the blocks
// after the one let go of last, which stays for the thread's next block.
void passOn(Lists& l, std::size_t cls) noexcept {
    const std::uint32_t n = kChainLengths[cls];
    Link* head = l.heads[cls];
    Link* first = nextOf(head);
    Link* last = first;
    for (std::uint32_t i = 1; i < n; ++i) last = nextOf(last);
    setNext(head, nextOf(last));
    setNext(last, nullptr);
    l.counts[cls] -= n;
    Reserve::shared().share(cls, first);
}

std::uint32_t lengthOf(Link* chain) noexcept {
    std::uint32_t n = 0;
    for (; chain != nullptr; chain = nextOf(chain)) ++n;
    return n;
}

// When the reserve is used up (64 MiB of blocks live or waiting on lists),
// blocks come from the heap, and these are not kept out of core files: a
// heap block shares its pages with other data and cannot be unmarked when it
// goes back. The agent writes no core file at all (a core limit of zero, not
// dumpable): the reserve's mark is a second guard, not the only one.
void* heapBlock(std::size_t bytes) { return ::operator new(bytes); }

}  // namespace

void* WipedBlocks::take(std::size_t bytes) {
#if defined(MORVANE_WIPED_ASAN)
    return ::operator new(bytes == 0 ? 1 : bytes);
#else
    return takeKept(bytes);
#endif
}

void WipedBlocks::give(void* block, std::size_t bytes) noexcept {
#if defined(MORVANE_WIPED_ASAN)
    (void)bytes;
    ::operator delete(block);
#else
    giveKept(block, bytes);
#endif
}

void* WipedBlocks::takeKept(std::size_t bytes) {
    if (bytes >= kHuge) return HugeBlocks::shared().take(bytes);
    const std::size_t want = bytes == 0 ? 1 : bytes;
    if (listsGone) return heapBlock(want);
    const std::size_t cls = classOf(want);
    const std::size_t size = kSizes[cls];
    Lists& l = lists;
    if (l.heads[cls] == nullptr) {
        l.heads[cls] = Reserve::shared().takeChain(cls);
        l.counts[cls] = lengthOf(l.heads[cls]);
    }
    if (Link* block = l.heads[cls]) {
        l.heads[cls] = nextOf(block);
        --l.counts[cls];
        WIPED_UNPOISON(block, want);
        return block;
    }
    std::uint8_t* cut;
    if (size <= kLargestSmall) {
        if (l.left < size) {
            std::uint8_t* c = Reserve::shared().cut(kChunkBytes);
            if (c == nullptr) return heapBlock(want);
            l.chunk = c;
            l.left = kChunkBytes;
        }
        cut = l.chunk;
        l.chunk += size;
        l.left -= size;
    } else {
        // Larger blocks are fewer: each is cut from the reserve itself.
        cut = Reserve::shared().cut(size);
        if (cut == nullptr) return heapBlock(want);
    }
    WIPED_UNPOISON(cut, want);
    return cut;
}

void WipedBlocks::giveKept(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes >= kHuge) {
        HugeBlocks::shared().give(block, bytes);
        return;
    }
    if (!Reserve::shared().owns(block)) {
        ::operator delete(block);
        return;
    }
    const std::size_t cls = classOf(bytes == 0 ? 1 : bytes);
    auto* link = static_cast<Link*>(block);
    WIPED_POISON(block, kSizes[cls]);
    if (listsGone) {
        setNext(link, nullptr);
        Reserve::shared().share(cls, link);
        return;
    }
    Lists& l = lists;
    setNext(link, l.heads[cls]);
    l.heads[cls] = link;
    if (++l.counts[cls] > 2 * kChainLengths[cls]) passOn(l, cls);
}

void WipedBlocks::prepare(std::size_t bytes) noexcept {
#if defined(MORVANE_WIPED_ASAN)
    (void)bytes;
#else
    prepareKept(bytes);
#endif
}

void WipedBlocks::prepareKept(std::size_t bytes) noexcept { HugeBlocks::shared().prepare(bytes); }

bool WipedBlocks::isKept(const void* block) noexcept { return Reserve::shared().owns(block); }

std::size_t WipedBlocks::reserveCut() noexcept { return Reserve::shared().used(); }

std::size_t WipedBlocks::pagesMapped() noexcept { return HugeBlocks::shared().mapped(); }

void WipedBlocks::letGoOfKeptPages() noexcept { HugeBlocks::shared().dropKept(); }

}  // namespace morvane::detect
