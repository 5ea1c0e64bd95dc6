/*
 * Builds the byte strings sent to sway and takes its answers apart, without opening a socket
 * itself. A command text from moveWindowCommand or placeAtMapCommand is framed by message;
 * incoming bytes gather in a buffer the caller owns, takeReply cuts whole payloads off it, and
 * commandSucceeded judges one payload. PlaceRules remembers the places asked for, and its names
 * match the rule text because both come from placeInstance.
 */
#include "PouchUI/Core/Desktop/SwayIpc.h"

#include <algorithm>
#include <cstring>

#include "model/JSONValue.h"

namespace morvane::swayipc {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
// Six magic bytes and two 4-byte numbers: 14 in all.
constexpr std::size_t kHeader = kMagic.size() + 8;
// Far beyond any reply to a command; a length past it is not sway's.
constexpr std::uint32_t kMostPayload = 16u << 20;

void append32(std::string& out, std::uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

// Copies rather than casts, since the length sits unaligned at offset 6; the view must hold at
// least four bytes.
std::uint32_t read32(std::string_view bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

}  // namespace

std::string message(std::uint32_t type, std::string_view payload) {
    std::string out(kMagic);
    append32(out, static_cast<std::uint32_t>(payload.size()));
    append32(out, type);
    out.append(payload);
    return out;
}

std::string moveWindowCommand(std::uint64_t window, int x, int y) {
    return "[id=" + std::to_string(window) + "] move absolute position " + std::to_string(x) + " " +
           std::to_string(y);
}

std::string placeInstance(int x, int y) {
    return "morvane-place-" + std::to_string(x) + "-" + std::to_string(y);
}

std::string placeAtMapCommand(int x, int y) {
    // The name holds digits, "-" and letters only: nothing in it is special
    // to sway's pattern or quoting.
    return "for_window [instance=\"^" + placeInstance(x, y) + "$\"] move absolute position " + std::to_string(x) +
           " " + std::to_string(y);
}

std::string wmClassValue(std::string_view instance, std::string_view className) {
    std::string out(instance);
    out.push_back('\0');
    out.append(className);
    out.push_back('\0');
    return out;
}

std::string wmClassName(std::string_view value) {
    const std::size_t end = value.find('\0');
    if (end == std::string_view::npos) return {};
    const std::string_view rest = value.substr(end + 1);
    return std::string(rest.substr(0, rest.find('\0')));
}

std::optional<std::string> PlaceRules::instanceFor(int x, int y) {
    const std::pair<int, int> place{x, y};
    // A place already in the set is answered even when the set is full; only a seventeenth
    // distinct place gets none.
    if (!places_.contains(place)) {
        if (places_.size() >= mostPlaces) return std::nullopt;
        places_.insert(place);
    }
    return placeInstance(x, y);
}

std::optional<std::string> takeReply(std::string& buffer, bool& broken) {
    // Compares only as many bytes as have arrived, so an empty buffer or a partial "i3-" waits for
    // more, while a wrong first byte breaks at once.
    const std::size_t have = std::min(buffer.size(), kMagic.size());
    if (std::string_view(buffer).substr(0, have) != kMagic.substr(0, have)) {
        buffer.clear();
        broken = true;
        return std::nullopt;
    }
    if (buffer.size() < kHeader) return std::nullopt;
    const std::uint32_t length = read32(std::string_view(buffer).substr(kMagic.size(), 4));
    if (length > kMostPayload) {
        buffer.clear();
        broken = true;
        return std::nullopt;
    }
    if (buffer.size() < kHeader + length) return std::nullopt;
    std::string reply = buffer.substr(kHeader, length);
    // Bytes past this reply stay for the next call: with a 20-byte payload, 34 go.
    buffer.erase(0, kHeader + length);
    return reply;
}

bool commandSucceeded(std::string_view reply) {
    try {
        const JSONValue parsed = JSONValue::parse(reply);
        // An empty array confirms no command, so it counts as failure, as does a reply that fails
        // to parse.
        if (!parsed.isArray() || parsed.asArray().empty()) return false;
        for (const JSONValue& result : parsed.asArray()) {
            const JSONValue* success = result.find("success");
            if (!success || !success->isBool() || !success->asBool()) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace morvane::swayipc
