#pragma once
// Lower-case brand word -> vendor ("github" -> "GitHub"). Looked up once for
// every piece of every name a block holds, so it is hashed and takes a view
// of the piece without a copy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane::detect {

struct BrandWordHash {
    using is_transparent = void;
    // FNV-1a: the words are a few letters long, and the table holds a few
    // dozen of them, so a short multiply per byte hashes them well enough.
    std::size_t operator()(std::string_view word) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const char c : word) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ull;
        }
        return static_cast<std::size_t>(h);
    }
};

using BrandWords = std::unordered_map<std::string, std::string, BrandWordHash, std::equal_to<>>;

}  // namespace morvane::detect
