#pragma once
// Lower-case brand word -> vendor ("github" -> "GitHub"). Looked up once for
// every piece of every name a block holds, so it is hashed and takes a view
// of the piece without a copy.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvane::detect {

struct BrandWordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
};

using BrandWords = std::unordered_map<std::string, std::string, BrandWordHash, std::equal_to<>>;

}  // namespace morvane::detect
