#pragma once
// Standard base64 with padding ('+', '/', '='), as bytes travel in JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict: padded standard alphabet only, no whitespace; none on any fault.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace morvane
