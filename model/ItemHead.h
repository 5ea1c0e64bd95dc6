#pragma once
// The public head of one stored item: everything about it but its value.
// Identified by its id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Category.h"
#include "model/CodesInfo.h"
#include "model/Date.h"
#include "model/FileInfo.h"
#include "model/Hashing.h"
#include "model/ItemKind.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"
#include "model/Source.h"

namespace morvane {

struct ItemHead {
    std::string id;
    std::string title;
    ItemKind kind = ItemKind::key;
    Category category = Category::other;
    LocalizedText kindLabel;
    std::optional<std::string> ruleId;
    std::optional<std::int64_t> length;  // characters, as SecretBytes counts them
    std::optional<std::string> envName;
    std::optional<std::string> account;
    std::optional<std::string> site;
    std::optional<CodesInfo> codes;
    std::optional<FileInfo> file;
    std::optional<std::int64_t> lines;
    std::optional<std::vector<std::string>> names;
    bool pinned = false;
    std::optional<std::string> memo;
    Date createdAt{};
    Date updatedAt{};
    std::optional<Date> lastUsedAt;
    std::optional<Date> expiresAt;
    std::optional<Source> source;
    std::optional<std::string> addedOn;
    std::optional<Date> deletedAt;        // absent for a live item
    std::optional<Date> previousValueAt;  // absent when no previous value is kept

    friend bool operator==(const ItemHead&, const ItemHead&) = default;
    std::size_t hash() const noexcept;

    JSONValue toJSON() const;
    static ItemHead fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::ItemHead)
