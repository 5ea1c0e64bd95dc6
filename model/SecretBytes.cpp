#include "model/SecretBytes.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string.h>
#include <vector>

#include "model/KeptMappings.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_SECRET_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_SECRET_ASAN 1
#endif
#if defined(MORVANE_SECRET_ASAN)
#include <sanitizer/asan_interface.h>
#define SECRET_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SECRET_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SECRET_POISON(p, n) ((void)(p), (void)(n))
#define SECRET_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace morvane {

void secureZero(void* p, std::size_t size) noexcept {
    if (p != nullptr && size > 0) explicit_bzero(p, size);
}

namespace {

// A moved-from handle holds no storage: it reads as empty (count 0, an
// empty view) and wiping it does nothing.

// Secret memory comes from pages of its own: left out of core files
// (MADV_DONTDUMP) and locked out of swap while the memory-lock limit allows
// (past it the pages are still kept out of core files). Small buffers share
// 64 KiB slabs cut into power-of-two blocks; larger ones get pages of their
// own. A few released large mappings (1 MiB at most, wiped like every freed
// block) are kept for the next large buffer that fits, so that texts read
// one after another do not map, fault in and unmap fresh pages each time;
// the rest are returned on release.
class SecretPages {
public:
    static SecretPages& shared() {
        // Never destroyed: buffers may be released during exit.
        static SecretPages* pages = new SecretPages();
        return *pages;
    }

    std::uint8_t* allocate(std::size_t n) {
        const std::size_t want = n == 0 ? 1 : n;
        if (want > kLargestClass) return allocateLarge(roundToPages(want));
        const std::size_t cls = classOf(want);
        const std::size_t blockSize = kSmallestClass << cls;
        std::lock_guard lock(mutex_);
        if (free_[cls].empty()) refill(cls, blockSize);
        std::uint8_t* block = free_[cls].back();
        free_[cls].pop_back();
        SECRET_UNPOISON(block, want);
        return block;
    }

    // `bytes` must already be wiped.
    void release(std::uint8_t* bytes, std::size_t n) noexcept {
        const std::size_t want = n == 0 ? 1 : n;
        if (want > kLargestClass) {
            releaseLarge(bytes, roundToPages(want));
            return;
        }
        const std::size_t cls = classOf(want);
        const std::size_t blockSize = kSmallestClass << cls;
        SECRET_POISON(bytes, blockSize);
        std::lock_guard lock(mutex_);
        try {
            free_[cls].push_back(bytes);
        } catch (...) {
            // The block is lost, not reused: it was wiped.
        }
    }

private:
    static constexpr std::size_t kSmallestClass = 16;
    static constexpr std::size_t kClasses = 9;  // 16 .. 4096 bytes
    static constexpr std::size_t kLargestClass = kSmallestClass << (kClasses - 1);
    static constexpr std::size_t kSlab = 65536;

    static std::size_t pageSize() {
        static const std::size_t size = [] {
            const long p = ::sysconf(_SC_PAGESIZE);
            return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
        }();
        return size;
    }
    static std::size_t roundToPages(std::size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }
    static std::size_t classOf(std::size_t n) {
        std::size_t cls = 0;
        while ((kSmallestClass << cls) < n) ++cls;
        return cls;
    }
    static void protect(void* p, std::size_t length) noexcept {
        (void)::madvise(p, length, MADV_DONTDUMP);
        // Best effort: over the memory-lock limit the pages stay swappable.
        // The system call itself, as the address sanitizer turns mlock()
        // into nothing.
        (void)::syscall(SYS_mlock, p, length);
    }

    // The smallest kept mapping that fits, or fresh pages.
    std::uint8_t* allocateLarge(std::size_t length) {
        {
            std::lock_guard lock(mutex_);
            if (const auto kept = large_.reuse(length)) return kept->bytes;
        }
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        protect(p, length);
        auto* bytes = static_cast<std::uint8_t*>(p);
        try {
            std::lock_guard lock(mutex_);
            large_.add(PageMapping{bytes, length});
        } catch (...) {
            ::munmap(p, length);
            throw;
        }
        return bytes;
    }

    // `bytes` must already be wiped (as far as it was used).
    void releaseLarge(std::uint8_t* bytes, std::size_t length) noexcept {
        std::lock_guard lock(mutex_);
        // A mapping taken from the kept ones may be longer than asked.
        const PageMapping m = large_.release(bytes, length);
        large_.keep(m, [](const PageMapping& gone) { ::munmap(gone.bytes, gone.length); });
    }

    void refill(std::size_t cls, std::size_t blockSize) {
        void* p = ::mmap(nullptr, kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        protect(p, kSlab);
        auto* base = static_cast<std::uint8_t*>(p);
        SECRET_POISON(base, kSlab);
        auto& list = free_[cls];
        list.reserve(list.size() + kSlab / blockSize);
        for (std::size_t off = kSlab; off >= blockSize; off -= blockSize) list.push_back(base + off - blockSize);
    }

    static constexpr std::size_t kKeptLargeBytes = 1 << 20;

    std::mutex mutex_;
    std::array<std::vector<std::uint8_t*>, kClasses> free_;
    KeptMappings large_{kKeptLargeBytes};
};

}  // namespace

struct SecretBytes::Storage {
    // A buffer of at most kInline bytes is kept in the record itself, which
    // takes a block of the same pages (see PageAllocator): one block and one
    // trip to the pages' lock for such a value rather than two. The record
    // with its shared counts then fills a block of 128 bytes. The room
    // starts wiped, as every block of the pages does.
    static constexpr std::size_t kInline = 96;

    std::uint8_t* bytes = nullptr;
    std::size_t count = 0;
    std::array<std::uint8_t, kInline> room;  // NOLINT(cppcoreguidelines-pro-type-member-init): wiped pages

    explicit Storage(std::size_t n) : count(n) {
        bytes = take(n);
        std::memset(bytes, 0, n == 0 ? 1 : n);
    }
    // For a producer that writes every byte at once.
    struct Unfilled {};
    Storage(std::size_t n, Unfilled) : count(n) { bytes = take(n); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        secureZero(bytes, count == 0 ? 1 : count);
        if (bytes != room.data()) SecretPages::shared().release(bytes, count);
    }

private:
    std::uint8_t* take(std::size_t n) { return n <= kInline ? room.data() : SecretPages::shared().allocate(n); }
};

namespace {

// The handle's own record (the buffer's address and size, with the shared
// counts) takes a small block of the same pages: it holds no secret, but a
// value made for every row of a block would otherwise cost a trip through
// the heap for each of them. Blocks go back wiped, as the pages want them.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return reinterpret_cast<T*>(SecretPages::shared().allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        SecretPages::shared().release(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T));
    }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

}  // namespace

template <class... Args>
std::shared_ptr<SecretBytes::Storage> SecretBytes::newStorage(Args&&... args) {
    return std::allocate_shared<Storage>(PageAllocator<Storage>(), std::forward<Args>(args)...);
}

namespace {
// What a moved-from handle shows: no bytes.
std::uint8_t emptyByte = 0;
}  // namespace

SecretBytes::SecretBytes() : storage_(newStorage(0)) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : storage_(newStorage(bytes.size())) {
    if (!bytes.empty()) std::memcpy(storage_->bytes, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::string_view text)
    : SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretBytes SecretBytes::copying(const void* data, std::size_t size) {
    return SecretBytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

SecretBytes SecretBytes::zeros(std::size_t size) { return SecretBytes(newStorage(size)); }

SecretBytes SecretBytes::unfilled(std::size_t size) {
    return SecretBytes(newStorage(size, Storage::Unfilled{}));
}

std::size_t SecretBytes::count() const noexcept { return storage_ ? storage_->count : 0; }

std::size_t SecretBytes::characterCount() const noexcept {
    const std::uint8_t* bytes = data();
    std::size_t n = 0;
    for (std::size_t i = 0; i < count(); ++i) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80 || b > 0xBF) ++n;
    }
    return n;
}

SecretBytes SecretBytes::copy() const { return SecretBytes(std::span<const std::uint8_t>(data(), count())); }

void SecretBytes::wipe() noexcept {
    if (storage_) secureZero(storage_->bytes, storage_->count);
}

bool SecretBytes::equalBytes(const SecretBytes& other) const noexcept {
    if (count() != other.count()) return false;
    const std::uint8_t* a = data();
    const std::uint8_t* b = other.data();
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < count(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

const std::uint8_t* SecretBytes::data() const noexcept { return storage_ ? storage_->bytes : &emptyByte; }
std::uint8_t* SecretBytes::mutableData() noexcept { return storage_ ? storage_->bytes : &emptyByte; }

}  // namespace morvane
