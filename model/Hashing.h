#pragma once
// Field-by-field hashing of the shared records. A record gives
// `std::size_t hash() const noexcept` built with HashBuilder, and
// MORVANE_STD_HASH(Type) makes it usable in unordered containers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/Date.h"

namespace morvane {

class HashBuilder {
public:
    template <class T>
    HashBuilder& add(const T& v) noexcept {
        if constexpr (requires { { v.hash() } -> std::convertible_to<std::size_t>; }) {
            mix(v.hash());
        } else if constexpr (std::is_enum_v<T>) {
            mix(std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v)));
        } else if constexpr (std::is_same_v<T, Date>) {
            mix(std::hash<double>{}(secondsSince1970(v)));
        } else {
            mix(std::hash<T>{}(v));
        }
        return *this;
    }
    // An optional hashes its presence first, then its value.
    template <class T>
    HashBuilder& add(const std::optional<T>& v) noexcept {
        mix(v.has_value() ? 1u : 0u);
        if (v) add(*v);
        return *this;
    }
    template <class T>
    HashBuilder& add(const std::vector<T>& v) noexcept {
        mix(v.size());
        for (const auto& e : v) add(e);
        return *this;
    }
    std::size_t value() const noexcept { return seed_; }

private:
    void mix(std::size_t h) noexcept { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
    std::size_t seed_ = 0x51ed270b27a3c9d5ULL;
};

}  // namespace morvane

#define MORVANE_STD_HASH(Type)                                                         \
    template <>                                                                        \
    struct std::hash<Type> {                                                           \
        std::size_t operator()(const Type& v) const noexcept { return v.hash(); }      \
    };
