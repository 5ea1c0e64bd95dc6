/*
 * Writes a choice as a JSON object and reads it back under the same four keys, so a key renamed in
 * one direction must be renamed in the other.
 */
#include "model/Choice.h"

#include <utility>

#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

JSONValue Choice::toJSON() const {
    JSONObjectWriter w;
    w.set("id", id).set("label", label.toJSON()).set("title", title).setOptional("ruleId", ruleId);
    return std::move(w).build();
}

Choice Choice::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "Choice");
    Choice c;
    c.id = r.string("id");
    c.label = readRecord<LocalizedText>(r, "label");
    c.title = r.string("title");
    c.ruleId = r.optString("ruleId");
    return c;
}

}  // namespace morvane
