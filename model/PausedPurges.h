#pragma once
// Deletions that arrived from iCloud and are held back for the user to
// confirm.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/Hashing.h"
#include "model/JSONValue.h"

namespace morvane {

struct PausedPurges {
    std::vector<std::string> ids;    // the held items, in the engine's order
    std::optional<std::string> mac;  // the computer that deleted them, when known

    friend bool operator==(const PausedPurges&, const PausedPurges&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(ids).add(mac).value(); }

    JSONValue toJSON() const;
    static PausedPurges fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::PausedPurges)
