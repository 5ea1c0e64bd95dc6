/*
 * Holds a sync status with an optional last sync time and optional paused purges, comparable,
 * hashable and convertible to JSON. The enumeration's text table supplies the words that the JSON
 * form uses.
 */
#pragma once
// How syncing with iCloud goes.

#include <cstddef>
#include <optional>

#include "model/Date.h"
#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/PausedPurges.h"

namespace morvane {

struct SyncState {
    enum class Status { upToDate, syncing, offline, noAccount, paused, failed, otherAccount, iCloudFull };

    Status status = Status::upToDate;
    std::optional<Date> lastSyncAt;
    std::optional<PausedPurges> pausedPurges;

    friend bool operator==(const SyncState&, const SyncState&) = default;
    // The defaulted comparison picks up a new field by itself, but this chain does not, so extend
    // it by hand.
    std::size_t hash() const noexcept { return HashBuilder().add(status).add(lastSyncAt).add(pausedPurges).value(); }

    JSONValue toJSON() const;
    static SyncState fromJSON(const JSONValue& value);
};

template <>
struct EnumText<SyncState::Status> {
    using S = SyncState::Status;
    // A new status needs its own row and a higher count.
    static constexpr EnumNames<S, 8> names{{{
        {S::upToDate, "upToDate"},
        {S::syncing, "syncing"},
        {S::offline, "offline"},
        {S::noAccount, "noAccount"},
        {S::paused, "paused"},
        {S::failed, "failed"},
        {S::otherAccount, "otherAccount"},
        {S::iCloudFull, "iCloudFull"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::SyncState)
