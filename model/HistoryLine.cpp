/*
 * Turns a history entry into a JSON object and reads it back under the same keys. A missing or
 * null id, at or mac throws JSONError, while itemId and itemTitle then read as none.
 */
#include "model/HistoryLine.h"

#include <utility>

#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

JSONValue HistoryLine::toJSON() const {
    JSONObjectWriter w;
    w.set("id", id).setDate("at", at).set("mac", mac).set("what", enumToJSON(what));
    w.setOptional("itemId", itemId).setOptional("itemTitle", itemTitle);
    writeOptionalRecord(w, "detail", detail);
    // The move picks the build overload that hands the object over instead of copying it.
    return std::move(w).build();
}

HistoryLine HistoryLine::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "HistoryLine");
    HistoryLine h;
    h.id = r.string("id");
    h.at = r.date("at");
    h.mac = r.string("mac");
    h.what = readEnum<What>(r, "what");
    h.itemId = r.optString("itemId");
    h.itemTitle = r.optString("itemTitle");
    h.detail = readOptionalRecord<LocalizedText>(r, "detail");
    return h;
}

}  // namespace morvane
