#pragma once
// What the capture card proposes for one capture: the name, kind and
// category it would get, the other readings, the rows it splits into, and
// why it cannot be tucked in when it cannot. No JSON form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Category.h"
#include "model/Choice.h"
#include "model/Date.h"
#include "model/FileInfo.h"
#include "model/Hashing.h"
#include "model/ItemKind.h"
#include "model/LocalizedText.h"
#include "model/Refusal.h"
#include "model/SplitRow.h"

namespace morvane {

struct Proposal {
    std::string title;
    ItemKind kind = ItemKind::key;
    Category category = Category::other;
    LocalizedText kindLabel;
    std::optional<std::string> ruleId;
    std::optional<std::int64_t> length;
    std::optional<std::string> envName;
    bool known = false;  // a detection rule recognised the value
    std::vector<Choice> choices;
    std::vector<SplitRow> split;  // empty unless the capture holds several values
    std::optional<std::int64_t> codes;
    std::optional<FileInfo> file;
    std::optional<std::string> account;
    std::optional<std::string> site;
    std::optional<std::int64_t> lines;
    std::optional<std::vector<std::string>> names;
    std::optional<Refusal> refusal;  // absent when it can be tucked in
    bool splitByDefault = false;
    std::optional<Date> expiresAt;

    Proposal() = default;
    // One argument per field in field order. Without a `splitByDefault` the
    // proposal starts split exactly when it has rows and is not a note.
    Proposal(std::string title, ItemKind kind, Category category, LocalizedText kindLabel,
             std::optional<std::string> ruleId, std::optional<std::int64_t> length,
             std::optional<std::string> envName, bool known, std::vector<Choice> choices,
             std::vector<SplitRow> split, std::optional<std::int64_t> codes = std::nullopt,
             std::optional<FileInfo> file = std::nullopt, std::optional<std::string> account = std::nullopt,
             std::optional<std::string> site = std::nullopt, std::optional<std::int64_t> lines = std::nullopt,
             std::optional<std::vector<std::string>> names = std::nullopt,
             std::optional<Refusal> refusal = std::nullopt, std::optional<bool> splitByDefault = std::nullopt,
             std::optional<Date> expiresAt = std::nullopt);

    static bool defaultSplitByDefault(ItemKind kind, const std::vector<SplitRow>& split) {
        return !split.empty() && kind != ItemKind::note;
    }

    friend bool operator==(const Proposal&, const Proposal&) = default;
    std::size_t hash() const noexcept;
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::Proposal)
