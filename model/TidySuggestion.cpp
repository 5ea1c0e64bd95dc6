/*
 * Writes a tidy-up suggestion as a JSON object with an id and a reason's text, and reads it back
 * with both keys required.
 */
#include "model/TidySuggestion.h"

#include <utility>

#include "model/JSONCodec.h"

namespace morvane {

JSONValue TidySuggestion::toJSON() const {
    JSONObjectWriter w;
    w.set("id", id).set("reason", enumToJSON(reason));
    return std::move(w).build();
}

TidySuggestion TidySuggestion::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "TidySuggestion");
    TidySuggestion t;
    t.id = r.string("id");
    t.reason = readEnum<Reason>(r, "reason");
    return t;
}

}  // namespace morvane
