#pragma once
// sway's IPC messages, as its socket ($SWAYSOCK) takes and answers them:
// the magic "i3-ipc", the payload's length and the message type (each a
// 32-bit number in this machine's byte order), then the payload. The agent
// sends one kind: a command that moves a floating X11 window where it
// asks, which sway otherwise centres whenever it maps or resizes one, or
// gives the rule that puts it there as sway maps it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::swayipc {

// The message type of a command (RUN_COMMAND).
inline constexpr std::uint32_t runCommand = 0;

// The framed message for a payload of the given type.
std::string message(std::uint32_t type, std::string_view payload);

// The command that moves the X11 window `window` to x, y in sway's layout
// (numbers only, so nothing in it comes from outside).
std::string moveWindowCommand(std::uint64_t window, int x, int y);
// The instance name (the first part of WM_CLASS) an X11 window carries to
// be put at x, y as sway maps it, and the rule that puts every window of
// that instance there. sway reads WM_CLASS as it takes the window on, so a
// name written before the window maps is the one the rule meets. sway
// keeps each rule until its configuration is loaded again and takes a rule
// it already holds as that one, so asking again for a place adds nothing.
// It runs a rule once for a window however often the window maps: a window
// shown again must be a new one for the rule to run again.
std::string placeInstance(int x, int y);
std::string placeAtMapCommand(int x, int y);

// WM_CLASS's value: the instance and the class, each ending in a zero byte.
std::string wmClassValue(std::string_view instance, std::string_view className);
// The class of a WM_CLASS value (its second part); empty when it has none.
std::string wmClassName(std::string_view value);

// The places a session's windows were put at through rules: each place's
// rule is given once it is first asked for, up to `mostPlaces` of them (a
// tray that moves now and then asks for a few). Past that a place gets no
// rule, and its window is moved once it maps instead, so sway never holds
// more than `mostPlaces` of the agent's rules.
class PlaceRules {
public:
    static constexpr std::size_t mostPlaces = 16;

    // The instance name a window about to map at x, y carries; none past
    // the bound.
    std::optional<std::string> instanceFor(int x, int y);
    std::size_t places() const { return places_.size(); }

private:
    std::set<std::pair<int, int>> places_;
};

// One reply taken off the front of `buffer` once it is all there (its
// bytes removed); none while it is incomplete. A buffer that does not begin
// with the magic holds no reply sway sent: it is emptied and `broken` set.
std::optional<std::string> takeReply(std::string& buffer, bool& broken);

// Whether a command's reply says every command in it succeeded: a JSON
// array of objects, each with "success": true.
bool commandSucceeded(std::string_view reply);

}  // namespace morvane::swayipc
