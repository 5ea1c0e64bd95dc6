/*
 * Turns a split row into a JSON object and back under the same key names. Reading goes through a
 * reader labelled with the record's name, and nested records and enumerations use their own
 * conversions.
 */
#include "model/SplitRow.h"

#include <utility>

#include "model/EnumText.h"
#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

JSONValue SplitRow::toJSON() const {
    JSONObjectWriter w;
    w.set("envName", envName).set("title", title).set("category", enumToJSON(category));
    w.set("kindLabel", kindLabel.toJSON()).set("length", length).set("secret", secret);
    // An absent rule leaves the key out, and the matching optional read below gives an absent rule
    // again.
    w.setOptional("ruleId", ruleId);
    return std::move(w).build();
}

SplitRow SplitRow::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "SplitRow");
    SplitRow s;
    s.envName = r.string("envName");
    s.title = r.string("title");
    s.category = readEnum<Category>(r, "category");
    s.kindLabel = readRecord<LocalizedText>(r, "kindLabel");
    s.length = r.integer("length");
    s.secret = r.boolean("secret");
    s.ruleId = r.optString("ruleId");
    return s;
}

}  // namespace morvane
