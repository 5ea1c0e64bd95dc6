#pragma once
// The names under which a clipboard's owner offers plain text (X11 targets
// and MIME types alike), and the order they are read in: the two that say
// UTF-8, then "text/plain" (UTF-8 by custom on this desktop), then STRING
// (Latin-1) and TEXT. Wayland-native and Electron programs often offer
// only the MIME names. The rest of the agent calls every one of them
// "text/plain".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/Pasteboard.h"
#include "model/SecretBytes.h"

namespace morvane::TextTargets {

inline constexpr std::string_view plainText = "text/plain";

// Where `name` stands among the text names, 0 best; none when it names no
// text. MIME names match without regard to case ("charset=UTF-8").
std::optional<std::size_t> rank(std::string_view name);
// The text names among `offered`, in the order they are read.
std::vector<std::string> inReadingOrder(const std::vector<std::string>& offered);
// Whether the owner's bytes under `name` are Latin-1, to be made UTF-8.
bool isLatin1(std::string_view name);
// Latin-1 bytes as UTF-8.
SecretBytes latin1ToUTF8(const SecretBytes& latin1);
// What was read under `name` as UTF-8 text: Latin-1 bytes are made UTF-8
// (the Latin-1 copy wiped), and dropped, with their length kept, when that
// makes them longer than `maxBytes`.
void makeUTF8(std::string_view name, PasteboardData& data, std::size_t maxBytes);

}  // namespace morvane::TextTargets
