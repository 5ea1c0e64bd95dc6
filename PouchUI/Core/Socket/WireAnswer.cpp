/*
 * Gives both dispatchers their last resorts: an id recovered from text that is no request, and an
 * encoding that falls back in steps instead of throwing.
 */
#include "PouchUI/Core/Socket/WireAnswer.h"

#include <cmath>

namespace morvane::WireAnswer {

namespace {
// Beyond 2^53 a double can no longer tell neighbouring whole numbers apart: 2^53 + 1 would come
// back as 2^53.
constexpr std::int64_t kMaxExactId = std::int64_t{1} << 53;
}

std::int64_t idOf(std::string_view line) noexcept {
    try {
        const JSONValue value = Wire::decode(line);
        const JSONValue* id = value.find("id");
        if (!id || !id->isNumber()) return 0;
        if (id->isInteger()) {
            const std::int64_t n = id->asInt64();
            return (n >= -kMaxExactId && n <= kMaxExactId) ? n : 0;
        }
        const double d = id->asDouble();
        // Ranges are checked before the cast, which is undefined for values that do not fit. 7.0
        // gives 7, and 2.5 gives 0.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > static_cast<double>(kMaxExactId)) return 0;
        return static_cast<std::int64_t>(d);
    } catch (...) {
        return 0;
    }
}

std::string encode(const WireResponse& response) noexcept {
    try {
        return Wire::encode(response.toJSON());
    } catch (...) {
        try {
            // Building this string can run out of memory as well, hence the second catch.
            return std::string(unencodable);
        } catch (...) {
            return {};
        }
    }
}

}  // namespace morvane::WireAnswer
