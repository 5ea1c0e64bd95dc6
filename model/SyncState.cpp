/*
 * Converts the sync state to JSON and back. The status must be present when read, while the last
 * sync date and the paused purges may be missing and then stay empty.
 */
#include "model/SyncState.h"

#include <utility>

#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

JSONValue SyncState::toJSON() const {
    JSONObjectWriter w;
    w.set("status", enumToJSON(status)).setOptionalDate("lastSyncAt", lastSyncAt);
    writeOptionalRecord(w, "pausedPurges", pausedPurges);
    // Building takes the writer as an rvalue, so set every key before it.
    return std::move(w).build();
}

SyncState SyncState::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "SyncState");
    SyncState s;
    s.status = readEnum<Status>(r, "status");
    s.lastSyncAt = r.optDate("lastSyncAt");
    s.pausedPurges = readOptionalRecord<PausedPurges>(r, "pausedPurges");
    return s;
}

}  // namespace morvane
