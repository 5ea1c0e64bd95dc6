#pragma once
// One computer that belongs to the pouch. Its id is its identity in lists.

#include <cstddef>
#include <optional>
#include <string>

#include "model/Date.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"

namespace morvane {

struct DeviceInfo {
    std::string id;                    // the computer's device id in the pouch
    std::string name;                  // its name as shown
    std::optional<std::string> model;  // its model, when known
    Date joinedAt{};
    std::optional<Date> lastSeenAt;
    bool isThisMac = false;  // the entry describes the computer that answers

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
    std::size_t hash() const noexcept {
        return HashBuilder().add(id).add(name).add(model).add(joinedAt).add(lastSeenAt).add(isThisMac).value();
    }

    JSONValue toJSON() const;
    static DeviceInfo fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::DeviceInfo)
