#pragma once
// One reading of a captured value that the user may pick instead of the
// proposed one.

#include <cstddef>
#include <optional>
#include <string>

#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"

namespace morvane {

struct Choice {
    std::string id;
    LocalizedText label;  // what the reading calls the value
    std::string title;    // the name the item gets under this reading
    std::optional<std::string> ruleId;

    friend bool operator==(const Choice&, const Choice&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(id).add(label).add(title).add(ruleId).value(); }

    JSONValue toJSON() const;
    static Choice fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::Choice)
