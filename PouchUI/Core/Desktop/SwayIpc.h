#pragma once
// sway's IPC messages, as its socket ($SWAYSOCK) takes and answers them:
// the magic "i3-ipc", the payload's length and the message type (each a
// 32-bit number in this machine's byte order), then the payload. The agent
// sends one kind: a command that moves a floating X11 window where it
// asks, which sway otherwise centres whenever it maps or resizes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::swayipc {

// The message type of a command (RUN_COMMAND).
inline constexpr std::uint32_t runCommand = 0;

// The framed message for a payload of the given type.
std::string message(std::uint32_t type, std::string_view payload);

// The command that moves the X11 window `window` to x, y in sway's layout
// (numbers only, so nothing in it comes from outside).
std::string moveWindowCommand(std::uint64_t window, int x, int y);
// The rule that puts the X11 window `window` at x, y as sway maps it, so
// its first frame shows there. sway runs a rule once for a window, and
// takes a rule it already holds as that one: `showing` (a number never
// used before for the window) makes each showing's rule a new one.
std::string placeAtMapCommand(std::uint64_t window, int x, int y, std::uint64_t showing);

// One reply taken off the front of `buffer` once it is all there (its
// bytes removed); none while it is incomplete. A buffer that does not begin
// with the magic holds no reply sway sent: it is emptied and `broken` set.
std::optional<std::string> takeReply(std::string& buffer, bool& broken);

// Whether a command's reply says every command in it succeeded: a JSON
// array of objects, each with "success": true.
bool commandSucceeded(std::string_view reply);

}  // namespace morvane::swayipc
