#pragma once
// Everything about one thing to tuck in except its value. The fields mean
// what the same fields of ItemHead mean, except `codes`, which here is only
// the number of codes found.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Category.h"
#include "model/Date.h"
#include "model/FileInfo.h"
#include "model/Hashing.h"
#include "model/ItemKind.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"
#include "model/Source.h"

namespace morvane {

struct DraftHead {
    std::string title;
    ItemKind kind = ItemKind::key;
    Category category = Category::other;
    LocalizedText kindLabel;
    std::optional<std::string> ruleId;
    std::optional<std::string> envName;
    std::optional<std::string> account;
    std::optional<std::string> site;
    std::optional<std::int64_t> codes;
    std::optional<FileInfo> file;
    std::optional<std::int64_t> lines;
    std::optional<std::vector<std::string>> names;
    std::optional<Source> source;
    std::optional<Date> expiresAt;

    friend bool operator==(const DraftHead&, const DraftHead&) = default;
    std::size_t hash() const noexcept;

    JSONValue toJSON() const;
    static DraftHead fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::DraftHead)
