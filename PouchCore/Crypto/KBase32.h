#pragma once
// Lower-case base32 (RFC 4648 alphabet) without "=" padding, for
// identifiers, record names and undo tokens.

#include <cstdint>
#include <span>
#include <string>

namespace morvane {

// ceil(8n / 5) characters; a last group of 1 to 4 bits is filled with zero
// bits on the right.
std::string base32Encode(std::span<const std::uint8_t> bytes);

}  // namespace morvane
