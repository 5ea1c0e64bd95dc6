/*
 * Converts the update state to JSON and back. Only the phase is required when reading; version,
 * notes, last check and refusal are each left out when absent and stay empty when missing.
 */
#include "model/UpdateState.h"

#include <utility>

#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

JSONValue UpdateState::toJSON() const {
    JSONObjectWriter w;
    w.set("phase", enumToJSON(phase)).setOptional("version", version).setOptional("notes", notes);
    w.setOptionalDate("lastCheck", lastCheck);
    writeOptionalRecord(w, "refusal", refusal);
    return std::move(w).build();
}

UpdateState UpdateState::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "UpdateState");
    UpdateState s;
    s.phase = readEnum<Phase>(r, "phase");
    s.version = r.optString("version");
    s.notes = r.optString("notes");
    s.lastCheck = r.optDate("lastCheck");
    // The refusal is a nested record, so its own reader decides whether its content is acceptable.
    s.refusal = readOptionalRecord<LocalizedText>(r, "refusal");
    return s;
}

}  // namespace morvane
