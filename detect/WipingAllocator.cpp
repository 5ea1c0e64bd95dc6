#include "detect/WipingAllocator.h"

#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "model/KeptMappings.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_WIPED_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_WIPED_ASAN 1
#endif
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

constexpr std::size_t kClasses = WipedBlocks::kLargest / WipedBlocks::kGrain;
// Address space set aside once (pages are only used as blocks are cut), and
// the pieces each thread cuts its blocks from.
constexpr std::size_t kReserveBytes = std::size_t{64} << 20;
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

std::size_t classOf(std::size_t bytes) noexcept { return bytes == 0 ? 0 : (bytes - 1) / WipedBlocks::kGrain; }
std::size_t sizeOfClass(std::size_t cls) noexcept { return (cls + 1) * WipedBlocks::kGrain; }

struct Link {
    Link* next;
};
using Heads = std::array<Link*, kClasses>;

// The reserve: one mapping, never given back (blocks may be let go of at
// exit), cut into chunks as threads need them. When it cannot be mapped or
// is used up, blocks come from the heap.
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

    // A fresh chunk of kChunkBytes, or null when the reserve is used up.
    std::uint8_t* chunk() noexcept {
        if (base_ == nullptr || used_.load(std::memory_order_relaxed) >= kReserveBytes) return nullptr;
        const std::size_t at = used_.fetch_add(kChunkBytes, std::memory_order_relaxed);
        if (at + kChunkBytes > kReserveBytes) return nullptr;
        std::uint8_t* c = base_ + at;
        WIPED_POISON(c, kChunkBytes);
        return c;
    }

    // Lists of threads that have ended, for others to take over.
    void adopt(Heads& heads) noexcept {
        std::lock_guard lock(mutex_);
        for (std::size_t cls = 0; cls < kClasses; ++cls) {
            Link* l = heads[cls];
            if (l == nullptr) continue;
            Link* last = l;
            for (;;) {
                WIPED_UNPOISON(&last->next, sizeof(Link*));
                Link* next = last->next;
                WIPED_POISON(&last->next, sizeof(Link*));
                if (next == nullptr) break;
                last = next;
            }
            WIPED_UNPOISON(&last->next, sizeof(Link*));
            last->next = orphans_[cls];
            WIPED_POISON(&last->next, sizeof(Link*));
            orphans_[cls] = l;
            haveOrphans_[cls].store(true, std::memory_order_relaxed);
            heads[cls] = nullptr;
        }
    }

    // The ended threads' blocks of a class, or null. The lock is only taken
    // while there are some: a thread that finds its own list empty asks here
    // each time.
    Link* takeOrphans(std::size_t cls) noexcept {
        if (!haveOrphans_[cls].load(std::memory_order_relaxed)) return nullptr;
        std::lock_guard lock(mutex_);
        Link* l = orphans_[cls];
        orphans_[cls] = nullptr;
        haveOrphans_[cls].store(false, std::memory_order_relaxed);
        return l;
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
    Heads orphans_{};
    std::array<std::atomic<bool>, kClasses> haveOrphans_{};
};

// Blocks of kHugeBytes and more (whole texts and their copies) get pages of
// their own. A few let go of (wiped, kHugeKeptBytes at most) are kept for
// the next block that fits, so that reading one text after another neither
// faults in fresh pages each time nor makes the heap give its top back to
// the system and take it again.
constexpr std::size_t kHugeBytes = std::size_t{64} << 10;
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
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        (void)::madvise(p, length, MADV_DONTDUMP);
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
        if (mappings_.keep(m)) return;
        // The sanitizer's marks would outlive the pages and fall on the
        // next mapping placed there.
        WIPED_UNPOISON(m.bytes, m.length);
        ::munmap(m.bytes, m.length);
    }

private:

    static std::size_t roundToPages(std::size_t n) {
        static const std::size_t page = [] {
            const long p = ::sysconf(_SC_PAGESIZE);
            return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
        }();
        return (n + page - 1) / page * page;
    }

    std::mutex mutex_;
    KeptMappings mappings_{kHugeKeptBytes};
};

struct Lists {
    Heads heads{};
    std::uint8_t* chunk = nullptr;  // where the next block is cut
    std::size_t left = 0;           // bytes of the chunk not cut yet

    ~Lists();
};

// Set once the thread's lists are gone: a block let go of by a later
// destructor of the same thread goes to the ended threads' lists. A plain
// flag has no destructor, so it outlives the lists.
thread_local bool listsGone = false;
thread_local Lists lists;

Lists::~Lists() {
    // The rest of the chunk stays cut off: it is left poisoned and unused.
    Reserve::shared().adopt(heads);
    listsGone = true;
}

}  // namespace

void* WipedBlocks::take(std::size_t bytes) {
    if (bytes >= kHugeBytes) return HugeBlocks::shared().take(bytes);
    if (bytes > kLargest || listsGone) return ::operator new(bytes == 0 ? 1 : bytes);
    const std::size_t want = bytes == 0 ? 1 : bytes;
    const std::size_t cls = classOf(want);
    const std::size_t size = sizeOfClass(cls);
    Lists& l = lists;
    Link* block = l.heads[cls];
    if (block == nullptr) block = l.heads[cls] = Reserve::shared().takeOrphans(cls);
    if (block != nullptr) {
        WIPED_UNPOISON(&block->next, sizeof(Link*));
        l.heads[cls] = block->next;
        WIPED_POISON(block, size);
        WIPED_UNPOISON(block, want);
        return block;
    }
    if (l.left < size) {
        std::uint8_t* c = Reserve::shared().chunk();
        if (c == nullptr) return ::operator new(want);
        l.chunk = c;
        l.left = kChunkBytes;
    }
    void* cut = l.chunk;
    l.chunk += size;
    l.left -= size;
    WIPED_UNPOISON(cut, want);
    return cut;
}

void WipedBlocks::give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes >= kHugeBytes) {
        HugeBlocks::shared().give(block, bytes);
        return;
    }
    if (!Reserve::shared().owns(block)) {
        ::operator delete(block);
        return;
    }
    const std::size_t cls = classOf(bytes == 0 ? 1 : bytes);
    auto* link = static_cast<Link*>(block);
    WIPED_POISON(block, sizeOfClass(cls));
    WIPED_UNPOISON(&link->next, sizeof(Link*));
    if (listsGone) {
        link->next = nullptr;
        WIPED_POISON(&link->next, sizeof(Link*));
        Heads one{};
        one[cls] = link;
        Reserve::shared().adopt(one);
        return;
    }
    Lists& l = lists;
    link->next = l.heads[cls];
    WIPED_POISON(&link->next, sizeof(Link*));
    l.heads[cls] = link;
}

bool WipedBlocks::isKept(const void* block) noexcept { return Reserve::shared().owns(block); }

}  // namespace morvane::detect
