#pragma once
// The rules every cloud database shares, whatever keeps its records: which
// zone and record names and record types it takes, the error for an expired
// change token, and the random account identity it makes on first use.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "PouchCore/Ports/CloudDatabase.h"

namespace morvane::cloudrules {

// Names are 1 to 255 bytes.
inline constexpr std::size_t maxNameBytes = 255;

// `bytes` random bytes (at most 32) as lower-case hex.
std::string randomHex(std::size_t bytes);

bool validName(const std::string& name);
bool allowedType(const std::string& type);
void checkZoneName(const std::string& zone);
CloudDatabaseError expired();

// Why one record of a save is refused before the database is asked, if it
// is: a bad name or type, then a payload over the limit, then the zone's
// own error.
std::optional<int> saveRefusal(const CloudRecord& record, std::size_t payloadLimit,
                               std::optional<int> zoneError);

// The account's status once `reach` has reached the database: available,
// no account when it refused the login, temporarily unavailable on any other
// database error, and could not determine on anything else.
CloudAccount accountStatusAfter(const std::function<void()>& reach);

}  // namespace morvane::cloudrules
