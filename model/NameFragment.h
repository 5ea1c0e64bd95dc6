#pragma once
// The pouch's name rule for keys and passwords: a title or an environment
// name may not share this many consecutive bytes with the value, so a name
// never gives part of a secret away. The pouch refuses such a draft; the
// card uses the same test to propose only names that pass and to find the
// row a refusal is about.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvane {

inline constexpr std::size_t nameFragmentBytes = 6;

// True when some `nameFragmentBytes` consecutive bytes of the name occur
// anywhere in the value (bytes compared exactly; a shorter name never does).
bool sharesNameFragment(std::string_view name, std::span<const std::uint8_t> value);

}  // namespace morvane
