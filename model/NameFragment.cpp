/*
 * Slides a fixed-size window over the name and searches the value for each one, stopping at the
 * first hit.
 */
#include "model/NameFragment.h"

#include <algorithm>

namespace morvane {

bool sharesNameFragment(std::string_view name, std::span<const std::uint8_t> value) {
    if (name.size() < nameFragmentBytes) return false;
    // With six-byte windows, an 8-byte name is tried from starts 0, 1 and 2.
    for (std::size_t i = 0; i + nameFragmentBytes <= name.size(); ++i) {
        const auto first = name.begin() + static_cast<std::ptrdiff_t>(i);
        const auto found = std::search(value.begin(), value.end(), first, first + nameFragmentBytes,
                                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
        if (found != value.end()) return true;
    }
    return false;
}

}  // namespace morvane
