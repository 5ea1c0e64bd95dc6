/*
 * Writes the held ids and, when known, the deleting computer as one JSON object, and rebuilds the
 * struct from the same two keys.
 */
#include "model/PausedPurges.h"

#include <utility>

#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

JSONValue PausedPurges::toJSON() const {
    JSONObjectWriter w;
    w.set("ids", stringListToJSON(ids)).setOptional("mac", mac);
    return std::move(w).build();
}

PausedPurges PausedPurges::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "PausedPurges");
    PausedPurges p;
    p.ids = readStringList(r, "ids");
    p.mac = r.optString("mac");
    return p;
}

}  // namespace morvane
