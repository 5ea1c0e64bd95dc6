/*
 * Defines a plain value type whose equality, hash and JSON form cover the same seven fields, and
 * the table that gives each kind of event its text. A new kind of event has to be added in both
 * the enumeration and the table.
 */
#pragma once
// One entry of the pouch's history: what happened to which item, when and on
// which computer. Its id is its identity in lists.

#include <cstddef>
#include <optional>
#include <string>

#include "model/Date.h"
#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"

namespace morvane {

struct HistoryLine {
    enum class What {
        added,
        renamed,
        moved,
        edited,
        pinned,
        unpinned,
        deleted,
        restored,
        purged,
        copied,
        revealed,
        exported,
        passwordAdded,
        passwordChanged,
        passwordRemoved,
        macJoined,
        macRemoved,
        recoveryKeyMade,
        keyringRefused,
    };

    std::string id;
    Date at{};
    std::string mac;  // the computer on which it happened
    What what = What::added;
    std::optional<std::string> itemId;
    std::optional<std::string> itemTitle;  // the item's title when the line was written
    std::optional<LocalizedText> detail;

    friend bool operator==(const HistoryLine&, const HistoryLine&) = default;
    // A field added to the struct joins the defaulted equality by itself, but joins this chain
    // only by hand.
    std::size_t hash() const noexcept {
        return HashBuilder().add(id).add(at).add(mac).add(what).add(itemId).add(itemTitle).add(detail).value();
    }

    JSONValue toJSON() const;
    static HistoryLine fromJSON(const JSONValue& value);
};

template <>
struct EnumText<HistoryLine::What> {
    using W = HistoryLine::What;
    // The count must match the rows. More than 19 rows do not compile; a count larger than the
    // rows leaves blank pairs of added and an empty name, so parse of an empty text would give
    // added. A case without a row gets an empty name. Changing a name makes JSON that holds the
    // old one unreadable.
    static constexpr EnumNames<W, 19> names{{{
        {W::added, "added"},
        {W::renamed, "renamed"},
        {W::moved, "moved"},
        {W::edited, "edited"},
        {W::pinned, "pinned"},
        {W::unpinned, "unpinned"},
        {W::deleted, "deleted"},
        {W::restored, "restored"},
        {W::purged, "purged"},
        {W::copied, "copied"},
        {W::revealed, "revealed"},
        {W::exported, "exported"},
        {W::passwordAdded, "passwordAdded"},
        {W::passwordChanged, "passwordChanged"},
        {W::passwordRemoved, "passwordRemoved"},
        {W::macJoined, "macJoined"},
        {W::macRemoved, "macRemoved"},
        {W::recoveryKeyMade, "recoveryKeyMade"},
        {W::keyringRefused, "keyringRefused"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::HistoryLine)
