#pragma once

// What the two code checks share. A program outside an app bundle carries a
// signature file of its own beside it (the agent's peer check, CodeIdentity);
// an app bundle carries one signed document that lists every file in it (the
// updater's and the agent's bundle check, BundleIdentity). Both are signed by
// the team key and name the program by the same identifier and team rules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::CodeSigning {

// The team key that signs released programs: the public half, as base64 of
// the uncompressed P-256 point.
inline constexpr std::string_view builtInTeamKey =
    "BEHD49h03Qa0oHXKPhK6NO7N74hVaeWkYVE+4yiG8WN+EGThCNpjeSIlQgKqjZ8Wz+bt0304eaIUT14ZapHb3HQ=";

// The point a base64 team key names, or none when it is not a P-256 point.
std::optional<std::vector<std::uint8_t>> teamKeyPoint(std::string_view base64);

// Letters, digits, ".", "-" and "_", 1 to 255 of them.
bool isIdentifier(std::string_view text);
// Upper-case letters and digits, 1 to 64 of them.
bool isTeam(std::string_view text);

// The lines of a text in which every line ends in a line feed (without
// them), or none when the last one does not.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text);

// A small regular file read whole. `error` is 0 with the text, else the errno
// of the open (ENOENT when missing, EMFILE/ENFILE/ENOMEM when out of
// resources), EFBIG when larger than the limit, EINVAL when not a regular file
// and EIO when it could not be read to its end.
struct SmallFile {
    std::optional<std::string> text;
    int error = 0;
};
enum class Links { follow, refuse };
SmallFile readSmallFile(const std::string& path, std::size_t limit, Links links);

}  // namespace morvane::CodeSigning
