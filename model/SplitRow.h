#pragma once
// One value among several in a capture that splits (for example the lines
// of an environment file).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/Category.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"

namespace morvane {

struct SplitRow {
    std::string envName;
    std::string title;
    Category category = Category::other;
    LocalizedText kindLabel;
    std::int64_t length = 0;  // characters of the row's value
    bool secret = false;      // whether the row's value is taken for a secret
    std::optional<std::string> ruleId;

    friend bool operator==(const SplitRow&, const SplitRow&) = default;
    std::size_t hash() const noexcept {
        return HashBuilder().add(envName).add(title).add(category).add(kindLabel).add(length).add(secret).add(ruleId)
            .value();
    }

    JSONValue toJSON() const;
    static SplitRow fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::SplitRow)
