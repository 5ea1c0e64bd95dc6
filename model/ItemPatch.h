#pragma once
// An edit of an item's head. The title, category and pinned flag can be left
// or set; the other fields can also be cleared. A new patch leaves every
// field. In JSON a missing key leaves a field, null clears it (title,
// category and pinned: null leaves) and a value sets it.

#include <cstddef>
#include <optional>
#include <string>

#include "model/Category.h"
#include "model/Date.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/Patch.h"

namespace morvane {

struct ItemPatch {
    std::optional<std::string> title;
    std::optional<Category> category;
    std::optional<bool> pinned;
    Patch<std::string> envName;
    Patch<std::string> memo;
    Patch<std::string> account;
    Patch<std::string> site;
    Patch<Date> expiresAt;

    // True when the patch leaves every field.
    bool isEmpty() const noexcept;

    friend bool operator==(const ItemPatch&, const ItemPatch&) = default;
    std::size_t hash() const noexcept;

    JSONValue toJSON() const;
    static ItemPatch fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::ItemPatch)
