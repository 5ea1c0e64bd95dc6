/*
 * Classifies record names by their characters alone, without looking at any stored record; the
 * body and device tests build on the two general ones above them.
 */
#include "PouchCore/Engine/RecordNames.h"

namespace morvane {

bool isSafeRecordName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 80) return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool isRecordId(std::string_view text) noexcept {
    if (text.size() != 26) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
    return true;
}

// The parts of one value share a base: "b-" + id + "-c12" gives "b-" + id, which is 28 characters.
// A "-c" without digits is refused.
std::optional<std::string> bodyRecordBase(std::string_view name) {
    if (!name.starts_with("b-")) return std::nullopt;
    const std::string_view rest = name.substr(2);
    if (isRecordId(rest)) return std::string(name);
    // "b-" + id + "-c" + one or more digits.
    if (rest.size() <= 28 || !isRecordId(rest.substr(0, 26))) return std::nullopt;
    const std::string_view tail = rest.substr(26);
    if (!tail.starts_with("-c")) return std::nullopt;
    for (char c : tail.substr(2))
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(name.substr(0, 28));
}

bool isDeviceRecordName(std::string_view name) noexcept {
    // The size limit leaves at most 64 characters after "d-".
    return name.starts_with("d-") && name != kKeyringRecordName && isSafeRecordName(name) && name.size() < 67;
}

}  // namespace morvane
