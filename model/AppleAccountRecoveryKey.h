#pragma once
// The one shared definition of what an account recovery key looks like:
// seven groups of four characters (0-9, A-Z) joined by six separators that
// are all hyphens or all spaces, 34 units in all. The test works on any
// sequence of integer code units (UTF-8 bytes or UTF-16 units), neither
// trims nor changes case, and stops at the first unit that fails.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace morvane {

struct AppleAccountRecoveryKey {
    static constexpr std::string_view ruleId = "apple.account-recovery-key";
    static constexpr std::size_t length = 34;

    template <std::integral Unit>
    static constexpr bool matches(std::span<const Unit> units) noexcept {
        if (units.size() != length) return false;
        std::uint64_t separator = 0;  // fixed by the first separator
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Compare by integer value; a negative unit (a signed char above
            // 0x7F) never matches anything below.
            if constexpr (std::is_signed_v<Unit>) {
                if (units[i] < 0) return false;
            }
            const auto u = static_cast<std::uint64_t>(units[i]);
            if (i % 5 == 4) {
                if (u != 0x2D && u != 0x20) return false;
                if (separator == 0) separator = u;
                else if (u != separator) return false;
            } else if (!((u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5A))) {
                return false;
            }
        }
        return true;
    }

    // The UTF-8 bytes of a text.
    static constexpr bool matches(std::string_view text) noexcept {
        return matches(std::span<const char>(text.data(), text.size()));
    }
    static constexpr bool matches(std::u16string_view units) noexcept {
        return matches(std::span<const char16_t>(units.data(), units.size()));
    }
};

}  // namespace morvane
