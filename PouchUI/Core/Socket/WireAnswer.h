#pragma once
// What both socket dispatchers share about an answer line: the id given to
// a line that is not a valid request, and the encoding that never fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/Wire.h"

namespace morvane::WireAnswer {

// The line sent when an answer cannot be encoded (53 bytes).
inline constexpr std::string_view unencodable = R"({"error":{"code":"internal"},"id":0,"ok":false,"v":1})";

// The id of a line that does not decode as a request: its member "id" when
// the line is a JSON object and that member is a finite whole number of
// magnitude at most 2^53; else 0.
std::int64_t idOf(std::string_view line) noexcept;

// The answer's line without its line feed; `unencodable` when the answer
// cannot be written.
std::string encode(const WireResponse& response) noexcept;

}  // namespace morvane::WireAnswer
