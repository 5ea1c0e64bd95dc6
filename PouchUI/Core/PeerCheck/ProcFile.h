#pragma once
// The whole of a small file the kernel writes (under /proc and the like),
// read in one go.

#include <cstddef>
#include <optional>
#include <string>

namespace morvane::ProcFile {

// Larger than this, a file is not one a process of ours would have: what
// lies past it is unseen, so the file reads as none.
inline constexpr std::size_t kMostBytes = 16u << 20;

// The whole of the file at `path`, or none; errno then tells why (EFBIG
// when it holds more than kMostBytes).
std::optional<std::string> read(const char* path);

}  // namespace morvane::ProcFile
