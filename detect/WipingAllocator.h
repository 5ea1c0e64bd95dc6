#pragma once
// An allocator that overwrites every block with zeros before it goes back to
// the heap. Containers that may hold a candidate secret (Units, decoded
// bytes) use it, so growth, copies and destruction leave nothing behind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane::detect {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes that may hold secret material (decoded base64, base32, key blobs).
using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace morvane::detect
