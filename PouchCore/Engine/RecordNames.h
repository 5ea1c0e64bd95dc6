#pragma once
// The names of the pouch's records. Every name is a safe record name, and
// only safe names ever become paths in the pouch folder:
//   "i-" + head-record id       an item's head
//   "b-" + body id [+ "-c" n]   the parts of a sealed value (n = 1, 2, ...)
//   "d-" + device id            a computer's record
//   "d-keyring"                 the signed keyring record
// Record ids (item, body and head-record ids) are 26 characters of the
// lower-case base-32 alphabet.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr std::string_view kKeyringRecordName = "d-keyring";

// 1 to 80 bytes, each "a"-"z", "0"-"9" or "-".
bool isSafeRecordName(std::string_view name) noexcept;
// Exactly 26 characters of "a"-"z" and "2"-"7".
bool isRecordId(std::string_view text) noexcept;
// The base name ("b-" + id) of a value record: "b-" + id or "b-" + id +
// "-c" + digits; none for any other name.
std::optional<std::string> bodyRecordBase(std::string_view name);
// A safe record name starting "d-", not "d-keyring", shorter than 67.
bool isDeviceRecordName(std::string_view name) noexcept;

}  // namespace morvane
